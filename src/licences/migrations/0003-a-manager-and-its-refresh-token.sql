-- A licence whose access token expires has a manager (a module on a node) that
-- holds the refresh token, sealed to that node, and refreshes on the vesk's
-- behalf. A database made before this shape gains what it lacks, and a refresh
-- grant kept the older way loses its token and wrapped key and keeps only a
-- sealed value (empty where there was none). A database already in this shape
-- is left as it is.
alter table licence
    add column if not exists manager        text,
    add column if not exists manager_module text;

create table if not exists refresh_grant (
    licence     text        not null,
    sealed      text        not null,
    manager_key text        not null,
    updated_at  timestamptz not null default now(),
    constraint refresh_grant_pkey primary key (licence),
    constraint refresh_grant_licence_fkey foreign key (licence)
        references licence (name) on delete cascade
);

alter table refresh_grant
    add column if not exists sealed text,
    drop column if exists token,
    drop column if exists wrapped_key;

update refresh_grant set sealed = '' where sealed is null;

alter table refresh_grant
    alter column sealed set not null;
