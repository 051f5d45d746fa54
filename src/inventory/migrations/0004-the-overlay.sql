-- A node's place on the overlay network: its overlay key, where it can be
-- dialled, where it stands, whether it is the hub (at most one is), and the
-- overlay address the control plane gives it (no two nodes share one).
alter table node
    add column overlay_key text,
    add column endpoint    text,
    add column site        text,
    add column is_hub      boolean not null default false;

create unique index node_one_hub on node ((is_hub)) where is_hub;

alter table node
    add column overlay_address inet;

create unique index node_overlay_address on node (overlay_address)
    where overlay_address is not null;
