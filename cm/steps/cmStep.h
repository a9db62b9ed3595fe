// cmStep: the negotiator's job step: its bindings, counters, priorities, dispatch bookkeeping and reasons.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <vector>

#include "cm/base/ReservationRef.h"
#include "cm/base/StepCounts.h"
#include "cm/steps/ScaleAcrossClusterStates.h"
#include "cm/steps/TaskEntries.h"
#include "config/Expression.h"
#include "job/step/Step.h"
#include "stream/Context.h"
#include "stream/Ref.h"
#include "stream/TransAction.h"
#include "stream/Vector.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "thread/TimeDelayQueue.h"
#include "thread/Timer.h"
#include "util/BTreeManager.h"
#include "util/SimpleVector.h"
#include "util/String.h"
#include "util/UiList.h"

class Accumulator;
class AuxClassRec;
class BitVector;
class ClassRec;
class GroupRec;
class MetaData;
class QxMCluster;
class RejectedStepMach;
class SchedWindow;
struct StepScheduleRecord;
class TopDog;
class UserRec;
class cmJob;
class cmMachine;
class cmReservation;
class cmStep;
class cmZbBP;
class cmZbPartition;

// A step's start placement is the scheduler's: the scheduler counts its references.
struct AccumulatorCounts {
    static void take(Accumulator* a, const char* label);
    static void give(Accumulator* a, const char* label);
};

// The trees by id hold a reference on each step (those of steps, StepCounts.h).
template <>
struct BTreeTraits<cmStep, string> : BTreeCountedTraits<cmStep, string> {};

// The scale-across data of a step: the clusters its job went to and
// whether it arrived there (`arrival`), the orders of the current pass
// (`ordering`), the messages that wait for the dispatch thread, and the
// timer and event the dispatch thread waits on. Owned by its step; the
// step's "_scale_across_lock" guards the tables and the queue.
class ScaleAcrossStepData {
public:
    explicit ScaleAcrossStepData(cmStep* step);
    ~ScaleAcrossStepData();
    ScaleAcrossStepData(const ScaleAcrossStepData&) = delete;
    ScaleAcrossStepData& operator=(const ScaleAcrossStepData&) = delete;

    // Caller holds the step's scale-across lock for write. The cluster's
    // arrival state (an entry with a reference when it has none).
    void addCluster(QxMCluster* cluster, ScaleAcross::ArrivalState state);
    // Caller holds the step's scale-across lock. Whether a cluster's arrival
    // report is still missing.
    bool isPending() const;
    // Caller holds the step's scale-across lock for write. Every SENT arrival
    // becomes TIMEOUT and its cluster is handed to the cluster-down handling.
    void timeout();
    // Appends `m` with a reference. Caller holds the scale-across lock for write.
    void pushMetaData(MetaData* m);
    // The first queued message with the queue's reference, or null; takes
    // the lock of `states` for write.
    MetaData* popMetaData(ScaleAcrossClusterStates& states);

    Timer timer;
    Event event;
    ScaleAcrossClusterStates arrival;
    ScaleAcrossClusterStates ordering;
    std::deque<MetaData*> messages;   // one reference each
    int sync_nodes = 0;    // specification 40123
    int sync_tasks = 0;    // specification 40124: tasks decrement_count gives back on the main cluster
    long start_time = 0;   // requested start time, 0 when unknown
    // The clusters the step was started on (main cluster).
    std::vector<string> runClusters;
    // The cycle time of the step's last scale-across top-dog booking; 0 none.
    int previousCycleTime = 0;
    // A local cluster got the main cluster's start order.
    bool startOrdered = false;
    bool timer_active = false;
    bool event_posted = false;
    string step_id;
    // One line per cluster the last distribution did not send the job to.
    string distribution_message;
};

// The negotiator's step. Reference counted through the base; the trees and
// queues of the process object, its job's step list, transactions about it
// and rejected-machine records each hold a reference.
//
// Locks: the base's step lock guards the scheduling members; the messages
// lock of the base guards the texts and the top-dog times; activeTransactionsLock
// guards activeTransactions alone; _scale_across_lock the scale-across data.
// Most operations run with "Update Queues" held by the caller (said below).
//
// Owns run_mach, the bit vectors of node_machines, requirements_text,
// requirements_expr, usable_machines and _scale_across_step_data; holds one
// reference on schedd_machine, cm_job, zb_partition, start_accumulator and
// each transaction of activeTransactions.
class cmStep : public Step {
public:
    // Bits of step_flags.
    enum StepFlag : unsigned {
        STEP_VERIFY = 0x01, STEP_RESTAMP = 0x02, STEP_JUST_ARRIVED = 0x04, QUEUED_STEP = 0x08,
        STEP_INITIALIZED = 0x10, STEP_REAL_BOOKED = 0x20,
        // Hold-and-defer: the step's machines carry its assignment counts (HoldandDefer::release_assignment).
        STEP_ASSIGN_COUNTED = 0x40,
    };
    // Marks of the base flag word that the limit records set.
    enum HeldFlag : int {
        HELD_BY_USER = 0x20, HELD_BY_GROUP = 0x40, HELD_BY_CLASS_USER = 0x80, HELD_MASK = 0xE0,
        SYSPRIO_FIXED = 0x200000, HAS_DEPENDENCY = 0x40000000,
    };
    // Limits that stopped the step in the last cycle (flags of the base word).
    enum LimitFlag : unsigned {
        SCHEDD_MAX_JOBS_SCHEDULED = 0x80000000u, USER_MAXJOBS = 0x08000000u, GROUP_MAXJOBS = 0x10000000u,
        CLASS_MAXJOBS = 0x04000000u, CLASS_USER_MAXJOBS = 0x00002000u, USER_MAX_TOTAL_TASKS = 0x100u,
        GROUP_MAX_TOTAL_TASKS = 0x200u, CLASS_MAX_TOTAL_TASKS = 0x400u, CLASS_USER_MAX_TOTAL_TASKS = 0x800u,
    };
    // Flags of the step variables read here.
    enum VarsFlag : int { VARS_SCALE_ACROSS = 0x200, VARS_DSTG_IN = 0x800, VARS_DSTG_OUT = 0x1000, VARS_DISTRIBUTED = 0x2000 };
    // Specification numbers the step serves itself.
    enum CmSpec : int {
        kLastDispatchTime = 40003, kPreemptWaitListSpec = 40078, kClusterListSpec = 40120,
        kScaleAcrossNodes = 40123, kScaleAcrossTasks = 40124,
    };
    // Route flag of a job list routed to a query client.
    static constexpr int kQueryRouteFlag = 0x3100001F;
    // Route flag of the schedd's send-all-jobs transaction (25).
    static constexpr int kSendAllRouteFlag = 0x32000019;
    // Size of the buffers the requirement texts are formatted into.
    static constexpr int kExprBufferSize = 24832;

    // Why-no-machine counters of one map build (codes -1 .. -9).
    struct static_reasons {
        int no_class = 0;
        int wrong_job_kind = 0;
        int no_consumables = 0;
        int max_starters = 0;
        int no_initiators = 0;
        int affinity = 0;
        int adapter = 0;
        int requirements_undetermined = 0;
        int requirements_not_met = 0;
        int undetermined_for_remap = 0;
    };

    // ---- construction (cm/steps/cmStep.cpp) ---------------------------------------
    cmStep();
    ~cmStep() override;
    cmStep(const cmStep&) = delete;
    cmStep& operator=(const cmStep&) = delete;

    // Routing overrides.
    [[nodiscard]] int encode(QxStream& s) override;
    Element* fetch(QX_Specification spec) override;
    Element* fetch(const char* name) override;
    int insert(QX_Specification spec, Element* value) override;
    int dispatchTimeFor(const QxStream& s) const override;
    int verify_content() override;
    virtual void updateWallClockUsed();

    int isSchedulable() const;
    static void removeAdapters() {}
    string& format(string& out, string& indent);

    // ---- binding --------------------------------------------------------------
    // Caller holds "Update Queues" and "global_steppath" for write.
    void initialize();
    void transformStep();
    // 1 when the dependency could be evaluated (or there is none); *value
    // (may be null) gets its truth value.
    int dependencyCanBeEvaluated(int* value);
    void updateOldestQXVersion();
    int zbRequirementsSatisfied(cmZbBP* bp);
    int interferingPartitionsAreFree();
    void zbPartition(cmZbPartition* p);
    int AnyStartExprSteps(Accumulator* acc, int n);
    void initializeScaleAcrossStepData();
    ScaleAcrossStepData* getScaleAcross();
    // Main cluster: the arrival table rebuilt from the clusters `other` (a
    // copy of this step, or the step itself) names, then the job sent again
    // (none named) or the wait for the clusters' answers started. A step
    // dispatched already keeps its table when none is named. Caller holds
    // the step's write lock and no scale-across lock.
    void reconcileStepClusters(cmStep* other);

    // ---- resource counters (caller holds "Update Queues") ---------------------
    void increment_count();
    void decrement_count();

    // ---- system priority ------------------------------------------------------
    int calculate_sysprio();
    void get_fair_share_values();

    // ---- dispatch bookkeeping -------------------------------------------------
    void dispatched(long t);
    int createJobKey();
    void recordJobKey();
    void returnJobKey();
    // The stored key of a scale-across step shifted back down.
    int adjustedJobKey() const;
    int eligible(long t);
    long eligible() const { return eligibility_time; }
    // The wall-clock limits in seconds; -1 (the job file's "unlimited") for a
    // step without variables.
    int64_t hardWallClockLimit() const { return step_vars_ ? step_vars_->wall_clock_limit.hard : -1; }
    int64_t softWallClockLimit() const { return step_vars_ ? step_vars_->wall_clock_limit.soft : -1; }
    // The one test for "no wall-clock limit". A decode stores nothing below
    // -1 and no change makes a limit negative; one would mean no limit too.
    static bool unlimitedWallClock(int64_t limit) { return limit < 0; }
    int expectedWallClockRemaining();
    int expectedEndTime(long now);
    void adj_expected_end_time(int s);
    void adj_soft_limit_end_time(int s);
    // The wall-clock queues are ordered by the end-time stamps and read them
    // on their own thread: a queued step leaves them before a stamp changes,
    // and Scheduler::manage_wallclockqueue files it again afterwards.
    void leave_wallclock_queues();
    int willEndBy(long t);
    int overlapsTimeRegion(long a, long b);
    void enqueued(OutboundTransAction* t);
    void dequeued(OutboundTransAction* t);
    void purgeTransActions();
    int activeTransactionCount();
    // Caller holds "Update Queues".
    int terminate(string& reason, int type);
    void removeMachines();
    int usesMachine(cmMachine* m);
    int usesMachine(Vector<string>& names);
    int usesMachine(BTreeManager<cmMachine, cmMachine>& tree);
    int sharesMachinesWithStep(cmStep* other);
    void setTopDogData(TopDog* d);
    void clearTopDogData();
    void printTopDogData(TopDog* d);
    void waitForDistribute();
    // A parallel step of a Calvex checkpoint job, as its start is sent: the
    // host of its partition manager (an interactive job's submitting host,
    // else the first machine of the first node) with that host's primary
    // adapter and network, and each node machine's primary adapter. 0 when
    // done or nothing is to be done, -1 when a host or an adapter is not
    // found (what was stored stays). Caller holds the step's write lock.
    int calvexAddWyxWzdAdapterInfo();

    // ---- why-no-machine reasons -------------------------------------------------
    void add_static_reason_for_machine(cmMachine* m, static_reasons* r);
    void summarize_static_reasons(static_reasons* r);
    void build_static_reasons();

    // ---- class queues -----------------------------------------------------------
    // Takes the step out of its class-user and class-group records' queued
    // trees (QUEUED_STEP set) or not-queued trees; fatal when it is missing.
    void removeFromClassQueues();

    // ---- preempt-class rules (cm/steps/cmStepPreemptRules.cpp, constants in PreemptRules.h)
    // 1 with the rule of this step's class for the target's class (the first
    // entry naming it or "allclasses"); 0, outputs untouched, when none or
    // when both steps are of the same class.
    int getPreemptRuleForSingleStep(cmStep* target, int& type, int& method);
    // 1 when every pair of the two sides (coscheduled steps of each job) has
    // a rule; type and method then hold the combination of all pairs.
    int getPreemptRuleForStep(cmStep* target, int& type, int& method);
    int getPreemptRuleForStep(cmStep* target, int& type);
    int canPreemptStep(cmStep* target);
    // This step's class (each coscheduled step's) has preempt-class rules.
    bool canPreempt();
    // The preemptable mark on this step (on every coscheduled step).
    int isStepPreemptable();

    // ---- preemption actions (cm/steps/cmStepPreemptActions.cpp); caller
    // holds "Update Queues" and the step's write lock.
    // Orders the schedd to preempt the step (95) and counts the order.
    void preempt();
    // preempt(), then the step becomes Preempt Pending (21) in its queues.
    void preempt_nohold();
    void preempt_hold();
    // A user-preempted step goes back to the scheduler's preempted tree.
    void preempt_unhold();
    // Appends the history line of the five event members; 0.
    int generatePreemptionLog();
    // Books the step's counts again, orders the schedd to resume it (96)
    // and moves it to Resume Pending (22). Only from Preempted.
    void resume();
    // A Preempted step whose preemptor let it go and whose machines have
    // room for its tasks again.
    bool resumable();
    // Gives back / books again the counts a suspended step held on its
    // machines and records, its adapter windows (unless PREEMPTION_SUPPORT
    // is NO_ADAPTER) and its floating resources; each machine's lock taken
    // in turn. Caller holds "Update Queues".
    void preempt_used_resources();
    void resume_used_resources();
    // The "PMPT LOG:" traces of what a preemption of the step releases.
    void log_preempted_resources();

    // ---- windows of suspended steps (cm/steps/cmStepPreemptWindows.cpp,
    // the bookkeeping in PreemptedWindows.h); nothing for a step whose
    // adapter requirements take no windows.
    // A user's suspend: the step's windows join the free preempted counts,
    // each machine's lock taken in turn.
    void userSuspendStep();
    // The same without machine locks (the caller holds them), and back.
    void emptyPreemptedStep();
    void preemptedStepStarted();
    // The two for every coscheduled step in state 20 whose windows are not booked.
    void emptyPreemptedStepOnCoscheduleStep();
    void preemptedStepStartOnCoscheduleStep();
    // A starting step that was to use preempted windows gives them back and
    // hands the steps it preempted on to `next` (may be null).
    void removeStartingPreemptingStep(cmStep* next);
    // After a restart: the free preempted counts and uses that the step
    // gives or takes, on the machines whose startd has reported; the step is
    // parked on the others' preemption recovery lists (one reference each).
    void recoveryStepWindowResources();
    // The same for one machine, when its startd first reports; no parking.
    void recoveryStepWindowResourcesOnMachine(cmMachine* machine);
    bool preemptedStepStartable();
    bool coscheduleStepStartable();
    // The coschedule marks on every coscheduled step of the job (this step
    // alone without a job); the try-preemption mark only on steps in state 20.
    void turnOnScheduleForNowOnCoscheduleStep();
    void turnOffScheduleForNowOnCoscheduleStep();
    void turnOnTryPreemptionOnCoscheduleStep();
    void turnOffTryPreemptionOnCoscheduleStep();

    // The name of a step state.
    static const char* stateText(int state) { return Step::stateName(state); }
    // Moves the step to `state` with the logged state change (nothing when it is there).
    void changeState(int state);

    // ---- reservations (defined with the reservations, cm/reservation/StepReservationOverlap.cpp)
    // The reservation the step is bound to, held for the caller; empty when
    // the step names none or it does not exist.
    ReservationRef getReservation();
    // The same; for a recurring reservation its first occurrence instead.
    ReservationRef getCurrentReservation();
    // Whether the step, running until its expected end plus `add_time`,
    // would collide with `r` on a machine or a Torrix partition. Caller
    // holds the reservation.
    bool overlapWith(cmReservation* r, int add_time);
    // The same against every reservation of the negotiator; false for a
    // step that is not running-like. Takes "global_reservation_path.lock".
    bool overlapWithReservation(int add_time);

    // ---- members, in declaration order --------------------------------------
    // The release label of the step's own holds (schedd_machine, cm_job):
    // their release lines name the destructor wherever the hold ends.
    static constexpr const char* kOwnHolds = "virtual cmStep::~cmStep()";
    Ref<cmMachine> schedd_machine;
    cmMachine* first_run_machine = nullptr;
    UserRec* user_rec = nullptr;
    GroupRec* group_rec = nullptr;
    ClassRec* class_rec = nullptr;
    AuxClassRec* class_user_rec = nullptr;
    AuxClassRec* class_group_rec = nullptr;
    Ref<cmJob> cm_job;
    // One entry per assigned machine; grows where it is written.
    SimpleVector<cmMachine*> run_mach{0, 5};
    string preempted_by_text;
    int hist_preempt_time = -1;
    int hist_resume_time = -1;
    int last_preempt_event = 1;
    int preempt_source = 0;
    string sched_reason_text;
    string static_reason_text;
    // The static reasons as one shared piece of messages, built when the step
    // has none and made again only when their text changed. Caller holds the
    // step's lock.
    const TextPieces::Piece& staticReasonPiece();
    Vector<string> down_machines{0, 5};
    UiList<RejectedStepMach> rejected_machines;
    int vector_map_time = 0;
    // Scheduler::machineEpoch() when the machine map last looked at every
    // machine, and the machine count then (0: no such look).
    unsigned map_epoch = 0;
    int map_machines = 0;
    // What the last look at every machine made of the map's entries at
    // map_epoch: a look that finds the same entries, machines and step
    // makes the same text and counts (quiet_key 0: none kept).
    uint64_t quiet_key = 0;
    int quiet_tasks = 0;
    bool quiet_undetermined = false;
    int queue_date = 0;
    int prio_date = 0;
    int maxqueued_release_time = 0;
    int64_t exec_size = 0;
    int global_seq = 0;
    int last_enqueue_state = 0;
    struct timeval enqueue_time = {0, 0};
    struct timeval assigned_wake_time = {0, 0};
    double step_stamp = 0;
    SimpleVector<BitVector*> node_machines{0, 5};
    int task_table_size = -1;
    int run_mach_count = 0;
    unsigned step_flags = 0;
    int starting = 0;
    Vector<int> row_node{0, 5};
    Vector<int> node_qualified{0, 5};
    int remap_wanted = 0;
    char* requirements_text = nullptr;        // owned
    Expr* requirements_expr = nullptr;        // owned
    // Why a requirements or preferences text of the step does not parse
    // (set at binding; empty when all parse). Such a step is held once and
    // never qualifies for a machine. A step that asks more than its class's
    // max_resources or max_node_resources is held the same way, with
    // class_error as the reason (empty when it asks no more).
    string expression_error;
    string class_error;
    BitVector* usable_machines = nullptr;     // owned
    TaskEntries max_machine_tasks;
    int max_cluster_tasks = 0;
    int machines_with_tasks = 0;
    int max_cluster_tasks_virtual = 0;
    bool coschedule_mark = false;
    bool recurring_mark = false;
    Semaphore _scale_across_lock{1, 0, 0};
    UiList<OutboundTransAction> activeTransactions;
    int expected_end_time = 0;
    int initial_end_time = 0;
    int soft_limit_end_time = 0;
    // The step's places in the hard and the soft wall-clock queue.
    TimeDelayQueue::Slot wallclock_slots[2];
    int GroupQueuedJobs = 0, GroupRunningJobs = 0, GroupTotalJobs = 0;
    int GroupTotalShares = 0, GroupUsedShares = 0, GroupUsedZbShares = 0;
    int UserQueuedJobs = 0, UserRunningJobs = 0, UserTotalJobs = 0;
    int UserTotalShares = 0, UserUsedShares = 0, UserUsedZbShares = 0;
    int JobIsTorrix = 0;
    int qdate = -1;
    int max_nodes = 0;
    Semaphore activeTransactionsLock{1, 0, 0};
    TopDog* top_dog_rec = nullptr;
    int soft_limit_sent = 0;
    int last_dispatch_time = 0;
    int queue_position = 0;
    bool preempt_dependency = false;
    bool preempted_resources_released = false;
    bool suspendable = true;
    bool wait_list_current = true;
    std::vector<string> interfering_partitions;
    int vacated_mark = 0;
    bool adapter_windows_booked = false;
    bool virtually_assigned = false;
    cmZbPartition* zb_partition = nullptr;    // one reference
    bool fastpath = false;
    bool provision = false;
    SchedWindow* sched_window = nullptr;
    int extra_wallclock = 0;
    int pending_completion_code = 0;
    ScaleAcrossStepData* _scale_across_step_data = nullptr;   // owned
    bool window_release_direct = true;
    bool window_handover_pending = false;
    bool windows_lent = false;   // its windows are in the free preempted counts
    bool schedule_for_now = false;
    bool top_dog_probe = false;
    bool try_preemption = false;
    bool preempted_start_mark = false;
    int vacate_pending = 0;
    Ref<Accumulator, AccumulatorCounts> start_accumulator;   // the placement its start uses
    // Why and where its last decision placed it or not (StepScheduleResult).
    std::shared_ptr<const StepScheduleRecord> schedule_result;
    int mpl_id = 0;
    int zb_step_size = 0;
    int preempt_option = 0;               // travels with the preempt order
    int last_preempt_order_time = 0;

    // Numbers the steps in binding order; the first bound step gets 1.
    static int GlobalStepCnt;
    // The route flag of the transaction the calling thread is decoding
    // steps for; the transaction code sets it around its decode (the
    // send-all-jobs transaction records the schedd's states through it).
    // The thread's value is kept in this class's file alone.
    static void setServingRouteFlag(int flag);

private:
    void book_machine(Node& node, NodeMachineUsage& usage, cmMachine* m);
    void release_machine(Node& node, NodeMachineUsage& usage, cmMachine* m, bool preempted);
    void reconstruct_end_times();
    void window_handover();
    int initiators_on(Node& node, NodeMachineUsage& usage) const;
    // Takes (or gives back) the CPU usages of a node's usage on its machine
    // from the machine's processor managers. Caller holds the machine's lock.
    void book_cpu_usages(NodeMachineUsage& usage, cmMachine* m, bool take);
    TextPieces::Piece static_reason_piece_;

public:
    // ---- consumable resources (cm/steps/cmStepResources.cpp) ------------------------
    // Books on m's consumable resources what the step's nodes hold there
    // (one booking per step and resource: booking again replaces it). Caller
    // holds m's lock.
    void book_resources_on(cmMachine* m);
    // Gives back what the step holds of m's resources. Caller holds m's lock.
    void release_resources_on(cmMachine* m);
    // Books / gives back the step's share of the cluster's floating
    // resources, over all the machines its nodes hold. Caller holds
    // "Update Queues".
    void book_floating();
    void release_floating();
    // Takes the adapter windows of the step's user-space adapter
    // requirements for `tasks` tasks on m's switch adapters, once per
    // machine; releaseNetwork gives back what was taken there. Caller holds
    // m's lock.
    void book_windows_on(cmMachine* m, int tasks);
    // Releases the step's network usages on m for `tasks` tasks (nothing on
    // the adapters when `exclusive_release`) and settles the preempted-window
    // bookkeeping there. Caller holds m's lock (cm/steps/cmStepNetwork.cpp).
    static void releaseNetwork(cmStep* step, cmMachine* m, int tasks, bool exclusive_release);
    // The logged state change "QX: Step %s: state change ..." to `state`
    // (nothing when the step is in it already).
    static void change_state(cmStep* step, int state);
    // Appends one network usage per adapter requirement of the step (one IP
    // usage for a parallel step without any) to `out`; requirements that
    // need a network id get `network_id`. The caller owns the usages.
    static Vector<QxNetworkUsage*>& buildNetworkUsage(cmStep* step, Vector<QxNetworkUsage*>& out,
                                                      unsigned long long network_id);
    // The windows taken, per machine and adapter.
    struct WindowBooking {
        string machine;
        string adapter;
        int windows;
    };
    std::vector<WindowBooking> window_bookings;
    // What a suspension gave back and its resume takes again: the windows
    // it held and its share of the floating resources.
    std::vector<WindowBooking> suspended_windows;
    std::vector<std::pair<string, int64_t>> suspended_floating;
};

// The step dump of the negotiator: only with debug flag 0x400000.
void print_cmStep(char* path);
// Fills the values a step's SYSPRIO expression reads: the executable size,
// the user, group and class priorities and QDate. Aborts when no stanza of a
// kind exists.
void build_step_context(cmStep* step);
// A modify request's wall-clock limit extended by `seconds`.
int64_t extend_wall_clock_limit(int64_t old, int64_t seconds);
// The machine of a node's usage record (registry lookup by name), with a
// reference for the caller; null when none is registered.
cmMachine* usage_machine(NodeMachineUsage& usage);
// The same lookup held; `label` names the holder in the release trace.
Ref<cmMachine> usage_machine(NodeMachineUsage& usage, const char* label);
