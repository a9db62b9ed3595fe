// PreemptCycle: what the backfill cycle calls of the preemption support: its installation and whether it is on.
#pragma once

class BackfillCycle;
class BackfillPlan;
class cmStep;

// The collection's report handlers, and the cycle's start as the way a
// waiting start goes out; a preempted step's start is its resume.
void installPreemptCycle(BackfillCycle& cycle);

// PREEMPTION_SUPPORT is not NONE.
bool preemptionEnabled();

// Whether a preempted step fits the machines it held again in the current
// spaces (its preemptor gone, every limit of a start respected there).
// Caller holds "Update Queues" and the step's write lock.
bool preemptedStepFits(BackfillPlan& plan, cmStep* step);
