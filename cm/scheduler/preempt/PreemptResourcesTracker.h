// PreemptResourcesTracker: what one step holds or would hold, put on the requirements of the amounts it touches and applied to the virtual spaces.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cm/scheduler/backfill/PlanHooks.h"

class MachineWriteGuard;
class cmMachine;
class cmStep;
class StartingCMStepContainer;

// Static operations with no state of their own: everything they change
// lives in the amounts of the records a step touches. The requirement of an
// amount is scratch space, valid from one requirement phase to the apply
// that follows it; both run under the same machine locks (MachineLocks).
// The records of users, groups and classes are serialised by the caller's
// "Update Queues".
class PreemptResourcesTracker {
public:
    using _backfill_preempt_method = BackfillPreemptMethod;

    // "SUSPEND", "TERMINATE", "ASSIGN_STEP", "ASSIGN_SUSPENDED_STEP", else "UNDEFINED".
    static const char* toString(int method);

    // The requirement phase. Caller holds the step's machines (MachineLocks).
    static void initializeRequirementsOnResources(cmStep* step, int method);
    static void increaseRequirementsOnResourcesBy(cmStep* step, int method);
    static void decreaseRequirementsOnResourcesBy(cmStep* step, int method);

    // The apply phase in the spaces from .. to of the current range; with
    // `coscheduled` every coscheduled step of the job, each record once.
    // countFromV0 moves each machine's virtuallyPreemptedStepCount.
    static void decreaseVirtualResourcesByRequirements(cmStep* step, int method, int countFromV0, bool coscheduled);
    static void increaseVirtualResourcesByRequirements(cmStep* step, int method, int countFromV0, bool coscheduled);

    // Requirement phase and apply; nothing when the range is empty.
    static void decreaseVirtualResourcesBy(cmStep* step, int method, bool coscheduled);
    static void increaseVirtualResourcesBy(cmStep* step, int method, bool coscheduled);

    // What a waiting start needs beyond what its pending preemptions free,
    // taken from (decrease) or given back to (increase) the current range.
    // Caller holds the collection's lock and the start's machines.
    static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* start, int method);
    static void increaseVirtualResourcesByExtra(StartingCMStepContainer* start, int method);
    static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* start);
    static void increaseVirtualResourcesByExtra(StartingCMStepContainer* start);
    // The same under the start's machine locks (the caller's step locks
    // stay as they are: every caller holds the collection for write).
    static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* start);
    static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* start);

    // The mark flag of every machine of the step; a step shares machines
    // with another when one of the other's machines is marked by it.
    static void markMachinesOf(cmStep* step);
    static void unmarkMachinesOf(cmStep* step);
    static bool sharesMachines(cmStep* a, cmStep* b);

    // The distinct run machines of the step with its tasks on each.
    struct MachineTasks {
        cmMachine* machine;
        int tasks;
    };
    static std::vector<MachineTasks> machinesOf(cmStep* step);
    // The step, or every coscheduled step of its job.
    static std::vector<cmStep*> coscheduledOrSelf(cmStep* step, bool coscheduled);
    static bool isCoscheduled(cmStep* step);
    // Sum of the step's tasks over its machines.
    static int taskTotal(cmStep* step);
};

// The write locks of the machines of one or more steps, each machine once
// however many of the steps use it; released in the reverse order when
// the set ends. Takes the place of lockMachinesOf with a table of machines
// by name and its unlockMachinesOf: only scoped guards take locks.
class MachineLocks {
public:
    explicit MachineLocks(const char* fn) : fn_(fn) {}
    MachineLocks(cmStep* step, const char* fn, bool coscheduled = false);
    ~MachineLocks();
    MachineLocks(const MachineLocks&) = delete;
    MachineLocks& operator=(const MachineLocks&) = delete;

    void add(cmStep* step, bool coscheduled = false);
    void add(cmMachine* m);
    int count() const { return static_cast<int>(guards_.size()); }

private:
    const char* fn_;
    std::map<std::string, cmMachine*> held_;
    std::vector<std::unique_ptr<MachineWriteGuard>> guards_;
};
