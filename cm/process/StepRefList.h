// StepRefList: a request's collected steps, each held by one reference, given back in one place.
#pragma once

#include <cstddef>
#include <vector>

#include "stream/Ref.h"

class cmStep;

// Entries keep their place when their reference is given back early (the
// request's count of collected steps stays as it was); clear() and the
// destructor give back what is still held, in list order.
class StepRefList {
public:
    StepRefList();
    ~StepRefList();
    StepRefList(StepRefList&&) noexcept;
    StepRefList& operator=(StepRefList&&) noexcept;

    int size() const { return static_cast<int>(refs_.size()); }
    cmStep* operator[](int i) const { return refs_[static_cast<std::size_t>(i)].get(); }

    // Appends the step with a reference taken under `label`.
    void keep(cmStep* step, const char* label);
    // Appends a reference the caller already holds.
    void push(Ref<cmStep>&& step);
    // Moves entry i's reference out; the entry stays, empty.
    Ref<cmStep> take(int i);
    // Gives entry i's reference back under the label of the path that ends it.
    void give_back(int i, const char* label);
    // Gives every held reference back under `label`, in order, and empties the list.
    void give_back_all(const char* label);
    // Gives back what is still held, in order, and empties the list.
    void clear();
    void swap(StepRefList& other) noexcept { refs_.swap(other.refs_); }

private:
    std::vector<Ref<cmStep>> refs_;
};
