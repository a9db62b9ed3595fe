// The configuration kept in a database: stored from the configuration files, read back as their text, looked up and changed.
#pragma once

#include <string>
#include <vector>

#include "config/ConfigBuilder.h"
#include "config/ConfigFile.h"

class DBConnection;

// The rows are the files as parsed: each file's global keywords, its stanzas
// and their fields, in order, so the text read back builds the same
// configuration as the files did. Schema: share/quorx/schema-1.sql.
class ConfigDatabase {
public:
    static constexpr int kSchemaVersion = 1;

    explicit ConfigDatabase(DBConnection& c) : c_(c) {}

    // True when the database holds this system's tables.
    bool has_tables();
    // Replaces everything with `files`, in one transaction.
    bool store(const std::vector<ConfigFile>& files, std::string& why);
    // One source held in memory per stored file, named after it.
    bool sources(std::vector<ConfigSource>& out, std::string& why);

    // A keyword of a machine: its own value; else "#group#value" from a
    // machine group that lists it, or "#default#value" from the default
    // machine; else "NULL". For the host "default", the default machine's
    // value, else the global keyword's.
    std::string lookup(const std::string& host, const std::string& keyword, std::string& why);
    // Sets the keyword for the machine (a global keyword for "default" when
    // it is not a machine field), checked by building the whole
    // configuration before it is committed. `config_error` tells a
    // configuration that would not build from a database failure.
    bool change(const std::string& host, const std::string& keyword, const std::string& value, std::string& why,
                bool& config_error);

    // Makes the schema's table of that name when the database lacks it.
    bool create_table(const char* table, std::string& why) { return create_tables(why, table); }

    // The text a stored file reads back as (tests).
    static std::string text_of(const ConfigFile& f);

private:
    struct Rows;
    bool load(Rows& rows, std::string& why);
    // Every table of the schema, or only the one named `only`.
    bool create_tables(std::string& why, const char* only = nullptr);

    DBConnection& c_;
};
