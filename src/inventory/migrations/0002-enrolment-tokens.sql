-- One-time rights to join, each issued for a node record. Only the SHA-256 of
-- a token's secret is kept; spent and expired are read from redeemed and expires.
create table enrolment_token (
    id       uuid        not null default gen_random_uuid(),
    node     uuid        not null,
    secret   text        not null,
    issued   timestamptz not null default now(),
    expires  timestamptz not null,
    redeemed timestamptz,
    constraint enrolment_token_pkey primary key (id),
    constraint enrolment_token_node_fkey foreign key (node)
        references node (id) on delete cascade,
    constraint enrolment_token_secret_key unique (secret)
);

create index enrolment_token_node on enrolment_token (node);
