// StepResources: the consumable resources a step holds, on its machines and the cluster's floating ones, put on the resources' amounts.
#pragma once

#include <cstdint>
#include <vector>

class QxResource;
class cmMachine;
class cmStep;

// The consumable part of the tracker's two phases. A task's request is
// taken from the cluster's floating resource of its name when there is
// one, else from the machine's (as the start books and the end gives
// back). Suspension frees none of them: a suspended step's processes keep
// their memory and licences, so the two suspend methods count nothing.
// Caller holds "Update Queues" and the write locks of the step's machines,
// which it names (found before their locks were taken: no lookup runs
// under them).
class StepResources {
public:
    using Machines = std::vector<cmMachine*>;
    static bool countedBy(int method);
    // Whether any node of the step asks for a consumable resource; the
    // other operations do nothing for a step that asks for none.
    static bool asksForAny(cmStep* step);

    // The requirement of every resource of the step's machines and of
    // every floating resource set to 0.
    static void initializeRequirements(cmStep* step, const Machines& machines);
    // The step's requests raised (sign > 0) or lowered on the requirements.
    static void changeRequirements(cmStep* step, const Machines& machines, int method, int sign);
    // The requirements booked (give_back false) or given back in the
    // spaces of the current range.
    static void applyVirtual(cmStep* step, const Machines& machines, bool give_back);
    // The requirements booked now: each resource holds them for the step
    // (as its consumer) and its amount takes them in V0 .. the range end.
    static void applyReal(cmStep* step, const Machines& machines);

    // Space d of every amount of the machine's resources starts as a copy
    // of d-1 (V0 of the real amount).
    static void initializeVirtualSpace(cmMachine* m, int d);
    static void initializeFloatingVirtualSpace(int d);
    // At the start of a cycle each amount takes what is in use now.
    static void startCycle(cmMachine* m);
    static void startFloatingCycle();

    // What of r the placement may use in every space of the current range:
    // now what is free now (with what a preemption search gives back),
    // later what the plan leaves free in that space.
    static int64_t available(const QxResource* r);
};
