-- A module's directory inside its repository; empty for the root.
alter table module
    add column source_path text not null default '';
