// The startd's process object: its machines, the steps it runs and its reports.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/QxNetProcess.h"
#include "job/step/RqmStat.h"
#include "job/step/StepUsage.h"
#include "log/Printer.h"
#include "startd/HostReadings.h"
#include "startd/SimulatedMachines.h"
#include "startd/TaskRunner.h"
#include "startd/TorrixJobs.h"

class Job;
class Step;
class QxMachine;
class QxModifyParms;
class RunJournalFile;
struct JournalRun;

// What the startd knows of one machine it stands for.
struct StartdMachine {
    std::string name;
    bool simulated = false;
    int cpus = 0;              // 0: read from the host
    int64_t memory_mb = 0;     // 0: read from the host
};

// The part of one step that runs on one machine: its task processes (or
// its simulated run) and how they ended so far.
struct StepRun {
    std::string step_id;
    std::string machine;
    std::string schedd_host;
    std::string job_class;   // counted as used in the machine report
    // The tasks it runs on the machine: the class initiators it holds and
    // its part of the machine's running tasks, as the negotiator books them.
    int tasks = 1;
    // The consumable amounts the step holds on the machine, reported as used.
    std::vector<std::pair<std::string, int64_t>> resources;
    // Per resource its tasks ask for, how many task instances on the machine
    // ask for it: a new amount per task becomes the machine's amount.
    std::vector<std::pair<std::string, int64_t>> task_instances;
    // The wall-clock limits in seconds the deadlines were set from (-1: none),
    // so that a new limit moves them.
    int64_t hard_limit_s = -1;
    int64_t soft_limit_s = -1;
    bool simulated = false;
    std::vector<int64_t> handles;
    int remaining = 0;
    int wait_status = 0;          // the first task that failed, else the last
    bool limit_exceeded = false;
    bool terminated = false;
    std::string script_path;      // the job command file's copy it runs, if any
    StepUsage usage;              // of the tasks that have ended
    std::chrono::steady_clock::time_point soft_deadline = std::chrono::steady_clock::time_point::max();
    bool soft_sent = false;
    bool vacated = false;         // ended by a flush: its schedd puts it back in the queue
    // An ended run not yet taken by its schedd is reported again from then on.
    std::chrono::steady_clock::time_point resend_at = std::chrono::steady_clock::time_point::max();
    // A report of it waits in the schedd's queue: a resend would only queue a second copy.
    bool report_queued = false;
    // For the journal: the running tasks by handle (pid, start time), and
    // the limits and simulated end in wall-clock ms since the epoch (0: none).
    std::map<int64_t, std::pair<pid_t, uint64_t>> task_ids;
    int64_t hard_deadline_ms = 0;
    int64_t soft_deadline_ms = 0;
    int64_t simulated_end_ms = 0;
    // When the step's tasks were stopped by a suspend; max(): running.
    std::chrono::steady_clock::time_point suspended_at = std::chrono::steady_clock::time_point::max();
};

// Options beyond the framework's ("-f", "-c DIR", "-C DIR"; "-d" starts it drained):
//   -n NAME       the machine this startd stands for (default: the local one)
//   -M N1,N2,...  simulate these machines as well (steps do not run)
//   -u SECONDS    the interval of the machine reports
// The startd listens on TCP at STARTD_STREAM_PORT and on the Unix-domain
// socket COMM/startd.NAME, and links COMM/startd.SIM to it for every
// simulated machine, so that a schedd on this host finds the startd of each
// machine it stands for.
//
// Lock: mu_ guards runs_ and by_handle_; it is a leaf (no other lock is
// taken under it, transactions are queued after it is released).
class StartdDaemon : public QxNetProcess {
public:
    StartdDaemon();
    ~StartdDaemon() override;

    int initialize(int argc, char** argv) override;
    int config() override;
    int startThreads() override;
    void shutdown() override;
    // The master's reconfiguration: the configuration is read again.
    void handleSighup() override;
    void beforeExit() override { save_stale_journal(); }
    const char* myName() override { return "Quorx_startd"; }
    int netprocessStreamPort() override { return port_; }
    const char* netprocessUnixPath() override { return unix_path_.c_str(); }

    static StartdDaemon* theStartd() { return the_startd_; }

    // The machine of that name when this startd stands for it.
    const StartdMachine* machine(const std::string& name) const;
    const std::vector<StartdMachine>& machines() const { return machines_; }

    // Starts `step` of `job` on `machine`; false with the reason when
    // nothing could be started (then nothing runs). `job_fault` is set when
    // the reason is the job's own, so that every machine would refuse it.
    bool startStep(Job& job, Step& step, const std::string& machine, std::string& error, bool* job_fault = nullptr);
    // Ends what runs of the step on the machine (all machines for an empty
    // name); false when nothing of it runs.
    bool stopStep(const std::string& step_id, const std::string& machine);
    // A wall-clock order of the negotiator: 2 ends the step, 3 sends the
    // soft-limit signal (SIGXCPU).
    bool limitStep(const std::string& step_id, int limit_type);
    // The schedd's modify order of a running step (StartdModify.cpp): a new
    // ConsumableCpus or ConsumableMemory amount per task (reported as used
    // from then on), or longer wall-clock limits (the soft-limit signal and
    // the kill move on). Only the step's own schedd `peer` may. False when
    // nothing of the step runs here for that schedd.
    bool modifyRun(const QxModifyParms& parms, const std::string& peer);
    // Stops (suspend) or continues the task process groups of the step on
    // `machine` (empty: every machine); only the step's own schedd `peer`
    // may. A resumed run's soft limit moves on by the time it was stopped.
    // False when nothing of the step runs here for that schedd.
    bool suspendStep(const std::string& step_id, const std::string& machine, bool suspend, const std::string& peer);
    int runningSteps();
    // The figures of the step's live task processes on `machine` (this
    // startd's first machine when empty), read from /proc: 0, or 2 when
    // nothing of the step runs there (StartdStats.cpp).
    int rqmStat(const std::string& step_id, const std::string& machine, RqmStat& out);
    // The negotiator's flush order: every run is vacated and nothing starts
    // until resume() (StartdOrders.cpp). Both report at once.
    void flush();
    void resume();
    bool flushed() const { return flushed_.load(); }
    // The master's drain order: running steps go on, none starts until
    // resume(). Reported as the state Drain.
    void drain();
    bool drained() const { return drained_.load(); }
    // The machine reports go out now instead of at the next interval.
    void reportNow();
    // A negotiator that took over hears of this startd's machines at once.
    void cmChanged() override { reportNow(); }

    // The machine record reported for `m` (no reference taken).
    QxMachine* machineRecord(const StartdMachine& m);
    // Processes of the step on `machine`: its node usage counts there, at least 1.
    static int tasksOn(Step& step, const std::string& machine);

    // The schedd of the step's live run on `machine`; empty when nothing of
    // it runs there (StartdCkpt.cpp).
    std::string scheddOfRun(const std::string& step_id, const std::string& machine);
    const std::string& ownName() const { return own_name_; }

    const std::string& executeDir() const { return execute_dir_; }
    const std::string& commDir() const { return comm_dir_; }

private:
    static std::string key(const std::string& step, const std::string& machine) { return step + "@" + machine; }
    void task_ended(int64_t handle, const TaskResult& r);
    void simulated_ended(const std::string& key, int wait_status, bool limit);
    // Caller holds nothing; sends the end report of a finished run.
    void report_end(const StepRun& run, const std::string& key = std::string());
    // True when it put the step's job there or left it owed.
    bool register_torrix_job(Job& job, Step& step);
    // The StepStatus of an ended run; with a key, the run leaves the journal once it is taken.
    void send_end_report(const StepRun& run, const std::string& key);
    // Caller holds nothing: the queue is done with the run's report, taken or not.
    void end_report_finished(const std::string& key);
    // Ended runs whose report was not taken within kResendAfter are reported again.
    void resend_unreported();
    static constexpr std::chrono::seconds kResendAfter{10};
    void report_loop();
    // False (nothing queued) while the round before is still on its way.
    bool send_reports();
    void check_soft_limits();
    bool load_configuration();
    void link_simulated();
    // The journal (StartdRecovery.cpp): the change of the run `key`
    // appended; caller holds nothing.
    void save_journal(const std::string& key);
    // The journal written whole; caller holds nothing.
    void save_journal();
    // The changes not yet written (runs taken, a failed write) written.
    void save_stale_journal();
    void write_journal();
    // At start: the runs of the journal re-adopted or reported ended.
    void recover_runs();
    void sweep_kept_ends(const std::vector<JournalRun>& journal);
    // A live master still runs this host (its record in COMM names a
    // running Quorx_master): a stop of this startd is then a restart.
    bool master_stays() const;
    // Caller holds mu_: an ended run is kept in the journal until its
    // schedd has taken the end report.
    void keep_unreported(const std::string& key, const StepRun& run);

    static StartdDaemon* the_startd_;

    std::string own_name_;
    std::vector<std::string> simulated_names_;
    bool simulated_given_ = false;   // -M names them; else the stanzas naming this host
    std::vector<StartdMachine> machines_;
    std::string comm_dir_;
    std::string execute_dir_;
    std::string unix_path_;
    int port_ = 0;
    int report_interval_s_ = 0;

    std::unique_ptr<TaskRunner> runner_;
    std::unique_ptr<SimulatedMachines> sim_;
    std::string torrix_library_;          // empty unless Torrix is enabled
    std::unique_ptr<TorrixJobs> torrix_;  // made once, at the first configuration

    mutable std::mutex mu_;
    std::map<std::string, StepRun> runs_;
    std::map<int64_t, std::string> by_handle_;
    std::map<std::string, StepRun> unreported_;   // ended runs whose report is not taken yet
    uint64_t journal_gen_ = 0;                    // guarded by mu_
    std::set<std::string> journal_changed_;       // guarded by mu_: runs changed since the last write
    bool journal_whole_ = false;                  // guarded by mu_: the next write rewrites the journal
    int config_generation_ = -1;                  // guarded by mu_: the configuration reported from
    int config_stamp_s_ = 0, config_stamp_us_ = 0;   // guarded by mu_: when it was taken

    std::string journal_path_;
    std::string keeper_prefix_;   // the tasks' keepers leave their ends in this prefix + pid
    std::mutex journal_mu_;   // serializes journal writes; taken without mu_, mu_ may be taken under it
    uint64_t journal_written_ = 0;
    std::unique_ptr<RunJournalFile> journal_;   // under journal_mu_

    std::mutex report_mu_;   // guards stop_reports_
    std::condition_variable report_cv_;
    bool stop_reports_ = false;
    bool report_now_ = false;   // guarded by report_mu_
    std::thread report_thread_;
    std::atomic<bool> flushed_{false};
    std::atomic<bool> drained_{false};
};
