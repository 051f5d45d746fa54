-- An enrolment claims a token for a while before spending it.
alter table enrolment_token
    add column claimed_by    text,
    add column claimed_until timestamptz;
