// SchedulerPlacement: the backfill plan's placement door opened on the backfill scheduler's own step placement.
#pragma once

#include "cm/scheduler/backfill/PlanHooks.h"

class BackfillPlan;
class Hard;

// Places a step with Hard::schedule_step over the range from the current
// space to the last one the step's run would interfere with. Books nothing:
// the plan books what a placement returns.
class SchedulerPlacement : public PlacementProbe {
public:
    explicit SchedulerPlacement(Hard& hard) : hard_(hard) {}

    // The plan whose spaces bound the range; set before the first cycle.
    void setPlan(BackfillPlan* plan) { plan_ = plan; }

    // The step's machine map (and its coscheduled steps'), which placement
    // and the top-dog search read. Caller holds the step for write.
    void buildMachineMap(cmStep* step);

    Accumulator* schedule_step(cmStep* step, int whatfor) override;
    int check_rset_usage(cmStep* step, Node* node, Machine_Allocation* a, int when) override;
    int check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* a, int when) override;

private:
    Hard& hard_;
    BackfillPlan* plan_ = nullptr;
};
