-- The control plane's Ed25519 signing keys. Keys are retired, never deleted,
-- and exactly one may be active at a time.
create table signing_key (
    id      uuid        not null default gen_random_uuid(),
    public  bytea       not null,
    private bytea       not null,
    created timestamptz not null default now(),
    retired timestamptz,
    constraint signing_key_pkey primary key (id),
    constraint signing_key_public_check check (octet_length(public) = 32),
    constraint signing_key_private_check check (octet_length(private) = 64)
);

create unique index signing_key_one_active on signing_key ((retired is null))
    where retired is null;
