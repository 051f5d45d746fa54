-- The domain a node's routed names are composed under; null for none.
alter table node
    add column public_domain text;
