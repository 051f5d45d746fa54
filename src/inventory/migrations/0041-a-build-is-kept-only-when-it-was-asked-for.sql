-- The builds this vesk asked a build machine for: a result that arrives while nobody waits is
-- kept only for one of them.
create table build_request (
    id         text        not null,
    repository text        not null default '',
    asked      timestamptz not null default now(),
    constraint build_request_pkey primary key (id)
);
