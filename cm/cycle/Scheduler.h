// Scheduler: the base of the negotiator's schedulers and the three kinds the process core chooses from.
#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <vector>

#include "cm/base/RefList.h"
#include "cm/base/SchedulerTypes.h"
#include "log/QxExcept.h"
#include "util/BTreeManager.h"
#include "util/ResourceAmount.h"
#include "util/String.h"
#include "util/TextPieces.h"

class BackfillCycle;
namespace services {
class Scheduling;
}
class ClassRec;
class Machine_Allocation;
class Node;
class StartClassRec;
class StepAssignment;
class cmJob;
class cmMachine;
class cmStep;
namespace placement {
class PlacementMemo;
}

// Internal consistency failures of the scheduler: qxexcept with the source
// "cm/Scheduler" and the line.
#define QX_SCHEDULER_FATAL(...)           \
    do {                                  \
        _qxexcept_File = "cm/Scheduler";  \
        _qxexcept_Line = __LINE__;        \
        _qxexcept_Exit = 1;               \
        qxexcept(__VA_ARGS__);            \
    } while (0)

// The process object holds exactly one scheduler, chosen once at start-up
// (cm::init_params) and deleted with the process object. The object has no
// lock: every operation runs in the dispatch thread or in a handler thread
// that holds "Update Queues"; the counters are the dispatch thread's.
class Scheduler {
public:
    // The kind of a scheduler; also the configured SCHEDULER_TYPE values.
    using Type = SchedulerTypes::Type;
    using enum SchedulerTypes::Type;

    Scheduler(int type, int bitmap_length, int counter1, int counter2, int flag);
    virtual ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    int type() const { return type_; }
    int bitmapLength() const { return bitmap_length_; }
    int changeTime() const { return change_time_; }
    // Goes up by one with every machine change the scheduler is told of.
    unsigned changeCount() const { return change_count_; }
    // Goes up with every machine change told to any scheduler or to the
    // services without one; never 0, so that 0 can mean "not stamped".
    static unsigned machineEpoch();
    static void bumpMachineEpoch();
    int numberOfDomains() const { return number_of_domains_; }

    // ---- the virtual operations, in slot order ------------------------------
    // Numbers the classes in class-tree order and gives the classes that
    // share machines one domain number. Caller holds "serverpath" and
    // "Update Queues"; takes "classpath" (write), then each machine's lock.
    virtual void scheduler_init();
    // One scheduling cycle; called only by the dispatch thread, with no lock held.
    virtual void do_dispatching();
    // A machine's report changed what it can run: the change times move to now.
    virtual void inform_changes(cmMachine* machine);
    // Files a started or finished step in the wall-clock delay queues by its
    // state. Caller holds "Update Queues" and the step's write lock.
    virtual void manage_wallclockqueue(cmStep* step);
    // The tasks the allocation's machine can serve of the step's adapter
    // requirements (2147483647: no adapter needed consulting; 0 or less:
    // none). `alloc` must be given. Caller holds "Update Queues". Each
    // scheduler answers it; the shared check, Scheduler::check_adapter_usage,
    // is the scheduler folder's code.
    virtual int check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* alloc, int when, int unused) = 0;
    // START_CLASS limits: 0 may start, -1 refused. The base allows all.
    virtual int checkStartClass(cmStep* step, bool with_requirement);
    virtual int checkStartClass(cmStep* step, cmMachine* machine, bool with_requirement);
    // Learns of a new machine; empty in every scheduler of the negotiator.
    virtual void addMachine(int index, cmMachine* machine);
    // The top dogs the last cycle chose (the cycle report's count).
    virtual int lastCycleTopDogs() { return 0; }

    // ---- non-virtual ------------------------------------------------------------
    // Hands the new-jobs list to cm::process_received_steps under
    // "new_jobs_list" (write), then hands the jobs' references to `jobs` or,
    // when it is null, gives them back; empties the list. Caller holds
    // "Update Queues".
    void processNewJobs(JobRefList* jobs);
    int check_au_for_nonstarted_job(cmStep* step, Node* node, Machine_Allocation* alloc, int when, int mpl);
    int check_au_for_started_job(cmStep* step, Node* node, Machine_Allocation* alloc, int when, int mpl);

    // Cluster-wide checks (cm/scheduler/ResourceChecks.cpp). Caller holds
    // "Update Queues" (dispatch thread).
    // 1 when the step is bypassed this cycle; nodes and tasks get the largest
    // counts the cluster-wide limits allow.
    int globalResource_check(cmStep* step, int& nodes, int& tasks);
    // 0 when every job limit allows one more step, else -1 with the limit's mark.
    int check_global_quotas(cmStep* step);
    int getMaxTasksPossibleOnCluster(cmStep* step);
    // The START_CLASS limits of `rule` for all classes and for `cls`
    // (INT_MAX when unnamed); whether the rule names either.
    static bool getStartClassConstraints(StartClassRec* rule, ClassRec* cls, int& all_limit, int& class_limit);
    void consumableResourceInventoryForCluster();
    void consumableResourceInventoryForMachine(cmMachine* machine);
    void printResourceInventoryForCluster();
    void printResourceInventoryForMachine(cmMachine* machine);

    // Machine, resource and slot checks and the step machine map
    // (cm/scheduler/placement/). Dispatch thread, "Update Queues" held; the
    // caller holds the machine's lock (the map takes the machine locks itself).
    int check_machine(cmStep* step, cmMachine* machine, bool adapters_only);
    int check_resources(cmStep* step, Node* node, Machine_Allocation* alloc, bool adapters_only);
    int get_free_machine_slots(cmStep* step, Node* node, Machine_Allocation* alloc, int& slots, bool adapters_only);
    // Each scheduler answers it; the shared check is Scheduler::check_rset_usage.
    virtual int check_rset_usage(cmStep* step, Node* node, Machine_Allocation* alloc, int when, int& slots) = 0;
    void create_vector_map(cmStep* step);
    void do_create_vector_map(cmStep* step);
    // The length of every machine bit vector of the map, above the machine count.
    int NumberOfBits = 32;
    // What placement keeps for the steps of one shape within a cycle
    // (cm/scheduler/placement/SchedulerMemo.cpp).
    placement::PlacementMemo& placementMemo();

    // Steps started in the current cycle (cm::start_step adds one each,
    // also on a Start request's thread, while the cycle resets it).
    std::atomic<int> steps_started{0};
    // Steps the current cycle looked at; the cycle report prints it.
    int steps_considered = 0;
    // The backfill cycle's time deciding the queued steps it started and
    // those it left, and how many of each: a start books machines and
    // spaces, a refusal only reads, so their costs are told apart.
    long long start_ns = 0, refusal_ns = 0;
    int starts_timed = 0, refusals_timed = 0;
    // MAX_TOP_DOGS: how many steps a cycle may make top dogs.
    int max_top_dogs = 1;
    // Advanced by every backfill placement.
    unsigned long long placement_counter = 0;
    // The machines with no task running, real and per virtual space.
    ResourceAmount<int> idle_machines{ResourceAmount<int>::AMOUNT_AVAILABLE};

    // The one scheduler of the process (null when none exists).
    static Scheduler* current();

private:
    int type_;
    std::atomic<int> change_time_{1};   // stamped by concurrent machine reports
    std::atomic<unsigned> change_count_{0};
    int number_of_domains_ = 0;
    int bitmap_length_;
    int counter1_;
    int counter2_;
    int flag_;
    // Made, and deleted through the pointer it comes with, by placement code
    // (cm/scheduler/placement/), which alone knows the memo's type.
    std::unique_ptr<placement::PlacementMemo, void (*)(placement::PlacementMemo*)> memo_{nullptr, nullptr};
};

// The backfill scheduler (type 1); its cycle is cm/scheduler/backfill/
// BackfillCycle.cpp. Its own checks and query fields are here
// (cm/scheduler/StartClassCheck.cpp, cm/scheduler/StepQueryMessages.cpp).
class Accumulator;
class BackfillPlan;
class cmZbPartition;
struct ZbSize3D;
class Hard : public Scheduler {
public:
    Hard();
    ~Hard() override;
    void do_dispatching() override;
    int lastCycleTopDogs() override;
    int check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* alloc, int when, int unused) override;
    int check_rset_usage(cmStep* step, Node* node, Machine_Allocation* alloc, int when, int& slots) override;
    // Read only. Caller holds "Update Queues", which every writer of what
    // they read holds: the preemption test reads a coscheduled sibling
    // without the sibling's own lock.
    int checkStartClass(cmStep* step, bool with_requirement) override;
    int checkStartClass(cmStep* step, cmMachine* machine, bool with_requirement) override;

    // The why-not-running fields of a step, of every coschedule step of a
    // coscheduled one. Caller holds the step's lock as a promotable read
    // lock and "Update Queues".
    void setConsideredAt(cmStep* step, time_t& t);
    void setQueryMessage(cmStep* step, string& text, bool clear);
    void setQueryMessage(cmStep* step, const TextPieces& text, bool clear);   // shares the pieces
    void clearQueryData(cmStep* step);
    // Puts the step's static reasons (what its machine map found on the
    // machines) in its messages, after emptying them when `clear`; builds
    // them when the step has none.
    void addStaticReasons(cmStep* step, bool clear);
    // The step's messages become its static reasons followed by `text`.
    void setQueryMessageAfterStaticReasons(cmStep* step, const TextPieces& text);
    // The eight quota marks the query operations clear.
    static constexpr unsigned kQuotaMarks = 0x1C002F00u;

    // Step placement (cm/scheduler/placement/): the machines a step, or its
    // coscheduled set, can have in the current range of virtual spaces; null
    // when none, with the reasons in SchedulingReasons::reasons. Leaves
    // nothing booked (a set's earlier steps are booked in the plan while the
    // later ones are placed); the result holds one reference for the caller
    // (a set: chained through next). The step's map (create_vector_map) comes first. whatfor
    // 0 schedules, 1 selects the machines of a reservation. Dispatch thread
    // with "Update Queues" and the step's lock held, no machine lock.
    Accumulator* schedule_step(cmStep* step, int whatfor);
    Accumulator* do_schedule_step(cmStep* step, int whatfor);
    // 0 placed, 1 another network fabric may help, -1 no fabric will.
    int schedule_by_nodes(cmStep* step, Accumulator* acc, unsigned long long fabric, int whatfor);
    int schedule_by_hostlist(cmStep* step, Accumulator* acc, unsigned long long fabric, int whatfor);
    int schedule_by_task_geometry(cmStep* step, Accumulator* acc, unsigned long long fabric, int whatfor);
    int check_all_nodes(cmStep* step, Accumulator* acc, cmMachine* machine, int& records_left, int whatfor);
    int schedule_by_packing(cmStep* step, Accumulator* acc, unsigned long long fabric, int whatfor);
    int schedule_by_blocking(cmStep* step, Accumulator* acc, unsigned long long fabric, int whatfor);
    // -2 never usable, -1 examined for node k already, 1 passed for node k in
    // an earlier fabric attempt, 0 not examined yet.
    int reuse_check(cmStep* step, Accumulator* acc, int k, cmMachine* machine);
    // Completes a by-nodes placement to the minimums (preferred machines
    // first); 0 when every node record has its minimum.
    int minimum_nodes(cmStep* step, Accumulator* acc);
    int preference_nodes(cmStep* step, Accumulator* acc, int whatfor);
    // Files a machine whose state changed into its machine group (two passes
    // over the group table). Takes the machine's lock, then the table's,
    // then a group's; the caller holds none.
    static void groupMachine(cmMachine* machine);
    // The booking a started step gets from the backfill scheduler.
    static void bookRequirements(cmStep* step, bool real);

    // The fabric of the last placement attempt.
    unsigned long long use_fabric = 0;

    // ---- Torrix steps (cm/scheduler/Torrix*.cpp): 0 when a partition was
    // put into the accumulator, -1 with the reasons otherwise. mode 0
    // schedules, 1 selects for an advance reservation. The search runs
    // under "zb_machine.lock" and "zb_part_manager.lock", both for write.
    int schedule_torrix(cmStep* step, Accumulator* acc, int mode);
    int schedule_torrix_by_partition(cmStep* step, Accumulator* acc, cmZbPartition* p, int mode);
    int schedule_torrix_by_size(cmStep* step, Accumulator* acc, int mode);
    int schedule_torrix_by_shapes(cmStep* step, std::vector<ZbSize3D>& shapes, Accumulator* acc, int mode);
    int schedule_torrix_by_shape(cmStep* step, ZbSize3D& shape, int conn, Accumulator* acc, int mode);
    int schedule_torrix_by_small(cmStep* step, int size, Accumulator* acc, int mode);
    int schedule_torrix_by_reusable_partition(cmStep* step, Accumulator* acc);
    int check_torrix_reusable_partition(cmStep* step, cmZbPartition* p);
    void preschedule_torrix_reusable_partitions(BTreeManager<cmStep, cmStep>& idleQueue);
    // True when the search stops with best final; a loser is deleted.
    bool evaluate_and_compare_torrix_solutions(cmZbPartition*& cur, cmZbPartition*& best, const char* label);
    // The per-cycle picture of the Torrix machine; resId leaves out the
    // reservation being changed. Nothing happens while Torrix is off.
    void initializeTorrixResources(string* resId);

    // The plan a coscheduled set is booked in while it is placed (borrowed;
    // the backfill cycle sets it, null refuses every set).
    void setAssignment(StepAssignment* plan) { assignment_ = plan; }
    StepAssignment* assignment() const { return assignment_; }
    // The cycle's plan, made before the first cycle when a request plans
    // first (cm/scheduler/backfill/BackfillCycle.cpp). Caller holds "Update Queues".
    BackfillPlan& plan();

private:
    StepAssignment* assignment_ = nullptr;
    std::unique_ptr<BackfillCycle> cycle_;   // made by the first cycle; goes first
};

// The default scheduler (type 0): the hold-and-defer negotiation
// (HoldAndDeferNegotiation, cm/scheduler/HoldandDefer.cpp).
class HoldandDefer : public Scheduler {
public:
    HoldandDefer() : Scheduler(HOLD_AND_DEFER, 32, 0, 0, 1) {}
    void scheduler_init() override {}
    void do_dispatching() override;
    void inform_changes(cmMachine*) override {}
    int check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* alloc, int when, int unused) override;
    int check_rset_usage(cmStep* step, Node* node, Machine_Allocation* alloc, int when, int& slots) override;

    // Gives back what an assignment booked on the step's machines (one
    // initiator of the class and one starter per machine) and clears the
    // step's mark of it; nothing without the mark. With `forget_machines`
    // the step also forgets its assigned-machine names (it is losing its
    // machines). Caller holds "Update Queues" and the step's write lock,
    // and no machine lock.
    static void release_assignment(cmStep* step, bool forget_machines = false);
    // How a step's image must fit a machine: "free_paging_space_plus_free_real_memory"
    // counts free memory and large pages too; anything else swap space alone.
    static string vm_image_algorithm;
};

// An outside scheduler decides (type 2): no cycle, no wall-clock queues.
class API_scheduler : public Scheduler {
public:
    API_scheduler() : Scheduler(API, 32, 0, 0, 1) {}
    void scheduler_init() override {}
    void do_dispatching() override {}
    void inform_changes(cmMachine*) override {}
    void manage_wallclockqueue(cmStep*) override {}
    int check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* alloc, int when, int unused) override;
    int check_rset_usage(cmStep* step, Node* node, Machine_Allocation* alloc, int when, int& slots) override;
};

// The scheduling services of the process (cm/scheduler/SchedulingServices.cpp).
std::unique_ptr<services::Scheduling> scheduler_services();
