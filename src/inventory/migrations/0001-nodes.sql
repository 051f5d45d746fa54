-- The machines the vesk knows. A node's situation (enrolled, disconnected) is
-- read from how long ago last_seen moved, never stored as a state.
create table node (
    id        uuid        not null default gen_random_uuid(),
    name      text        not null,
    created   timestamptz not null default now(),
    profile   jsonb,
    last_seen timestamptz,
    constraint node_pkey primary key (id),
    constraint node_name_key unique (name)
);

create index node_last_seen on node (last_seen nulls first);
