-- The Ed25519 identity key each node presented when it enrolled. A node is
-- named by its inventory id, which lives in another database. One live key per
-- node; a revoked key stays, and a rebuilt machine may present it again.
create table node_key (
    id      uuid        not null default gen_random_uuid(),
    node    uuid        not null,
    public  bytea       not null,
    issued  timestamptz not null default now(),
    revoked timestamptz,
    constraint node_key_pkey primary key (id),
    constraint node_key_public_check check (octet_length(public) = 32)
);

create unique index node_key_one_live on node_key (node) where revoked is null;
create index node_key_public on node_key (public);
