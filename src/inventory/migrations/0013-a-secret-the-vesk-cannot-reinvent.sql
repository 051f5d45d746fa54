-- Whether a module secret was made by the vesk or accepted from a person, who
-- alone could supply it again.
alter table module_secret
    add column origin text not null default 'made'
        constraint module_secret_origin_check check (origin in ('made', 'accepted'));
