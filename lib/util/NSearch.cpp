// n_search: each probe cuts the unknown range into parts and keeps the one before the first success.
#include "util/NSearch.h"

#include <algorithm>
#include <cstdint>

namespace {

// floor(k * a / b) without overflow for k <= b.
int64_t scaled(int64_t k, int64_t a, int64_t b) { return k * (a / b) + k * (a % b) / b; }

}  // namespace

int n_search(int begin, int end, int n, nSearchSpace* space) {
    if (space == nullptr || begin > end) return -1;
    n = std::clamp(n, 1, kNSearchMaxProbe);
    int best = -1;
    int64_t lo = begin;
    int64_t hi = end;   // nothing is known of [lo, hi]; best, when set, is hi + 1
    std::vector<int> candidates;
    while (lo <= hi) {
        const int64_t len = hi - lo + 1;
        candidates.clear();
        if (len <= n) {
            for (int64_t i = lo; i <= hi; ++i) candidates.push_back(static_cast<int>(i));
        } else if (best < 0) {
            // The end is in the first probe: a range without solution costs one.
            for (int k = 1; k <= n; ++k) candidates.push_back(static_cast<int>(lo - 1 + scaled(k, len, n)));
        } else {
            // The index after hi has a solution: n cuts make n + 1 parts.
            for (int k = 1; k <= n; ++k) candidates.push_back(static_cast<int>(lo - 1 + scaled(k, len + 1, n + 1)));
        }
        const int p = space->lowestCandidate(candidates);
        if (p >= static_cast<int>(candidates.size())) break;
        if (p < 0) {
            if (best < 0 || candidates.back() >= hi) break;
            lo = int64_t{candidates.back()} + 1;
            continue;
        }
        best = candidates[static_cast<size_t>(p)];
        lo = p == 0 ? lo : int64_t{candidates[static_cast<size_t>(p - 1)]} + 1;
        hi = int64_t{best} - 1;
    }
    return best;
}
