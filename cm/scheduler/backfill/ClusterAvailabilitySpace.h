// Availability spaces: containers ordered by end time, walked to reach the resources of a point of the plan.
#pragma once

#include <vector>

#include "cm/scheduler/backfill/ResourceUpdatingContainer.h"
#include "stream/Ref.h"

class Accumulator;
class BackfillPlan;
class ClusterAvailabilitySpace;
class cmStep;

// An index on an availability space; dereferencing moves the space there
// and asks whether the step fits, so std::lower_bound finds the first fit.
struct ClusterAvailabilitySpaceIter {
    int index = -1;
    ClusterAvailabilitySpace* space = nullptr;

    int operator*() const;
};

// The first index of [lo, hi) whose answer is not 0 (hi when none): the
// answers turn only from no to yes along the axis.
ClusterAvailabilitySpaceIter firstSolution(ClusterAvailabilitySpaceIter lo, ClusterAvailabilitySpaceIter hi);

// Owns its containers. Used by the dispatch thread only.
class ClusterAvailabilitySpace {
public:
    explicit ClusterAvailabilitySpace(BackfillPlan& plan);
    virtual ~ClusterAvailabilitySpace();
    ClusterAvailabilitySpace(const ClusterAvailabilitySpace&) = delete;
    ClusterAvailabilitySpace& operator=(const ClusterAvailabilitySpace&) = delete;

    // Collects the containers and puts the index before the first.
    virtual void initialize();
    // Applies (forward: gives back) or undoes each container between the
    // current index and the new one.
    virtual void setCurrentIndex(ClusterAvailabilitySpaceIter it);
    virtual void setCurrentIndexNoUpdate(ClusterAvailabilitySpaceIter it) { current = it.index; }
    virtual void setStep(cmStep* s) { step = s; }
    virtual cmStep* getStep() { return step; }
    virtual void reset() { setCurrentIndex(iter(-1)); }
    // Gives back the best solution.
    virtual void resetSchedulingState();
    // Whether the step can be placed at the current index.
    virtual int solutionExistsAtCurrentIndex();
    virtual void retrieveResourceContainers() = 0;
    virtual void freeAllocatedData();
    virtual void addResourceContainer(ResourceUpdatingContainer*) {}

    // From it on, the first index whose end + duration is later than limit.
    ClusterAvailabilitySpaceIter nextInterference(ClusterAvailabilitySpaceIter it, long duration, long limit);
    ClusterAvailabilitySpaceIter iter(int i) { return ClusterAvailabilitySpaceIter{i, this}; }
    int count() const { return static_cast<int>(containers.size()); }
    ResourceUpdatingContainer* at(int i) const { return containers[static_cast<size_t>(i)]; }

    static constexpr int kNoSolution = 100000000;

    std::vector<ResourceUpdatingContainer*> containers;   // owned
    int empty = 1;
    cmStep* step = nullptr;
    int current = -1;
    int last_tested = -1;
    int best_index = kNoSolution;
    long best_end_time = 0;
    Ref<Accumulator> best_solution;   // released under the label of the path that drops it

protected:
    BackfillPlan& plan_;
};

// The cycle's time axis: every running step, top dog and other allocation
// by the time it ends. Moving the index moves the current virtual space.
class ClusterAvailabilityVSpace : public ClusterAvailabilitySpace {
public:
    explicit ClusterAvailabilityVSpace(BackfillPlan& plan) : ClusterAvailabilitySpace(plan) {}

    void setCurrentIndex(ClusterAvailabilitySpaceIter it) override { setCurrentIndex(it, -1); }
    // Moves the current space to `time` (-1: the end of container k),
    // re-applying for that space alone what ends or starts in between.
    void setCurrentIndex(ClusterAvailabilitySpaceIter it, long time);
    void retrieveResourceContainers() override;
    void freeAllocatedData() override;
    // Inserts by end time, behind equal ends; the axis owns it.
    void addResourceContainer(ResourceUpdatingContainer* c) override;
    // Deletes the container; false for an index out of range.
    bool removeResourceContainer(int index);
    int findCMStepContainer(cmStep* s);
    int findTopDogContainer(TopDog* d);
    // The last container whose end is at or before t; -1 when none.
    ClusterAvailabilitySpaceIter computeIndexAtTime(long t);
    void printResourceContainers();

    std::vector<ResourceUpdatingContainer*> start_list;   // not owned: containers starting after V0
    int running_count = 0;
    int end_time_count = 0;

private:
    // The last index from i on whose container ends when the one at i does.
    int groupEnd(int i) const;
};
