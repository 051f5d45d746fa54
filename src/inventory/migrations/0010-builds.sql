-- Builds asked for and what came of them.
create table build (
    id          text        not null,
    repository  text        not null,
    ref         text        not null default '',
    module      text,
    commit_hash text        not null default '',
    built_on    text        not null default '',
    failed      text        not null default '',
    made        jsonb       not null default '[]',
    at          timestamptz not null default now(),
    constraint build_pkey primary key (id)
);

create index build_lately on build (at desc);
create index build_by_module on build (module, at desc) where module is not null;
