// The current range of the virtual spaces, saved and put back on every way out of a scope.
#pragma once

#include <climits>
#include <cstdint>

#include "util/ResourceAmount.h"

// Restores currentSpace and lastSpace of the process's table when it ends,
// whatever path leaves the scope (failures and fast exits included).
class ScopedSpaceRange {
public:
    ScopedSpaceRange() : vs_(virtual_spaces()), current_(vs_.currentSpace), last_(vs_.lastSpace) {}
    ~ScopedSpaceRange() {
        vs_.currentSpace = current_;
        vs_.lastSpace = last_;
    }
    ScopedSpaceRange(const ScopedSpaceRange&) = delete;
    ScopedSpaceRange& operator=(const ScopedSpaceRange&) = delete;

    void set(int current, int last) {
        vs_.currentSpace = current;
        vs_.lastSpace = last;
    }
    int savedCurrent() const { return current_; }
    int savedLast() const { return last_; }

private:
    VirtualSpaces& vs_;
    int current_;
    int last_;
};

// Times of the plan: seconds since the epoch, added without wrapping.
inline long saturatingAdd(long a, long b) {
    const int64_t s = int64_t{a} + b;
    if (s > INT_MAX) return INT_MAX;
    if (s < INT_MIN) return INT_MIN;
    return static_cast<long>(s);
}

// The time of virtual space Vi.
inline long spaceTime(const VirtualSpaces& vs, int i) { return static_cast<long>(vs.slotTimes[vs.vsMap[i]]); }
