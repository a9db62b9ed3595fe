// QxClusterConfig: the process's cluster object.
#include "config/QxClusterConfig.h"

#include <string>

#include "config/ConfigBuilder.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "log/QxExcept.h"

namespace {

// Gives daemons their settings from the current configuration, or from built-in defaults until one
// has been installed. Getters go through snapshot, and per-daemon keywords are made from a prefix
// in this table plus a suffix, so its order must match enum QxDaemon. refresh takes over a new
// configuration, then rewrites the parsed debug flags and drops the expression overrides, which
// expr_mu_ guards.
constexpr const char* kDaemonKeywords[kQxDaemonCount] = {"MASTER",  "NEGOTIATOR", "SCHEDD",       "STARTD",
                                                         "STARTER", "KBDD",       "RESOURCE_MGR", "REGION_MGR"};

int daemon_index(QxDaemon d) {
    int n = static_cast<int>(d);
    // A number cast to QxDaemon can lie outside the enum and would index past the tables of eight
    // entries.
    if (n < 0 || n >= kQxDaemonCount) QX_EXCEPT("No daemon %d.", n);
    return n;
}

// The built-in defaults, for a cluster object that has not been refreshed yet.
const std::shared_ptr<const ClusterConfig>& built_in() {
    // Built on the first call only, from no files; the language makes this initialization
    // thread-safe, and later calls share the result.
    static const std::shared_ptr<const ClusterConfig> cfg = [] {
        ConfigStatus status;
        BuildOptions options;
        options.host = "localhost";
        std::unique_ptr<ClusterConfig> c = ConfigBuilder::build({}, options, status);
        if (!c) QX_EXCEPT("The built-in configuration does not build: %s", status.first().c_str());
        return std::shared_ptr<const ClusterConfig>(std::move(c));
    }();
    return cfg;
}

}  // namespace

const char* daemon_keyword(QxDaemon d) { return kDaemonKeywords[daemon_index(d)]; }

// Constant initialization runs before any dynamic initializer, so an allocator registered during
// static start-up is not overwritten here.
QxClusterConfig* (*QxClusterConfig::_allocFcn)() = nullptr;

QxClusterConfig::QxClusterConfig() = default;

QxClusterConfig::~QxClusterConfig() {
    // Destroying some other cluster object must not clear the global pointer.
    if (QxConfig::this_cluster == this) QxConfig::this_cluster = nullptr;
}

QxClusterConfig* QxClusterConfig::allocate() { return _allocFcn ? _allocFcn() : new QxClusterConfig; }

Ref<QxClusterConfig> QxClusterConfig::hold_this_cluster(const char* label) {
    return Ref<QxClusterConfig>(QxConfig::this_cluster, label);
}

std::shared_ptr<const ClusterConfig> QxClusterConfig::snapshot() const {
    // Fetched once, so the null test and the returned pointer concern the same configuration even
    // if a refresh comes between.
    std::shared_ptr<const ClusterConfig> cfg = config();
    return cfg ? cfg : built_in();
}

int QxClusterConfig::refresh(QxConfig* from) {
    // When the base class refuses, the flags and expression overrides stay as they were.
    if (!QxConfig::refresh(from)) return 0;
    std::shared_ptr<const ClusterConfig> cfg = snapshot();
    for (int d = 0; d < kQxDaemonCount; ++d) {
        string kw = string::format("%s_DEBUG", kDaemonKeywords[d]);
        std::string bad;
        // Writes into the existing words, because callers keep the address from debug_flags; for d
        // = 1, NEGOTIATOR_DEBUG fills debug_[1][0] and debug_[1][1].
        parse_debug_flags(cfg->get_string(kw.c_str()).c_str(), &debug_[d][0], &debug_[d][1], &bad);
        if (bad.empty()) continue;
        const string warning = string::format("%s: %s: unknown debug flags ignored: %s",
                                              cfg->where(kw.c_str()).c_str(), kw.c_str(), bad.c_str());
        if (config_notice_due(Terse, warning)) dprintfx(D_ALWAYS, 0, "Configuration warning: %s\n", warning.c_str());
    }
    std::lock_guard<std::mutex> g(expr_mu_);
    machprio_.reset();
    sysprio_.reset();
    return 1;
}

string QxClusterConfig::daemon_value(QxDaemon d, const char* suffix) const {
    // An empty suffix gives the program keyword itself: "SCHEDD", against "SCHEDD_LOG" with
    // "_LOG".
    string kw = string::format("%s%s", kDaemonKeywords[daemon_index(d)], suffix);
    return snapshot()->get_string(kw.c_str());
}

string QxClusterConfig::program(QxDaemon d) const { return daemon_value(d, ""); }

string QxClusterConfig::log_file(QxDaemon d) const { return daemon_value(d, "_LOG"); }

string QxClusterConfig::debug_text(QxDaemon d) const { return daemon_value(d, "_DEBUG"); }

string QxClusterConfig::coredump_dir(QxDaemon d) const {
    return d == QxDaemon::Master ? string() : daemon_value(d, "_COREDUMP_DIR");
}

const unsigned* QxClusterConfig::debug_flags(QxDaemon d) const { return debug_[daemon_index(d)]; }

std::shared_ptr<const Expr> QxClusterConfig::machprio_expr() const {
    {
        // The lock covers just the override and is released before the configuration is consulted.
        // The returned shared_ptr keeps the expression alive if a refresh drops it meanwhile.
        std::lock_guard<std::mutex> g(expr_mu_);
        if (machprio_) return machprio_;
    }
    return snapshot()->get_expr_ptr("MACHPRIO");
}

std::shared_ptr<const Expr> QxClusterConfig::sysprio_expr() const {
    {
        std::lock_guard<std::mutex> g(expr_mu_);
        if (sysprio_) return sysprio_;
    }
    return snapshot()->get_expr_ptr("SYSPRIO");
}

// Passing null removes the override, so machprio_expr returns the configured expression again.
void QxClusterConfig::set_machprio_expr(std::shared_ptr<const Expr> e) {
    std::lock_guard<std::mutex> g(expr_mu_);
    machprio_ = std::move(e);
}

void QxClusterConfig::set_sysprio_expr(std::shared_ptr<const Expr> e) {
    std::lock_guard<std::mutex> g(expr_mu_);
    sysprio_ = std::move(e);
}
