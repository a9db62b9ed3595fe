// The configuration a process holds now, its generation, and its re-reading.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/ClusterConfig.h"
#include "config/ConfigBuilder.h"
#include "config/ConfigError.h"
#include "util/String.h"

// A load builds a whole new configuration beside the current one and
// installs it only when it has no errors, with the next generation number
// (1 for the first); a failed load or re-read logs its errors and keeps the
// current configuration and generation. Readers take the current one with
// current() and keep it as long as they need it: what they hold never
// changes under them. The wrapping QxConfig mirrors generation() in
// QxConfig::global_config_count.
//
// Locks: loads are serialised by the load lock (held while files are read,
// never while a reader waits); the current pointer and the generation are
// guarded by a short lock of their own.
class ConfigStore {
public:
    ConfigStore() = default;
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    ConfigStatus load(const std::vector<ConfigSource>& sources, const BuildOptions& options = BuildOptions());
    ConfigStatus load_files(const std::vector<string>& paths, const BuildOptions& options = BuildOptions());
    // The master configuration file (null: QUORX_CONFIG or /etc/Quorx.cfg),
    // then the files its QuorxConfig names; a file that cannot be read is
    // reported at the QuorxConfig line.
    ConfigStatus load_master(const char* master_path = nullptr, const BuildOptions& options = BuildOptions());
    // Reads again what the last load read (the master file too, when the
    // last load started there). An error when nothing was loaded before.
    ConfigStatus reload();

    // Null until the first successful load.
    std::shared_ptr<const ClusterConfig> current() const;
    // The generation of the current configuration; 0 before the first.
    int generation() const;

    // The process's own store.
    static ConfigStore& process();

    // The configuration the database `dsn` keeps, one source per file it was
    // made from; false with the reason.
    static bool database_sources(const char* dsn, std::vector<ConfigSource>& sources, std::string& why);

private:
    // Caller holds load_mu_.
    ConfigStatus build_and_install(const std::vector<ConfigSource>& sources, const BuildOptions& options,
                                   const char* what, std::shared_ptr<const MasterConfig> master = nullptr,
                                   std::shared_ptr<const ConfiguredMachineList> machines = nullptr,
                                   std::vector<ClusterConfig::FileStamp> stamps = {});
    ConfigStatus master_sources(const char* master_path, std::vector<ConfigSource>& sources,
                                std::shared_ptr<const MasterConfig>& master);

    std::mutex load_mu_;   // one load at a time; guards the members below it
    bool have_last_ = false;
    bool last_from_master_ = false;
    string last_master_;
    std::vector<ConfigSource> last_sources_;
    BuildOptions last_options_;

    mutable std::mutex mu_;   // guards current_ and generation_
    std::shared_ptr<const ClusterConfig> current_;
    int generation_ = 0;
};
