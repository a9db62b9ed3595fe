// The narrow doors of the backfill plan: placing a step, booking a step's resources in virtual spaces, assigning a placement to its step.
#pragma once

#include <cstdint>
#include <vector>

class Accumulator;
class Machine_Allocation;
class Node;
class cmStep;

// How much of a step's resources an update concerns.
enum BackfillPreemptMethod : int { BF_SUSPEND = 0, BF_TERMINATE = 1, BF_ASSIGN_STEP = 2, BF_ASSIGN_SUSPENDED_STEP = 3 };

// Placement of one step in the current range of the virtual spaces. The
// placement strategies implement it; the plan only asks.
class PlacementProbe {
public:
    virtual ~PlacementProbe() = default;
    // A placement of the step that fits every space of the current range,
    // with one reference for the caller; null when none. `whatfor` 0 is a
    // start or a top dog, 1 a reservation's selection.
    virtual Accumulator* schedule_step(cmStep* step, int whatfor) = 0;
    // The task instances the machine of `a` can serve of the node's
    // resource-set request at `when` (0 now); fills a's CPU usages.
    virtual int check_rset_usage(cmStep* step, Node* node, Machine_Allocation* a, int when) = 0;
    // The tasks the machine of `a` can serve of the step's adapter needs.
    virtual int check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* a, int when) = 0;
};

// Books (decrease) or gives back (increase) what a step holds, in the
// current range of the virtual spaces. The preemption tracker implements
// it in full; StepCounterBooking is the machine-counter form.
class VirtualBooking {
public:
    virtual ~VirtualBooking() = default;
    virtual void decreaseVirtualResourcesBy(cmStep* step, int method) = 0;
    virtual void increaseVirtualResourcesBy(cmStep* step, int method) = 0;
    // Every per-space amount of the model starts space d as a copy of d-1.
    virtual void initializeVirtualResourcesFromVirtualSpace(int d) = 0;
    // Only the machines' reservation amounts do (a planning of reservations alone).
    virtual void initializeReservationUseFromVirtualSpace(int d) { initializeVirtualResourcesFromVirtualSpace(d); }
};

// What step placement needs of the plan to place a coscheduled set: each
// earlier step of the set is booked on its step while the later ones are
// placed, and unbooked after. The backfill plan implements it.
class StepAssignment {
public:
    virtual ~StepAssignment() = default;
    virtual int computeLastInterferingVirtualSpace(cmStep* step) = 0;
    virtual void virtual_assign_single_step(cmStep* step, Accumulator* acc) = 0;
    virtual void virtual_unassign_single_step(cmStep* step) = 0;
};

// The booking of a step on the counters of its run machines: one step,
// its tasks on each machine, the run class's tasks, its consumable
// resources (those of its machines and the cluster's floating ones), and
// the step and task counts of its user, group, class-user record, class
// and schedd. Takes each machine's lock around its own update; the caller
// holds "Update Queues".
class StepCounterBooking : public VirtualBooking {
public:
    void decreaseVirtualResourcesBy(cmStep* step, int method) override;
    void increaseVirtualResourcesBy(cmStep* step, int method) override;
    // The machines' counters and run classes, the users (with their
    // class-user records), groups and classes, the idle count.
    void initializeVirtualResourcesFromVirtualSpace(int d) override;
    void initializeReservationUseFromVirtualSpace(int d) override;

private:
    void apply(cmStep* step, bool give_back);
    // The tasks of the step being booked, by run machine; kept to be reused.
    std::vector<int64_t> tasks_;
    // The index of each run machine's first entry, likewise.
    std::vector<int> first_;
    // The consumable resources of its machines and the cluster.
    static void consumables(cmStep* step, int method, bool give_back);
};
