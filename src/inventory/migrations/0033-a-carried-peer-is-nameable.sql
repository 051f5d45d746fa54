-- The machine name an operator stated for a carried peer.
alter table tunnel_peer
    add column named text;
