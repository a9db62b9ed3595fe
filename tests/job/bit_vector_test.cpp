// BitVector: the count of set bits at every size a machine map takes, word edges included, and its few bits read as many.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "job/model/BitVector.h"

namespace {

// Sizes on and around the word edges and one of a large cluster, each
// filled in three patterns; the count is the number of members, and a
// resize below the last set bit drops the bits past it.
TEST(BitVector, CountsTheSetBitsAtEverySize) {
    const int kSizes[] = {0, 1, 63, 64, 65, 127, 128, 129, 10016};
    for (int size : kSizes) {
        for (int every : {1, 3, 64}) {
            SCOPED_TRACE(testing::Message() << "size " << size << ", every " << every << "th bit");
            BitVector v(size);
            int want = 0;
            for (int i = 0; i < size; i += every, ++want) v.set(i);
            v.set(size);   // past the end: ignored
            EXPECT_EQ(v.count(), want);
            EXPECT_EQ(static_cast<int>(v.members().size()), want);
            EXPECT_EQ(v.any(), want > 0);
            v.resize(size / 2);
            EXPECT_EQ(v.count(), (size / 2 + every - 1) / every);
        }
    }
    BitVector all(130);
    all.set_all(true);
    EXPECT_EQ(all.count(), 130);
}

// A map never written and one whose bits were all cleared again are the
// same map; growing keeps the bits set and adds clear ones, and a bit cut
// off by a shrink does not come back with a later growth.
TEST(BitVector, EqualityAndGrowthDoNotDependOnWhatWasWrittenBefore) {
    BitVector never(200), cleared(200);
    cleared.set(5);
    cleared.clear(5);
    EXPECT_TRUE(never == cleared);
    EXPECT_TRUE(cleared == never);
    cleared.set(7);
    EXPECT_FALSE(never == cleared);
    EXPECT_FALSE(cleared == never);
    cleared.set_all(false);
    EXPECT_TRUE(cleared == never);
    EXPECT_FALSE(BitVector(10) == BitVector(11));

    BitVector v(10);
    v.set(9);
    v.resize(300);
    EXPECT_TRUE(v.test(9));
    EXPECT_FALSE(v.test(200));
    v.set(299);
    EXPECT_EQ(v.members(), (std::vector<int>{9, 299}));
    v.resize(5);
    v.resize(300);
    EXPECT_EQ(v.count(), 0);
    EXPECT_FALSE(v.test(9));
}

// A map holds its first few bits one way and more another: at each count
// around the change, set out of order, cleared again, shrunk and grown, it
// reads as a plain set of bits would, and equals a map of the same bits
// built the other way.
TEST(BitVector, ReadsTheSameAsItsBitsWhateverTheirNumber) {
    const int kOrder[] = {9000, 3, 64, 8191, 0, 127, 5000, 65, 1, 9999};
    for (int n = 0; n <= 10; ++n) {
        SCOPED_TRACE(testing::Message() << n << " bits set");
        BitVector v(10000);
        std::vector<int> want;
        for (int k = 0; k < n; ++k) {
            v.set(kOrder[k]);
            v.set(kOrder[k]);   // twice: still one bit
            want.push_back(kOrder[k]);
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(v.members(), want);
        EXPECT_EQ(v.count(), n);
        EXPECT_EQ(v.any(), n > 0);
        for (int i : {0, 1, 2, 3, 64, 65, 127, 5000, 8191, 9000, 9999})
            EXPECT_EQ(v.test(i), std::binary_search(want.begin(), want.end(), i)) << "bit " << i;

        // The same bits, from a full map cleared down to them.
        BitVector full(10000);
        full.set_all(true);
        for (int i = 0; i < 10000; ++i)
            if (!std::binary_search(want.begin(), want.end(), i)) full.clear(i);
        EXPECT_EQ(full.count(), n);
        EXPECT_TRUE(v == full);
        EXPECT_TRUE(full == v);
        full.set(2);
        EXPECT_FALSE(v == full);
        EXPECT_FALSE(full == v);

        // Cleared one by one, the count follows; a bit never set clears nothing.
        BitVector c = v;
        c.clear(2);
        EXPECT_EQ(c.count(), n);
        for (size_t k = 0; k < want.size(); ++k) {
            c.clear(want[k]);
            EXPECT_EQ(c.count(), n - static_cast<int>(k) - 1);
            EXPECT_FALSE(c.test(want[k]));
        }
        EXPECT_TRUE(c == BitVector(10000));
        EXPECT_EQ(v.members(), want) << "the copy's clears reach the original";

        // A shrink drops the bits past the new end, for good.
        BitVector s = v;
        s.resize(100);
        s.resize(10000);
        std::vector<int> low;
        for (int i : want)
            if (i < 100) low.push_back(i);
        EXPECT_EQ(s.members(), low);
        EXPECT_EQ(s.count(), static_cast<int>(low.size()));
        EXPECT_EQ(v.members(), want) << "the copy's shrink reaches the original";

        // A copy made before a write keeps what it had; a write to it leaves the first alone.
        BitVector before = full;
        full.clear(2);
        EXPECT_TRUE(before.test(2));
        EXPECT_FALSE(full.test(2));
        before.set(4);
        EXPECT_FALSE(full.test(4));
        EXPECT_EQ(full.count(), n);
        EXPECT_EQ(before.count(), n + 2);   // its own bit 2, and 4, which no order sets
    }
}

}  // namespace
