-- The digest of the last declaration sent to each node, and when.
alter table node
    add column sent    text,
    add column sent_at timestamptz;
