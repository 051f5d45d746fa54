-- What to do when a module is upgraded (record it, or roll it out), and whether
-- a roll-out reaches every machine at once rather than one at a time.
alter table module
    add column upgrade text not null default 'record'
        constraint module_upgrade_check check (upgrade in ('record', 'roll-out')),
    add column upgrade_together boolean not null default false;
