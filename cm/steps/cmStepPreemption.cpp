// cmStep class queues, preempted-step startability and the coschedule marks.
#include "cm/steps/cmStep.h"


#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "cm/limits/AuxClassRec.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/limits/UserRec.h"
#include "cm/limits/cmFairShare.h"
#include "cm/limits/cmFairShareHashtable.h"
#include "cm/steps/cmJob.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStepSupport.h"
#include "cm/base/cmTransactions.h"
#include "config/QxClusterConfig.h"
#include "job/cluster/QxCluster.h"
#include "job/model/BitVector.h"
#include "job/model/ModelVariables.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "thread/LockGuard.h"
#include "log/QxExcept.h"
#include "stream/ArrayElement.h"
#include "util/CString.h"

using namespace cmstep;

// ---- class queues ---------------------------------------------------------------------------

void cmStep::removeFromClassQueues() {
    // Captured under its own name so the lambda can hand the step to do_dequeue; the lambda also
    // reads this step's id for the error text.
    cmStep* self = this;
    auto out = [&](AuxClassRec* r, bool queued, const char* text) {
        // A step without one of the two records has nothing to leave there, so a null record is
        // skipped silently.
        if (!r) return;
        BTreeManager<cmStep, cmStep>& q = queued ? r->queued_queue : r->not_queued_queue;
        if (!q.do_dequeue(self)) {
            _qxexcept_File = "cm/cmStep";
            _qxexcept_Line = __LINE__;
            _qxexcept_Exit = 1;
            qxexcept(text, id.c_str());
        }
    };
    // The flag picks the queue in both records, so it must still say where the step was put when
    // this runs. Changing QUEUED_STEP beforehand would send both dequeues to the wrong queue.
    bool queued = (step_flags & QUEUED_STEP) != 0;
    out(class_user_rec, queued, queued ? "Step %s not in user class queue." : "Step %s not in user class not queued queue.");
    out(class_group_rec, queued,
        queued ? "Step %s not in group class queue." : "Step %s not in group class not queued queue.");
}

// ---- preempted steps -------------------------------------------------------------------------

bool cmStep::preemptedStepStartable() {
    // Every early return here answers true: a step that is not PREEMPTED, has no recorded
    // preemptor, or whose preemptor cannot be looked up has nobody to wait for.
    if (state != PREEMPTED) return true;
    ProcessView* view = ProcessView::current();
    if (!view || preempted_by_text.empty()) return true;
    string pid = preempted_by_text;
    Ref<cmStep> p = Ref<cmStep>::adopt(view->steps().find_r(&pid), "bool cmStep::preemptedStepStartable()");
    if (!p) return true;
    bool done = p->state == COMPLETE_PENDING || p->state == COMPLETED || p->state == REMOVED || p->state == CANCELED;
    bool lists = false;
    for (int i = 0; i < p->preempt_wait_list.size(); i++)
        if (p->preempt_wait_list[i] == id) lists = true;
    // Waiting takes both conditions: the preemptor is in none of the four end states and still
    // names this id in preempt_wait_list. Once the id is gone from that list, the step may start
    // even though the preemptor lives on.
    bool startable = done || !lists;
    if (!startable)
        dprintfx(D_ALWAYS, 0,
                 "BF PR: do_dispatching PREEMPTED step should wait it's preemptor complete/canceled, but %s's preemptor "
                 "in state %s\n",
                 id.c_str(), Step::stateName(p->state));
    return startable;
}

// All or nothing: a single coscheduled step that must wait for its preemptor holds back the whole
// set.
bool cmStep::coscheduleStepStartable() {
    if (!cm_job) return preemptedStepStartable();
    UiLink<Step>* c = nullptr;
    for (cmStep* s = cm_job->getFirstCoscheduleStep(c); s; s = cm_job->getNextCoscheduleStep(c))
        if (!s->preemptedStepStartable()) return false;
    return true;
}

namespace {
// Calls fn on every coscheduled step of the step's job, or on the step alone.
template <class F>
void each_coscheduled(cmStep* self, F fn) {
    if (!self->cm_job) {
        fn(self);
        return;
    }
    UiLink<Step>* c = nullptr;
    for (cmStep* s = self->cm_job->getFirstCoscheduleStep(c); s; s = self->cm_job->getNextCoscheduleStep(c)) fn(s);
}
}  // namespace

void cmStep::turnOnScheduleForNowOnCoscheduleStep() {
    // Marks every step of the set whatever its state, unlike the try_preemption pair below.
    each_coscheduled(this, [](cmStep* s) { s->schedule_for_now = true; });
}

void cmStep::turnOffScheduleForNowOnCoscheduleStep() {
    each_coscheduled(this, [](cmStep* s) { s->schedule_for_now = false; });
}

void cmStep::turnOnTryPreemptionOnCoscheduleStep() {
    // Steps outside PREEMPTED keep the value they had, when setting and when clearing.
    each_coscheduled(this, [](cmStep* s) {
        if (s->state == PREEMPTED) s->try_preemption = true;
    });
}

void cmStep::turnOffTryPreemptionOnCoscheduleStep() {
    each_coscheduled(this, [](cmStep* s) {
        if (s->state == PREEMPTED) s->try_preemption = false;
    });
}
