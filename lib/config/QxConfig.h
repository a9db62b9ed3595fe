// QxConfig: the runtime's configuration objects, their generation counts and the process's configuration.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "config/ClusterConfig.h"
#include "config/ConfigBuilder.h"
#include "config/ConfigContext.h"
#include "config/ConfigError.h"
#include "config/ConfigStringContainer.h"
#include "config/MasterConfig.h"
#include "config/Stanza.h"
#include "stream/Vector.h"
#include "thread/Semaphore.h"
#include "util/SimpleVector.h"

class ConfigStore;
class QxClusterConfig;
class QxCluster;
class QxMCluster;
class QxShmConfig;
struct _record_list;

// The runtime's output switches, which a daemon sets to 1 once its
// configuration step is done, so that its reconfigurations stay quiet about
// what it already logged: with Terse a configuration warning is logged
// once per text, not again at every re-read; with Silent the notice that
// the configuration segment was not used is logged once per segment key
// and reason.
extern int Terse;
extern int Silent;
// Whether a notice of `text` is to be logged now: always while `flag` (Terse
// or Silent) is 0, else only the first time the process gives that text.
bool config_notice_due(int flag, const string& text);

// A configuration object: something that belongs to one generation of the
// configuration (the process's configuration object, the cluster object,
// machines and adapters in the model). Each holds the loaded configuration
// it stands for (an immutable ClusterConfig, shared) and its config count,
// the generation it was last brought up to; it is current while that count
// equals QxConfig::global_config_count.
//
// The process has one configuration object that reads (the framework's).
// A read builds a whole new configuration without any lock the readers
// need, then installs it under the Configuration lock for write: this
// object takes it, QxConfig::global_config_count becomes its generation and
// the cluster object QxConfig::this_cluster (made on the first install,
// refreshed on every later one) follows. A read with errors logs them with
// file, line and keyword and installs nothing: the last good configuration
// and its generation stay.
//
// Ownership and teardown, in this order: the master configuration record
// (owned), the cluster object (one reference held), the reader (owned,
// deleted); then the members below in reverse order, the name and the
// Context part. The multicluster vector holds pointers only.
//
// Locks: the config count under "config_count_lock" (named-lock traces);
// the configuration pointer and the last status under short private locks.
// Everything the install changes is read under the Configuration lock for
// read.
class QxConfig : public ConfigContext {
public:
    QxConfig();
    ~QxConfig() override;

    const char* type_name() const override { return "QxConfig"; }

    // Hands the value to do_insert, then frees it whatever do_insert
    // answered (the element is consumed); do_insert's answer. A context
    // value belongs to do_insert (its deallocate does nothing).
    int insert(QX_Specification spec, Element* value) override;
    Element* fetch(QX_Specification) override { return nullptr; }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    void clear() override {}

    // Reads the master configuration file (QUORX_CONFIG, else
    // /etc/Quorx.cfg) and the files it names, and installs them. 1 when
    // installed, 0 when the files have errors (logged; nothing changes).
    virtual int read();
    virtual void deleteShm(int, int*, int*) {}
    virtual void updateShm() {}
    virtual void clearSubstanzas() {}
    // Under "config_count_lock" for read: the config count equals the
    // process's generation.
    virtual bool isCurrent();
    // More than one reference is held.
    virtual bool inUse();
    // Brings this object up to the configuration `from` stands for: its
    // loaded configuration and its config count. 0 for a null `from`.
    virtual int refresh(QxConfig* from);
    virtual int reInit() { return 1; }
    virtual int merge(QxConfig*) { return 1; }
    virtual int isUptoDate() { return 0; }
    virtual void saveConfigFileStatus() {}
    virtual void processVornak(QxCluster*, _record_list*) {}
    virtual void processVornak(QxShmConfig*, QxCluster*) {}
    virtual SimpleVector<QxMCluster*>& getMClusterVector() { return mclusters_; }
    // No configurator runs from here: 0, and the text is left alone.
    virtual int runConfigurator(string&) { return 0; }
    virtual Vector<ConfigStringContainer>* select_substanza_list(QX_Type) { return nullptr; }

    // Under "config_count_lock" for write.
    void set_config_count(int n);
    // Under "config_count_lock" for read.
    int config_count();

    // The loaded configuration this object stands for; null before the
    // first read or refresh. What a caller holds never changes under it.
    std::shared_ptr<const ClusterConfig> config() const;
    // Another value each time config() is given another configuration, never
    // one another object had: a reader that keeps what it worked out of one
    // asks this, not for a copy of config().
    uint64_t config_changes() const { return config_changes_.load(std::memory_order_acquire); }

    // Reading, for the process's configuration object. Each answers 1 when
    // the configuration was installed and 0 when it had errors, which are
    // logged and kept in last_status(). A thread that holds the
    // Configuration lock for read gives it up while the read installs and
    // has it back on return (as around any blocking wait); one that holds
    // it for write installs under that hold.
    int read_master(const char* path, const BuildOptions& options = BuildOptions());
    int read_files(const std::vector<string>& paths, const BuildOptions& options = BuildOptions());
    int read_sources(const std::vector<ConfigSource>& sources, const BuildOptions& options = BuildOptions());
    // Reads again what the last read read (the master file too when it
    // started there): the re-read of a SIGHUP. 0 when nothing was read yet.
    int reread();
    ConfigStatus last_status() const;

    // The master configuration file the installed configuration came
    // through; null when its files were named directly or nothing was read.
    // Caller holds the Configuration lock for read.
    const MasterConfig* masterConfig() const { return master_.get(); }
    // The cluster object this configuration object holds; null before the
    // first install.
    QxClusterConfig* cluster() const { return cluster_; }

    // The generation of the configuration the process holds now; 0 before
    // the first install.
    static std::atomic<int> global_config_count;
    // The process's cluster object; null before the first install. The
    // framework's cluster configuration object is this same object. Caller
    // holds the Configuration lock for read.
    static QxClusterConfig* this_cluster;

    // The configuration the process holds now: that of this_cluster when
    // there is one, else that of ConfigStore::process() (the commands'
    // reads); null when nothing is loaded. What a caller holds never
    // changes under it.
    static std::shared_ptr<const ClusterConfig> process_config();

    // Hybrid objects keep their values whatever the configuration says; the
    // runtime has none (false), a program may install its test (null: none).
    static bool isHybrid(int sub_type);
    static void setHybridTest(bool (*test)(int));

    // Stanzas of the process's configuration by name and kind (the QX_Type
    // numbers: 2 class, 3 cluster, 5 group, 6 machine, 9 user, 67 adapter,
    // 176 machine group), with a reference for the caller; find_stanza
    // answers none for an unknown name, get_stanza the kind's "default"
    // stanza. None before the first install or for an unknown kind. User
    // substanzas come from a class stanza's find_substanza/get_substanza.
    // Caller holds the Configuration lock for read.
    static StanzaRef find_stanza(const char* name, int kind, const char* label = "QxConfig::find_stanza");
    static StanzaRef get_stanza(const char* name, int kind, const char* label = "QxConfig::get_stanza");

protected:
    // Runs after this object has installed a configuration, the cluster
    // object refreshed; subclasses bring their own objects (machines) up to
    // it here. Caller holds the Configuration lock for write.
    virtual void installed(int /*generation*/) {}

    // Texts a configurator collects: those with $(NAME) references and
    // those without. Filled by subclasses; the base leaves them empty.
    ConfigStringContainer globalExpandableConfigStrings;
    ConfigStringContainer globalNonExpandableConfigStrings;
    // Substanza lists a subclass keeps and select_substanza_list picks from.
    Vector<ConfigStringContainer> substanza_lists_[2];

private:
    template <class Load>
    int read_with(const char* fn, Load load);
    ConfigStore* config_store();
    // Caller holds the Configuration lock for write (or the process has none).
    int install_locked();

    std::unique_ptr<ConfigStore> store_;            // the owned reader; null until the first read
    std::unique_ptr<MasterConfig> master_;          // the owned record
    SimpleVector<QxMCluster*> mclusters_;           // not owned
    QxClusterConfig* cluster_ = nullptr;            // one reference held
    int config_count_ = 0;                          // guarded by config_count_lock_
    Semaphore config_count_lock_;

    mutable std::mutex config_mu_;                  // guards config_
    std::shared_ptr<const ClusterConfig> config_;
    std::atomic<uint64_t> config_changes_{0};       // set under config_mu_ with each new config_
    mutable std::mutex read_mu_;                    // guards store_ creation and last_status_
    ConfigStatus last_status_;
};
