// The window records of a start that preempts steps or takes over follow steps: who uses whose adapter windows.
#pragma once

#include <vector>

class cmStep;

// Called by the collection when a start is added (PreemptCollection::
// addStartingCMStep). `followSteps` are preempted steps whose resume was
// cancelled and that stay preempted for this start; `waiting` is true when
// the start was parked (its container names its direct preemptees). Caller
// holds "Update Queues", the collection for write and the start's write
// lock; each machine is locked here for its own share.
class PreemptWindowRecords {
public:
    // When the start preempts steps or has follow steps: the record of a
    // fresh start or of a preempted step resumed, by the step's state.
    static void record(cmStep* step, const std::vector<cmStep*>& toPreempt, std::vector<cmStep*>& followSteps,
                       bool waiting);
    // A fresh start (Idle): its need on each adapter, filled from the
    // windows of its suspended preemptees and follow steps; the surplus
    // goes to the free preempted counts. Vacated preemptees hand on what
    // they themselves used.
    static void recordPreemptionWindowInfo(cmStep* step, std::vector<cmStep*>& followSteps, bool waiting);
    // A preempted step resumed by preemption: the follow steps and the
    // suspended preemptees give their windows to the free preempted counts.
    static void recordPreemptedResumeByPreemption(cmStep* step, std::vector<cmStep*>& followSteps, bool waiting);
    // A start that did not go out no longer uses the windows recorded for
    // it. A preempted step's own windows stay lent: its resume did not take
    // them back.
    static void startRefused(cmStep* step);
};
