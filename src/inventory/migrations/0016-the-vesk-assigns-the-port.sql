-- Machine ports assigned to modules: the port the software uses and the port
-- the machine publishes it on. One machine port on a node has one holder.
create table port_assignment (
    node        uuid        not null,
    module      text        not null,
    wanted      integer     not null,
    machine     integer     not null,
    fixed       boolean     not null default false,
    assigned_at timestamptz not null default now(),
    constraint port_assignment_pkey primary key (node, module, wanted),
    constraint port_assignment_node_machine_key unique (node, machine),
    constraint port_assignment_node_fkey foreign key (node)
        references node (id) on delete cascade,
    constraint port_assignment_module_fkey foreign key (module)
        references module (name) on delete cascade
);
