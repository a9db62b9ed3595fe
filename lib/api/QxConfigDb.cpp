// qx_config: the database the master file names, opened for one request.
#include "api/QxConfigDb.h"

#include "api/CatalogMessage.h"
#include "api/QxError.h"
#include "config/ConfigBuilder.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigError.h"
#include "config/ConfigFile.h"
#include "config/MasterConfig.h"
#include "db/DBConnection.h"
#include "db/DBLibrary.h"

namespace {

// Carries out one configuration database request from start to finish. The master file supplies
// the database name, files to be stored are read and built first, and only then is the ODBC
// library loaded and a connection opened for the store, change or lookup. Failures pass through
// one helper that fills the error object and hands back the result code.
constexpr CatalogMessage kRequestFailed{2, 900, "%1$s: %2$s\n"};

std::string trim(const std::string& s) {
    // Strips spaces and tabs only: "\t a b " gives a = 2 and a last kept index of 4, so 3
    // characters, "a b".
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return std::string();
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

}  // namespace

int qx_config(int version, int operation, const std::vector<std::string>& items, std::vector<std::string>* results,
              const std::vector<std::string>* hosts, QxError** error) {
    (void)version;
    if (error) *error = nullptr;
    // Returns rc so that one expression sets both the error and the result; a caller that passes
    // null for error still gets the code.
    auto fail = [&](int rc, const std::string& why) {
        if (error) *error = new QxError(kRequestFailed, why.c_str());
        return rc;
    };
    if (operation < 0 || operation > 2) return fail(-1, "unknown configuration database operation");
    const string master_path = MasterConfig::path_from_environment();
    MasterConfig master;
    ConfigStatus master_status;
    if (!MasterConfig::read(master_path.c_str(), master, master_status))
        return fail(-11, master_status.text().c_str());
    if (master.database().empty()) return fail(-11, std::string(master_path.c_str()) + " names no QuorxDB");

    std::vector<ConfigFile> files;
    if (operation == 0) {
        ConfigStatus status;
        std::vector<ConfigSource> sources;
        for (const std::string& path : items) {
            ConfigFile f;
            ConfigFile::read(path.c_str(), f, status);
            files.push_back(std::move(f));
            sources.push_back(ConfigSource::file(string(path.c_str())));
        }
        // The build is tried only if reading left the status ok; a failure of either returns -3
        // before the database is touched.
        if (status.ok()) ConfigBuilder::build(sources, BuildOptions(), status);
        if (!status.ok()) return fail(-3, status.text().c_str());
    }

    std::string why;
    if (!DBLibrary::init("libodbc.so", &why)) return fail(-10, why);
    int rc = 0;
    {
        // The inner block destroys the connection before DBLibrary::release() runs. From here on
        // failures set rc instead of returning, so that the release is reached.
        DBConnection c;
        if (!c.connect(master.database().c_str())) {
            rc = fail(-2, c.error());
        } else {
            ConfigDatabase db(c);
            const std::vector<std::string> defaults{"default"};
            // An empty host list counts like null: both mean "default".
            const std::vector<std::string>& on = hosts && !hosts->empty() ? *hosts : defaults;
            if (operation == 0) {
                if (!db.store(files, why)) rc = fail(-4, why);
            } else if (operation == 2) {
                for (const std::string& h : on)
                    for (const std::string& k : items) {
                        const std::string v = db.lookup(h, k, why);
                        if (!why.empty()) {
                            rc = fail(-4, why);
                            break;
                        }
                        if (results) results->push_back(h + ":" + k + "=" + v);
                    }
            } else {
                for (const std::string& item : items) {
                    const size_t eq = item.find('=');
                    // Splits at the first '=': "A = b=c" gives key "A" and value "b=c". An item
                    // without '=' is all key, with an empty value.
                    const std::string key = trim(item.substr(0, eq)), value = eq == std::string::npos ? "" : trim(item.substr(eq + 1));
                    if (key.empty()) {
                        rc = fail(-1, "a change names no keyword: " + item);
                        break;
                    }
                    bool config_error = false;
                    for (const std::string& h : on)
                        if (!db.change(h, key, value, why, config_error)) {
                            rc = fail(config_error ? -3 : -4, why);
                            break;
                        }
                    if (rc != 0) break;
                }
            }
        }
    }
    DBLibrary::release();
    return rc;
}
