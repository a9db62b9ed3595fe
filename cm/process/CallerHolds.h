// "Caller holds" checks of the process's named locks, one line at a function's entry.
#pragma once

#include "cm/process/cm.h"
#include "job/step/Step.h"
#include "thread/LockGuard.h"

namespace holds {

// "Update Queues" for write and the step's write lock.
inline void queues_and_step(Step* step, const char* fn) {
    cm::requireQueues(fn);
    if (step != nullptr) QX_REQUIRE_WRITE(step->stepLock(), fn);
}

// The process's indexes, for write; nothing without a process object.
inline void classpath(const char* fn) {
    if (cm::thecm != nullptr) QX_REQUIRE_WRITE(cm::thecm->classpath.lock, fn);
}
inline void global_steppath(const char* fn) {
    if (cm::thecm != nullptr) QX_REQUIRE_WRITE(cm::thecm->global_steppath.lock, fn);
}
inline void jobpath(const char* fn) {
    if (cm::thecm != nullptr) QX_REQUIRE_WRITE(cm::thecm->jobpath.lock, fn);
}

}  // namespace holds
