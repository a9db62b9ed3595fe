// n_search: the lowest index with a solution, found in few probes of ascending candidates.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "util/NSearch.h"

namespace {

// Indexes from `first` on have a solution; every probe is kept.
class Threshold : public nSearchSpace {
public:
    explicit Threshold(long long first) : first_(first) {}
    // The answer is a position within the probe, not an index of the range. Scanning from the
    // front makes it the lowest hit, because the test also requires candidates to ascend. With
    // first_ 37 and candidates 20, 40, 60 it returns 1, and -1 means that none has a solution.
    int lowestCandidate(const std::vector<int>& candidates) override {
        probes.push_back(candidates);
        for (size_t i = 0; i < candidates.size(); ++i)
            if (candidates[i] >= first_) return static_cast<int>(i);
        return -1;
    }
    std::vector<std::vector<int>> probes;

private:
    long long first_;
};

}  // namespace

TEST(NSearch, FindsTheLowestIndexWithASolution) {
    struct Case {
        const char* name;
        int begin, end, n;
        long long first;
        int expected;
        size_t max_probes;
    };
    // The limit of one probe for "none" can be met only if the first probe already asks the last
    // index: without a solution at 99 there is none below it either. In the whole-int case the
    // range holds 2^32 indexes, so its length does not fit in an int.
    const Case kCases[] = {
        {"inside the range", 0, 99, 4, 37, 37, 4},
        {"the first index", 0, 99, 4, 0, 0, 4},
        {"the last index", 0, 99, 4, 99, 99, 5},
        {"none: one probe", 0, 99, 4, 100, -1, 1},
        {"a range of one", 5, 5, 4, 5, 5, 1},
        {"a range of one without solution", 5, 5, 4, 6, -1, 1},
        {"fewer indexes than n", 3, 5, 4, 4, 4, 1},
        {"binary", 10, 1033, 1, 500, 500, 12},
        {"n below 1 counts as 1", 0, 7, 0, 3, 3, 4},
        {"two at a time", -50, 50, 2, -7, -7, 6},
        {"a range over the whole int span", INT_MIN, INT_MAX, 4, 123456, 123456, 20},
        {"an empty range", 9, 3, 4, 0, -1, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Threshold space(c.first);
        EXPECT_EQ(n_search(c.begin, c.end, c.n, &space), c.expected);
        // This is an upper bound, so a search that needs fewer probes also passes.
        EXPECT_LE(space.probes.size(), c.max_probes);
        for (const auto& probe : space.probes) {
            ASSERT_FALSE(probe.empty());
            EXPECT_LE(probe.size(), static_cast<size_t>(c.n < 1 ? 1 : c.n));
            for (size_t i = 0; i < probe.size(); ++i) {
                EXPECT_GE(probe[i], c.begin);
                EXPECT_LE(probe[i], c.end);
                if (i > 0) {
                    EXPECT_LT(probe[i - 1], probe[i]);
                }
            }
        }
        // No index is asked twice.
        std::vector<int> all;
        // Probes are joined across rounds before sorting, so an index repeated in a later round
        // ends up next to its first occurrence.
        for (const auto& probe : space.probes) all.insert(all.end(), probe.begin(), probe.end());
        std::sort(all.begin(), all.end());
        EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    }
}

TEST(NSearch, StopsOnAnAnswerOutsideTheProbe) {
    struct Broken : nSearchSpace {
        int lowestCandidate(const std::vector<int>& candidates) override {
            ++calls;
            // The size is one past the last valid position, so using it to index the candidates
            // would read outside the vector.
            return static_cast<int>(candidates.size());
        }
        int calls = 0;
    } space;
    // Just the sign of the result is fixed here. The single call shows that the search gives up at
    // once instead of asking again.
    EXPECT_LT(n_search(0, 100, 4, &space), 0);
    EXPECT_EQ(space.calls, 1);
    EXPECT_LT(n_search(0, 100, 4, nullptr), 0);
}
