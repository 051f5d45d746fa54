-- The seat a module's source lives on; empty when the source is a URL cloned
-- as given.
alter table module
    add column source_seat text not null default '';
