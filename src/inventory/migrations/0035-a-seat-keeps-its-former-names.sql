-- Former seat names and the current name each resolves to.
create table seat_alias (
    alias text not null,
    seat  text not null,
    constraint seat_alias_pkey primary key (alias)
);
