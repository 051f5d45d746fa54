-- The operator's public sealing key, and a second seal of each module secret
-- to it.
create table operator_key (
    public  text        not null,
    made_at timestamptz not null default now(),
    constraint operator_key_pkey primary key (public)
);

alter table module_secret
    add column operator_sealed text,
    add column operator_key    text;
