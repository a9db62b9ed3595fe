// BackfillPlan: the backfill scheduler's plan in virtual time: spaces, time axis, top dogs, virtual assignment, cycle edges.
#pragma once

#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "cm/scheduler/backfill/ClusterAvailabilitySpace.h"
#include "cm/scheduler/backfill/PlanHooks.h"
#include "cm/scheduler/backfill/StepGroup.h"
#include "cm/scheduler/backfill/TopDog.h"
#include "stream/Ref.h"
#include "util/BTreeManager.h"
#include "util/String.h"

class Hard;
class ProcessView;
class ZbPartition;
class cmJob;
class cmMachine;

// What a reservation tells the plan when its machines change status; the
// reservations' own records fill it in.
struct ReservationView {
    string id;
    long start = 0;
    long duration = 0;
    bool recurring = false;
    bool occurrence = false;   // a recurring reservation's occurrence flag
    int current_occurrence = -1;
    std::vector<cmMachine*> machines;   // borrowed
};

// The allocation the cycle made for a reservation occurrence (the
// reservations' own container comes with them).
class ReservationAllocation : public backfill::ResourceAllocation {
public:
    long expectedEndTime() override { return end_time; }
    ResourceUpdatingContainer* createResourceUpdatingContainer() override { return nullptr; }
    // The Torrix partition the occurrence holds instead of machines; borrowed.
    virtual ZbPartition* partition() const { return nullptr; }
    string reservation_id;
    long end_time = 0;
    std::vector<cmMachine*> machines;   // borrowed
};

// One per backfill scheduler. Keeps the plan's cycle state (the
// allocation list, the previous and persistent top dogs, the time axis and
// its time, the longest wall-clock limit) and works on the process-wide
// virtual-space table; everything runs in the dispatch thread (or a request
// thread) under "Update Queues". Owns the time axis and the top dogs it
// made; `probe` and `booking` are borrowed.
class BackfillPlan : public StepAssignment {
public:
    BackfillPlan(ProcessView& process, PlacementProbe* probe, VirtualBooking* booking, Hard* hard = nullptr);
    ~BackfillPlan() override;
    BackfillPlan(const BackfillPlan&) = delete;
    BackfillPlan& operator=(const BackfillPlan&) = delete;

    ProcessView& process() { return process_; }
    VirtualBooking* booking() { return booking_; }
    PlacementProbe* probe() { return probe_; }
    Hard* hard() { return hard_; }
    PlanAllocations& allocations();

    // ---- virtual spaces --------------------------------------------------------
    // V0 alone at `now`; the range [0, 0].
    void resetVirtualSpaces(long now);
    // The index of a new space at `time`, -1 when before V0.
    int addVirtualSpace(long time);
    // The new index of the empty space moved to `time`; -1 when refused.
    int moveVirtualSpace(int index, long time);
    // 1 whether removed or refused.
    int removeVirtualSpace(int index);
    bool isEmptyVirtualSpace(int index);
    int computeLastInterferingVirtualSpace(cmStep* step) override;
    int computeLastInterferingVirtualSpace_coschedule(cmJob* job);
    // Before a step is placed: the range end becomes its last interfering
    // space; mode 1 leaves everything as it is. (Reservations open their
    // spaces in the window here once they take part in the plan.)
    void calculateInterfereTime(cmStep* step, int mode);

    // ---- time axis -----------------------------------------------------------------
    // The cycle's time axis, made (and collected) on first use.
    ClusterAvailabilityVSpace* getClusterAvailabilityVSpace();
    // The axis if the cycle made one (never made here), and when it was made.
    ClusterAvailabilityVSpace* clusterAvailability() { return cluster_availability_; }
    int clusterAvailabilityTime() const { return cluster_availability_time_; }
    void deleteClusterAvailabilityVSpace();
    // Where a running step gives its resources back; unlimited steps never do.
    static long runningStepEnd(cmStep* step);
    bool fastpathInterrupts();

    // ---- top dogs ------------------------------------------------------------------
    int compute_top_dog_search_interval(ClusterAvailabilityVSpace& space);
    // The top dog of the step (of its job's last coschedule step), or null.
    TopDog* compute_top_dog_start_time(cmStep* step);
    void initializePersistentTopDogs();
    void removeTopDogConsumer(TopDog* d);
    // The end-of-cycle hand-over of the top dogs to their steps.
    void do_dispatching_post_process_top_dogs();
    // The last cycle's top dogs, and those kept for the next cycle.
    SimpleVector<TopDog*>& topDogs() { return top_dogs_; }
    SimpleVector<TopDog*>& persistentTopDogs() { return persistent_top_dogs_; }

    // ---- virtual assignment ---------------------------------------------------------
    void virtual_assign_step(cmStep* step, Accumulator* acc);
    void virtual_assign_single_step(cmStep* step, Accumulator* acc) override;
    // Rebuilds the network usages of a step that holds no windows for `fabric`.
    void virtual_assign_adapters(cmStep* step, unsigned long long fabric);
    void virtual_unassign_step(cmStep* step);
    void virtual_unassign_single_step(cmStep* step) override;
    // 0, or -1 no schedule result, -2 a resource-set check failed, -3 no free adapter.
    int completeUsageDataForJobStart(cmStep* step);
    // 1 when every assigned machine is still on the server path.
    int verify_assigned_resources(cmStep* step);
    // After each decision: the step gets the decision's schedule result.
    // Caller holds the step for write.
    void do_dispatching_post_schedule_step(cmStep* step);

    // ---- node preference ---------------------------------------------------------
    // They read only the step and its accumulator: the scheduler's placement
    // calls them outside any plan.
    static int reuse_check(cmStep* step, Accumulator* acc, int n, cmMachine* m);
    static int preference_nodes(cmStep* step, Accumulator* acc, int whatfor);
    static int minimum_nodes(cmStep* step, Accumulator* acc);
    static int process_secondary_nodes(cmStep* step, Accumulator* acc, Machine_Allocation* a, int prefer, int seq);
    static int move_top_row_down(cmStep* step, Accumulator* acc, int& nodes_to_go);
    static int preference_nodes_for_tg(cmStep* step, Accumulator* acc);

    // ---- cycle preparation ----------------------------------------------------------
    void initializeStepJustArrived();
    void computeLongestWallClockLimit();
    // What the last computeLongestWallClockLimit() found.
    int longestWallClockLimit() const { return longest_wallclock_limit_; }
    int computeLongestWallClockLimit(BTreeManager<cmStep, cmStep>& queue);
    void initializeStepQueuePositions();
    int initializeStepQueuePositions(BTreeManager<cmStep, cmStep>& queue, int first);
    void initializeStepPreemptDependencies();
    int do_dispatching_time_is_up(long deadline, const char* queue_name);
    bool isStepPrimaryCoSchedule(cmStep* step, BTreeManager<cmStep, cmStep>& queue);
    // The cycle's picture of what is free now; see the cycle's set-up. The
    // Torrix partition of reservation `skip_reservation` (a change's own;
    // null for none) is not counted as held.
    void initializeResources(long now, int& free_init_machines, int& free_dstg_machines, int domains,
                             bool skip_persistent, string* skip_reservation = nullptr);

    // ---- cycle edges ----------------------------------------------------------------
    void interactive_steps_post_process();
    // status 1 reserves the machines, 0 releases them; anything else is ignored.
    void change_reserved_machine_status(const ReservationView* res, int status);
    // Whether a step bound to `res` may run in the current occurrence;
    // `later_ok`: the step accepts the occurrence it names or a later one.
    bool arrivedOccurrenceDispatchingTime(cmStep* step, const ReservationView* res, bool later_ok);
    // The occurrence number an id names ("<id>.<n>"), -1 when none.
    static int cut_occurrence_id(const string& id);

    // ---- reservations (ReservationPlanning.cpp) ------------------------------------
    // One machine's change of status for the reservation `id`, under the
    // machine's lock: the hand-over between two active reservations.
    static void change_reserved_machine(cmMachine* m, const string& id, int status);
    // A cancelled reservation's allocations leave the plan: each gives its
    // virtual resources back and its space is removed.
    void remove_reservation_allocations(const string& id);
    // The id of the reservation whose allocation holds machine `m` in space
    // `space`; empty when none.
    string reservation_in_space(int space, const cmMachine* m);

    // Coschedule steps of the step's job in the job's order (the step alone
    // when it is not coscheduled).
    static StepGroup coscheduleSteps(cmStep* step);
    static bool isCoscheduled(cmStep* step);

    // ---- a planning of reservations alone ----------------------------------------
    // While on, a space opened copies from the one before it only the
    // machines' reservation amounts, and the time axis books on it only the
    // reservations: all that a selection by count or by host list reads.
    // The other amounts of such a space are stale, so it is dropped before
    // anything else plans in it (the request's end drops them all).
    bool reservationsOnly() const { return reservations_only_; }
    void setReservationsOnly(bool on) { reservations_only_ = on; }

    // What the cycle reads after a search.
    bool cycle_interrupted = false;

private:
    void bookTopDog(TopDog* d, bool give_back);
    void releaseAllTopDogs();

    ProcessView& process_;
    PlacementProbe* probe_;
    VirtualBooking* booking_;
    Hard* hard_;
    PlanAllocations allocations_{0, 5};
    SimpleVector<TopDog*> top_dogs_{0, 5};
    SimpleVector<TopDog*> persistent_top_dogs_{0, 5};
    ClusterAvailabilityVSpace* cluster_availability_ = nullptr;   // owned
    int cluster_availability_time_ = 0;
    int longest_wallclock_limit_ = 0;
    bool reservations_only_ = false;
};

// The steps of a tree in its order, each held by a reference. Clearing
// the vector gives them back in its order.
std::vector<Ref<cmStep>> stepsOf(BTreeManager<cmStep, cmStep>& tree);
std::vector<Ref<cmStep>> stepsOf(BTreeManager<cmStep, string>& tree);
// Only the steps `keep` takes, read under the tree's lock: the others are
// passed over without a reference counted up and down.
std::vector<Ref<cmStep>> stepsOf(BTreeManager<cmStep, string>& tree, bool (*keep)(const cmStep*));
