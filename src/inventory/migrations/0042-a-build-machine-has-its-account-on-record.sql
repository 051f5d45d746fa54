-- The broker accounts `builder issue` made: a build result published under a broker account is
-- believed only from one of these.
create table build_machine (
    account text        not null,
    made    timestamptz not null default now(),
    constraint build_machine_pkey primary key (account)
);
