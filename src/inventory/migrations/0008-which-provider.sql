-- Pins: which node a machine gets a provision from.
create table provision_pin (
    node      uuid        not null,
    name      text        not null,
    provider  uuid        not null,
    pinned_at timestamptz not null default now(),
    constraint provision_pin_pkey primary key (node, name),
    constraint provision_pin_node_fkey foreign key (node)
        references node (id) on delete cascade,
    constraint provision_pin_provider_fkey foreign key (provider)
        references node (id) on delete cascade
);

create index provision_pin_provider on provision_pin (provider);
