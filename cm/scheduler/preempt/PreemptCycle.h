// PreemptCycle: what the backfill cycle calls of the preemption support: its installation, whether it is on, and the resume of preempted steps.
#pragma once

class BackfillCycle;
class BackfillPlan;
class cmStep;

// The collection's report handlers, and the cycle's start as the way a
// waiting start goes out; a preempted step's start is its resume.
void installPreemptCycle(BackfillCycle& cycle);

// PREEMPTION_SUPPORT is not NONE.
bool preemptionEnabled();

// A preempted step resumes on the machines it held once its preemptor is
// gone and they fit it again in the current spaces; true when its resume
// went out. Caller holds the cycle's locks, the collection for write and
// the step's write lock.
bool resumePreemptedStep(BackfillPlan& plan, cmStep* step);
