// The periodic system-priority rebalance: collect the waiting steps whose SYSPRIO changed and re-file them.
#include "cm/scheduler/Rebalance.h"

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/steps/cmStep.h"
#include "log/Log.h"
#include "stream/Ref.h"
#include "thread/LockGuard.h"

namespace {
bool refused_state(int state) {
    switch (state) {
    case Step::PENDING:
    case Step::STARTING:
    case Step::RUNNING:
    case Step::REMOVE_PENDING:
    case Step::VACATE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOTRUN:
        return true;
    default:
        return false;
    }
}
}  // namespace

void Rebalance::IntervalAction() {
    dprintfx(0, D2_TRANSACTION, "Rebalance::IntervalAction: Entered\n");
    dprintfx(D_QUEUES, 0, "Entering Rebalancing waiting jobs interval - %d secs \n", interval() / 1000);
    ProcessView* p = ProcessView::current();
    if (p != nullptr) {
        StepRefList steps;
        scanning = 1;
        p->scanSteps(&steps, this);
        scanning = 0;
        UpdateQueuesGuard q("Rebalance::IntervalAction");
        // process_step_list runs check_step again and releases each reference.
        StepRefList live;
        for (int i = 0; i < steps.size(); ++i) {
            // The scan's reference: given back for an ended step, handed on for the others.
            Ref<cmStep> s = steps.take(i);
            if (s->state != Step::TERMINATED) live.push(std::move(s));
        }
        process_step_list(&live);
    }
    dprintfx(0, D2_TRANSACTION, "Rebalance::IntervalAction: Exiting\n");
}

int Rebalance::check_step(cmStep* step) {
    static const char* const fn = "virtual int Rebalance::check_step(cmStep*)";
    ReadGuard g(step->stepLock(), fn);
    if (refused_state(step->state)) return 0;
    if (!scanning) return 1;
    int value = step->calculate_sysprio();
    if (value == step->computed_sysprio) return 0;
    dprintfx(D_QUEUES, 0, "Sysprio of step %s has changed from %d to %d\n", step->id.c_str(), step->computed_sysprio,
             value);
    return 1;
}

void Rebalance::process_step(cmStep* step) {
    static const char* const fn = "virtual void Rebalance::process_step(cmStep*)";
    ProcessView::requireQueues(fn);
    ProcessView* p = ProcessView::current();
    if (p == nullptr) return;
    StepWriteGuard g(step, fn, __LINE__);
    int value = step->calculate_sysprio();
    if (value == step->computed_sysprio) return;
    p->dequeueStep(step);
    // The trees are ordered by the priority: out before the change. An
    // admitted step keeps QUEUED_STEP, so add_to_user files it again without
    // counting it a second time against the user's and group's queued limits.
    step->removeFromClassQueues();
    if ((step->step_flags & cmStep::QUEUED_STEP) == 0) step->flags &= ~cmStep::HELD_MASK;
    // sysprio orders the queues; computed_sysprio is the last value computed.
    if (value != step->sysprio) {
        step->prev_sysprio = step->sysprio;
        step->sysprio = value;
    }
    step->computed_sysprio = value;
    p->addToUser(step);
    p->enqueueStep(step);
    dprintfx(D_QUEUES, 0, "Changed sysprio of step %s to %d\n", step->id.c_str(), value);
}
