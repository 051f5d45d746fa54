-- A node's last report keeps the message that carried it and when the node made it, so that a
-- report handed over again is recorded once and an older one never replaces a newer one.
alter table node_report
    add column message_id text,
    add column reported_at timestamptz;
