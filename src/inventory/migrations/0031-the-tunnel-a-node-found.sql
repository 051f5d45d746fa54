-- The tunnel a node found and presented when it enrolled, its last account of
-- carrying it, and the peers of that tunnel.
alter table node
    add column tunnel         jsonb,
    add column tunnel_carried jsonb;

create table tunnel_peer (
    node       uuid        not null,
    public_key text        not null,
    address    inet        not null,
    since      timestamptz not null default now(),
    constraint tunnel_peer_pkey primary key (node, public_key),
    constraint tunnel_peer_node_address_key unique (node, address),
    constraint tunnel_peer_node_fkey foreign key (node)
        references node (id) on delete cascade
);
