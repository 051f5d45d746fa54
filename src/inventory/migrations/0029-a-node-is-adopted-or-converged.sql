-- A machine may be adopted (kept as found) until it converges, and modules are
-- taken over on it one by one; a taken row outlives the assignment.
alter table node
    add column adopted       boolean not null default false,
    add column adopted_since timestamptz,
    add column converged_at  timestamptz;

create table taken (
    node     uuid        not null,
    module   text        not null,
    taken_at timestamptz not null default now(),
    constraint taken_pkey primary key (node, module),
    constraint taken_node_fkey foreign key (node)
        references node (id) on delete cascade,
    constraint taken_module_fkey foreign key (module)
        references module (name) on delete cascade
);
