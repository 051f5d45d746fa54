-- The users of the new bus and their password hashes, never the passwords.
create table bus_user (
    username      text        not null,
    kind          text        not null,
    node          text        not null default '',
    module        text        not null default '',
    password_hash text        not null,
    minted_at     timestamptz not null default now(),
    constraint bus_user_pkey primary key (username)
);

create index bus_user_kind on bus_user (kind);
create index bus_user_node on bus_user (node) where node <> '';
