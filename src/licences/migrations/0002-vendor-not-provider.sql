-- A licence is sold by a vendor. A database that still calls the column
-- provider has it renamed; one that already says vendor is left as it is.
do $$
begin
    if exists (select 1
                 from information_schema.columns
                where table_schema = current_schema()
                  and table_name = 'licence'
                  and column_name = 'provider') then
        alter table licence rename column provider to vendor;
    end if;
end
$$;
