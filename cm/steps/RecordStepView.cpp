// The steps as the limit records' walks see them: their held marks and records, their release, stamp and scan.
#include "cm/steps/RecordStepView.h"

#include <ctime>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueOrder.h"
#include "cm/limits/AuxClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/UserRec.h"
#include "cm/steps/ScanSteps.h"
#include "cm/steps/cmStep.h"
#include "log/Log.h"

// Answers questions about steps for the limit records, through one stateless shared object, and
// lets held steps go. marks(), restamp() and offer() read, stamp or pass on a single step, and the
// two order getters hand out comparison functions for sorting queues. release() forwards to
// release_held_step(), which either passes the step to the current ProcessView or counts it as
// queued on its user, group and class-user records. That function needs the queues lock.
RecordStepView& RecordStepView::instance() {
    static RecordStepView view;
    return view;
}

QueuedSteps::Order RecordStepView::priorityOrder() { return step_prio_compare; }

QueuedSteps::Order RecordStepView::userPriorityOrder() { return step_uprio_compare; }

QueuedSteps::Marks RecordStepView::marks(cmStep* s) {
    return Marks{(s->flags & cmStep::HELD_MASK) != 0, (s->flags & cmStep::HAS_DEPENDENCY) != 0, s->user_rec,
                 s->group_rec, s->class_user_rec, s->id.c_str()};
}

void RecordStepView::release(cmStep* s, bool traced) { release_held_step(s, traced); }

void RecordStepView::restamp(cmStep* s, double stamp, const char* fn) {
    // The write lock covers just the stamp. The caller's name `fn` goes to both calls, so lock and
    // unlock are reported under the same name.
    Step::writeLock(s, fn, __LINE__);
    s->step_stamp = stamp;
    Step::unlock(s, fn, __LINE__);
}

void RecordStepView::offer(cmStep* s, void* list, void* filter) {
    ScanSteps::update_step_list(s, static_cast<StepRefList*>(list), static_cast<ScanSteps*>(filter));
}

void release_held_step(cmStep* s, bool traced) {
    ProcessView::requireQueues(__PRETTY_FUNCTION__);
    if (s->dependencyCanBeEvaluated(nullptr)) {
        // On this path the held marks, release time and counters are left untouched here. Without
        // a current ProcessView the step simply stays held.
        if (ProcessView* p = ProcessView::current()) p->addmaxStep(s);
        return;
    }
    dprintfx(D_QUEUES, 0, "Step %s dependency cannot be evaluated yet.\n", s->id.c_str());
    // Clears all the bits of HELD_MASK at once, so marks() reports the step as not held from here
    // on.
    s->flags &= ~cmStep::HELD_MASK;
    s->maxqueued_release_time = static_cast<int>(time(nullptr));
    // Each of the three records may be absent, and a missing one is skipped. Both counters of a
    // record go up together, since the step is queued and also still dependent.
    if (UserRec* u = s->user_rec) {
        u->steps_queued++;
        if (traced) dprintfx(D_QUEUE_DUMP, 0, "user %s steps_queued incremented to %d.\n", u->name, u->steps_queued);
        u->dependent_steps_queued++;
        if (traced)
            dprintfx(D_QUEUE_DUMP, 0, "user %s dependent_steps_queued incremented to %d.\n", u->name,
                     u->dependent_steps_queued);
    }
    if (GroupRec* g = s->group_rec) {
        g->steps_queued++;
        if (traced) dprintfx(D_QUEUE_DUMP, 0, "group %s steps_queued incremented to %d.\n", g->name, g->steps_queued);
        g->dependent_steps_queued++;
        if (traced)
            dprintfx(D_QUEUE_DUMP, 0, "group %s dependent_steps_queued incremented to %d.\n", g->name,
                     g->dependent_steps_queued);
    }
    if (AuxClassRec* a = s->class_user_rec) {
        a->incrementStepsQueued();
        a->incrementDependentStepsQueued();
    }
}
