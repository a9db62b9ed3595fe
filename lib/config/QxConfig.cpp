// QxConfig: configuration objects, their generation counts, and reading and installing the configuration.
#include "config/QxConfig.h"

#include <set>
#include <string>

#include "config/ConfigStore.h"
#include "config/QxClusterConfig.h"
#include "log/Log.h"
#include "thread/LockGuard.h"
#include "thread/SemaphoreConfig.h"

// Carries a configuration from the reader into the process. The read calls go through read_with,
// which loads with the object's own ConfigStore, keeps the status and, when there were no errors,
// has install_locked swap the result in. The install publishes the generation in
// global_config_count and then brings the one cluster object up to it through refresh. An object
// is current while its own count equals the global one. The static stanza lookups go through
// this_cluster, and a caller's shared_ptr keeps its configuration alive across later installs.
std::atomic<int> QxConfig::global_config_count{0};

int Terse = 0;
int Silent = 0;

// The text is recorded even while flag is 0, so one logged before the switch was set counts as
// given: the same text with flag 0, 0, 1 answers true, true, false.
bool config_notice_due(int flag, const string& text) {
    static std::mutex mu;
    static std::set<std::string> given;   // under mu
    std::lock_guard<std::mutex> g(mu);
    const bool first = given.insert(std::string(text.c_str(), static_cast<size_t>(text.length()))).second;
    return flag == 0 || first;
}
QxClusterConfig* QxConfig::this_cluster = nullptr;

namespace {

std::atomic<bool (*)(int)> g_hybrid{nullptr};

}  // namespace

QxConfig::QxConfig() : config_count_lock_(1, 0, 0, "config_count_lock") {}

QxConfig::~QxConfig() {
    master_.reset();
    if (cluster_) {
        cluster_->rel_ref(nullptr);
        cluster_ = nullptr;
    }
    store_.reset();
}

int QxConfig::insert(QX_Specification spec, Element* value) {
    // Asked before do_insert, which takes over a context value: the pointer may not be looked at
    // afterwards. The cast of a null value gives null, hence the separate null test before
    // deallocate.
    bool context_value = dynamic_cast<Context*>(value) != nullptr;
    int rc = do_insert(spec, value);
    if (value && !context_value) value->deallocate();
    return rc;
}

int QxConfig::read() { return read_master(nullptr); }

bool QxConfig::isCurrent() {
    ReadGuard g(config_count_lock_, "virtual bool_t QxConfig::isCurrent()");
    // An object at count 3 while the process is at 4 answers false until refresh or an install
    // sets its count to 4.
    return config_count_ == global_config_count.load();
}

namespace {
// Unique across the process's configuration objects, so that a new object
// in the place of a dropped one never passes for it.
uint64_t next_config_change() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

bool QxConfig::inUse() { return display_ref() > 1; }

int QxConfig::refresh(QxConfig* from) {
    if (from == nullptr) return 0;
    if (from == this) return 1;
    // The pointer is fetched before config_mu_ is taken, so the locks of the two objects are never
    // held together and two threads refreshing in opposite directions cannot block each other.
    std::shared_ptr<const ClusterConfig> cfg = from->config();
    {
        std::lock_guard<std::mutex> g(config_mu_);
        config_ = std::move(cfg);
        config_changes_.store(next_config_change(), std::memory_order_release);
    }
    set_config_count(from->config_count());
    return 1;
}

void QxConfig::set_config_count(int n) {
    WriteGuard g(config_count_lock_, "void QxConfig::set_config_count(int)");
    config_count_ = n;
}

int QxConfig::config_count() {
    ReadGuard g(config_count_lock_, "int QxConfig::config_count()");
    return config_count_;
}

std::shared_ptr<const ClusterConfig> QxConfig::config() const {
    std::lock_guard<std::mutex> g(config_mu_);
    return config_;
}

// read_mu_ covers only the creation. The pointer is used after the lock is gone, which works
// because store_ is reset nowhere but in the destructor.
ConfigStore* QxConfig::config_store() {
    std::lock_guard<std::mutex> g(read_mu_);
    if (!store_) store_ = std::make_unique<ConfigStore>();
    return store_.get();
}

ConfigStatus QxConfig::last_status() const {
    std::lock_guard<std::mutex> g(read_mu_);
    return last_status_;
}

// The files are read with no lock that readers need; only the install waits
// for the Configuration lock. A read hold of this thread is given up first:
// the write lock would wait for it forever.
template <class Load>
int QxConfig::read_with(const char* fn, Load load) {
    ConfigReadLockReleased give_up(fn);
    ConfigStatus status = load(*config_store());
    {
        std::lock_guard<std::mutex> g(read_mu_);
        last_status_ = status;
    }
    // A failed load ends here, before the write lock is asked for, so the installed configuration,
    // the counts and the cluster object stay as they were.
    if (!status.ok()) return 0;
    SemaphoreConfig* lock = SemaphoreConfig::process_lock();
    if (lock == nullptr || lock->held_for_write_by_this_thread()) return install_locked();
    ConfigWriteGuard g(*lock, fn);
    return install_locked();
}

int QxConfig::read_master(const char* path, const BuildOptions& options) {
    return read_with(__PRETTY_FUNCTION__, [&](ConfigStore& s) { return s.load_master(path, options); });
}

int QxConfig::read_files(const std::vector<string>& paths, const BuildOptions& options) {
    return read_with(__PRETTY_FUNCTION__, [&](ConfigStore& s) { return s.load_files(paths, options); });
}

int QxConfig::read_sources(const std::vector<ConfigSource>& sources, const BuildOptions& options) {
    return read_with(__PRETTY_FUNCTION__, [&](ConfigStore& s) { return s.load(sources, options); });
}

int QxConfig::reread() {
    bool read_before;
    {
        std::lock_guard<std::mutex> g(read_mu_);
        // Looks at store_ itself, because config_store() would create one. A first read that
        // failed has created it too, so a reread after that goes on to reload().
        read_before = store_ != nullptr;
    }
    if (!read_before) {
        ConfigStatus status;
        status.add(string(), 0, string(), string("there is no configuration to read again"));
        dprintfx(D_ALWAYS, 0, "Configuration error: %s\n", status.first().c_str());
        std::lock_guard<std::mutex> g(read_mu_);
        last_status_ = status;
        return 0;
    }
    return read_with(__PRETTY_FUNCTION__, [](ConfigStore& s) { return s.reload(); });
}

int QxConfig::install_locked() {
    std::shared_ptr<const ClusterConfig> cfg = store_->current();
    if (!cfg) return 0;
    // With generation 5 in config_, a thread that arrives here with 5 answers 1 and touches
    // nothing.
    const int gen = cfg->generation();
    {
        std::lock_guard<std::mutex> g(config_mu_);
        // Two reads at once: the later configuration is installed by whichever comes first.
        if (config_ && config_->generation() >= gen) return 1;
        config_ = cfg;
        config_changes_.store(next_config_change(), std::memory_order_release);
    }
    master_.reset(cfg->master() ? new MasterConfig(*cfg->master()) : nullptr);
    // Between this store and the next line isCurrent() answers false for this object, since the
    // global count has moved and its own has not.
    global_config_count.store(gen);
    set_config_count(gen);
    // The process has one cluster object: the one installed already (by an
    // earlier install or by a program), else a new one.
    QxClusterConfig* want = this_cluster ? this_cluster : cluster_;
    if (want == nullptr) want = QxClusterConfig::allocate();
    if (want != cluster_) {
        // The new reference is taken before the old one is given up, so cluster_ does not name an
        // object without a reference held on it.
        want->get_ref("int QxConfig::install_locked()");
        if (cluster_) cluster_->rel_ref("int QxConfig::install_locked()");
        cluster_ = want;
    }
    this_cluster = cluster_;
    // QxConfig::refresh takes config() and config_count() from this object, so both must be set by
    // now and config_mu_ must be free again.
    cluster_->refresh(this);
    installed(gen);
    return 1;
}

std::shared_ptr<const ClusterConfig> QxConfig::process_config() {
    if (QxClusterConfig* c = this_cluster) {
        // A cluster object that has no configuration yet falls through to the store as well.
        if (std::shared_ptr<const ClusterConfig> cfg = c->config()) return cfg;
    }
    return ConfigStore::process().current();
}

bool QxConfig::isHybrid(int sub_type) {
    // Loaded once, so the pointer tested is the pointer called even when setHybridTest stores null
    // in between.
    bool (*test)(int) = g_hybrid.load();
    return test && test(sub_type);
}

void QxConfig::setHybridTest(bool (*test)(int)) { g_hybrid.store(test); }

StanzaRef QxConfig::find_stanza(const char* name, int kind, const char* label) {
    // The local shared_ptr keeps the configuration alive until the lookup is done.
    std::shared_ptr<const ClusterConfig> cfg = this_cluster ? this_cluster->config() : nullptr;
    if (!cfg) return StanzaRef();
    return cfg->find_stanza(name, static_cast<StanzaKind>(kind), label);
}

StanzaRef QxConfig::get_stanza(const char* name, int kind, const char* label) {
    std::shared_ptr<const ClusterConfig> cfg = this_cluster ? this_cluster->config() : nullptr;
    if (!cfg) return StanzaRef();
    return cfg->get_stanza(name, static_cast<StanzaKind>(kind), label);
}
