// Holding the new steps whose requirements or preferences cannot be parsed.
#include "cm/queues/ExpressionHold.h"

#include <ctime>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/queues/StepQueues.h"
#include "cm/steps/cmStep.h"
#include "job/step/Step.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace expression_hold {

// Looks up each id in the global step tree and moves the steps whose expression failed to parse to
// system hold. The reason is stored first, then the step is dequeued, flagged and enqueued again,
// and its schedd is told last. The reference and the write lock cover one step at a time.
void hold_new_steps(StepQueues& q, ProcessView& p, UiList<string>* ids) {
    static const char* const fn = "void expression_hold::hold_new_steps(cm&, UiList<string>*)";
    ProcessView::requireQueues(fn);
    if (ids == nullptr) return;
    UiLink<string>* cur = nullptr;
    for (string* id = ids->next(cur); id; id = ids->next(cur)) {
        Ref<cmStep> held = Ref<cmStep>::adopt(q.global_steppath.find_r(id), fn);
        cmStep* step = held.get();
        if (step == nullptr) continue;
        StepWriteGuard g(step, fn, __LINE__);
        if (step->expression_error.empty() || (step->state != Step::IDLE && step->state != Step::HOLD)) continue;
        const string reason = string(kReason) + step->expression_error + ".\n";
        step->setMessages(reason);
        if ((step->flags & Step::SYSTEM_HOLD) != 0) {
            dprintfx(D_ALWAYS, 0, "Step %s stays on system hold: %s\n", step->id.c_str(),
                     step->expression_error.c_str());
            continue;
        }
        dprintfx(D_ALWAYS, 0, "Step %s is put on system hold: %s\n", step->id.c_str(), step->expression_error.c_str());
        // The step leaves its queue before the flag is set. A step on HOLD comes back from
        // dequeue_step as IDLE, the state from which enqueue_step can file it as held again.
        q.dequeue_step(step);
        step->flags |= Step::SYSTEM_HOLD;
        // The step keeps one hold start; a running user hold keeps its own.
        if ((step->flags & Step::USER_HOLD) == 0) step->hold_start_time = static_cast<int>(::time(nullptr));
        q.enqueue_step(step);
        p.sendStepFlags(step);
    }
}

}  // namespace expression_hold
