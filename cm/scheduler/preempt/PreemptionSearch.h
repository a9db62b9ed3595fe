// PreemptionSearch: for a step that does not fit now, the running work whose preemption lets it start, and the start that waits for it.
#pragma once

#include "cm/scheduler/backfill/ClusterAvailabilitySpace.h"
#include "cm/scheduler/preempt/JobSortHeuristic.h"

class BackfillPlan;
class ConsumableGiveBack;
class StartingCMStepContainer;
class cmStep;

// A start waiting in the collection: withdrawing it frees what it books
// beyond what its own preemptions free. Holds a reference on the start's
// step; the start itself is borrowed and gone once withdrawn (the
// container is inactive then).
class ResourceUpdatingStartingCMStepContainer : public ResourceUpdatingContainer {
public:
    ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer* s, long end, long start);
    ~ResourceUpdatingStartingCMStepContainer() override;
    long getStartTime() override { return start_time_; }
    long getExpectedEndTime() override { return end_; }
    const char* name() override;
    int type() override { return 2; }
    void dprintfMe() override;
    cmStep* step() const { return step_; }
    StartingCMStepContainer* start() const { return start_; }

protected:
    void book(bool give_back) override;

private:
    StartingCMStepContainer* start_;
    cmStep* step_;
    long end_;
    long start_time_;
};

// The candidates of one search: the top dogs that interfere with the step,
// the waiting starts and the running steps the step's preempt rules allow
// it to preempt. Lives for one search.
class ClusterAvailabilityPreemptSpace : public ClusterAvailabilitySpace {
public:
    // The running candidates ended by their method give their consumables back through `consumables`.
    explicit ClusterAvailabilityPreemptSpace(BackfillPlan& plan, ConsumableGiveBack* consumables = nullptr)
        : ClusterAvailabilitySpace(plan), consumables_(consumables) {}
    void retrieveResourceContainers() override;
    // A preempted step is not placed anew: it fits when its own machines
    // take it back (the resume test), and its solution holds no machines.
    int solutionExistsAtCurrentIndex() override;

private:
    ConsumableGiveBack* consumables_;
};

// True when the step will start (or, when Preempted, resume) by preemption: its start is registered
// with the collection and the steps it needs preempted are being
// preempted. False when it was refused or preemption cannot help; the
// virtual spaces are then as they were. Caller holds "serverpath",
// "Update Queues", the collection for write and the step's write lock;
// the range of virtual spaces is the one of the start now. `pick` orders
// equal candidates (null: seeded from the time).
bool schedule_step_using_preemption(BackfillPlan& plan, cmStep* step, JobSortHeuristic::Pick pick = nullptr);
