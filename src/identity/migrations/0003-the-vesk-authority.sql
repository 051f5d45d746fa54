-- The vesk's certificate authority (one row at most), and the key each node
-- serves TLS with together with the certificate issued for it.
create table authority (
    singleton   boolean     not null default true,
    certificate text        not null,
    private     text        not null,
    made_at     timestamptz not null default now(),
    constraint authority_pkey primary key (singleton),
    constraint authority_singleton_check check (singleton)
);

alter table node_key
    add column serving_key  text,
    add column certificate  text,
    add column certified_at timestamptz;
