// The product layer of the process framework: defaults, signals, settings and shutdown.
#include "daemon/QxNetProcess.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include "config/ClusterConfig.h"
#include "config/ConfigStore.h"
#include "daemon/NetMachineQueue.h"
#include "job/Machine.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "stream/TransAction.h"
#include "thread/Thread.h"

QxNetProcess* QxNetProcess::theQxNetProcess = nullptr;

namespace {

// Held while a signal is dispatched and while the process object goes, so
// that the signal thread never calls into a process being destroyed.
std::mutex& dispatch_mu() {
    static auto* m = new std::mutex;
    return *m;
}

std::mutex g_registered_mu;   // guards g_registered
bool g_registered[NSIG] = {};

template <int S>
void on_signal() {
    QxNetProcess::dispatchSignal(S);
}

template <std::size_t... I>
constexpr std::array<void (*)(), sizeof...(I)> make_trampolines(std::index_sequence<I...>) {
    return {&on_signal<static_cast<int>(I)>...};
}

constexpr auto kTrampolines = make_trampolines(std::make_index_sequence<NSIG>());

}  // namespace

QxNetProcess::QxNetProcess() {
    if (SemaphoreConfig::process_lock() == nullptr) {
        SemaphoreConfig::set_process_lock(&config_lock_);
        installed_lock_ = true;
    }
    process_user_ = user_name_of(geteuid());
    Machine::set_queue_factory(&NetMachineQueue::create);
    std::lock_guard<std::mutex> g(dispatch_mu());
    if (theQxNetProcess == nullptr) theQxNetProcess = this;
}

QxNetProcess::~QxNetProcess() {
    {
        std::lock_guard<std::mutex> g(dispatch_mu());
        if (theQxNetProcess == this) theQxNetProcess = nullptr;
    }
    stopListening();
    if (installed_lock_) SemaphoreConfig::set_process_lock(nullptr);
}

int QxNetProcess::initialize(int argc, char** argv) {
    int rc = NetProcess::initialize(argc, argv);
    for (int i = 1; argv != nullptr && i < argc; ++i) {
        const char* a = argv[i];
        if (a == nullptr) continue;
        if (std::strcmp(a, "-c") == 0 && i + 1 < argc && argv[i + 1] != nullptr) {
            std::lock_guard<std::mutex> g(comm_mu_);
            comm_dir_ = argv[++i];
        } else if (std::strcmp(a, "-C") == 0 && i + 1 < argc && argv[i + 1] != nullptr) {
            core_dir_ = argv[++i];
        }
    }
    return rc;
}

void QxNetProcess::set_sigs() {
    NetProcess::set_sigs();
    registerSignal(SIGTERM);
    registerSignal(SIGINT);
    registerSignal(SIGHUP);
}

int QxNetProcess::registerSignal(int sig) {
    if (sig <= 0 || sig >= NSIG) return -1;
    std::lock_guard<std::mutex> g(g_registered_mu);
    if (g_registered[sig]) return 0;
    if (Thread::register_signal_handler(sig, kTrampolines[static_cast<std::size_t>(sig)]) != 0) return -1;
    g_registered[sig] = true;
    return 0;
}

void QxNetProcess::dispatchSignal(int sig) {
    std::lock_guard<std::mutex> g(dispatch_mu());
    QxNetProcess* p = theQxNetProcess;
    if (p == nullptr) return;
    switch (sig) {
    case SIGQUIT: p->handleSigquit(); break;
    case SIGINT: p->handleSigint(); break;
    case SIGTERM: p->handleSigterm(); break;
    case SIGHUP: p->handleSighup(); break;
    case SIGTSTP: p->handleSigtstp(); break;
    case SIGUSR1: p->handleSigusr1(); break;
    case SIGUSR2: p->handleSigusr2(); break;
    case SIGCONT: p->handleSigcont(); break;
    case SIGPIPE: p->handleSigpipe(); break;
    default: break;
    }
}

void QxNetProcess::handleSigint() { shutdown(); }

void QxNetProcess::handleSigterm() { shutdown(); }

string QxNetProcess::commDirectory() {
    std::lock_guard<std::mutex> g(comm_mu_);
    if (comm_dir_.empty()) comm_dir_ = DaemonSettings::current()->comm_dir;
    return comm_dir_;
}

void QxNetProcess::cmChange(const string& name) {
    bool changed, first;
    {
        std::lock_guard<std::mutex> g(cm_mu_);
        changed = active_cm_ != name;
        first = active_cm_.empty();
        active_cm_ = name;
    }
    if (changed && !name.empty()) {
        // The first word only confirms the configured manager.
        dprintfx(first ? D_QUEUES : D_ALWAYS, 0, "The central manager is now %s.\n", name.c_str());
        cmChanged();
    }
}

string QxNetProcess::activeCentralManager() {
    {
        std::lock_guard<std::mutex> g(cm_mu_);
        if (!active_cm_.empty()) return active_cm_;
    }
    const std::vector<string>& cms = DaemonSettings::current()->central_managers;
    return cms.empty() ? string() : cms.front();
}

int QxNetProcess::queue_to_manager(DaemonKind d, OutboundTransAction* t, const std::vector<string>& managers) {
    if (t == nullptr) return 0;
    const string active = (d == DaemonKind::Negotiator || d == DaemonKind::Collector) ? activeCentralManager() : string();
    if (!active.empty() || !managers.empty()) {
        Machine* m = Machine::get_machine(active.empty() ? managers.front().c_str() : active.c_str());
        if (m != nullptr) {
            int rc = m->queueTransaction(d, t);
            m->rel_ref("int QxNetProcess::queue_to_manager(DaemonKind, OutboundTransAction*)");
            return rc;
        }
    }
    if (t->display_ref() == 0) delete t;
    return 0;
}

int QxNetProcess::queueNegotiator(OutboundTransAction* t) {
    return queue_to_manager(DaemonKind::Negotiator, t, DaemonSettings::current()->central_managers);
}

int QxNetProcess::queueCollector(OutboundTransAction* t) {
    return queue_to_manager(DaemonKind::Collector, t, DaemonSettings::current()->central_managers);
}

int QxNetProcess::queueResourceManager(OutboundTransAction* t) {
    return queue_to_manager(DaemonKind::ResourceMgr, t, {});
}

int QxNetProcess::queueRegionalManager(OutboundTransAction* t) {
    return queue_to_manager(DaemonKind::RegionMgr, t, {});
}

void QxNetProcess::applySettings(const DaemonSettings& s) {
    DaemonSettings::install(s);
    for (const ConfiguredMachine& cm : s.machines) {
        Machine* m = Machine::get_machine(cm.name.c_str());
        if (m == nullptr) continue;
        m->set_configured(true);
        m->set_addresses(cm.addresses);
        m->rel_ref("void QxNetProcess::applySettings(const DaemonSettings&)");
    }
}

void QxNetProcess::applyConfiguration(const ClusterConfig& cfg, const MasterConfig* master) {
    applySettings(DaemonSettings::from_config(cfg, master));
}

void QxNetProcess::shutdown() {
    {
        std::lock_guard<std::mutex> g(shutdown_mu_);
        if (shut_down_) return;
        shut_down_ = true;
    }
    stopListening();
    for (const string& name : Machine::machine_names()) {
        Machine* m = Machine::find_machine(name.c_str());
        if (m == nullptr) continue;
        m->shutdownQueues();
        m->rel_ref("virtual void QxNetProcess::shutdown()");
    }
    beforeExit();
    request_exit(0);
}

void QxNetProcess::openConfiguredLog(const ClusterConfig& cfg, const char* log_keyword, const char* debug_keyword) {
    unsigned flags = D_ALWAYS, flags2 = 0;
    std::string bad;
    parse_debug_flags(cfg.get_string(debug_keyword).c_str(), &flags, &flags2, &bad);
    flags |= D_ALWAYS;
    std::unique_ptr<Printer> log;
    const string& log_file = cfg.get_string(log_keyword);
    if (!log_file.empty()) {
        std::string err;
        log.reset(Printer::openLog(log_file.c_str(), flags, flags2, false, &err));
        if (!log) std::fprintf(stderr, "%s: cannot open the log %s: %s\n", myName(), log_file.c_str(), err.c_str());
    }
    if (!log) {
        log = std::make_unique<Printer>(std::make_unique<PrinterToStderr>(), flags, flags2);
        Printer::setDefPrinter(log.get());
    }
    log_printer_ = std::move(log);
}

std::shared_ptr<const ClusterConfig> QxNetProcess::loadConfiguration() {
    ConfigStatus st = ConfigStore::process().load_master();
    std::shared_ptr<const ClusterConfig> cfg = ConfigStore::process().current();
    if (!st.ok() || !cfg) {
        std::fprintf(stderr, "%s: cannot read the configuration:\n%s\n", myName(), st.text().c_str());
        return nullptr;
    }
    applyConfiguration(*cfg, cfg->master().get());
    return cfg;
}
