// Inline lists: the order and values kept across the move from inline storage to the heap, and after clearing.
#include <gtest/gtest.h>

#include <vector>

#include "util/InlineList.h"

namespace {

using List = InlineList<int, 4>;

std::vector<int> contents(const List& l) {
    std::vector<int> by_index, by_range;
    for (size_t i = 0; i < l.size(); ++i) by_index.push_back(l[i]);
    for (int v : l) by_range.push_back(v);
    EXPECT_EQ(by_index, by_range);
    return by_index;
}

TEST(InlineList, KeepsOrderAcrossTheSpillAndAfterClear) {
    struct Case {
        const char* name;
        int first;    // entries before the clear
        int second;   // entries after it
    };
    const Case cases[] = {
        {"empty", 0, 0},         {"one", 1, 1},          {"just inline", 4, 3},
        {"one past inline", 5, 4}, {"spilled then spilled again", 13, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        List l;
        std::vector<int> want;
        for (int i = 0; i < c.first; ++i) {
            l.push_back(100 + i);
            want.push_back(100 + i);
        }
        EXPECT_EQ(contents(l), want);
        EXPECT_EQ(l.empty(), c.first == 0);
        const List copy = l;   // a copy made after the spill reads the same
        EXPECT_EQ(contents(copy), want);
        l.clear();
        EXPECT_TRUE(l.empty());
        want.clear();
        for (int i = 0; i < c.second; ++i) {
            l.push_back(-i);
            want.push_back(-i);
        }
        EXPECT_EQ(contents(l), want);
    }
}

}  // namespace
