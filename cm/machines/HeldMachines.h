// HeldMachines: negotiator machines each held by one reference, walked as plain pointers, given back in order.
#pragma once

#include <cstddef>
#include <vector>

#include "stream/Ref.h"

class cmMachine;

// clear() and the destructor give back what is still held, in list order
// (the order the references were taken in), each under its own label.
class HeldMachines {
public:
    class const_iterator {
    public:
        explicit const_iterator(std::vector<Ref<cmMachine>>::const_iterator it) : it_(it) {}
        cmMachine* operator*() const { return it_->get(); }
        const_iterator& operator++() {
            ++it_;
            return *this;
        }
        bool operator==(const const_iterator& o) const { return it_ == o.it_; }

    private:
        std::vector<Ref<cmMachine>>::const_iterator it_;
    };

    HeldMachines();
    ~HeldMachines();
    HeldMachines(HeldMachines&&) noexcept;
    HeldMachines& operator=(HeldMachines&&) noexcept;

    std::size_t size() const { return refs_.size(); }
    bool empty() const { return refs_.empty(); }
    cmMachine* operator[](std::size_t i) const { return refs_[i].get(); }
    const_iterator begin() const { return const_iterator(refs_.begin()); }
    const_iterator end() const { return const_iterator(refs_.end()); }

    void push(Ref<cmMachine>&& m);
    // Moves entry i's reference out; the entry stays, empty.
    Ref<cmMachine> take(std::size_t i);
    void clear();

private:
    std::vector<Ref<cmMachine>> refs_;
};
