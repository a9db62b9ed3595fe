// StepGroup: the steps that start together, a coscheduled job's set or one step alone.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

class cmStep;

// Iterated once or twice for every step a cycle considers: a step alone,
// by far the most common, is held in place with nothing allocated.
class StepGroup {
public:
    explicit StepGroup(cmStep* alone) : alone_(alone) {}
    explicit StepGroup(std::vector<cmStep*>&& set) : set_(std::move(set)) {}

    cmStep* const* begin() const { return alone_ ? &alone_ : set_.data(); }
    cmStep* const* end() const { return alone_ ? &alone_ + 1 : set_.data() + set_.size(); }
    size_t size() const { return alone_ ? 1 : set_.size(); }
    bool empty() const { return size() == 0; }
    // A copy to reorder or keep.
    std::vector<cmStep*> steps() const { return std::vector<cmStep*>(begin(), end()); }

private:
    cmStep* alone_ = nullptr;
    std::vector<cmStep*> set_;
};
