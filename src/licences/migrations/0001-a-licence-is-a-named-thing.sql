-- Licences: named model-access accounts of a vendor, the consumers (a module on
-- a node, both by name) that hold one, and the refresh token a manager holder
-- keeps for a licence whose access token expires. Nothing here is a key in the
-- clear: each holder gets the token sealed to its node.
create table licence (
    name           text        not null,
    vendor         text        not null,
    serves         jsonb       not null default '{}',
    manager        text,
    manager_module text,
    added_at       timestamptz not null default now(),
    constraint licence_pkey primary key (name)
);

create table licence_holder (
    licence  text        not null,
    node     text        not null,
    module   text        not null,
    sealed   text,
    node_key text,
    added_at timestamptz not null default now(),
    constraint licence_holder_pkey primary key (licence, node, module),
    constraint licence_holder_licence_fkey foreign key (licence)
        references licence (name) on delete cascade
);

create table refresh_grant (
    licence     text        not null,
    sealed      text        not null,
    manager_key text        not null,
    updated_at  timestamptz not null default now(),
    constraint refresh_grant_pkey primary key (licence),
    constraint refresh_grant_licence_fkey foreign key (licence)
        references licence (name) on delete cascade
);
