// RefList: a list whose entries each hold one reference, taken and given back in one place.
#pragma once

#include <cstddef>
#include <vector>

#include "stream/Ref.h"

// Entries keep their place when their reference is given back or moved out
// early, so a walk by index keeps its positions; clear() and the destructor
// give back what is still held, in list order, under each entry's own
// label. The bodies are in RefList_impl.h, instantiated for cmStep and cmJob
// in cm/steps and for cmMachine in cm/machines, whose counts need the whole
// type.
template <class T>
class RefList {
public:
    // Walks the entries as plain pointers (null where one was given back).
    class const_iterator {
    public:
        explicit const_iterator(typename std::vector<Ref<T>>::const_iterator it) : it_(it) {}
        T* operator*() const { return it_->get(); }
        const_iterator& operator++() {
            ++it_;
            return *this;
        }
        bool operator==(const const_iterator& o) const { return it_ == o.it_; }

    private:
        typename std::vector<Ref<T>>::const_iterator it_;
    };

    RefList();
    ~RefList();
    RefList(RefList&&) noexcept;
    RefList& operator=(RefList&&) noexcept;

    int size() const { return static_cast<int>(refs_.size()); }
    bool empty() const { return refs_.empty(); }
    const_iterator begin() const { return const_iterator(refs_.begin()); }
    const_iterator end() const { return const_iterator(refs_.end()); }
    // Entry i, or null once its reference has gone.
    T* operator[](int i) const { return refs_[static_cast<std::size_t>(i)].get(); }

    // Appends the object with a reference taken under `label`.
    void keep(T* obj, const char* label);
    // Appends a reference the caller already holds.
    void push(Ref<T>&& obj);
    // Moves entry i's reference out; the entry stays, empty.
    Ref<T> take(int i);
    // Gives entry i's reference back under the label of the path that ends it.
    void give_back(int i, const char* label);
    // Gives the last entry's reference back under `label` and removes it.
    void drop_last(const char* label);
    // Gives every held reference back under `label`, in order, and empties the list.
    void give_back_all(const char* label);
    // Appends every held reference to `to`, in order, and empties this list.
    void hand_over(RefList& to);
    // Gives back what is still held, in order, and empties the list.
    void clear();
    void swap(RefList& other) noexcept { refs_.swap(other.refs_); }

private:
    std::vector<Ref<T>> refs_;
};

class cmJob;
class cmMachine;
class cmStep;
// A request's collected steps.
using StepRefList = RefList<cmStep>;
// Received jobs, from their arrival until they are entered or dropped.
using JobRefList = RefList<cmJob>;
// Machines a walk holds, in the order their references were taken.
using HeldMachines = RefList<cmMachine>;
