-- The rights of the stations' role on a line's database, given by the line's owner once its first
-- qv310 made the tables (psql -d line -f postgres-roles.sql as the owner). A station appends
-- records and draws serial numbers; it reads the packages, their counts and the audit trail, and
-- changes them only through the three functions, which run with the owner's rights.
GRANT SELECT ON qv310_schema, records, serial_pools, serials, serial_returns, packages, package_counts, audit
    TO station;
GRANT INSERT ON records TO station;
GRANT INSERT, UPDATE ON serial_pools TO station;
GRANT INSERT, UPDATE, DELETE ON serials, serial_returns TO station;
GRANT USAGE ON SEQUENCE records_id_seq, serial_pools_id_seq TO station;
GRANT EXECUTE ON FUNCTION
    qv310_reserve_counts(TEXT, TEXT, TEXT, BIGINT, TEXT, TEXT, INTEGER, TEXT, TEXT, BIGINT),
    qv310_finish_count(BIGINT, BOOLEAN, TEXT),
    qv310_audit_append(TEXT, TEXT, TEXT, TEXT, TEXT, TEXT, TEXT)
    TO station;
