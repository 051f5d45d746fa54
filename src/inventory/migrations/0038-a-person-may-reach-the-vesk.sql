-- Persons who may call modules' tools, each with what they may invoke.
create table person (
    name    text        not null,
    invokes text[]      not null default '{}',
    created timestamptz not null default now(),
    constraint person_pkey primary key (name)
);
