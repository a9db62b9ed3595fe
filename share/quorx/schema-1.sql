-- The configuration database, schema version 1: the configuration files as
-- they were read, file by file; a global keyword has stanza_seq -1.
CREATE TABLE IF NOT EXISTS quorx_cluster (name VARCHAR(255), schema_version INTEGER);
CREATE TABLE IF NOT EXISTS quorx_file (file_no INTEGER, name VARCHAR(4096));
CREATE TABLE IF NOT EXISTS quorx_stanza (file_no INTEGER, seq INTEGER, kind VARCHAR(64), name VARCHAR(255), owner_class VARCHAR(255));
CREATE TABLE IF NOT EXISTS quorx_value (file_no INTEGER, seq INTEGER, stanza_seq INTEGER, keyword VARCHAR(255), subscript VARCHAR(255), value TEXT);
-- The hosts that take their configuration from this database, each with the
-- host it registered through (itself, or the configuration host that served
-- it), in the order they first registered. Made when first needed, so a
-- database stored before it was known keeps working.
CREATE TABLE IF NOT EXISTS quorx_host (seq INTEGER, name VARCHAR(255), served_by VARCHAR(255));
