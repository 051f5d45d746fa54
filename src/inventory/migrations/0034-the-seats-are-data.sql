-- The seats the vesk defines.
create table seat (
    name     text not null,
    scope    text not null,
    delivers text not null default '',
    decided  text not null,
    constraint seat_pkey primary key (name)
);
