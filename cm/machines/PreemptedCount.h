// A machine's count of virtually preempted steps, and the stamp that tells when any machine passed between none and some.
#pragma once

#include <atomic>
#include <cstdint>

// Read as an int. Every change between zero and not zero, on any machine,
// moves one process-wide stamp: an order split into machines with and without
// such steps still holds while the stamp stands, without a read of each machine.
// Written under the machine's lock; the stamp is atomic since machines'
// locks are not one another's.
class PreemptedCount {
public:
    PreemptedCount() = default;
    PreemptedCount(const PreemptedCount& o) : n_(o.n_) {}
    PreemptedCount& operator=(const PreemptedCount& o) { return *this = o.n_; }
    PreemptedCount& operator=(int n) {
        if ((n != 0) != (n_ != 0)) stamp_.fetch_add(1, std::memory_order_relaxed);
        n_ = n;
        return *this;
    }
    PreemptedCount& operator+=(int n) { return *this = n_ + n; }
    PreemptedCount& operator-=(int n) { return *this = n_ - n; }
    operator int() const { return n_; }

    static uint64_t stamp() { return stamp_.load(std::memory_order_relaxed); }

private:
    int n_ = 0;
    inline static std::atomic<uint64_t> stamp_{0};
};
