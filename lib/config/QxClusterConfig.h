// QxClusterConfig: the process's cluster object, the configured values every daemon reads.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "config/Expr.h"
#include "config/QxConfig.h"
#include "stream/Ref.h"
#include "util/String.h"

// The daemons with settings of their own (program, log, debug flags).
enum class QxDaemon : int { Master, Negotiator, Schedd, Startd, Starter, Kbdd, ResourceMgr, RegionMgr };
inline constexpr int kQxDaemonCount = 8;
// The keyword prefix of a daemon's settings: "NEGOTIATOR" for NEGOTIATOR,
// NEGOTIATOR_LOG, NEGOTIATOR_DEBUG and NEGOTIATOR_COREDUMP_DIR.
const char* daemon_keyword(QxDaemon d);

class QxCluster;

// QxConfig::this_cluster: one object for the life of the process, made by
// the first install and refreshed by every later one, so a pointer or a
// reference to it, and the address of its debug-flag words, stay valid
// across re-reads. Every value comes from one loaded configuration (the
// built-in defaults before the first refresh); a value read once is never
// torn, and a reader that holds the Configuration lock for read sees every
// value of the same generation. The refresh, and the two expression
// setters, run under the Configuration lock for write.
//
// The model's QxCluster derives from this class and registers its
// allocator in _allocFcn. It writes no stream fields of its own (encode
// gives 1), so a routed subclass adds its fields after it.
class QxClusterConfig : public QxConfig {
public:
    static constexpr int kDefaultNegotiatorStreamPort = 9614;
    static constexpr int kDefaultCollectorPort = 9612;

    QxClusterConfig();
    ~QxClusterConfig() override;

    const char* type_name() const override { return "QxClusterConfig"; }
    // This object as the model's QxCluster, or null: asked for every step
    // placed, where a cast would search the class tree each time.
    virtual QxCluster* asCluster() { return nullptr; }
    [[nodiscard]] int encode(QxStream&) override { return 1; }

    // The allocator of the process's cluster object; null: a plain
    // QxClusterConfig. The result has no reference yet.
    static QxClusterConfig* (*_allocFcn)();
    static QxClusterConfig* allocate();
    // QxConfig::this_cluster with a reference for the caller; empty when
    // there is none yet.
    static Ref<QxClusterConfig> hold_this_cluster(const char* label);

    // Takes the configuration and config count of `from`, parses the
    // daemons' debug flags again (unknown words are logged and ignored)
    // and drops the expressions set with the setters below.
    int refresh(QxConfig* from) override;

    // Every value of one generation; never null.
    std::shared_ptr<const ClusterConfig> snapshot() const;

    // Ports.
    int negotiator_stream_port() const { return i("NEGOTIATOR_STREAM_PORT"); }
    int negotiator_collector_port() const { return i("NEGOTIATOR_COLLECTOR_PORT"); }
    int master_stream_port() const { return i("MASTER_STREAM_PORT"); }
    int master_dgram_port() const { return i("MASTER_DGRAM_PORT"); }
    int master_config_port() const { return i("MASTER_CONFIG_PORT"); }
    int schedd_stream_port() const { return i("SCHEDD_STREAM_PORT"); }
    int schedd_status_port() const { return i("SCHEDD_STATUS_PORT"); }
    int startd_stream_port() const { return i("STARTD_STREAM_PORT"); }
    int startd_dgram_port() const { return i("STARTD_DGRAM_PORT"); }
    int resource_mgr_port() const { return i("RESOURCE_MGR_PORT"); }
    int region_mgr_port() const { return i("REGION_MGR_PORT"); }

    // Directories.
    string comm_directory() const { return s("COMM"); }
    string bin_directory() const { return s("BIN"); }
    string log_directory() const { return s("LOG"); }
    string spool_directory() const { return s("SPOOL"); }
    string execute_directory() const { return s("EXECUTE"); }
    string history_directory() const { return s("HISTORY"); }

    // Daemon settings. debug_flags gives the address of the daemon's two
    // flag words (first, second), which a refresh rewrites in place.
    string program(QxDaemon d) const;
    string log_file(QxDaemon d) const;
    string debug_text(QxDaemon d) const;
    // The directory after "-C"; "" for the master, which has none.
    string coredump_dir(QxDaemon d) const;
    const unsigned* debug_flags(QxDaemon d) const;

    // The negotiator's cycle and queue intervals, in seconds.
    int min_cm_cycle_delay() const { return i("NEGOTIATOR_CYCLE_DELAY"); }
    int max_cm_cycle_delay() const { return i("NEGOTIATOR_INTERVAL"); }
    int cycle_time_limit() const { return i("NEGOTIATOR_CYCLE_TIME_LIMIT"); }
    int rescan_queue_interval() const { return i("NEGOTIATOR_RESCAN_QUEUE"); }
    int parallel_hold_interval() const { return i("NEGOTIATOR_PARALLEL_HOLD"); }
    int remove_completed_interval() const { return i("NEGOTIATOR_REMOVE_COMPLETED"); }
    int reject_defer_interval() const { return i("NEGOTIATOR_REJECT_DEFER"); }
    double loadavg_increment() const { return snapshot()->get_double("NEGOTIATOR_LOADAVG_INCREMENT"); }
    int recalculate_sysprio_interval() const { return i("NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL"); }
    int machine_update_interval() const { return i("MACHINE_UPDATE_INTERVAL"); }
    int local_cm_polling_interval() const { return i("LOCAL_CM_POLLING_INTERVAL"); }

    // Scheduling. scheduler_type: 0 hold-and-defer, 1 backfill, 2 API.
    int scheduler_type() const { return i("SCHEDULER_TYPE"); }
    int max_top_dogs() const { return i("MAX_TOP_DOGS"); }
    int sysprio_threshold() const { return i("SYSPRIO_THRESHOLD_TO_IGNORE_STEP"); }
    // How a step's image must fit a machine: the word of VM_IMAGE_ALGORITHM.
    string vm_image_algorithm() const { return s("VM_IMAGE_ALGORITHM"); }
    int preemption_support() const { return i("PREEMPTION_SUPPORT"); }
    // Whether suspended steps' adapter windows may be lent to their preemptors (FULL).
    bool isAdptPmpt() const { return preemption_support() == 1; }
    int default_preempt_method() const { return i("DEFAULT_PREEMPT_METHOD"); }
    // The expression set below, else the configured one; null when neither.
    std::shared_ptr<const Expr> machprio_expr() const;
    std::shared_ptr<const Expr> sysprio_expr() const;
    // Installs an expression in place of the configured one until the next
    // refresh (the negotiator's defaults). Caller holds the Configuration
    // lock for write.
    void set_machprio_expr(std::shared_ptr<const Expr> e);
    void set_sysprio_expr(std::shared_ptr<const Expr> e);

    // The central manager, then its alternates in order.
    std::vector<string> central_managers() const { return l("CENTRAL_MANAGER_LIST"); }
    std::vector<string> resource_managers() const { return l("RESOURCE_MANAGER_LIST"); }
    std::vector<string> administrators() const { return l("QUORX_ADMIN"); }

    // Fair share: on when total shares are configured; the interval in hours.
    int fair_share_total_shares() const { return i("FAIR_SHARE_TOTAL_SHARES"); }
    int fair_share_interval() const { return i("FAIR_SHARE_INTERVAL"); }
    bool fair_share_on() const { return fair_share_total_shares() > 0; }

    // A cluster stanza other than "default" exists.
    bool multicluster_configured() const { return snapshot()->multicluster(); }
    bool configured_machines_only() const { return b("CONFIGURED_MACHINES_ONLY"); }
    bool rqm_enabled() const { return b("RQM_ENABLED"); }
    bool torrix_enabled() const { return b("TORRIX_ENABLED"); }
    bool torrix_active() const { return b("TORRIX_ACTIVE"); }
    bool torrix_partition_reuse() const { return b("TORRIX_PARTITION_REUSE"); }
    int torrix_min_partition_size() const { return i("TORRIX_MIN_PARTITION_SIZE"); }
    // Data staging: 0 just in time, 1 at submit.
    int dstg_time() const { return i("DSTG_TIME"); }
    int dstg_min_scheduling_interval() const { return i("DSTG_MIN_SCHEDULING_INTERVAL"); }
    int reservation_priority() const { return i("RESERVATION_PRIORITY"); }
    int max_reservations() const { return i("MAX_RESERVATIONS"); }
    bool reservation_preempt_steps() const { return b("RESERVATION_PREEMPT_STEPS"); }
    // 0 suspend; 1 to 4 vacate, remove, system hold, user hold.
    int reservation_preempt_method() const { return i("RESERVATION_PREEMPT_METHOD"); }
    int reservation_min_advance_time() const { return i("RESERVATION_MIN_ADVANCE_TIME"); }
    int reservation_setup_time() const { return i("RESERVATION_SETUP_TIME"); }
    bool machine_authenticate() const { return b("MACHINE_AUTHENTICATE"); }
    bool start_daemons() const { return b("START_DAEMONS"); }
    int restarts_per_hour() const { return i("RESTARTS_PER_HOUR"); }
    bool kbdd_runs_here() const { return b("KBDD_RUNS_HERE"); }

private:
    int i(const char* kw) const { return snapshot()->get_int(kw); }
    bool b(const char* kw) const { return snapshot()->get_bool(kw); }
    string s(const char* kw) const { return snapshot()->get_string(kw); }
    std::vector<string> l(const char* kw) const { return snapshot()->get_list(kw); }
    string daemon_value(QxDaemon d, const char* suffix) const;

    unsigned debug_[kQxDaemonCount][2] = {};   // rewritten by refresh only
    mutable std::mutex expr_mu_;               // guards the two expressions
    std::shared_ptr<const Expr> machprio_;
    std::shared_ptr<const Expr> sysprio_;
};
