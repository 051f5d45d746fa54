-- The key a node's secrets are sealed to, and pair credentials between a
-- consumer node and a provider node, each sealed to both of them.
alter table node
    add column sealing_key text;

create table secret (
    name         text        not null,
    consumer     uuid        not null,
    provider     uuid        not null,
    for_consumer text        not null,
    for_provider text        not null,
    consumer_key text        not null,
    provider_key text        not null,
    created_at   timestamptz not null default now(),
    constraint secret_pkey primary key (name, consumer, provider),
    constraint secret_consumer_fkey foreign key (consumer)
        references node (id) on delete cascade,
    constraint secret_provider_fkey foreign key (provider)
        references node (id) on delete cascade
);

create index secret_by_provider on secret (provider);
