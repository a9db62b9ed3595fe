// "Caller holds" checks of the process's named locks, one line at a function's entry.
#pragma once

#include "cm/base/ProcessView.h"
#include "job/step/Step.h"
#include "thread/LockGuard.h"

namespace holds {

// "Update Queues" for write and the step's write lock.
inline void queues_and_step(Step* step, const char* fn) {
    ProcessView::requireQueues(fn);
    if (step != nullptr) QX_REQUIRE_WRITE(step->stepLock(), fn);
}

// The process's indexes, for write; nothing without a process object.
inline void classpath(const char* fn) {
    if (ProcessView* p = ProcessView::current()) QX_REQUIRE_WRITE(p->classes().lock, fn);
}
inline void global_steppath(const char* fn) {
    if (ProcessView* p = ProcessView::current()) QX_REQUIRE_WRITE(p->steps().lock, fn);
}
inline void jobpath(const char* fn) {
    if (ProcessView* p = ProcessView::current()) QX_REQUIRE_WRITE(p->jobs().lock, fn);
}

}  // namespace holds
