// InitiatorPlacement: a backfill placement built on the default scheduler's machine checks (free initiators, START, REQUIREMENTS).
#pragma once

#include <vector>

#include "cm/scheduler/backfill/PlanHooks.h"

class BackfillPlan;
class cmMachine;

// Places each node of a step on the first machines, in server-path order,
// that have a free initiator of the step's class and room for the node's
// tasks in every space of the current range, and whose START and
// REQUIREMENTS expressions accept the step. Replaceable by any placement
// that implements the same interface.
class InitiatorPlacement : public PlacementProbe {
public:
    // The plan whose spaces the checks read; set before the first cycle.
    void setPlan(BackfillPlan* plan) { plan_ = plan; }

    // The machines of this cycle, in server-path order. Caller holds
    // "serverpath" for write.
    void beginCycle(std::vector<cmMachine*> machines);

    Accumulator* schedule_step(cmStep* step, int whatfor) override;
    int check_rset_usage(cmStep*, Node*, Machine_Allocation*, int) override { return 1; }
    int check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* a, int when) override;

    // The step's machine map: per node the machines (by index) with an
    // initiator of its class at all. Caller holds the step for write.
    void buildMachineMap(cmStep* step);

    // Machines looked at by schedule_step since the cycle began.
    long long machinesExamined() const { return examined_; }

private:
    // Whether `m` can take `tasks` of the step's node in every space of
    // the current range.
    bool fits(cmStep* step, Node* node, cmMachine* m, int tasks);

    BackfillPlan* plan_ = nullptr;
    std::vector<cmMachine*> machines_;
    // The machines with a free starter now; a cycle's starts only fill
    // machines, so one that is full stays out until the next cycle.
    std::vector<cmMachine*> open_;
    long long examined_ = 0;
};
