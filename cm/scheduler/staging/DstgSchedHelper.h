// DstgSchedHelper: the data-staging scheduler: windows of staging jobs, their decisions in the backfill cycle, the dependencies between their steps.
#pragma once

#include <functional>
#include <vector>

#include "thread/Semaphore.h"
#include "util/String.h"

class Accumulator;
class BackfillPlan;
class Hard;
class SchedWindow;
class SchedWindowAllocation;
class Step;
class cmStep;

// What a staging decision needs of the cycle that asks for it.
struct DstgCycle {
    BackfillPlan& plan;
    Hard& hard;
    // Checks the step's booked placement again and starts it; false when refused.
    std::function<bool(cmStep*)> start;
};

// One object (me()); the window list has its own lock, taken for each list
// operation and never held across a call elsewhere. The decisions run on
// the dispatch thread under the cycle's locks; the dependency calls in
// their caller's thread under "Update Queues".
class DstgSchedHelper {
public:
    // What checkScheduleDstgStep did with the step.
    enum _ret_codes : int { NOT_HANDLED = 0, STARTED = 1, WINDOW_IN_FUTURE = 2, HANDLED = 3 };

    static DstgSchedHelper* me();

    // Whether any step of the step's job is a staging step (either staging
    // flag, or the application flag).
    static bool isStagingJob(cmStep* step);
    // The job's inbound step (its first step, when flagged), outbound and
    // application step; null when absent.
    static cmStep* getDstgInStep(cmStep* step);
    static cmStep* getDstgOutStep(cmStep* step);
    static cmStep* getDstgAppStep(cmStep* step);
    // The staging node value of the step's master task (the task marked
    // master, else its first): 0 not staged, 1 the application's first
    // machine, 2 all its machines.
    static int dstgNode(Step* step);
    // An idle application step that asks for no hosts and no blocking is
    // bound to the machines of `acc`: one node record per machine (with a
    // task geometry, each group's record on its machine), each on its
    // host-list entry, so that it starts exactly there.
    // False when it was not bound. Caller holds the step for write.
    static bool pinApplicationStep(cmStep* app, Accumulator* acc);

    // ---- the cycle's decisions: caller holds the step for write ----
    _ret_codes checkScheduleDstgStep(cmStep* step, DstgCycle& cycle);
    SchedWindowAllocation* scheduleDstgStep(cmStep* step, DstgCycle& cycle);
    void startDstgStep(cmStep* step, Accumulator* acc, DstgCycle& cycle);
    void setHostListForStagingSteps(cmStep* step, SchedWindow* window);
    void setQueryReport(cmStep* step);
    long getEarliestStartTime(cmStep* step);
    // Every window allocation of the cycle deleted; the end of a cycle.
    void endOfCycle(BackfillPlan& plan);

    // ---- the window list ----
    int countOfSchedWindows();
    int findSchedWindowInList(cmStep* step);
    bool insertSchedWindowInList(SchedWindow* window, cmStep* step);
    bool removeSchedWindowInList(cmStep* step);
    void removeSchedWindowForStep(cmStep* step);
    SchedWindowAllocation* findSchedWindowAllocationInResourceList(cmStep* step);
    // Before a top dog of `step` is searched between `from` and `to`: each
    // window starting strictly between them that has no allocation in the
    // cycle yet books its placement in a space of its own at its start.
    void insertSchedWindowVirtualSpaces(cmStep* step, long from, long to, BackfillPlan& plan);
    int removeAllSchedWindows();

    // ---- dependencies between the steps of a staging job ----
    // 1: the step may be queued; 0: it has been filed as not queued.
    int evaluateDstgDependency(cmStep* step);
    void verifyDstgDependencies(cmStep* step);
    bool removeDstgDependency(cmStep* dependent, cmStep* ended);
    // The end of `step` applied to the other steps of its job. Caller holds
    // "Update Queues" and the step for write.
    bool checkDstgDependentSteps(cmStep* step);

    // The dependency text without `id` as a whole word (a longer id that
    // begins with it stays); `found` tells whether it was there.
    static string withoutId(const string& text, const string& id, bool* found = nullptr);
    static bool blank(const string& text);

private:
    DstgSchedHelper() = default;
    static bool atSubmit();
    static int stepFlags(cmStep* step);
    static bool isApplicationStep(cmStep* step);

    Semaphore list_lock_{1, 0, 0};
    std::vector<SchedWindow*> windows_;   // one reference each
    BackfillPlan* plan_ = nullptr;        // the last cycle's, for the list's allocation lookups
};
