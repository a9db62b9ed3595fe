// SchedulerPlacement: the step placement of the backfill scheduler behind the plan's placement interface.
#include "cm/scheduler/backfill/SchedulerPlacement.h"

#include <algorithm>

#include "cm/cycle/Scheduler.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/SpaceRange.h"

void SchedulerPlacement::buildMachineMap(cmStep* step) {
    QX_REQUIRE_WRITE(step->stepLock(), "void SchedulerPlacement::buildMachineMap(cmStep*)");
    hard_.create_vector_map(step);
}

Accumulator* SchedulerPlacement::schedule_step(cmStep* step, int whatfor) {
    ScopedSpaceRange keep;
    int last = keep.savedCurrent();
    // A coscheduled set runs together: every member's run must fit the range.
    if (plan_)
        for (cmStep* s : BackfillPlan::coscheduleSteps(step))
            last = std::max(last, plan_->computeLastInterferingVirtualSpace(s));
    keep.set(keep.savedCurrent(), last);
    return hard_.schedule_step(step, whatfor);
}

int SchedulerPlacement::check_rset_usage(cmStep* step, Node* node, Machine_Allocation* a, int when) {
    int slots = 0;
    (void)hard_.check_rset_usage(step, node, a, when, slots);
    return slots;
}

int SchedulerPlacement::check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* a, int when) {
    if (step->adapter_reqs.size() == 0) return 1;
    return hard_.check_adapter_usage(step, node, a, when, 2);
}
