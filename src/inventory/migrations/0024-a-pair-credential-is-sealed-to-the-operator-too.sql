-- A pair credential is sealed to the operator key as well.
alter table secret
    add column operator_sealed text,
    add column operator_key    text;
