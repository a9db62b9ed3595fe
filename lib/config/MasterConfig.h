// The master configuration file: where the configuration comes from.
#pragma once

#include <unordered_map>
#include <vector>

#include "config/ConfigError.h"
#include "util/String.h"

// "/etc/Quorx.cfg", or the file that the environment variable QUORX_CONFIG
// names. Lines "Key = value" with the configuration file syntax (comments,
// continuations) and no stanzas; keys compare without regard to case; keys
// other than the five below are kept and ignored (other tools write lines of
// their own into the file).
//   QuorxConfig        the configuration files, in reading order; a relative
//                      name is taken from the master file's directory
//   QuorxDB            the configuration database's data source name
//   QuorxUserid        the administrative user (default "quorx")
//   QuorxGroupid       its group (default "quorx")
//   QuorxConfigShmKey  the key of the shared-memory configuration segment
//   QuorxConfigHosts   the configuration hosts ("host" or "host:port", the
//                      port their master's MASTER_CONFIG_PORT, 9618 when
//                      left out) a machine without QuorxConfig takes its
//                      configuration from
class MasterConfig {
public:
    static constexpr const char* kDefaultPath = "/etc/Quorx.cfg";

    // QUORX_CONFIG when it is set and not empty, else kDefaultPath.
    static string path_from_environment();

    // False, with the problems in `status`, when the file cannot be read or
    // has errors; `out` is then left as it was.
    static bool read(const char* path, MasterConfig& out, ConfigStatus& status);

    const string& path() const { return path_; }
    const std::vector<string>& config_files() const { return config_files_; }
    // Where QuorxConfig was set (0 when it is not), for messages about the
    // files it names.
    int config_files_line() const { return config_files_line_; }
    // "" when no database is configured (also for the value "none").
    const string& database() const { return database_; }
    const std::vector<string>& config_hosts() const { return config_hosts_; }
    const string& userid() const { return userid_; }
    const string& groupid() const { return groupid_; }
    bool has_shm_key() const { return has_shm_key_; }
    int shm_key() const { return shm_key_; }
    // Any key of the file.
    bool value(const char* key, string& out) const;

private:
    string path_;
    std::vector<string> config_files_;
    int config_files_line_ = 0;
    std::vector<string> config_hosts_;
    string database_;
    string userid_ = "quorx";
    string groupid_ = "quorx";
    bool has_shm_key_ = false;
    int shm_key_ = 0;
    std::unordered_map<string, string> values_;   // lower-case key -> value
};
