// SchedWindow and SchedWindowAllocation: a data-staging step's planned future start and its booking in one cycle.
#pragma once

#include <mutex>
#include <vector>

#include "cm/scheduler/backfill/ResourceUpdatingContainer.h"
#include "stream/Ref.h"
#include "util/String.h"

class Accumulator;
class BackfillPlan;
class Hard;
class cmMachine;
class cmStep;

// Lives in the staging helper's window list across cycles (the list holds
// one reference). Holds a reference on its step, which points back to it
// (cmStep::sched_window), and one on its placement.
class SchedWindow {
public:
    SchedWindow();
    explicit SchedWindow(cmStep* step);
    // Starting at `start` and ending the step's expected run later.
    SchedWindow(cmStep* step, long start);
    ~SchedWindow();
    SchedWindow(const SchedWindow&) = delete;
    SchedWindow& operator=(const SchedWindow&) = delete;

    // 0 when a step is assigned already (the window keeps it).
    int assignStep(cmStep* step);
    int unassignStep();
    // Keeps `acc` (with a reference of its own) in place of the one held.
    void accumulator(Accumulator* acc);
    Accumulator* accumulator() const { return placement_.get(); }

    int get_ref(const char* label);
    // Destroys the window when the count reaches 0.
    int rel_ref(const char* label);
    int display_ref();

    Ref<cmStep> step;
    string name{"No Name"};
    long start_time = 0;
    long end_time = 0;
    long created = 0;
    long considered = 0;   // shown as the step's considered-at time

private:
    std::mutex lock_;   // the reference count only
    int refs_ = 0;
    Ref<Accumulator> placement_;
};

// A window's booking in the current cycle: its own virtual space at the
// window's start, the placement found there booked from that space on, and
// a container on the time axis that gives it back at the window's end.
// Deleting it gives everything back.
class SchedWindowAllocation : public backfill::ResourceAllocation {
public:
    SchedWindowAllocation(SchedWindow* window, BackfillPlan& plan, Hard& hard);
    ~SchedWindowAllocation() override;
    SchedWindowAllocation(const SchedWindowAllocation&) = delete;
    SchedWindowAllocation& operator=(const SchedWindowAllocation&) = delete;

    long expectedEndTime() override;
    ResourceUpdatingContainer* createResourceUpdatingContainer() override;

    // Places the window's step in a space at the window's start; false
    // when no space could be made, nothing fits there or a fastpath
    // arrival stopped the placement (the cycle's interrupted flags set).
    bool computeNewStartTime();
    // Books the placement and enters the allocation list, the machines'
    // window lists and the time axis.
    void recordUsage();
    void removeUsage();

    SchedWindow* window;

private:
    BackfillPlan& plan_;
    Hard& hard_;
    bool recorded_ = false;
    std::vector<cmMachine*> machines_;   // borrowed: the cycle's machines
};

// The window allocation on the time axis.
class ResourceUpdatingSchedWindowAllocationContainer : public ResourceUpdatingContainer {
public:
    ResourceUpdatingSchedWindowAllocationContainer(VirtualBooking* booking, SchedWindowAllocation* a)
        : ResourceUpdatingContainer(booking), allocation(a) {}
    long getStartTime() override { return allocation->getStartTime(); }
    long getExpectedEndTime() override { return allocation->expectedEndTime(); }
    const char* name() override;
    int type() override { return 5; }
    void dprintfMe() override;

    SchedWindowAllocation* allocation;

protected:
    int firstSpace() override { return allocation->virtual_space; }
    void book(bool give_back) override;
};

// The start a recomputed window takes, given its earliest start, the
// minimum interval between staging starts and the starts of the windows
// booked so far, in the list's order: the first of those that lies less
// than the interval before the earliest start pushes it to that start plus
// the interval; the first that lies less than the interval after it pulls
// it onto that start. `rule` is 1 and 2 for those, 0 when neither applies.
long minimumIntervalStart(long earliest, long interval, const std::vector<long>& existing, int* rule = nullptr);
