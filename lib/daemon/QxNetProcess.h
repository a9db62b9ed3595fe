// The daemon process framework's product layer: the remaining framework operations and their defaults.
#pragma once

#include <memory>
#include <mutex>

#include "daemon/DaemonSettings.h"
#include "daemon/NetProcess.h"
#include "thread/SemaphoreConfig.h"

class OutboundTransAction;
class QxConfig;
class QxSwitchAdapter;
class Step;
class ClusterConfig;
class MasterConfig;
class Printer;

// Holds the process user name, the comm directory and the process-wide
// Configuration lock (installed as SemaphoreConfig::process_lock() when the
// process has none yet). Signals registered with registerSignal reach the
// handle operations on the runtime's signal thread, never in a signal
// handler.
class QxNetProcess : public NetProcess {
public:
    QxNetProcess();
    ~QxNetProcess() override;

    // Parses "-c <comm directory>" and "-C <directory>" besides the base's work.
    int initialize(int argc, char** argv) override;
    // SIGTERM, SIGINT and SIGHUP reach their handle operations.
    void set_sigs() override;

    // The framework's operations after the base's, in slot order.
    virtual void init_printer() {}
    virtual void form_logfilename(string&) {}
    virtual unsigned* get_debugflags() { return nullptr; }
    virtual int get_max_log_size() { return 0; }
    virtual int get_max_logbuffer_size() { return 0; }
    virtual int get_trunc_on_open() { return 0; }
    virtual int init_log() { return 0; }
    virtual int init_spool() { return 0; }
    virtual int init_execute() { return 0; }
    virtual int check_path_permissions() { return 0; }
    virtual int init_userid() { return 0; }
    virtual int reinit_userid() { return 0; }
    virtual int init_accounting() { return 0; }
    virtual int init_cm() { return 0; }
    virtual void init_cm_recovery() {}
    virtual int init_resd() { return 0; }
    virtual void init_resd_recovery() {}
    virtual int init_params() { return 0; }
    virtual int do_init_params() { return 0; }
    virtual int do_sec_setup() { return 0; }
    virtual int init_queues() { return 0; }
    virtual void set_daemon_port_numbers() {}
    virtual int minKWTVinstalled() { return 0; }
    virtual void init_regional_manager_queues() {}
    virtual void reset_regional_manager_queues() {}
    virtual int queueRegionalManager(OutboundTransAction* t);
    virtual int init_regional_manager() { return 0; }
    virtual void init_regmgr_recovery() {}
    virtual void regmgrRecovery(string, int) {}
    // Queue to the daemon of the first central manager; 0 when it cannot be
    // queued (an unreferenced transaction is then deleted).
    virtual int queueNegotiator(OutboundTransAction* t);
    virtual int queueCollector(OutboundTransAction* t);
    virtual int queueResourceManager(OutboundTransAction* t);
    virtual int drainNegotiator() { return 0; }
    virtual int transactionOrigin() { return 0; }
    virtual void cmRecovery(string, int) {}
    // The central manager the daemon now talks to (its master's word after a
    // failover); empty returns to the first of CENTRAL_MANAGER_LIST.
    void cmChange(const string& name);
    // The machine of the active negotiator: the last cmChange, else the
    // first of CENTRAL_MANAGER_LIST; empty without one.
    string activeCentralManager();
    // Called after cmChange switched to another machine.
    virtual void cmChanged() {}
    virtual void resdRecovery(string, int) {}
    virtual void check_orphan() {}
    virtual int statusUpdateAck(int rc, Step*) { return rc; }
    virtual string getProcessUidName() { return process_user_; }
    virtual const char* myDCEName() { return ""; }
    // The comm directory: fixed at its first use, from "-c" or else the
    // configuration's COMM at that moment.
    virtual string commDirectory();
    virtual void adapterFailure(QxSwitchAdapter*) {}
    virtual void adapterRecovery(QxSwitchAdapter*) {}
    virtual QxConfig* allocateConfig() { return nullptr; }
    virtual void set_reconfig_adapters() {}
    virtual int get_reconfig_adapters() { return 0; }
    virtual void clear_reconfig_adapters() {}
    virtual void set_dynamic_adapters() {}
    virtual int get_dynamic_adapters() { return 0; }
    virtual void clear_dynamic_adapters() {}
    virtual int switchTableIndex() { return 0; }
    virtual void sendRemoteMail(string&, string&, string&, string&, string*) {}
    virtual void sendLocalMailAdmin(string&, string&, string&, string&, string&) {}
    virtual void startClusterDownThread() {}
    virtual void startClusterUpThread() {}
    virtual void handleSigquit() {}
    // SIGINT and SIGTERM end the daemon through shutdown(); SIGHUP does nothing.
    virtual void handleSigint();
    virtual void handleSigterm();
    virtual void handleSighup() {}
    virtual void handleSigtstp() {}
    virtual void handleSigusr1() {}
    virtual void handleSigusr2() {}
    virtual void handleSigcont() {}
    virtual void handleSigpipe() {}
    virtual void reset_cm_queues() {}
    virtual void reset_resd_queues() {}

    // The signal reaches the matching handle operation; each signal is
    // registered once. 0, or -1 for a signal that cannot be handled.
    int registerSignal(int sig);
    // Stops the listeners and the connections, shuts every machine's
    // outbound queues down and lets main() return 0. Once only.
    virtual void shutdown();
    // Last work of a shutdown, once nothing is served any more and before
    // main() may return (and the process object with it).
    virtual void beforeExit() {}

    // Installs the settings for the whole process and registers the
    // configured machines (name, addresses) in the machine registry.
    void applySettings(const DaemonSettings& s);
    // applySettings of the settings read from a loaded configuration.
    void applyConfiguration(const ClusterConfig& cfg, const MasterConfig* master);

    // Loads the master configuration into the process's store and applies
    // it (applyConfiguration); null, with the reasons on standard error,
    // when it does not load.
    std::shared_ptr<const ClusterConfig> loadConfiguration();
    // Makes the daemon's log printer the default printer: the file named by
    // `log_keyword` (standard error when it is unset or cannot be opened,
    // with a line saying why) with the debug flags of `debug_keyword`;
    // D_ALWAYS is always on. The process keeps the printer.
    void openConfiguredLog(const ClusterConfig& cfg, const char* log_keyword, const char* debug_keyword);

    SemaphoreConfig& configLock() { return config_lock_; }
    const string& coreDirectory() const { return core_dir_; }

    static QxNetProcess* theQxNetProcess;
    // The handle operation of `sig` on the process object; called by the
    // signal thread.
    static void dispatchSignal(int sig);

private:
    int queue_to_manager(DaemonKind d, OutboundTransAction* t, const std::vector<string>& managers);

    string process_user_;
    string core_dir_;
    std::mutex comm_mu_;   // guards comm_dir_
    string comm_dir_;
    std::mutex cm_mu_;   // guards active_cm_ (a leaf)
    string active_cm_;
    SemaphoreConfig config_lock_;
    bool installed_lock_ = false;
    std::mutex shutdown_mu_;   // guards shut_down_
    bool shut_down_ = false;
    std::unique_ptr<Printer> log_printer_;
};
