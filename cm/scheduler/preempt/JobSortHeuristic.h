// JobSortHeuristic: the order in which preemption candidates should give way, one sorter per shortage merged by a random round robin.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "util/String.h"

class ResourceUpdatingContainer;
class cmStep;

// One candidate container; owned by the heuristic, shared by its sorters.
struct StepPosition {
    StepPosition(ResourceUpdatingContainer* c, int index);
    ResourceUpdatingContainer* container;
    cmStep* step = nullptr;   // null for an unsupported container
    int kind = 0;             // 1 running step, 2 waiting start, 3 top dog
    int index;                // position in the candidate list before ordering
    bool taken = false;
};

// Whether weight x serves the need better than y: weights that cover it
// first, the smallest of them first; of those that do not, the largest.
bool greater_than_heuristic(int need, int x, int y);
bool greater_than_heuristic(unsigned long long need, unsigned long long x, unsigned long long y);
// Fewer preemptions first, then the earlier last preemption, then the smaller id.
bool greater_than_heuristic(cmStep* a, cmStep* b);

// Orders its own copy of the positions by a weight per position.
class StepSorter {
public:
    StepSorter(cmStep* step, const std::vector<StepPosition*>& positions, int need);
    virtual ~StepSorter() = default;
    virtual void sort();
    virtual string sorterName() const = 0;
    // True when a comes before b.
    virtual bool before(const StepPosition* a, const StepPosition* b) const;
    int weightOf(const StepPosition* p) const { return weights_[static_cast<size_t>(p->index)]; }
    const std::vector<StepPosition*>& order() const { return positions_; }
    int need() const { return need_; }

protected:
    // A candidate's initiator count: its nodes' maximum instances times their tasks.
    static int initiators(cmStep* s);
    cmStep* step_;
    std::vector<StepPosition*> positions_;
    int need_;
    std::vector<int> weights_;
};

// A yes/no property put first; ties by the candidates' preemption history.
class PredicateSorter : public StepSorter {
public:
    PredicateSorter(cmStep* step, const std::vector<StepPosition*>& positions, const char* name,
                    std::function<bool(cmStep* candidate)> predicate);
    void sort() override;
    string sorterName() const override;

private:
    string name_;
    std::function<bool(cmStep*)> predicate_;
};

// The candidate's initiator count against a task shortfall, only for
// candidates whose record (user or group) is the step's; or the machine
// count against the nodes requested.
class CountSorter : public StepSorter {
public:
    enum What { USER_TASKS, GROUP_TASKS, NUMBER_NODES };
    CountSorter(cmStep* step, const std::vector<StepPosition*>& positions, What what, int need);
    bool before(const StepPosition* a, const StepPosition* b) const override;
    string sorterName() const override;

private:
    bool sameRecord(const StepPosition* p) const;
    What what_;
};

// Owns the positions and sorters of one search; sort() rewrites the list.
class JobSortHeuristic {
public:
    // A pick in [0, n) among the sorters still active.
    using Pick = std::function<unsigned(unsigned n)>;

    // `pick` null: a generator seeded from the time at each sort().
    JobSortHeuristic(cmStep* step, std::vector<ResourceUpdatingContainer*>* containers, Pick pick = nullptr);
    ~JobSortHeuristic();
    JobSortHeuristic(const JobSortHeuristic&) = delete;
    JobSortHeuristic& operator=(const JobSortHeuristic&) = delete;

    void sort();
    const std::vector<std::unique_ptr<StepSorter>>& sorters() const { return sorters_; }

private:
    cmStep* step_;
    std::vector<ResourceUpdatingContainer*>* containers_;
    Pick pick_;
    std::vector<StepPosition*> positions_;
    std::vector<std::unique_ptr<StepSorter>> sorters_;
};
