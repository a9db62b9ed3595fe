// BackfillCycle's start of a placed step: a coscheduled job's steps checked together, then all started or none.
#include <vector>

#include "cm/base/QueueGuards.h"
#include "cm/scheduler/backfill/BackfillCycle.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/steps/PreemptOrders.h"
#include "cm/steps/cmStep.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
const char* const kStart = "void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep*)";

// Runs `work` on `s` under its own write lock, unless it is the step whose
// lock the caller holds. A second step lock is taken only under "Update
// Queues" for write, which the cycle holds.
template <class F>
void underLock(cmStep* s, cmStep* held, F work) {
    if (s == held) {
        work();
        return;
    }
    StepWriteGuard g(s, kStart, __LINE__);
    work();
}
}  // namespace

bool BackfillCycle::startStep(cmStep* step) {
    QX_REQUIRE_WRITE(step->stepLock(), "bool BackfillCycle::startStep(cmStep*)");
    step->extra_wallclock = 0;
    // A coscheduled job runs whole: every step is checked before any starts.
    const StepGroup set = BackfillPlan::coscheduleSteps(step);
    bool ok = true;
    for (cmStep* s : set) {
        underLock(s, step, [&] { ok = startChecked(s); });
        if (!ok) break;
    }
    if (!ok) {
        // Every step of the set gives back what its plan booked, also those
        // not checked yet. A preempted step booked nothing: its windows are
        // taken only when it resumes.
        for (cmStep* s : set)
            underLock(s, step, [&] {
                if (s->state == Step::PREEMPTED) return;
                s->removeStartingPreemptingStep(nullptr);
                plan_.virtual_unassign_single_step(s);
            });
        return false;
    }
    for (cmStep* s : set) underLock(s, step, [&] { sendStart(s); });
    return true;
}

bool BackfillCycle::resumeStep(cmStep* step) {
    QX_REQUIRE_WRITE(step->stepLock(), "bool BackfillCycle::resumeStep(cmStep*)");
    if (!BackfillPlan::isCoscheduled(step)) return resume_preempted_step(step);
    std::vector<cmStep*> preempted;
    for (cmStep* s : BackfillPlan::coscheduleSteps(step))
        if (s->state == Step::PREEMPTED) preempted.push_back(s);
    bool all = true;
    for (cmStep* s : preempted) underLock(s, step, [&] { all = all && s->resumable(); });
    if (!all) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: preempted step %s cannot resume yet.\n", step->id.c_str());
        return false;
    }
    // The job's windows come back from the free preempted counts once, for every step together.
    step->preemptedStepStartOnCoscheduleStep();
    bool resumed = true;
    for (cmStep* s : preempted) underLock(s, step, [&] { resumed = resume_preempted_step(s) && resumed; });
    // A step that did not resume gives back what the job's start took for it.
    if (!resumed) step->emptyPreemptedStepOnCoscheduleStep();
    return resumed;
}
