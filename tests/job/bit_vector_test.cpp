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

}  // namespace
