-- A pair credential's consumer is a module on a node, not the node alone.
-- Credentials kept so far name no module, so they are all removed; the next
-- push makes them again.
alter table secret
    add column consumer_module text
        constraint secret_consumer_module_fkey references module (name) on delete cascade;

delete from secret;

alter table secret
    alter column consumer_module set not null;

alter table secret
    drop constraint secret_pkey,
    add constraint secret_pkey primary key (name, consumer, consumer_module, provider);
