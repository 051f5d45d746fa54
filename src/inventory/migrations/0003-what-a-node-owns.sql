-- The last list of resources a node said it owns, kept so it can be handed back
-- to a node that lost its own store, and when that list arrived.
alter table node
    add column owned          jsonb,
    add column owned_reported timestamptz;
