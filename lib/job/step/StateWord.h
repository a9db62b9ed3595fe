// StateWord: a step's state, written under the step's lock and read without it by the queue code.
#pragma once

#include <atomic>

#include "job/model/ModelFields.h"

// Reads and writes are atomic, so a reader holding only "Update Queues" sees
// the state before or after a change, never a torn or raced word. It reads
// and assigns like the int it replaces and travels as one.
class StateWord {
public:
    constexpr StateWord(int v = 0) noexcept : v_(v) {}
    StateWord(const StateWord& o) noexcept : v_(o.load()) {}
    StateWord& operator=(const StateWord& o) noexcept { return *this = o.load(); }
    StateWord& operator=(int v) noexcept {
        v_.store(v, std::memory_order_release);
        return *this;
    }
    operator int() const noexcept { return load(); }
    int load() const noexcept { return v_.load(std::memory_order_acquire); }

private:
    std::atomic<int> v_;
};

namespace model {
template <>
struct value_traits<StateWord> {
    static int write(QxStream& s, const StateWord& v) { return value_traits<int>::write(s, v.load()); }
    static Element* get(const StateWord& v) { return value_traits<int>::get(v.load()); }
    static int put(Element* e, StateWord& v, long long lo, long long hi) {
        int x = 0;
        if (!value_traits<int>::put(e, x, lo, hi)) return 0;
        v = x;
        return 1;
    }
};
}  // namespace model
