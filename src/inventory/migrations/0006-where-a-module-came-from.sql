-- Where a module comes from: its source, the branch followed there, the commit
-- its manifest was read at, and the newest commit the source is known to have.
alter table module
    add column source      text,
    add column ref         text,
    add column built_from  text,
    add column source_head text,
    add column source_seen timestamptz;
