-- What an adopted node last reported: what it holds, its firewall, what is
-- reachable on it, and when that report arrived.
alter table node
    add column held              jsonb,
    add column firewall          text,
    add column reachable         jsonb,
    add column adoption_reported timestamptz;
