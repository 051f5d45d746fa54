-- When a node's current, unchanged failure first appeared, and how many
-- reports in a row have said it.
alter table node_report
    add column failing_since timestamptz,
    add column failures      int not null default 0;
