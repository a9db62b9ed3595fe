// cm: the negotiator's process object: its queues, indexes, locks, timers, threads and configuration.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <unordered_map>
#include <utility>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "cm/limits/ClassRec.h"
#include "cm/base/QueueOrder.h"
#include "cm/base/QueueGuards.h"
#include "cm/base/QueuesFatal.h"
#include "cm/cycle/CycleClock.h"
#include "cm/cycle/DispatchLoop.h"
#include "cm/cycle/Scheduler.h"
#include "cm/cycle/StatusFanOut.h"
#include "cm/cycle/ThreadQueues.h"
#include "cm/steps/cmJob.h"
#include "cm/machines/cmMachine.h"
#include "cm/process/FreedMemory.h"
#include "cm/process/cmProcessView.h"
#include "cm/base/RefList.h"
#include "cm/process/LaterReleases.h"
#include "cm/base/Services.h"
#include "cm/multicluster/MonitorLocalCMs.h"
#include "cm/steps/ScaleAcrossClusterStates.h"
#include "cm/scheduler/JobStartPreemptCollection.h"
#include "cm/base/ReasonList.h"
#include "cm/queues/ReservationHooks.h"
#include "cm/reservation/ReservationTimeIndex.h"
#include "cm/queues/StepQueues.h"
#include "cm/steps/ScanSteps.h"
#include "cm/scheduler/staging/DstgSchedHelper.h"
#include "cm/torrix/CleanZbPartitions.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/Rebalance.h"
#include "config/ExprContext.h"
#include "daemon/DaemonSettings.h"
#include "daemon/ListenInfo.h"
#include "daemon/QxNetProcess.h"
#include "job/model/LockForms.h"
#include "stream/TransAction.h"
#include "stream/Vector.h"
#include "thread/Event.h"
#include "thread/JobKeys.h"
#include "thread/LockGuard.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"
#include "util/BTree.h"
#include "util/BTreeManager.h"
#include "util/Hashtable.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

class AuxClassRec;
class Machine_Allocation;
class Node;
class RunClassRec;
class ClusterConfig;
class FileDesc;
class MasterConfig;
class Printer;
class QxConfig;
class QxClusterConfig;
class GroupRec;
class QxMCluster;
class QxStream;
class UserCommand;
class UserRec;
class cmFairShareHashtable;
class cmMachineGroup;
class cmReservation;
class cmZbMachine;
class cmZbManager;
class cmZbPartitionManager;

// The one process object of the negotiator (cm::thecm). It owns every queue,
// index, lock, timer and event that is not private to one step, job, machine
// or reservation, and the scheduler object.
//
// Locks, in the order they nest (thread/LockOrder.h says why): the
// Configuration lock, "serverpath", "Update Queues", "new_jobs_list", the
// index locks of "global_steppath" and "jobpath",
// "JobStartPreemptCollection", one step's write lock, Machine::MachineSync
// (read), one machine's lock; innermost, each
// around its own member only: "queue_dirty_flags", a step's
// "waitingqueue", "pending_status_update_lock", "update_serverpath_list",
// "MachineNumber", the negotiator event's lock and the reconfiguration flag
// lock. "Update Queues" guards every queue and tree of steps and jobs.
class cm : public QxNetProcess {
public:
    cm();
    ~cm() override;

    // ---- framework overrides --------------------------------------------------
    int startThreads() override;
    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    const char* netprocessService() override;
    int netprocessStreamPort() override;
    const char* netprocessUnixPath() override;
    const char* myName() override;
    const char* myDebugName() override;
    void form_logfilename(string& name) override;
    unsigned* get_debugflags() override;
    int get_max_log_size() override;
    int get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    int init_cm() override;
    void init_cm_recovery() override {}
    int init_resd() override { return 0; }
    int init_params() override;
    int transactionOrigin() override { return 3; }
    const char* myDCEName() override;
    QxConfig* allocateConfig() override;
    void startClusterDownThread() override {}
    void startClusterUpThread() override {}
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    virtual int default_timer_interval() { return 60; }

    // ---- model factories (installed by the constructor) ------------------------
    static Step* allocStep();
    static Job* allocJob();
    static Machine* alloccmMachine();

    // ---- identity and records (cm/process/cm.cpp, cm/queues/Queues.cpp) ----------------------
    // Without a scheduler object nothing happens.
    void incMachineIndex(cmMachine* machine);
    // Numbers a new machine: under "MachineNumber" it takes the machine count
    // as its index, stores the machine there and counts up. The index.
    int registerMachine(cmMachine* machine);
    // Caller holds "Update Queues". Never null; fatal when no record can be made.
    UserRec* do_get_user(char* name) { return queues.do_get_user(name); }
    GroupRec* do_get_group(char* name) { return queues.do_get_group(name); }
    void init_admin_lists() {}

    // ---- configuration (cm/process/cmConfig.cpp) --------------------------------------
    // Caller holds no Configuration lock.
    void reconfig();
    void setReconfigFlag(bool value);
    bool needsReconfig();
    // Called by the dispatch thread, which holds the Configuration lock for read.
    bool performPendingReconfig();
    // The type of the scheduler in use (chosen at start); -1 before.
    int schedulerType() const;
    // Reads the configuration the process was started with when none is
    // installed yet (QUORX_CONFIG, else /etc/Quorx.cfg) and installs the
    // daemon settings of it. 0 on success.
    int loadConfiguration();
    // Installs the daemon settings and the log of the process's configuration.
    void applyProcessSettings();
    // Whether the configuration decides the log (file and debug flags); the
    // program sets it, tests keep the printer they installed.
    static bool configures_log;
    // The configuration object the process reads (owned; made on first need).
    void setProcessConfig(QxConfig* c) { processConfig_ = c; }
    QxConfig* processConfig() const { return processConfig_; }

    // ---- build variants: negotiator/ in the negotiator, qryhelper/ in the
    // query helper; each build defines them once, so the choice is made
    // when the program is linked, never at run time.
    // The command table of the build.
    void fillCommandTable();
    // The "STARTING UP" banner of cm::config.
    void logStartBanner();
    // The machine-update, sysprio and local-CM polling timers of init_params
    // (the query helper arms none of them).
    void setCycleTimers(QxClusterConfig* c);
    // The scale-across role of the cluster: 1 main, 2 local, 0 neither; the
    // local cluster's name in `name` (may be null).
    static int scaleAcrossRole(string* name);

    // ---- threads, signals, shutdown (cm/process/cmThreads.cpp) ------------------------
    void startCollectorConnectionThread();
    static void process_update_serverpath_list();
    // One pass of the server-list update thread: 1 when machines were re-sorted.
    int update_serverpath_pass();
    static void zbBridgeLogThread(void* self, void* readEnd);
    void startZbBridgeLog(FileDesc* readEnd);
    // Splits the held bytes into lines and logs them; the count of bytes left.
    static int logBridgeLines(char* buf, int count);
    [[noreturn]] void shutdown() override;
    // shutdown() with the process's exit status.
    [[noreturn]] void shutdownWith(int status);
    // Stops every timer and time-delay queue and waits for a running action.
    void stopTimers();
    // How long shutdown waits for transaction 186 to be sent or to fail.
    static constexpr int kLocalShutdownWaitMs = 30000;
    void requestMainCMContact();

    // ---- dispatch thread and pending work (cm/cycle/DispatchLoop.cpp, cm/process/cmDispatch.cpp)
    static void negotiateThread(void* arg);
    // At start-up: each configured schedd that answers is asked for its jobs
    // at once instead of when it next speaks (cmStartupResync.cpp).
    static void resyncKnownSchedds(void* arg);
    [[noreturn]] void startNegotiations();
    // The dispatch loop; stops after `max_cycles` cycles (0: never). The
    // number of cycles run.
    int dispatchLoop(int max_cycles) { return dispatch_.dispatchLoop(max_cycles); }
    void tapNegotiatorThread() { dispatch_.tapNegotiatorThread(); }
    // Posts the negotiator event with code 1 unless it is posted.
    void postNegotiatorEvent() { dispatch_.postNegotiatorEvent(); }
    // A schedd report waiting for the dispatch thread, holding its step.
    using PendingUpdate = DispatchLoop::PendingUpdate;
    void pendingStatusUpdate(Ref<cmStep> step, AllCommands command) {
        dispatch_.pendingStatusUpdate(std::move(step), command);
    }
    int pendingStatusUpdates() { return dispatch_.pendingStatusUpdates(); }
    // Takes every waiting report, fastpath steps' first.
    int pendingStatusUpdates(std::vector<PendingUpdate>& updates) { return dispatch_.pendingStatusUpdates(updates); }
    int processPendingStatusUpdates() { return dispatch_.processPendingStatusUpdates(); }
    void processPendingStatusUpdate(PendingUpdate& update) { dispatch_.processPendingStatusUpdate(update); }
    void processPendingWork();
    // The slot of a schedd report among the ones the dispatch thread applies; -1 other.
    static int status_work_slot(int command) { return DispatchLoop::status_work_slot(command); }
    // The report of the last cycle.
    CycleStats lastCycle() const { return dispatch_.lastCycle(); }
    // The clock of the dispatch loop (not owned; the real one when null).
    void setCycleClock(CycleClock* clock) { dispatch_.setCycleClock(clock); }

    // ---- receiving and starting steps, the step queues (cm/queues/StepQueues.h
    // says what each does and needs held): the process's names for them.
    int receive_steps(QxStream& stream, JobRefList* jobs, int command) {
        return queues.receive_steps(stream, jobs, command);
    }
    void process_received_steps(JobRefList* jobs) { queues.process_received_steps(jobs); }
    void check_new_steps(UiList<string>* stepIds) { queues.check_new_steps(stepIds); }
    int createJobKey() { return queues.createJobKey(); }
    void recordJobKey(cmStep* step, int key) { queues.recordJobKey(step, key); }
    void returnJobKey(cmStep* step, int key) { queues.returnJobKey(step, key); }
    static void swap_key(cmStep* a, cmStep* b) { StepQueues::swap_key(a, b); }
    void start_step(cmStep* step) { queues.start_step(step); }
    int receiveJobMaps(QxStream& stream, cmJob* job) { return queues.receiveJobMaps(stream, job); }
    void terminate_job_steps(cmJob* job, const char* fn) { queues.terminate_job_steps(job, fn); }
    void processNewScaleAcrossStep(cmStep* step) { queues.processNewScaleAcrossStep(step); }
    void processDuplicateScaleAcrossStep(cmStep* known, cmStep* arrived) {
        queues.processDuplicateScaleAcrossStep(known, arrived);
    }
    int enqueue_step(cmStep* step) { return queues.enqueue_step(step); }
    void enqueue_step_idle(cmStep* step) { queues.enqueue_step_idle(step); }
    int enqueue_step_running(cmStep* step) { return queues.enqueue_step_running(step); }
    int enqueue_step_preempted(cmStep* step) { return queues.enqueue_step_preempted(step); }
    void enqueue_step_system_preempted(cmStep* step) { queues.enqueue_step_system_preempted(step); }
    void enqueue_step_user_preempted(cmStep* step) { queues.enqueue_step_user_preempted(step); }
    void enqueue_systempreempted(cmStep* step) { queues.enqueue_systempreempted(step); }
    void enqueue_userpreempted(cmStep* step) { queues.enqueue_userpreempted(step); }
    void enqueue_fastpath(cmStep* step) { queues.enqueue_fastpath(step); }
    void enqueue_globalwait(cmStep* step) { queues.enqueue_globalwait(step); }
    int enqueue_hold(cmStep* step) { return queues.enqueue_hold(step); }
    int enqueue_minimum(cmStep* step) { return queues.enqueue_minimum(step); }
    int enqueue_completed(cmStep* step) { return queues.enqueue_completed(step); }
    int enqueue_step_completed(cmStep* step, int dependents_done) {
        return queues.enqueue_step_completed(step, dependents_done);
    }
    void enqueue_step_terminated(cmStep* step) { queues.enqueue_step_terminated(step); }
    void dequeue_step(cmStep* step) { queues.dequeue_step(step); }
    void dequeue_preempted(cmStep* step) { queues.dequeue_preempted(step); }
    int dequeue_systempreempted(cmStep* step) { return queues.dequeue_systempreempted(step); }
    int dequeue_userpreempted(cmStep* step) { return queues.dequeue_userpreempted(step); }
    void dequeue_fastpath(cmStep* step) { queues.dequeue_fastpath(step); }
    void dequeue_globalwait(cmStep* step) { queues.dequeue_globalwait(step); }
    int dequeue_hold(cmStep* step) { return queues.dequeue_hold(step); }
    int dequeue_completed(cmStep* step) { return queues.dequeue_completed(step); }
    int dequeue_minimum(cmStep* step) { return queues.dequeue_minimum(step); }
    void add_step_queue(cmStep* step) { queues.add_step_queue(step); }
    void update_step_queue(cmStep* known, cmStep* received, bool resent) {
        queues.update_step_queue(known, received, resent);
    }
    void addmax_step(cmStep* step) { queues.addmax_step(step); }
    static void set_queue_info(cmStep* step, void* number, void* counter) {
        StepQueues::set_queue_info(step, number, counter);
    }
    void add_to_user(cmStep* step) { queues.add_to_user(step); }
    void reevaluate_dependents(cmStep* step) { queues.reevaluate_dependents(step); }
    static constexpr unsigned kActiveInJob = StepQueues::kActiveInJob;
    void unqueue_step(cmStep* step) { queues.unqueue_step(step); }
    void check_maxrunning(cmStep* step) { queues.check_maxrunning(step); }
    static void set_rescan_on(cmStep* step, void* leaving, void* third) {
        StepQueues::set_rescan_on(step, leaving, third);
    }
    void mark_rescan(cmStep* step) { StepQueues::mark_rescan(step, start_time); }
    int evaluate_sysprio(cmStep* step, bool apply = true) { return StepQueues::evaluate_sysprio(step, apply); }
    void preempted_initiators(cmStep* step, int sign, const char* fn, const char* what) {
        StepQueues::preempted_initiators(step, sign, fn, what);
    }
    void markDirty(int bits) { queues.markDirty(bits); }
    void setWaitingQueue(cmStep* step, int number, int position) {
        StepQueues::setWaitingQueue(step, number, position);
    }
    void waitingQueue(cmStep* step, int* number, int* position) { StepQueues::waitingQueue(step, number, position); }
    VariableTable& jobAttributes(cmJob* job) { return queues.jobAttributes(job); }
    void dropJobAttributes(cmJob* job) { queues.dropJobAttributes(job); }

    // ---- the view the layers below are given of this process ----------------
    ProcessView& view() { return view_; }

    // ---- step scans (cm/process/cmScans.cpp) ------------------------------------------
    void scan_steps(StepRefList* list, ScanSteps* filter);
    void scan_steps(StepRefList* list, UserRec* user, ScanSteps* command);
    void scan_steps(StepRefList* list, cmMachine* machine, ScanSteps* filter);
    void scan_steps(StepRefList* list, string* jobId, ScanSteps* command);
    // Scan callback: keeps each step that runs on `machine` in the StepRefList `list`.
    static void check_machine_assigned(Context* step, void* list, void* machine);

    // ---- delay queues and machines (cm/process/cmMonitorMachines.cpp) --------------------
    void release_assigned(cmMachine* machine);
    void monitor_machines(int update);
    // A cycle request of the delay queues: only with a configured maximum
    // delay above 0, a post of the negotiator event.
    void requestCycleFromQueue() { dispatch_.requestCycleFromQueue(); }

    // ---- status fan-out (cm/cycle/StatusFanOut.cpp), reports (cm/process/cmReports.cpp) ----
    int send_status(int (*callback)(cmMachine*, void*), void* arg) { return StatusFanOut::send_status(callback, arg); }
    int send_cluster_status(int (*callback)(cmMachine*, void*), void* arg) {
        return StatusFanOut::send_cluster_status(callback, arg);
    }
    static int sendRefetchTx(cmMachine* machine, void* cluster) { return StatusFanOut::sendRefetchTx(machine, cluster); }
    void update_queue_info();
    void show_queues(cmStep* step);
    void show_queues_usergroup();
    // The debug dumps: `name` (CM.QxStep, CM.QxReservation) in the log
    // directory when one is configured, else in the spool directory, else
    // not at all (empty path); written to a private
    // temporary file that replaces the dump in one rename.
    string debug_dump_path(const char* name);
    // Writes the dump `name` through `writer` (given the temporary path)
    // when the dump flag 0x400000 is on.
    void write_debug_dump(const char* name, void (*writer)(const char*));

    // ---- members, in construction order ---------------------------------------
    int start_time = 0;
    int rescan_queue_interval = 0;
    double loadavg_increment = 0;
    std::atomic<int> negotiation_wanted{0};
    int machine_count = 0;
    UiList<cmMachine> machine_down_list;
    Scheduler* scheduler = nullptr;   // owned
    int Min_CM_cycle_delay = 0;
    int Max_CM_cycle_delay = 0;
    double cumulative_dispatching_time = 0.0;
    ShowThreadCount showThreadCount;
    MonitorMachines monitorMachines;
    Rebalance rebalance;
    CleanZbPartitions cleanZbPartitions;
    MonitorLocalCMs monitorLocalCMs;
    BTreeManager<cmMachine, cmMachine> serverpath{machine_prio_compare};
    // The step and job queues; the process keeps its names for them.
    StepQueues queues{view_, deferredqueue, assignedqueue, inactivequeue,
                      {holdpath, minimumpath, completedpath, userpath, grouppath}};
    BTreeManager<cmStep, string>& global_steppath = queues.global_steppath;
    BTreeManager<cmJob, string>& jobpath = queues.jobpath;
    std::vector<Ref<cmStep>>& immediate_steps_list = queues.immediate_steps_list;
    BTreeManager<cmStep, string>& userpreemptedpath = queues.userpreemptedpath;
    BTreeManager<cmStep, cmStep>& systempreemptedpath = queues.systempreemptedpath;
    BTreeManager<cmStep, cmStep>& globalwaitpath = queues.globalwaitpath;
    BTreeManager<cmStep, cmStep>& fastpath = queues.fastpath;
    std::atomic<bool>& fastpath_arrived = queues.fastpath_arrived;
    BTreeManager<cmStep, cmStep>& orphanpath = queues.orphanpath;
    Semaphore& updateQueues = queues.updateQueues;
    JobKeys& jobKeys = queues.jobKeys;
    int& queue_dirty_flags = queues.queue_dirty_flags;
    Semaphore& queueDirtyFlagsLock = queues.queueDirtyFlagsLock;
    InactiveQueue inactivequeue;
    RejectQueue rejectqueue;
    WallClockHardQueue wallclockhardqueue;
    WallClockSoftQueue wallclocksoftqueue;
    BTreeManager<ClassRec, char> classpath{class_name_compare};
    BTreeManager<cmMachine, cmMachine> Cloudserverpath{machine_prio_compare};
    JobRefList new_jobs_list;   // the arrival's references, until a cycle enters the jobs
    Semaphore new_jobs_list_lock{1, 0, 0, "new_jobs_list"};
    Vector<cmMachine*> machineIndexVector{0, 5};
    Hashtable<int, Ref<cmMachineGroup>> machineGroups{19, 0.75f};
    Semaphore machineGroupLock{1, 0, 0, "globalMachineGroup_lock"};
    int dispatch_cycle_number = 0;
    BTreeManager<cmMachine, cmMachine> RESserverpath{RESmachine_prio_compare};
    BTreeManager<cmReservation, string> global_reservation_path{reservation_id_compare};
    ReservationTimeIndex reservation_times;   // global_reservation_path by time
    BTreeManager<cmReservation, cmReservation> active_reservation_path{reservation_start_time_compare};
    ReservationSetupQueue reservationsetupqueue;
    ReservationStartQueue reservationstartqueue;
    ReservationEndQueue reservationendqueue;
    ReservationRemoveQueue reservationremovequeue;
    cmFairShareHashtable* fairShareTable = nullptr;   // never freed
    int max_steps_running_per_machine = 2147483647;
    Semaphore scaleAcrossLock{1, 0, 0, "_scale_across_lock"};
    bool qryhelper_enabled = false;
    FreedMemory freedMemory;   // the dispatch thread's, at the release of ended jobs
    LaterReleases laterReleases;   // answers' last references, given back with the ended jobs
    UiList<cmMachine> serverpathUpdateList;
    Semaphore serverpathUpdateLock{1, 0, 0, "update_serverpath_list"};
    Event serverpathUpdateEvent;
    string unixSocketPath;        // the negotiator build's socket path
    string qryhelperSocketPath;   // the query-helper build's socket path
    InetListenInfo collectorListener;
    Semaphore machineNumberLock{1, 0, 0, "MachineNumber"};
    int external_scheduler = 0;
    AssignedQueue assignedqueue;
    DeferredQueue deferredqueue;
    Event negotiatorEvent{"negotiator event"};
    cmZbManager* zbManager = nullptr;
    cmZbMachine* zbMachine = nullptr;
    cmZbMachine* zbQueryMachine = nullptr;
    cmZbPartitionManager* zbPartitionManager = nullptr;
    FileDesc* bridgePipeRead = nullptr;
    FileDesc* bridgePipeWrite = nullptr;
    FILE* bridgeStream = nullptr;
    int bridgeLogFd = -1;
    bool reconfig_pending = false;
    Semaphore reconfigFlagLock{1, 0, 0, "reconfig flag"};
    std::atomic<bool> fastpath_interrupt_enabled{true};
    std::atomic<bool> dispatch_interrupted{false};
    Timer synchronizationTimer;
    Event synchronizationEvent;
    Hashtable<string, cmStep*> idleScaleAcrossSteps{19, 0.75f};
    bool synchronized = false;
    string synchronizeStepId;
    bool synchronizeResponseDue = false;
    ScaleAcrossClusterStates cycleClusterStates{scaleAcrossLock, synchronizationEvent, synchronizationTimer,
                                                 "[dispatch cycle]"};
    int cycleTime = 0;   // previous T_NOW

    // ---- statics ---------------------------------------------------------------
    static cm* thecm;
    // The limit records and the static step trees. They take no lock and
    // no reference; "Update Queues" guards them. They live as long as the
    // process, so a thread still running at exit never finds them gone.
    static BTree& UserList;
    static BTree& GroupList;
    static BTreePath<UserRec, char>& userpath;
    static BTreePath<GroupRec, char>& grouppath;
    static BTree& HoldList;
    static BTree& MinumumList;
    static BTree& CompletedList;
    static BTreePath<cmStep, cmStep>& holdpath;
    static BTreePath<cmStep, cmStep>& minimumpath;
    static BTreePath<cmStep, cmStep>& completedpath;
    // Empties the static trees (process end, tests); the user and group
    // records are deleted.
    static void clearStaticTrees();

private:
    friend class cmProcessView;   // holdEndedJob, for the queues
    void startBridgeLog();
    // Steps 12 to 14 of the reconfiguration: users, groups, classes.
    void reconfig_records();
    void reset_class_deferrals(cmMachine* m);
    // Teardown: what the process object holds that no member destructor frees.
    void releaseMachineSteps();
    void releaseStepJobs();
    // A job that left "jobpath" and its steps hold each other; the steps let
    // go of it at the next cycle's start, when no caller of the termination
    // still uses them, or at teardown.
    void holdEndedJob(cmJob* job);
    void releaseEndedJobs();
    void releaseMachineGroups();
    void deleteClassRecords();
    bool initialized_params_ = false;
    QxConfig* processConfig_ = nullptr;   // kept for the life of the process
    Printer* own_printer_ = nullptr;      // the log printer the process opened
    string log_path_;
    std::mutex ended_jobs_mu_;
    std::vector<Ref<cmJob>> ended_jobs_;   // under ended_jobs_mu_
    cmProcessView view_{*this};   // installed while this is thecm
    DispatchLoop dispatch_{view_, negotiatorEvent, negotiation_wanted};

    friend class cmProcessView;
};

extern int QxConfigCategories;

// The negotiator's names: program, security name, service names of its two
// ports and the file name of its Unix-domain socket in the comm directory.
extern const char* const cmName;
extern const char* const cmName_DCE;
extern const char* const NegotiatorService;
extern const char* const NegotiatorCollectorService;
extern const char* const NegotiatorUnixStreamFileName;

