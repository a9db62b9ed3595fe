// A step found by its id in a step tree, with the lookup's lock trace.
#pragma once

#include "cm/steps/cmStep.h"
#include "stream/Ref.h"
#include "thread/LockGuard.h"
#include "util/BTreeManager.h"
#include "util/String.h"

namespace step_lookup {
// The lines of a lookup in "global_steppath": "{fn}: Attempting to acquire
// read lock for global_steppath" before it, "{fn}: Acquired, and released
// read lock for global_steppath" after it.
extern const LockTraceForm kSteppath;
}  // namespace step_lookup

// The step of `id` in `tree`, looked up under the tree's own read lock; the
// reference is the caller's and is released under `fn`; null when the tree
// has no such step. The form's request_read line is written before the
// lookup, its grant_read and release lines after it (under D_LOCKING).
Ref<cmStep> lookup_step(BTreeManager<cmStep, string>& tree, const string& id, const char* fn,
                        const LockTraceForm& form = step_lookup::kSteppath);
