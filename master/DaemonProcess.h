// The master's record of one daemon: its parameters, its child process, its watch thread and restart budget.
#pragma once

#include <atomic>
#include <vector>

#include "thread/ProcessMgr.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class Master;

// What a daemon thread's watch loop ended with.
enum daemon_term_rc { DAEMON_STOPPED = 0, DAEMON_SPAWN_FAILED = 1, DAEMON_RESTARTS_EXHAUSTED = 2 };
using DaemonTermRC = daemon_term_rc;

// The Process part holds the child's pid and wait status and the
// process-end event (ended()), posted by the process manager when the child
// has been reaped and by the daemon thread when it gives up.
//
// Locks: the daemon lock guards the run flag, the restart count, the
// parameters and the signalling of the child; the reference-count lock
// guards only the reference count.
class DaemonProcess : public Process {
public:
    // The record of daemon index 0..6; null for any other index.
    static DaemonProcess* allocateDaemonProcess(int index);

    DaemonProcess(int index, const char* name);
    ~DaemonProcess() override;

    // Refreshes the parameters from the master's configuration. Caller holds
    // the daemon lock when the record is in the daemon table.
    virtual void configParms();
    // configParms, then 1 when the daemon can be started, 0 when its program
    // does not exist (reported; the daemon is left out, the others run),
    // -1 when it cannot be started.
    virtual int validate();
    // The argument vector of the child (argument 0 first).
    virtual std::vector<std::string> arguments() const;
    // Starts the child: its pid, or a negative result when nothing started.
    virtual int spawn();

    int get_ref(const char* label);
    int rel_ref(const char* label);
    int display_ref();

    // Starts the watch thread (or only logs it under -n).
    void startDaemonThread();
    static void startDaemon(void* record);
    DaemonTermRC runDaemon();
    void endDaemon(DaemonTermRC rc);
    // Under the daemon lock: one restart given back.
    void decrementRestartCount();
    // Under the daemon lock: the run flag cleared and SIGTERM to the child.
    void terminateDaemon();
    // Under the daemon lock: SIGHUP to the child.
    void reconfigDaemon();

    // Runs in the child after fork: exec the program.
    int child_main() override;
    virtual void exec_failure(int err);

    int index() const { return index_; }
    const string& name() const { return name_; }
    // Caller holds the daemon lock (or the record is not shared yet).
    const string& program() const { return program_; }
    const string& logFile() const { return log_; }
    const string& coreDir() const { return core_dir_; }
    int restartCount() const { return restart_count_; }
    int restartLimit() const { return restart_limit_; }
    bool runFlag() const { return run_flag_ != 0; }
    Semaphore& daemonLock() { return daemon_lock_; }

    // For tests and the -C value of daemons whose values come from elsewhere.
    void setParameters(const string& program, const string& log, const string& core_dir);
    void setCommDirectory(const string& dir) { comm_dir_ = dir; }
    void setRestartLimit(int n) { restart_limit_ = n; }
    // Before the watch thread starts: the daemon already runs as `pid`
    // (left by an earlier master); it is watched until it ends, then
    // started again as usual.
    void adopt(pid_t pid) { adopted_pid_ = pid; }

protected:
    // Program, log and -C keywords of the daemon, e.g. "SCHEDD".
    void fromKeywords(const char* program_kw);
    int baseValidate();

    int index_;
    string name_;
    string program_;
    string log_;
    string core_dir_ = "/tmp";
    Semaphore ref_lock_;
    int ref_count_ = 0;
    Semaphore daemon_lock_;
    string comm_dir_;
    int restart_limit_ = 0;
    int run_flag_ = 1;
    int restart_count_ = 0;
    pid_t adopted_pid_ = -1;
    std::atomic<pid_t> adopted_running_{-1};   // the adopted process while it runs

private:
    // The process to signal: the adopted one while it runs, else the child.
    pid_t signal_target() const;
    // The adopted daemon's pid (its record written again), -1 when gone.
    int take_adopted();
    void write_record(int pid);
    // Prepared before fork, so the child only calls execv.
    std::vector<std::string> exec_args_;
    std::vector<char*> exec_argv_;
    std::string exec_path_;
    std::string exec_error_;
};

class CMProcess : public DaemonProcess {
public:
    CMProcess();
    void configParms() override;
};

class ScheddProcess : public DaemonProcess {
public:
    ScheddProcess();
    void configParms() override;
};

// The startd gets "-d" (it starts drained) with the master's -d option or
// after a drain of the startd that no resume followed, and its "-C" pair
// before "-c"; it can run only when its starter can.
class StartdProcess : public DaemonProcess {
public:
    StartdProcess();
    void configParms() override;
    int validate() override;
    std::vector<std::string> arguments() const override;

    int debug_switch = 0;
};

class StarterProcess : public DaemonProcess {
public:
    StarterProcess();
    void configParms() override;
};

class KbddProcess : public DaemonProcess {
public:
    KbddProcess();
    void configParms() override;
};

class RegMgrProcess : public DaemonProcess {
public:
    RegMgrProcess();
    void configParms() override;
};

class ResMgrProcess : public DaemonProcess {
public:
    ResMgrProcess();
    void configParms() override;
};

// The query helper: program from QRYHELPER (trusted only as the Master
// decides) or beside the negotiator's program; log = negotiator log +
// ".qryhelper"; the negotiator's -C value.
class QryhelperProcess : public DaemonProcess {
public:
    QryhelperProcess();
    void configParms() override;
};
