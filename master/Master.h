// The master daemon's process object: start-up, parameters, the daemon table, signals and shutdown.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/QxNetProcess.h"
#include "master/ActiveScheddList.h"
#include "master/ManagerRole.h"
#include "master/RestartTimer.h"
#include "thread/Semaphore.h"
#include "util/SimpleVector.h"
#include "util/String.h"
#include "util/UiList.h"

class ClusterConfig;
class CtlParms;
class DaemonProcess;
class FileSystemIntervalTimer;
class OutboundTransAction;
class Printer;

extern int quietmode;

// One object per process, reached through Master::theMaster.
//
// Lock order when nested: shutting_down_lock, then daemon_list_lock, then
// one record's daemon lock. The settings read by init_params are guarded by
// params_mu_ (a leaf).
class Master : public QxNetProcess {
public:
    enum daemon_index {
        NEGOTIATOR = 0,
        SCHEDD = 1,
        STARTD = 2,
        KBDD = 3,
        REGMGR = 4,
        RESMGR = 5,
        QRYHELPER = 6,
        kDaemonSlots = 7
    };
    static constexpr const char* kDefaultPath = "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc";

    explicit Master(int);
    ~Master() override;

    static Master* theMaster;
    // 1 at program start, 0 when the first argument is -f.
    static int background;
    // The write end of the pipe on which a forked master tells its waiting
    // parent that the start-up passed; -1 when nobody waits.
    static int startup_report_fd;
    // Tells the waiting parent (once) that the start-up passed.
    static void reportStarted();

    // Framework slots.
    int main(int argc, char** argv) override;
    int initialize(int argc, char** argv) override;
    int config() override;
    int startThreads() override;
    void exit(int status) override;
    void set_sigs() override;
    void usage() override;
    const char* netprocessService() override { return "MasterService"; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    const char* myName() override { return "Quorx_master"; }
    void handleOpenReturn(int failed) override;
    void init_printer() override;
    void form_logfilename(string& s) override;
    int init_params() override;
    int transactionOrigin() override { return 9; }
    string commDirectory() override;
    void set_dynamic_adapters() override { dynamic_adapters_ = 1; }
    int get_dynamic_adapters() override { return dynamic_adapters_; }
    void clear_dynamic_adapters() override { dynamic_adapters_ = 0; }
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void shutdown() override;

    // Start-up pieces.
    void init_environ();
    void write_to_stderr();
    void run_quorxrc();
    // The version line on the default printer.
    void print_version();

    // The daemon table. No lock is needed on entry unless said.
    // Entry i = 1 when daemon i runs on this machine.
    void runnableDaemons(SimpleVector<int>& wanted);
    // 1 when every daemon to run validates, -1 otherwise.
    int validateRunnableDaemons(SimpleVector<int>& wanted);
    // Caller holds shutting_down_lock for read; takes daemon_list_lock for
    // write. Starts the missing daemons, signals the kept ones, moves the
    // unwanted ones (stopped, each with the table's reference) to `stopped`.
    int startStopReconfig(SimpleVector<int>& wanted, UiList<DaemonProcess>& stopped);
    // Brings the table in line with runnableDaemons and waits for the daemons
    // it stopped; a daemon that fails validation ends the master.
    void moveDaemons();
    // Every daemon gets SIGTERM, then each is waited for in table order.
    void terminateDaemons();
    // SIGTERM to every user process that runs (the checkpoint helpers).
    void terminateUserProcesses();
    void reconfigCmd();
    // The SHUTDOWN control request.
    void shutdownCmd();
    void decrementRestartCounts();
    // The record in slot i with a reference for the caller, or null.
    DaemonProcess* daemonRecord(int index);

    // Shutdown.
    void sigShutdown();
    static void startShutdown(void* master);
    static void sigintShutdownRestart(void* master);
    static void reconfigThread(void* master);
    void stopTimers();
    bool shuttingDown();
    int exitStatus();
    // The recycle: every daemon stopped, then the master's own program
    // executed again with -r. Returns only when a shutdown is under way or
    // the exec failed (then the master shuts down).
    void restart_master();
    static void recycleThread(void* master);

    // Control requests and the orders they send (MasterControl.cpp).
    // destination: 1 the schedd of this machine, 4 its startd.
    void sendDrainCommand(int destination);
    void sendResumeCommand(int destination);
    void sendSuspendCommand();
    void sendFlushCommand();
    void sendDrainClassCommand(int destination, CtlParms* parms);
    void sendResumeClassCommand(int destination, CtlParms* parms);
    void sendAcctEventCommand(CtlParms* parms);
    void sendDumplogsCommand();
    // A protocol reset passed on to every daemon of the table.
    void reset_protocol(string& name, int value);

    // The file-system monitor and its switches (MasterFsMonitor.cpp).
    void start_fs_monitor();
    // 1 when the master's log was printing before the call.
    int enableLogs(int on);
    void enableSavelogs(int on);
    void enableAccounting(int on);
    void enableReservationAccounting(int on);
    // The save-logs switch as the last enableSavelogs left it (1 at start).
    bool savelogsEnabled();
    // Clears the save-log failure mail flag; true when it was set.
    bool takeSavelogMailFlag();

    // Mail.
    void obituary(int status, const string& name, const string& program, const string& log);
    // With `log`, the mail also carries the tail of the daemon's log.
    void mail_exceeded_restarts_per_hour(const char* name, const string& log = string());
    void mail_to_admin(const char* subject, const char* body, int lines);

    // Settings, as the last init_params read them.
    std::shared_ptr<const ClusterConfig> configuration();
    // False for a machine another machine's startd stands for (its stanza's
    // startd_host names another machine): it has no master to notify.
    bool hasOwnMaster(const string& machine);
    int restartsPerHour();
    int restartInterval();
    int startdDebug() const { return startd_debug_; }
    int noDaemons() const { return no_daemons_count_; }
    string localName();
    // The query helper's program: QRYHELPER when it may be trusted, else
    // the default beside the negotiator (empty when QRYHELPER is set empty).
    string qryhelperProgram(const string& negotiator_program);

    // The start-up has finished (daemons moved); refusals before that end
    // the master with status 1.
    bool started();

    // Manager failover (MasterFailover.cpp, ManagerRole). Every operation runs
    // on the failover thread, one at a time: the handlers and the timers only
    // post events (postFailover), so nothing waits for a daemon while a
    // listener holds the configuration.
    enum class FailoverEvent { Tick, Heartbeat, Notify, Timeout, Request, Retiring, LocalUp, Setup, Reconfig, ScheddTimer,
                               ScheddRequest };
    void postFailover(FailoverEvent e, const string& name = string());
    // An event of one family (Setup and Reconfig are every family's; the
    // other overload is the central manager's).
    void postFailover(ManagerFamily f, FailoverEvent e, const string& name = string());
    // Posts the event and waits until the failover thread has handled it.
    void runFailover(FailoverEvent e);
    // Any thread: the central manager's failover state as last set (0 none,
    // 1 stand-by, 2 active), the manager this master takes for active, and
    // whether a manager is one of the configured ones.
    int cmState() const { return cm_role_.state(); }
    // The active schedds, kept while this machine is the active alternate.
    ActiveScheddList& scheddList() { return schedd_list_; }
    // The negotiator's slot of the daemon table is filled.
    bool runsNegotiator() { return (table_slots() & (1u << NEGOTIATOR)) != 0; }
    string currentCM();
    bool isListedCM(const string& name);
    ManagerRole& role(ManagerFamily f) {
        return f == ManagerFamily::Central ? cm_role_ : f == ManagerFamily::Region ? regmgr_role_ : resd_role_;
    }
    // The slot of daemon `index` is filled.
    bool runsDaemon(int index) { return (table_slots() & (1u << index)) != 0; }
    // The failover thread's: a manager's daemon started into its empty slot
    // (a running one re-reads its configuration), or stopped and waited for.
    void startManagerDaemon(int index);
    void stopManagerDaemon(int index);
    // To the resource (region) manager this master takes for active.
    int queueResourceManager(OutboundTransAction* t) override;
    int queueRegionalManager(OutboundTransAction* t) override;

private:
    friend class ManagerRole;
    // A refusal: the message is logged by the caller; shutdown request with
    // status 1 during the start-up, 0 once running.
    void refuse();
    // The shutdown request with the status a start-up failure needs.
    void requestShutdown(int status);
    int check_ports();
    // Finds the daemons an earlier master (now dead) left running: the
    // wanted ones are adopted, the others stopped.
    void find_previous_daemons();
    // Records this master's pid in COMM for a later master.
    void record_self();
    // Removes that record when it is this master's (at shutdown).
    void drop_record();
    // Queues `t` to the daemon of slot `index`: this machine's startd or
    // schedd, the negotiator, the region or the resource manager.
    void queue_to_daemon(int index, OutboundTransAction* t);
    // The filled slots of the table (bit i: slot i), read under
    // daemon_list_lock; the orders are queued after it is released, since
    // the machine lookups rank before it.
    unsigned table_slots();
    void version_listing();
    void run_version(const std::string& program);
    void finish(int status);
    bool wait_finished();

    // Options.
    int version_mode_ = 0;
    int terminal_log_count_ = 0;
    int no_daemons_count_ = 0;
    // The startd's "-d": set by the master's -d and by a drain of the
    // startd, cleared by its resume (a control thread writes it).
    std::atomic<int> startd_debug_{0};
    int restart_option_count_ = 0;
    int reconfig_count_ = 0;
    int dynamic_adapters_ = 0;
    bool check_only_ = false;

    // Settings.
    std::mutex params_mu_;   // guards the values below up to the line
    std::shared_ptr<const ClusterConfig> cfg_;
    string master_program_;
    string master_log_;
    string bin_dir_;
    string local_name_;
    int machine_authenticate_ = 0;
    int publish_obituaries_ = 0;
    int obituary_lines_ = 0;
    int restarts_per_hour_ = 0;
    int restart_interval_ = 32767;
    int cm_heartbeat_ = 0;
    int cm_timeout_ = 0;
    std::vector<string> admins_;
    // ---

    std::mutex comm_mu_;   // guards comm_dir_ and comm_reported_
    string comm_dir_;
    bool comm_reported_ = false;   // the access problem has been mailed

    // The daemon table (daemon_list_lock).
    DaemonProcess* daemons_[kDaemonSlots] = {};
    // Daemons of an earlier master to adopt when their slot is filled.
    pid_t adopted_[kDaemonSlots] = {-1, -1, -1, -1, -1, -1, -1};
    Semaphore daemon_list_lock_;

    Semaphore shutting_down_lock_;
    int shutting_down_ = 0;   // guarded by shutting_down_lock_
    int exit_status_ = 0;     // guarded by shutting_down_lock_
    int started_ = 0;         // guarded by shutting_down_lock_

    RestartTimer restart_timer_;
    int ports_in_use_ = 0;

    // The file-system monitor's timer (fs_mu_, a leaf).
    std::mutex fs_mu_;
    FileSystemIntervalTimer* fs_timer_ = nullptr;
    bool savelogs_on_ = true;          // guarded by fs_mu_
    bool savelog_mail_flag_ = true;    // guarded by fs_mu_
    std::mutex log_switch_mu_;         // guards logs_on_ (a leaf)
    bool logs_on_ = true;

    // Failover: the schedd timer is the failover thread's alone.
    void failover_loop();
    void stop_failover();
    std::mutex failover_mu_;   // guards the queue and the thread (a leaf)
    std::condition_variable failover_cv_;
    struct FailoverPost {
        FailoverEvent event;
        string name;
        ManagerFamily family;
    };
    std::vector<FailoverPost> failover_events_;
    std::thread failover_thread_;
    bool failover_stop_ = false;
    uint64_t failover_posted_ = 0;
    uint64_t failover_done_ = 0;
    ActiveScheddList schedd_list_;
    std::unique_ptr<ScheddHostTimer> schedd_timer_;
    ManagerRole cm_role_{*this, ManagerFamily::Central};
    ManagerRole resd_role_{*this, ManagerFamily::Resource};
    ManagerRole regmgr_role_{*this, ManagerFamily::Region};
    // Runs the schedd host timer while this machine is the active resource
    // manager (the failover thread's).
    void resd_schedd_timer();

    std::unique_ptr<Printer> startup_printer_;
    std::vector<char*> environ_;
    std::vector<std::string> environ_text_;

    std::mutex finish_mu_;   // guards finished_
    std::condition_variable finish_cv_;
    bool finished_ = false;
};
