-- Modules, each with its manifest as given, and which node runs which module.
-- Removing a node removes its assignments; a module still assigned somewhere
-- cannot be removed.
create table module (
    name       text        not null,
    manifest   jsonb       not null,
    version    text,
    registered timestamptz not null default now(),
    constraint module_pkey primary key (name)
);

create table assignment (
    node     uuid        not null,
    module   text        not null,
    assigned timestamptz not null default now(),
    constraint assignment_pkey primary key (node, module),
    constraint assignment_node_fkey foreign key (node)
        references node (id) on delete cascade,
    constraint assignment_module_fkey foreign key (module)
        references module (name) on delete restrict
);

create index assignment_module on assignment (module);
