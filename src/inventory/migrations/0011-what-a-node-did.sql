-- What each node did with what it was last sent: one row per node, replaced.
create table node_report (
    node    uuid        not null,
    outcome text        not null,
    refused text        not null default '',
    failed  jsonb       not null default '[]',
    applied int         not null default 0,
    at      timestamptz not null default now(),
    constraint node_report_pkey primary key (node),
    constraint node_report_node_fkey foreign key (node)
        references node (id) on delete cascade
);
