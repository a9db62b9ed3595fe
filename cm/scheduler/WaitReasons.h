// Why an idle step of the default scheduler waits when no machine can take it, for qxq -s.
#pragma once

#include <vector>

class ProcessView;
class cmStep;

namespace wait_reasons {

// Brings the why-no-machine summary of `steps` up to date before a query
// answers them, instead of every cycle walking every idle step: an idle
// step that no available machine can run (no machine offers its class, the
// machines that do are drained, not available or drain the class, its
// requirements cannot be evaluated or are not met there) gets the summary
// as its messages and its considered-at time; a step some machine can run,
// or that no longer waits, loses such a summary again; messages that
// someone else wrote stay. Only the machines that offer the step's class
// are looked at. A summary is kept for a minute, or until the number of
// available machines or what a machine offers of the class changes. Only
// under the default scheduler; the backfill scheduler writes its own.
// Caller holds no lock; takes "serverpath" for read, then each step's write
// lock, "classpath" for read and the machines' read locks.
void explain(ProcessView& p, const std::vector<cmStep*>& steps, int now);

// The schedd's reasons of holds that have ended, or whose steps have gone,
// go: once per query, before explain(). Caller holds no lock; takes
// "global_steppath" for read, then each held step's write lock.
void forget_ended_holds(ProcessView& p);

// Gives a step that its schedd put on hold the schedd's reason as messages;
// they last while the hold does. Caller holds the step's write lock.
void held_with_reason(cmStep* step, const char* reason);

// The hold of the step was released: the schedd's reason goes. Caller
// holds the step's write lock.
void released(cmStep* step);

}  // namespace wait_reasons
