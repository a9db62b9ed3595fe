// PreemptResourcesTracker: what one step holds or would hold, put on the requirements of the amounts it touches and applied to the virtual spaces.
#pragma once

#include <vector>

#include "cm/scheduler/backfill/PlanHooks.h"
#include "cm/scheduler/backfill/StepGroup.h"
#include "cm/steps/StepUsages.h"
#include "util/ResourceAmount.h"
#include "util/String.h"

class MachineLockSet;
class cmMachine;
class cmStep;
class ReservationAllocation;
class StartingCMStepContainer;
class cmReservation;

// Static operations with no state of their own: everything they change
// lives in the amounts of the records a step touches. The requirement of an
// amount is scratch space, valid from one requirement phase to the apply
// that follows it. Every caller holds "Update Queues", which serialises the
// users of the requirements and the records of users, groups and classes;
// a machine's amounts change under that machine's own lock, taken for it
// alone, or by the caller for the real booking (lockMachinesOf).
class PreemptResourcesTracker {
public:
    using _backfill_preempt_method = BackfillPreemptMethod;

    // "SUSPEND", "TERMINATE", "ASSIGN_STEP", "ASSIGN_SUSPENDED_STEP", else "UNDEFINED".
    static const char* toString(int method);

    // The requirement phase; each takes a machine's lock around its change.
    static void initializeRequirementsOnResources(cmStep* step, int method);
    static void increaseRequirementsOnResourcesBy(cmStep* step, int method);
    static void decreaseRequirementsOnResourcesBy(cmStep* step, int method);
    // The same for a caller that holds the write locks of the step's
    // machines and its schedd machine (lockMachinesOf).
    static void initializeRequirementsOnHeldResources(cmStep* step, int method);
    static void increaseRequirementsOnHeldResourcesBy(cmStep* step, int method);

    // The apply phase in the spaces from .. to of the current range; with
    // `coscheduled` every coscheduled step of the job, each record once.
    // countFromV0 moves each machine's virtuallyPreemptedStepCount.
    static void decreaseVirtualResourcesByRequirements(cmStep* step, int method, int countFromV0, bool coscheduled);
    static void increaseVirtualResourcesByRequirements(cmStep* step, int method, int countFromV0, bool coscheduled);

    // Requirement phase and apply; nothing when the range is empty.
    static void decreaseVirtualResourcesBy(cmStep* step, int method, bool coscheduled);
    static void increaseVirtualResourcesBy(cmStep* step, int method, bool coscheduled);

    // The step takes what it needs by `method` from the real amounts (and
    // with them V0 .. the range end): its machines' counters and consumable
    // resources, the user's, group's, class-user's and class's counts, the
    // schedd machine's and the cluster's floating resources; then it is
    // marked as consuming real resources. Caller holds "Update Queues" and
    // the write locks of the step's machines and its schedd machine
    // (lockMachinesOf). decreaseRealResourcesBy runs the held requirement
    // phase first.
    static void decreaseRealResourcesByRequirements(cmStep* step, int method);
    static void decreaseRealResourcesBy(cmStep* step, int method);

    // Space d of every tracked amount starts as a copy of d-1 (V0 of the
    // real amount): the plan's counters and the consumable resources of the
    // machines and the cluster. Caller holds "Update Queues".
    static void initializeVirtualResourcesFromVirtualSpace(int d);

    // The write locks of a step's machines (with `coscheduled`, of every
    // coscheduled step of its job), of a vector of machines, taken into
    // `held`, each machine once however many steps name it; released by
    // the unlock forms or when `held` ends.
    static void lockMachinesOf(MachineLockSet& held, cmStep* step, bool coscheduled);
    static void lockMachinesOf(MachineLockSet& held, const std::vector<cmMachine*>& machines);
    static void unlockMachinesOf(MachineLockSet& held, cmStep* step);
    static void unlockMachinesOf(MachineLockSet& held);
    static void unlockMachinesOf(MachineLockSet& held, const std::vector<cmMachine*>& machines);

    // What a waiting start needs beyond what its pending preemptions free,
    // taken from (decrease) or given back to (increase) the current range.
    // Caller holds the collection's lock.
    static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* start, int method);
    static void increaseVirtualResourcesByExtra(StartingCMStepContainer* start, int method);
    static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* start);
    static void increaseVirtualResourcesByExtra(StartingCMStepContainer* start);

    // An advance reservation's occupancy: the reservation-use amount of each
    // reserved machine, whose requirement is exactly 1 at every application
    // whatever an earlier one left. The real forms change the real amount
    // and V0 .. to (nothing when to is below 0), the virtual forms the
    // spaces from .. to (nothing when to is below from). A reservation of a
    // Torrix partition books its elements in the Torrix model instead,
    // under "zb_machine.lock". Each machine's lock is taken alone around its change, in the
    // order of the reservation's machine tree or the allocation's vector;
    // callers hold "Update Queues" or the collection's write lock.
    static void decreaseRealResourcesWithLockingBy(cmReservation* reservation);
    static void increaseRealResourcesWithLockingBy(cmReservation* reservation);
    static void decreaseVirtualResourcesWithLockingBy(cmReservation* reservation);
    static void decreaseVirtualResourcesWithLockingBy(ReservationAllocation* allocation);
    static void increaseVirtualResourcesWithLockingBy(ReservationAllocation* allocation);
    // The machine-level part without locks, for a caller that keeps other
    // writers off the machines.
    static void decreaseVirtualResourcesBy(const std::vector<cmMachine*>& machines);
    static void increaseVirtualResourcesBy(const std::vector<cmMachine*>& machines);

    // The mark flag of every machine of the step; a step shares machines
    // with another when one of the other's machines is marked by it.
    static void markMachinesOf(cmStep* step);
    static void unmarkMachinesOf(cmStep* step);
    static bool sharesMachines(cmStep* a, cmStep* b);

    // Diagnostic prints (debug flag 1). printAnalysis checks every
    // machine's step and task counts against the steps that hold them and
    // is true when one disagrees. Caller holds "Update Queues" and the
    // collection (read) for the step path's marks.
    static bool printAnalysis();
    static void printGlobalStepPath();
    static void printMachineList(cmStep* step);
    static void printInventory();
    // The Torrix model: partitions, base partitions, node cards and I/O
    // nodes in use, switches, and (second debug word 0x100) port
    // connections and wires. Caller holds no Torrix lock.
    static void printTorrixInventory();
    static void printTorrixPartitionInventory();
    // The real amount, then each virtual space's: "%2d" and ", %2d" when
    // padded, else "%d" and ",%d".
    static string resourceAmountToString(const ResourceAmount<int>& amount, int padded);

    // The distinct run machines of the step with its tasks on each.
    struct MachineTasks {
        cmMachine* machine;
        int tasks;
    };
    // A step's machines: read in place from the MachinesKept of the step,
    // or found afresh and owned. Lives no longer than that MachinesKept.
    class MachineList {
    public:
        explicit MachineList(const std::vector<MachineTasks>* kept) : kept_(kept) {}
        explicit MachineList(std::vector<MachineTasks>&& own) : own_(std::move(own)) {}
        const std::vector<MachineTasks>& items() const { return kept_ ? *kept_ : own_; }
        std::vector<MachineTasks>::const_iterator begin() const { return items().begin(); }
        std::vector<MachineTasks>::const_iterator end() const { return items().end(); }
        bool empty() const { return items().empty(); }

    private:
        const std::vector<MachineTasks>* kept_ = nullptr;
        std::vector<MachineTasks> own_;
    };
    static MachineList machinesOf(cmStep* step);
    // While one is in scope on a thread, machinesOf(step) of its step gives
    // the list found as it began instead of finding it again: a start's real
    // booking reads it half a dozen times. The caller keeps the step's
    // machines and usages as they are meanwhile.
    class MachinesKept {
    public:
        explicit MachinesKept(cmStep* step);
        ~MachinesKept();
        MachinesKept(const MachinesKept&) = delete;
        MachinesKept& operator=(const MachinesKept&) = delete;

    private:
        friend class PreemptResourcesTracker;
        static std::vector<MachineTasks> find(cmStep* step);
        cmStep* step_;
        StepUsages::Scope usages_;   // the booking asks after each machine's usages
        std::vector<MachineTasks> machines_;
        MachinesKept* outer_;
    };
    // The step, or every coscheduled step of its job.
    static StepGroup coscheduledOrSelf(cmStep* step, bool coscheduled);
    static bool isCoscheduled(cmStep* step);
    // Sum of the step's tasks over its machines.
    static int taskTotal(cmStep* step);
};

// The daemon-information request's prints: the analysis, the collection,
// the step path and the inventory. Caller holds "Update Queues" and the
// collection for read.
void printPreemptionInventory();
