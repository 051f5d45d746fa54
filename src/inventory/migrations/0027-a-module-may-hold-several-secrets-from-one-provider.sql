-- A module may hold several credentials from one provider, told apart by the
-- name each goes by inside the module; the ordinary one has the empty name.
alter table secret
    add column local text not null default '';

alter table secret
    drop constraint secret_pkey,
    add constraint secret_pkey primary key (name, local, consumer, consumer_module, provider);
