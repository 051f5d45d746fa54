-- Ports a machine holds that the control plane did not assign.
alter table node
    add column carried_ports integer[] not null default '{}';
