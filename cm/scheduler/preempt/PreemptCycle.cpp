// PreemptCycle: the preemption support's installation into the backfill cycle, and whether a preempted step fits again.
#include "cm/scheduler/preempt/PreemptCycle.h"

#include "cm/base/CallerHolds.h"
#include "cm/scheduler/backfill/BackfillCycle.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/scheduler/preempt/PreemptCollection.h"
#include "cm/scheduler/preempt/PreemptFeasibility.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "cm/steps/cmStep.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "log/Log.h"

// Connects the backfill cycle with the preemption collection and tells whether a preempted step
// could go back onto its machines. Installation switches the report handlers on and stores a
// starter hook, which the collection calls for a waiting start that may go out. The hook sends a
// preempted step to the resume hook and any other step to the cycle's own start. It captures the
// cycle by reference, so the cycle must outlive the hook.
void installPreemptCycle(BackfillCycle& cycle) {
    installPreemptCollectionEvents();
    PreemptCollection::Hooks& h = PreemptCollection::instance().hooks();
    h.starter = [&cycle](cmStep* s) {
        if (s->state != Step::PREEMPTED) return cycle.startStep(s);
        PreemptCollection::Hooks& hooks = PreemptCollection::instance().hooks();
        // The resume hook is looked up at each call, so it may be set after installation; without
        // one the start is logged and refused.
        if (hooks.resume) return hooks.resume(s);
        dprintfx(D_ALWAYS, 0, "BF PR: no resume order is available for step %s.\n", s->id.c_str());
        return false;
    };
}

bool preemptionEnabled() { return QxConfig::this_cluster && QxConfig::this_cluster->preemption_support() != 0; }

bool preemptedStepFits(BackfillPlan& plan, cmStep* step) {
    holds::queues_and_step(step, "bool preemptedStepFits(BackfillPlan&, cmStep*)");
    if (!preemptionEnabled() || PreemptResourcesTracker::machinesOf(step).empty()) return false;
    ScopedSpaceRange keep;
    // The test reads virtual amounts in the current range of spaces, so the range has to be set
    // before it runs.
    keep.set(0, plan.computeLastInterferingVirtualSpace(step));
    // The limit test adds the requirement amounts to what is in use, so they are initialised first
    // for the step and its coscheduled siblings.
    for (cmStep* s : PreemptResourcesTracker::coscheduledOrSelf(step, true))
        PreemptResourcesTracker::initializeRequirementsOnResources(s, BF_SUSPEND);
    return PreemptFeasibility::do_test_schedule_with_requirements(step, BF_SUSPEND, true);
}
