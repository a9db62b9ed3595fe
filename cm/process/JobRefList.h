// JobRefList: received jobs, each held by one reference, from their arrival until they are entered or dropped.
#pragma once

#include <cstddef>
#include <vector>

#include "stream/Ref.h"

class cmJob;

// The references are taken on arrival and given back under the label of
// the path that ends the hold. An entry moved out stays in place, empty,
// so a walk by index keeps its positions; clear() and the destructor give
// back what is still held, in list order, under the arrival label.
class JobRefList {
public:
    JobRefList();
    ~JobRefList();
    JobRefList(JobRefList&&) noexcept;
    JobRefList& operator=(JobRefList&&) noexcept;

    int size() const { return static_cast<int>(refs_.size()); }
    // Entry i, or null once its reference has gone.
    cmJob* operator[](int i) const { return refs_[static_cast<std::size_t>(i)].get(); }

    // Appends the job with a reference taken under `label`.
    void keep(cmJob* job, const char* label);
    // Appends a reference the caller already holds.
    void push(Ref<cmJob>&& job);
    // Moves entry i's reference out; the entry stays, empty.
    Ref<cmJob> take(int i);
    // Gives entry i's reference back under `label`; the entry stays, empty.
    void give_back(int i, const char* label);
    // Gives the last entry's reference back under `label` and removes it.
    void drop_last(const char* label);
    // Gives every held reference back under `label`, in order, and empties the list.
    void give_back_all(const char* label);
    // Appends every held reference to `to`, in order, and empties this list.
    void hand_over(JobRefList& to);
    // Gives back what is still held, in order, and empties the list.
    void clear();

private:
    std::vector<Ref<cmJob>> refs_;
};
