// n_search: an n-ary search for the lowest index of a range whose probe finds a solution.
#pragma once

#include <vector>

// What n_search probes. Solutions are taken to be monotonic: when an index
// has one, the later indexes of the range have one too.
class nSearchSpace {
public:
    virtual ~nSearchSpace() = default;
    // The position in `candidates` (indexes in ascending order) of the first
    // candidate that has a solution; -1 when none has.
    virtual int lowestCandidate(const std::vector<int>& candidates) = 0;
};

// A probe asks at most this many indexes.
inline constexpr int kNSearchMaxProbe = 1024;

// The lowest index of [begin, end] that `space` finds a solution at, probing
// up to n indexes at a time (n is taken into [1, kNSearchMaxProbe]); negative
// when none is found, also for an empty range or no space, and when a probe
// answers with a position outside its list. The last index of the range is
// in the first probe, so a range without solution costs one probe.
int n_search(int begin, int end, int n, nSearchSpace* space);
