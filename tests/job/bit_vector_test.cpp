// BitVector: the count of set bits at every size a machine map takes, word edges included.
#include <gtest/gtest.h>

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

}  // namespace
