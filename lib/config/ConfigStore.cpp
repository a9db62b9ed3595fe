// The configuration a process holds now and its (re-)reading.
#include "config/ConfigStore.h"

#include "config/ConfigDatabase.h"
#include "config/MasterConfig.h"
#include "config/QxShmConfig.h"
#include "db/DBConnection.h"
#include "log/Log.h"

// Keeps one immutable configuration for the process and replaces it as a whole after a clean
// build. load() and load_master() record what they were asked for, collect sources and file
// stamps, and hand both to build_and_install(), which publishes the result under mu_.
// load_master() first lets master_sources() turn the master file into a list of files or database
// sources. reload() repeats the recorded request through the same two entry points. load_mu_ is
// held for a whole load and mu_ for moments, so current() and generation() do not wait for file
// reading.
ConfigStatus ConfigStore::load(const std::vector<ConfigSource>& sources, const BuildOptions& options) {
    std::lock_guard<std::mutex> g(load_mu_);
    have_last_ = true;
    last_from_master_ = false;
    last_sources_ = sources;
    last_options_ = options;
    std::vector<ClusterConfig::FileStamp> stamps;
    for (const ConfigSource& src : sources)
        if (!src.in_memory) stamps.push_back(ClusterConfig::FileStamp::of(src.path));
    return build_and_install(sources, options, "the configuration files", nullptr, nullptr, std::move(stamps));
}

// Keeps the order of the paths and goes through load(), so a later reload() reads the same files
// again.
ConfigStatus ConfigStore::load_files(const std::vector<string>& paths, const BuildOptions& options) {
    std::vector<ConfigSource> sources;
    for (const string& p : paths) sources.push_back(ConfigSource::file(p));
    return load(sources, options);
}

bool ConfigStore::database_sources(const char* dsn, std::vector<ConfigSource>& sources, std::string& why) {
    return DBConnection::with(dsn, why, [&](DBConnection& c) {
        if (!ConfigDatabase(c).sources(sources, why)) return false;
        // A query that succeeds but yields no sources counts as a failure here, so an empty
        // database cannot replace the current configuration with an empty one.
        if (!sources.empty()) return true;
        why = std::string("the database ") + dsn + " holds no configuration (qxconfig -i stores one)";
        return false;
    });
}

// Hands out `master` just on the paths that succeed; after an error it is still null. A master
// file that names configuration hosts but no files succeeds with an empty source list, which
// load_master() has to handle.
ConfigStatus ConfigStore::master_sources(const char* master_path, std::vector<ConfigSource>& sources,
                                         std::shared_ptr<const MasterConfig>& master) {
    ConfigStatus status;
    auto read = std::make_shared<MasterConfig>();
    MasterConfig& m = *read;
    string path = master_path ? string(master_path) : MasterConfig::path_from_environment();
    if (!MasterConfig::read(path.c_str(), m, status)) return status;
    // The database comes first, as for the configurator.
    if (!m.database().empty()) {
        std::string why;
        if (!database_sources(m.database().c_str(), sources, why))
            status.add(path, 0, string("QuorxDB"), string(why.c_str()));
        else
            master = std::move(read);
        return status;
    }
    // Hosts alone are enough to go on, since the configuration may then come from the segment.
    // With neither files nor hosts there is nowhere to look.
    if (m.config_files().empty() && m.config_hosts().empty()) {
        status.add(path, 0, string("QuorxConfig"), string("names no configuration files"));
        return status;
    }
    for (const string& f : m.config_files()) {
        ConfigSource s = ConfigSource::file(f);
        // The place where the file was named travels with the source, so an error about it can
        // point at the line in the master file.
        s.named_in = path;
        s.named_line = m.config_files_line();
        s.named_keyword = "QuorxConfig";
        sources.push_back(std::move(s));
    }
    master = std::move(read);
    return status;
}

ConfigStatus ConfigStore::load_master(const char* master_path, const BuildOptions& options) {
    std::lock_guard<std::mutex> g(load_mu_);
    have_last_ = true;
    last_from_master_ = true;
    // The resolved path is kept, not the null argument, so reload() returns to the same master
    // file even if the environment has changed since. It is recorded before reading, which lets
    // reload() retry a load that failed.
    last_master_ = master_path ? string(master_path) : MasterConfig::path_from_environment();
    last_options_ = options;
    std::vector<ConfigSource> sources;
    std::shared_ptr<const MasterConfig> master;
    // Before anything is read, so a change made during the read shows.
    std::vector<ClusterConfig::FileStamp> stamps{ClusterConfig::FileStamp::of(last_master_)};
    ConfigStatus status = master_sources(last_master_.c_str(), sources, master);
    // Stamps are taken from the list the master file gave, before that list is passed to the
    // segment lookup. Sources held in memory, which have no file to watch, get none.
    for (const ConfigSource& src : sources)
        if (!src.in_memory) stamps.push_back(ClusterConfig::FileStamp::of(src.path));
    bool from_segment = false;
    // Stays null unless the segment supplies a list and the options ask for one;
    // build_and_install() then makes the list itself.
    std::shared_ptr<const ConfiguredMachineList> machines;
    if (status.ok()) {
        // The machine's configuration segment, when it holds these files as
        // they stand, saves reading them; the build is the same either way.
        string why;
        // A segment stands for files; the database is read as it is now.
        from_segment = master->database().empty() &&
                       QxShmConfig::sources_for(*master, options, sources, why, options.machine_list ? &machines : nullptr);
        // Reached with hosts but no files when the segment did not help either. Without this error
        // an empty source list would go to the builder.
        if (!from_segment && master->config_files().empty() && master->database().empty())
            status.add(last_master_, 0, string("QuorxConfigHosts"),
                       string("this machine has no configuration from its configuration hosts yet "
                              "(Quorx_configurator fetches it)"));
    }
    // build_and_install() logs its own errors, but it is not reached from here, so these are
    // logged before returning.
    if (!status.ok()) {
        for (const ConfigError& e : status.errors()) dprintfx(D_ALWAYS, 0, "Configuration error: %s\n", e.text().c_str());
        dprintfx(D_ALWAYS, 0, "The configuration was not changed (generation %d).\n", generation());
        return status;
    }
    const string what = from_segment ? last_master_ + " through the configuration segment" : last_master_;
    return build_and_install(sources, options, what.c_str(), std::move(master), std::move(machines),
                             std::move(stamps));
}

ConfigStatus ConfigStore::reload() {
    bool from_master;
    string master;
    BuildOptions options;
    std::vector<ConfigSource> sources;
    {
        // The request is copied out and the lock released before loading. load() and load_master()
        // take load_mu_ themselves, and a std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> g(load_mu_);
        if (!have_last_) {
            ConfigStatus status;
            status.add(string(), 0, string(), string("there is no configuration to read again"));
            return status;
        }
        from_master = last_from_master_;
        master = last_master_;
        options = last_options_;
        sources = last_sources_;
    }
    if (from_master) return load_master(master.c_str(), options);
    return load(sources, options);
}

ConfigStatus ConfigStore::build_and_install(const std::vector<ConfigSource>& sources, const BuildOptions& options,
                                            const char* what, std::shared_ptr<const MasterConfig> master,
                                            std::shared_ptr<const ConfiguredMachineList> machines,
                                            std::vector<ClusterConfig::FileStamp> stamps) {
    ConfigStatus status;
    // Widening the machine choice affects this copy alone. last_options_ keeps what the caller
    // asked for, so a reload decides afresh whether a list is at hand.
    BuildOptions build = options;
    // A list not in hand is made from every machine stanza.
    if (options.machine_list && !machines) build.machines = BuildOptions::Machines::All;
    std::unique_ptr<ClusterConfig> cfg = ConfigBuilder::build(sources, build, status);
    // Returning here leaves current_ and generation_ untouched: after a good load (1) and a failed
    // one (still 1), the next good load is 2.
    if (!cfg) {
        for (const ConfigError& e : status.errors()) dprintfx(D_ALWAYS, 0, "Configuration error: %s\n", e.text().c_str());
        dprintfx(D_ALWAYS, 0, "The configuration was not changed (generation %d).\n", generation());
        return status;
    }
    if (options.machine_list)
        cfg->machine_list_ = machines ? std::move(machines)
                                      : std::make_shared<const ConfiguredMachineList>(ConfiguredMachineList::of(*cfg));
    // All writes to cfg come before it is published; from then on readers share it through a
    // pointer to const, without a lock.
    cfg->stamps_ = std::move(stamps);
    int gen;
    {
        std::lock_guard<std::mutex> g(mu_);
        // The number is copied to `gen` so the log line below can name this load's generation
        // after mu_ is released.
        gen = ++generation_;
        cfg->generation_ = gen;
        cfg->master_ = std::move(master);
        current_ = std::shared_ptr<const ClusterConfig>(std::move(cfg));
    }
    dprintfx(D_QUEUES, 0, "Configuration generation %d read from %s.\n", gen, what);
    return status;
}

// The pointer is copied under the lock. The caller's copy keeps its configuration alive after a
// later load has installed another.
std::shared_ptr<const ClusterConfig> ConfigStore::current() const {
    std::lock_guard<std::mutex> g(mu_);
    return current_;
}

int ConfigStore::generation() const {
    std::lock_guard<std::mutex> g(mu_);
    return generation_;
}

// Built on the first call; the language makes that construction happen once even when threads race
// to it.
ConfigStore& ConfigStore::process() {
    static ConfigStore store;
    return store;
}
