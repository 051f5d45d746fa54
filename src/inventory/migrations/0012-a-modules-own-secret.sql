-- A module's own secrets, one of each per node, sealed to the node.
create table module_secret (
    node     uuid        not null,
    module   text        not null,
    name     text        not null,
    sealed   text        not null,
    node_key text        not null,
    made_at  timestamptz not null default now(),
    constraint module_secret_pkey primary key (node, module, name),
    constraint module_secret_node_fkey foreign key (node)
        references node (id) on delete cascade,
    constraint module_secret_module_fkey foreign key (module)
        references module (name) on delete cascade
);
