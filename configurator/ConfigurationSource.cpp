// ConfigurationSource: the database, the files and the configuration hosts as the configurator's sources.
#include "configurator/ConfigurationSource.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "config/ConfigStore.h"
#include "config/RegisteredHosts.h"
#include "configurator/ConfigHostClient.h"

namespace {

// The files of this machine: a segment of them is current while they stand.
class FilesSource : public ConfigurationSource {
public:
    // Keeps a reference, as do the other two sources, so the MasterConfig must outlive the source.
    // Configurator passes its own member.
    explicit FilesSource(const MasterConfig& master) : master_(master) {}
    // make_image() works from the master configuration here; the texts are a second reading, done
    // only when asked for and added to `texts` in the order of config_files().
    bool obtain(bool want_texts, std::vector<unsigned char>& image, std::vector<QxShmConfig::FileText>& texts,
                ConfigStatus& status) override {
        // The problems are left in `status`, which refreshShm() prints.
        if (!QxShmConfig::make_image(master_, image, status)) return false;
        if (!want_texts) return true;
        for (const string& f : master_.config_files()) {
            std::ifstream in(f.c_str());
            std::stringstream ss;
            ss << in.rdbuf();
            texts.push_back(QxShmConfig::FileText{f, string(ss.str().c_str(), static_cast<int>(ss.str().size()))});
        }
        return true;
    }
    // Lets refreshShm() keep a segment that QxShmConfig::check() finds current, without calling
    // obtain(). Registration is left to the base class, whose functions do nothing and return
    // true.
    bool checks_segment() const override { return true; }

private:
    const MasterConfig& master_;
};

// The configuration hosts: asked again at every run, since nothing here
// tells whether their files changed.
class HostsSource : public ConfigurationSource {
public:
    // `attempts` is the number of passes ConfigHostClient::fetch() makes over the host list;
    // deregister() does not use it.
    HostsSource(const MasterConfig& master, const string& program, int attempts)
        : master_(master), program_(program), attempts_(attempts) {}
    // The flag is ignored because the image is itself built from the texts, so they are filled in
    // either way.
    bool obtain(bool, std::vector<unsigned char>& image, std::vector<QxShmConfig::FileText>& texts,
                ConfigStatus& status) override {
        if (!ConfigHostClient::fetch(master_, attempts_, texts)) {
            fprintf(stderr,
                    "%s: No Quorix daemon is available on the configuration hosts to provide configuration data for "
                    "this node.\n",
                    program_.c_str());
            return false;
        }
        if (!QxShmConfig::make_image(master_, texts, image, status)) {
            fprintf(stderr, "%s: Failed to read configuration data from raw configuration buffers.\n",
                    program_.c_str());
            return false;
        }
        return true;
    }
    bool checks_segment() const override { return false; }
    // Neither the name nor a reason is used, and the result is true even when no host took the
    // transaction. An unreachable host therefore does not change the exit status of a delete run.
    bool deregister(const string&, std::string&) override {
        printf("Sending deregister transaction to config host\n");
        // Flushed first because the transaction may wait on the network.
        fflush(stdout);
        ConfigHostClient::deregister(master_);
        return true;
    }

private:
    const MasterConfig& master_;
    string program_;
    int attempts_;
};

// The configuration database: read again at every run, since a change
// made with qxconfig leaves no file behind to tell of it.
class DatabaseSource : public ConfigurationSource {
public:
    DatabaseSource(const MasterConfig& master, const string& program) : master_(master), program_(program) {}
    // Reads the sources from the database, turns them into path and text pairs and builds the
    // image from those, as HostsSource does with what it receives. A database that cannot be read
    // is reported here; errors in the configuration itself go back in `status`.
    bool obtain(bool, std::vector<unsigned char>& image, std::vector<QxShmConfig::FileText>& texts,
                ConfigStatus& status) override {
        std::vector<ConfigSource> sources;
        std::string why;
        if (!ConfigStore::database_sources(master_.database().c_str(), sources, why)) {
            fprintf(stderr, "%s: %s names the configuration database %s, which cannot be read: %s\n",
                    program_.c_str(), master_.path().c_str(), master_.database().c_str(), why.c_str());
            return false;
        }
        for (const ConfigSource& s : sources) texts.push_back(QxShmConfig::FileText{s.path, s.text});
        return QxShmConfig::make_image(master_, texts, image, status);
    }
    bool checks_segment() const override { return false; }
    // The name is given twice because the machine is recorded as served by itself.
    bool register_local(const string& host, std::string& why) override {
        return RegisteredHosts::register_host(master_.database().c_str(), host.c_str(), host.c_str(), why);
    }
    // Unlike the configuration hosts, the database reports a failure, and it reaches the exit
    // status through deleteShm().
    bool deregister(const string& host, std::string& why) override {
        printf("Deregistering host %s\n", host.c_str());
        fflush(stdout);
        return RegisteredHosts::deregister_host(master_.database().c_str(), host.c_str(), why);
    }

private:
    const MasterConfig& master_;
    string program_;
};

}  // namespace

// The order of the tests is the precedence: a master file that names both a database and
// configuration files uses the database alone. On null, refreshShm() fails, while
// deregisterLocalHost() takes it that there is nothing to deregister.
std::unique_ptr<ConfigurationSource> ConfigurationSource::of(const MasterConfig& master, const string& program,
                                                             int attempts) {
    if (!master.database().empty()) return std::make_unique<DatabaseSource>(master, program);
    if (!master.config_files().empty()) return std::make_unique<FilesSource>(master);
    if (!master.config_hosts().empty()) return std::make_unique<HostsSource>(master, program, attempts);
    return nullptr;
}
