-- A build keeps the module's directory, the resolved manifest it announced and
-- the artifacts it was built against.
alter table build
    add column source_path   text  not null default '',
    add column manifest      jsonb,
    add column built_against jsonb;
