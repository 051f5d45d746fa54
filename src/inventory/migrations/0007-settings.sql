-- Settings layers: one per module for the whole vesk (node null) and one per
-- module and node. Two partial unique indexes, since null never equals null.
create table settings (
    node     uuid,
    module   text        not null,
    "values" jsonb       not null,
    set_at   timestamptz not null default now(),
    constraint settings_node_fkey foreign key (node)
        references node (id) on delete cascade,
    constraint settings_module_fkey foreign key (module)
        references module (name) on delete cascade
);

create unique index settings_for_the_vesk on settings (module) where node is null;
create unique index settings_for_a_node on settings (node, module) where node is not null;
