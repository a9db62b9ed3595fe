// The trace lines of the model's lock kinds (steps, jobs, machines), written by the scoped guards.
#pragma once

#include "thread/LockGuard.h"

namespace lock_forms {
// A step's lock: {id} the step id, {line} the caller's line.
extern const LockTraceForm kStep;
// A step's write lock as the queue code traces it (no grant line of its own form).
extern const LockTraceForm kStepQuiet;
// "Update Queues" for write.
extern const LockTraceForm kUpdateQueues;
// A machine's lock, "%s: Requesting lock for machine %s." and companions.
extern const LockTraceForm kMachine;
// The same lines with the machine's named-lock lines inside.
extern const LockTraceForm kMachineNamed;
// " LOCK: Requested lock for <kind> for machine <m> in <fn>": one form per kind.
extern const LockTraceForm kQxMachine;       // kind "qxmachine", named lines inside
extern const LockTraceForm kCmMachine;       // kind "cm_machine"
extern const LockTraceForm kCmMachineLast;   // kind "cm_machine", release line ends a paragraph
// A job's lock: "%s: Attempting to lock Job %s for read".
extern const LockTraceForm kJob;
// " LOCK: Requested lock for cmJob for job <id> in <fn>".
extern const LockTraceForm kCmJob;
// " LOCK: Requested lock for <id> in <fn>" and companions (index locks).
extern const LockTraceForm kIndex;
// A step's "waitingqueue" lock.
extern const LockTraceForm kWaitingQueue;
}  // namespace lock_forms
