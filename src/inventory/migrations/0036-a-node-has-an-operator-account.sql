-- The operator account on a machine and its home directory; empty when not
-- known (the home is then derived from the account).
alter table node
    add column account      text not null default '',
    add column account_home text not null default '';
