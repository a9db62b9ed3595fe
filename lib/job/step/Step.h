// Step: one job step of the runtime's model, with its lock, messages and requirements.
#pragma once

#include <cstdint>
#include <ctime>

#include "job/step/AdapterReq.h"
#include "job/step/JobStep.h"
#include "job/step/MachineStatus.h"
#include "job/step/Node.h"
#include "job/step/StateWord.h"
#include "job/machine/PCoreManager.h"
#include "job/cluster/QxMCluster.h"
#include "stream/ContextList.h"
#include "thread/Semaphore.h"
#include "util/TextPieces.h"

class JobQueue;

// A step is its own and only job step. Owns its variables, nodes, adapter
// requests, network usages and data-staging resource requirements; belongs
// to a job (not counted). Reference counted with the "+REF(STEP)" traces,
// labelled by its id.
//
// Locks: the step lock serialises changes of the step's scheduling state
// (taken through the static lock operations below, or by the routing code
// through contextLock); the messages lock guards the messages text and the
// two times next to it, and nothing else.
class Step : public model::Routed<Step, JobStep> {
public:
    enum state_code : int {
        IDLE = 0, PENDING = 1, STARTING = 2, RUNNING = 3, COMPLETE_PENDING = 4, REJECT_PENDING = 5,
        REMOVE_PENDING = 6, VACATE_PENDING = 7, COMPLETED = 8, REJECTED = 9, REMOVED = 10, VACATED = 11,
        CANCELED = 12, NOTRUN = 13, TERMINATED = 14, UNEXPANDED = 15, SUBMISSION_ERR = 16, HOLD = 17,
        DEFERRED = 18, NOTQUEUED = 19, PREEMPTED = 20, PREEMPT_PENDING = 21, RESUME_PENDING = 22,
    };
    // Bits of the flag word that the system reads by name.
    enum Flag : int {
        MOVE_HOLD = 0x2, FAVORED = 0x4, SYSTEM_HOLD = 0x8, USER_HOLD = 0x10, BULKXFER = 0x1000,
        RESOURCE_HOLD = 0x8000, IMMEDIATE = 0x10000, NO_ALLOCATE = 0x20000, STRIPE_MIN_NETWORKS = 0x400000,
        SCHEDD_DOWN = 0x02000000, UNRESOLVED_DEPENDENCY = 0x40000000,
    };
    enum Mode : int { SERIAL = 0, PARALLEL = 1, PVM = 2, NQS = 3, TORRIX = 4 };
    enum Spec : int {
        kStepVars = 20001,
        kId = 40001, kName, kNumber, kState, kPrevState, kStateChangeTime, kReportedState, kFlags,
        kEligibilityTime, kDispatchTime, kCompletionDate, kCompletionCode, kJobKey, kAccountingKey,
        kUserHoldTime, kHoldStartTime, kMode, kNodeUsage, kDependency, kTaskGeometry, kTaskGeometryIndicator,
        kDependencyCount, kSysprio, kPrevSysprio, kComputedSysprio, kUserSysprio, kGroupSysprio,
        kClassSysprio, kQueueSysprio, kPrevQueueSysprio, kPrio, kMessages, kConsideredAt,
        kEstimatedStartTime, kPreemptTime, kWallClockUsed, kTopDog, kMachines, kPreemptWaitList,
        kOldestVersion, kInterruptTime1, kInterruptTime2, kWallClockMode, kWallClockTime, kReservationId,
        kRequestedReservationId, kBindingMethod, kPreemptable, kRSetSupportType, kRSetName, kMcmAffinity1,
        kMcmAffinity2, kMcmAffinity3, kPCoreReq, kCpusPerCore, kParallelThreads, kPreemptionInitiator,
        kCalvexJobId, kVip, kFanout, kCkptStartTime, kGoodCkptTime, kCkptElapsedTime, kFailedCkptTime,
        kCkptAccumTime, kCkptInProgress, kHostList, kDiskReq, kStagingDependency, kTracker, kTrackerArgs,
        kUmask, kUserScript, kProlog, kEpilog, kRecurring, kPreemptCount, kPreemptedBy, kExitStatus, kNodes,
        kAdapterReqs, kNetworkUsages, kWindowHolderId, kWaitingSteps, kStepRusage, kMachineStatus,
        kDstgResourceReqs = 40100,
        kPreemptionHistory = 40101,
        kWzdHost = 40102, kWzdAdapterName, kWzdAdapterAddress, kWzdNetwork,
        kZbPartitionId = 40106,
        kClusterList = 40120,   // the negotiator's step adds its cluster list under this number
    };
    // Route flag under which a step is routed without its lock.
    static constexpr int kUnlockedRouteFlag = 0x27000000;

    Step();
    ~Step() override;

    int sub_type() const override { return QX_STEP; }
    const char* type_name() const override { return "Context"; }
    static model::Fields<Step> fields();

    // The factory hook: decoders and allocate() build steps through it.
    static Step* (*_allocFcn)();
    static Step* allocate();

    static const char* stateName(int state);
    // A step waiting for machines (idle, rejected, vacated, held, deferred,
    // not queued) and one holding or about to hold them (pending, starting,
    // running, preempted, preempt and resume pending).
    static bool isIdleLike(int state);
    static bool isRunningLike(int state);
    // A step that ran to its end or never will: completed, removed,
    // canceled, not run.
    static bool hasEnded(int state);

    // A step is its own and only job step.
    Step* getFirstJobStep(UiLink<Step>*&) override { return this; }
    Step* getNextJobStep(UiLink<Step>*&) override { return nullptr; }
    int size() const override { return 1; }

    // The table's fields, and the cluster list that the negotiator's step
    // writes after them for a query (read into `clusters`).
    [[nodiscard]] int decode(QX_Specification spec, QxStream& s) override;

    // Reference counts with the "+REF(STEP)" / "-REF(STEP)" traces.
    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // Taken by the routing code around a step; nothing when the stream's
    // route flag is kUnlockedRouteFlag.
    void contextLock(QxStream* s) override;
    void contextReadLock(QxStream* s) override;
    void contextUnLock(QxStream* s) override;

    // The step lock with its traces; `fn` is the caller's full function
    // name, `line` the line of the call. A null step is logged and skipped.
    static void writeLock(Step* s, const char* fn, int line);
    static void readLock(Step* s, const char* fn, int line);
    static void promotableLock(Step* s, const char* fn, int line);
    static void promote(Step* s, const char* fn, int line);
    static void demote(Step* s, const char* fn, int line);
    static void writeLockDemotable(Step* s, const char* fn, int line);
    static void unlock(Step* s, const char* fn, int line);
    Semaphore& stepLock() { return step_lock_; }

    // Messages and times, each under the messages lock.
    void setMessages(const string& text);
    void messages(const string& text);   // appends
    void messages(const TextPieces& text);   // appends, sharing the pieces
    // The messages become `head` followed by `rest`, in one change.
    void setMessages(const TextPieces::Piece& head, const TextPieces& rest);
    void clearMessages();
    // Clears the messages when they begin with `head`; true when it did.
    bool clearMessagesStartingWith(const char* head);
    string& getMessages(string& out);
    void consideredAt(time_t t);
    time_t consideredAt();
    void estimatedStartTime(time_t t);
    time_t estimatedStartTime();

    void addToQueue(JobQueue& q);
    int getFromQueue(JobQueue& q);

    // A data-staging step reports its completion code as its exit status.
    void setExitCodeForDstgSteps();
    // Lists the nodes' machines in machine_status, in node order, once each:
    // a listed machine keeps its status, a new one gets `state`, one the
    // nodes no longer hold leaves. Caller holds the step's write lock.
    void refreshMachineList(int state);

    // The dispatch time written on `s`; the negotiator's step widens it for
    // a query client.
    virtual int dispatchTimeFor(const QxStream& s) const;

    int nodeCount() const { return nodes.size(); }
    bool isTorrix() const { return mode == TORRIX; }

    string id;                      // "host.jobid.stepid"
    string name;
    int number = 0;
    StateWord state = IDLE;   // read without the step lock by the queue code
    int prev_state = IDLE;
    int state_change_time = 0;
    int reported_state = IDLE;
    int flags = 0;
    int eligibility_time = 0;
    int dispatch_time = 0;
    int completion_date = 0;
    int completion_code = 0;
    int job_key = -1;
    int64_t accounting_key = 0;
    int user_hold_time = 0;         // seconds held by the user before the current hold
    int hold_start_time = 0;        // start of the current user hold
    int mode = SERIAL;
    int node_usage = 0;             // 0 shared .. 3 not shared, 4 slice not shared
    string dependency;
    string task_geometry;
    int task_geometry_indicator = 0;
    int dependency_count = 0;
    int sysprio = 0;
    int prev_sysprio = 0;
    int computed_sysprio = 0;
    int user_sysprio = 0;
    int group_sysprio = 0;
    int class_sysprio = 0;
    int queue_sysprio = 0;
    int prev_queue_sysprio = 0;
    int prio = 0;                   // from the job command file
    int preempt_time = 0;
    int64_t wall_clock_used = 0;
    int top_dog = 0;
    Vector<string> machine_names{0, 5};   // assigned machines; the first starts the step
    Vector<string> preempt_wait_list{0, 5};
    int oldest_version = 0;
    int interrupt_time1 = 0;
    int interrupt_time2 = 0;
    int wallclock_mode = 0;
    int wallclock_time = 0;
    string reservation_id;
    string requested_reservation_id;
    int binding_method = 0;         // 4 firm, 8 soft
    int preemptable = 1;
    int rset_support_type = 0;
    string rset_name;
    int mcm_affinity1 = 0;
    int mcm_affinity2 = 0;
    int mcm_affinity3 = 0;
    PCoreReq pcore_req;
    int cpus_per_core = 0;
    int parallel_threads = 0;
    string preemption_initiator;
    string calvex_job_id;
    // Where the partition manager of a Calvex parallel step runs: its host,
    // that host's primary adapter (name, interface address) and network;
    // filled as the step's start is sent.
    string wzd_host;
    string wzd_adapter_name;
    string wzd_adapter_address;
    string wzd_network;
    // The Torrix partition the negotiator booked and booted for the step,
    // set as its start is sent: the startd files the step's control-system
    // job on it and on no other.
    string zb_partition_id;
    string vip;
    int fanout = 0;
    int ckpt_start_time = 0;
    int good_ckpt_time = 0;
    int ckpt_elapsed_time = 0;
    int failed_ckpt_time = 0;
    int ckpt_accum_time = 0;
    int ckpt_in_progress = 0;
    Vector<string> host_list{0, 5};
    int64_t disk_req = 0;           // KB
    int staging_dependency = 0;
    string tracker;
    string tracker_args;
    string umask;
    string user_script;
    string prolog;
    string epilog;
    int recurring = 0;
    int preempt_count = 0;
    string preempted_by;
    // One line per preemption or resume: "event#time#preemptor#end#source#".
    string preemption_history;
    int exit_status = 0;
    ModelList<Node> nodes;
    ModelList<AdapterReq> adapter_reqs;
    // The networks the step uses; the step owns them.
    ContextList<QxNetworkUsage> network_usages;
    string window_holder_id;
    Vector<string> waiting_steps{0, 5};
    Vector<unsigned long long> step_rusage{0, 5};   // StepUsage::store form; empty: none reported
    // The machines the step was given, each with the state of its share
    // there; refreshMachineList keeps it in step with the nodes' machines.
    MachineStatusList machine_status;
    // What each task of the step's data-staging steps asks for (the
    // dstg_resources statement); the step owns them.
    ModelList<QxResourceReq> dstg_resource_reqs;
    // The clusters of a scale-across step (references held). Local: the
    // negotiator's step routes them itself, under kClusterList.
    ContextList<QxMCluster> clusters;

    // Negotiator bookkeeping (local only).
    int deferred_date = 0;          // start time of a deferred step: its deferred queue's key
    int dispatch_count = 0;         // starts so far
    int not_backfill_mark = 0;      // set at a start under a scheduler other than backfill
    // The waiting-queue number (0 none, 1 system-preempted, 2 global wait,
    // 4 fastpath) and 1-based position that job queries show; both under
    // waitingQueueLock() only.
    int wait_queue_number = 0;
    int wait_queue_position = 0;
    Semaphore& waitingQueueLock() { return waiting_queue_lock_; }

private:
    static string messages_value(Step& s);
    static int set_messages_value(Step& s, const string& v);
    static int64_t considered_value(Step& s);
    static int set_considered_value(Step& s, const int64_t& v);
    static int64_t estimated_value(Step& s);
    static int set_estimated_value(Step& s, const int64_t& v);

    Semaphore step_lock_;
    Semaphore messages_lock_{1, 0, 0};
    Semaphore waiting_queue_lock_{1, 0, 0, "waitingqueue"};
    TextPieces messages_;
    time_t considered_at_ = 0;
    time_t estimated_start_time_ = 0;
};
