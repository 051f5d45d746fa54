-- Whether a pair credential was made by the vesk or accepted from a person.
alter table secret
    add column origin text not null default 'made';
