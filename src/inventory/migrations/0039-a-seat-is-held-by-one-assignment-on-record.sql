-- Which assignment holds a seat, once somebody handed it over. Unassigning the
-- holder removes the holding; renaming the seat carries it along.
create table seat_holding (
    seat   text        not null,
    scope  text        not null,
    node   uuid        not null,
    module text        not null,
    since  timestamptz not null default now(),
    constraint seat_holding_pkey primary key (seat),
    constraint seat_holding_seat_fkey foreign key (seat)
        references seat (name) on update cascade on delete cascade,
    constraint seat_holding_node_module_fkey foreign key (node, module)
        references assignment (node, module) on delete cascade
);
