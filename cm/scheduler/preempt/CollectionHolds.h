// "Caller holds" checks of the start-and-preempt collection's lock, one line at a function's entry.
#pragma once

#include "cm/base/ProcessView.h"
#include "cm/scheduler/JobStartPreemptCollection.h"
#include "cm/steps/cmStep.h"
#include "thread/LockGuard.h"

namespace holds {

// The collection's lock; nothing while no collection has been made.
inline void collection(bool write, const char* fn) {
    JobStartPreemptCollection* c = JobStartPreemptCollection::me();
    if (c == nullptr) return;
    if (write)
        QX_REQUIRE_WRITE(c->lock, fn);
    else
        QX_REQUIRE_READ(c->lock, fn);
}

// A report handler's: "Update Queues", the collection for write, and the
// reported step's write lock when the caller says it holds it.
inline void report(cmStep* held, const char* fn) {
    ProcessView::requireQueues(fn);
    collection(true, fn);
    if (held != nullptr) QX_REQUIRE_WRITE(held->stepLock(), fn);
}

}  // namespace holds
