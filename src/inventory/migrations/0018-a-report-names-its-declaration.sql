-- The digest of the declaration a report is about; empty when the node did not say.
alter table node_report
    add column declared text not null default '';
