// Why-not-running fields of a step that the backfill scheduler writes: considered-at time, messages, quota marks.
#include <functional>

#include "cm/base/ProcessView.h"
#include "cm/cycle/Scheduler.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
bool coscheduled(cmStep* step) { return step->stepVars() && (step->stepVars()->flags & 0x20) != 0 && step->cm_job; }

// Applies `change` to the step, or to every coschedule step of its job with
// one step lock at a time: the caller's lock on `step` is given up first and
// taken again at the end in the mode the caller held it (the backfill cycle
// holds its step for write, and goes on writing it).
void for_coschedule(cmStep* step, const char* fn, const std::function<void(cmStep*)>& change) {
    if (!coscheduled(step)) {
        change(step);
        return;
    }
    // The caller holds the lock: with no reader on it, its hold is the write one.
    const bool write = step->stepLock().shared_count() == 0;
    Step::unlock(step, fn, __LINE__);
    UiLink<Step>* c = nullptr;
    for (cmStep* s = step->cm_job->getFirstCoscheduleStep(c); s; s = step->cm_job->getNextCoscheduleStep(c)) {
        Step::writeLock(s, fn, __LINE__);
        change(s);
        Step::unlock(s, fn, __LINE__);
    }
    if (write)
        Step::writeLock(step, fn, __LINE__);
    else
        Step::promotableLock(step, fn, __LINE__);
}
}  // namespace

void Hard::setConsideredAt(cmStep* step, time_t& t) {
    ProcessView::requireQueues("void Hard::setConsideredAt(cmStep*, time_t&)");
    QX_REQUIRE_READ(step->stepLock(), "void Hard::setConsideredAt(cmStep*, time_t&)");
    const time_t when = t;
    for_coschedule(step, "void Hard::setConsideredAt(cmStep*, time_t&)", [when](cmStep* s) { s->consideredAt(when); });
}

void Hard::setQueryMessage(cmStep* step, string& text, bool clear) {
    const string added = text;
    for_coschedule(step, "void Hard::setQueryMessage(cmStep*, string&, bool)", [&added, clear](cmStep* s) {
        if (clear) s->clearMessages();
        s->messages(added);
    });
}

// Traced under the name of the text form: the lock traces read as before.
void Hard::setQueryMessage(cmStep* step, const TextPieces& text, bool clear) {
    for_coschedule(step, "void Hard::setQueryMessage(cmStep*, string&, bool)", [&text, clear](cmStep* s) {
        if (clear) s->clearMessages();
        s->messages(text);
    });
}

void Hard::addStaticReasons(cmStep* step, bool clear) {
    ProcessView::requireQueues("void Hard::addStaticReasons(cmStep*)");
    QX_REQUIRE_READ(step->stepLock(), "void Hard::addStaticReasons(cmStep*)");
    for_coschedule(step, "void Hard::addStaticReasons(cmStep*)", [clear](cmStep* s) {
        if (clear) s->clearMessages();
        TextPieces reasons;
        reasons.append(s->staticReasonPiece());
        s->messages(reasons);
    });
}

void Hard::setQueryMessageAfterStaticReasons(cmStep* step, const TextPieces& text) {
    QX_REQUIRE_READ(step->stepLock(), "void Hard::setQueryMessageAfterStaticReasons(cmStep*, const TextPieces&)");
    if (coscheduled(step)) {
        // Each step of the job has reasons of its own.
        addStaticReasons(step, true);
        setQueryMessage(step, text, false);
        return;
    }
    // One change of the messages, which share the reasons' piece.
    step->setMessages(step->staticReasonPiece(), text);
}

void Hard::clearQueryData(cmStep* step) {
    for_coschedule(step, "void Hard::clearQueryData(cmStep*)", [](cmStep* s) {
        s->flags = static_cast<int>(static_cast<unsigned>(s->flags) & ~kQuotaMarks);
    });
}
