// Tests of the small generic helpers: elementCompare, convertToStdVector, insert_unique, next_combination.
#include "util/Algorithms.h"

#include <gtest/gtest.h>

#include <vector>

#include "util/SimpleVector.h"
#include "util/String.h"

namespace {

struct Machine {
    int id;
};

// elementCompare takes the addresses of the two elements. When the element type is itself a
// pointer, the test therefore passes the address of a pointer variable, and it is the addresses
// held there that are ordered, not the objects behind them.
TEST(ElementCompare, ThreeWayOnValuesAndAddresses) {
    struct Case {
        const char* name;
        int a, b;
        int want;
    };
    // The result is a sign, not a difference: 7 against -3 must give 1, not 10.
    const Case kCases[] = {
        {"below", 1, 2, -1},
        {"above", 7, -3, 1},
        {"equal", 4, 4, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(elementCompare(&c.a, &c.b), c.want);
    }

    // Both objects sit in one array, so the language guarantees that ms[0] has the lower address.
    Machine ms[2] = {{1}, {2}};
    Machine* m1 = &ms[0];
    Machine* m2 = &ms[1];
    EXPECT_EQ(elementCompare(&m1, &m1), 0);
    EXPECT_EQ(elementCompare(&m1, &m2), -1);
    EXPECT_EQ(elementCompare(&m2, &m1), 1);
}

TEST(ElementCompare, SortsMachinesByAddressKeepingEachOnce) {
    Machine ms[2] = {{1}, {2}};
    SimpleVector<Machine*> v(0, 5);
    v.insert(&ms[1]);
    v.insert(&ms[0]);
    v.insert(&ms[1]);
    // The three inserts hold two distinct addresses. With 1 as its first argument the sort also
    // drops the repeat, which is why the size below is 2.
    v.qsort(1, elementCompare<Machine*>);
    ASSERT_EQ(v.size(), 2);
    EXPECT_EQ(v[0], &ms[0]);
    EXPECT_EQ(v[1], &ms[1]);
}

TEST(ConvertToStdVector, TargetBecomesCopyOfSource) {
    struct Case {
        const char* name;
        std::vector<int> source;
        std::vector<int> target;
    };
    const Case kCases[] = {
        {"empty source empties target", {}, {1, 2, 3}},
        {"longer target is cut", {4, 5}, {9, 9, 9, 9}},
        {"empty target is filled", {4, 5, 6}, {}},
        {"same length overwritten", {1, 2}, {7, 8}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SimpleVector<int> src(0, 5);
        for (int x : c.source) src.insert(x);
        // The row is const and the conversion overwrites its target, so it works on a copy.
        std::vector<int> target = c.target;
        convertToStdVector(src, target);
        EXPECT_EQ(target, c.source);
    }

    SimpleVector<string> names(0, 5);
    names.insert("pool_a");
    names.insert("a feature name longer than the inline text");
    // Three old entries against two names: the surplus entry has to go, and the first two have to
    // be replaced.
    std::vector<string> out = {"x", "y", "z"};
    convertToStdVector(names, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_STREQ(out[0].c_str(), "pool_a");
    EXPECT_STREQ(out[1].c_str(), "a feature name longer than the inline text");
}

TEST(InsertUnique, AppendsOnlyAbsentValues) {
    struct Case {
        const char* name;
        std::vector<int> start;
        int value;
        std::vector<int> want;
    };
    const Case kCases[] = {
        {"present", {3, 5}, 5, {3, 5}},
        {"absent is appended", {3, 5}, 7, {3, 5, 7}},
        {"into empty", {}, 1, {1}},
        {"present at front", {3, 5}, 3, {3, 5}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<int> v = c.start;
        insert_unique(c.value, v);
        EXPECT_EQ(v, c.want);
    }
}

TEST(InsertUnique, StringsCompareByText) {
    std::vector<string> v = {"R00-M0", "a partition name past the inline length"};
    // Equal texts in objects of their own.
    char buf[] = "R00-M0";
    insert_unique(string(buf), v);
    insert_unique(string("a partition name past the inline length"), v);
    // Still two entries: both values were matched by their characters, the long one too, although
    // neither shares an object with the vector.
    ASSERT_EQ(v.size(), 2u);
    insert_unique(string("R00-M1"), v);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_STREQ(v[2].c_str(), "R00-M1");
}

// Every k-subset of positions 0..n-1 in lexicographic order.
void allSubsets(int n, int k, int from, std::vector<int>& cur, std::vector<std::vector<int>>& out) {
    // A full selection is recorded and this branch of the recursion ends. For n = 3 and k = 2 the
    // results are 01, 02, 12.
    if (static_cast<int>(cur.size()) == k) {
        out.push_back(cur);
        return;
    }
    // Going on from p + 1 keeps the positions rising, so no subset comes twice. Where too few
    // positions are left, the loop runs out and records nothing.
    for (int p = from; p < n; ++p) {
        cur.push_back(p);
        allSubsets(n, k, p + 1, cur, out);
        cur.pop_back();
    }
}

TEST(NextCombination, VisitsEveryCombinationOnceInOrder) {
    for (int n = 1; n <= 7; ++n) {
        for (int k = 1; k <= n; ++k) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " k=" << k);
            // Values differ from positions so that matching by value is exercised.
            std::vector<int> seq;
            // For n = 4 this gives 100, 93, 86, 79: distinct, as matching by value needs, and
            // falling, so an order by value would differ from the order by position.
            for (int i = 0; i < n; ++i) seq.push_back(100 - 7 * i);
            std::vector<std::vector<int>> want;
            std::vector<int> scratch;
            allSubsets(n, k, 0, scratch, want);

            std::vector<std::vector<int>> wantValues;
            for (const std::vector<int>& positions : want) {
                std::vector<int> values;
                for (int p : positions) values.push_back(seq[p]);
                wantValues.push_back(values);
            }

            // The first k elements form the first combination, which is also the first entry of
            // want.
            std::vector<int> comb(seq.begin(), seq.begin() + k);
            std::vector<std::vector<int>> got = {comb};
            // Allows one entry more than expected, so a helper that never reports the end gives an
            // unequal list instead of an endless loop.
            while (got.size() <= want.size() &&
                   next_combination(seq.begin(), seq.end(), comb.begin(), comb.end(), k))
                got.push_back(comb);
            EXPECT_EQ(got, wantValues);
            // The call on the last combination changed nothing.
            EXPECT_EQ(comb, wantValues.back());
        }
    }
}

TEST(NextCombination, NamedSequences) {
    struct Case {
        const char* name;
        std::vector<char> seq;
        std::vector<char> comb;
        int want;
        std::vector<char> after;
    };
    // In {a, d} the d is already at the end, so a moves to b and the tail restarts right behind
    // it, giving {b, c}. A result of 0 goes with an unchanged combination.
    const Case kCases[] = {
        {"k=2 first step", {'a', 'b', 'c', 'd'}, {'a', 'b'}, 1, {'a', 'c'}},
        {"k=2 tail exhausted moves head", {'a', 'b', 'c', 'd'}, {'a', 'd'}, 1, {'b', 'c'}},
        {"k=2 last", {'a', 'b', 'c', 'd'}, {'c', 'd'}, 0, {'c', 'd'}},
        {"k equal to length", {'a', 'b', 'c'}, {'a', 'b', 'c'}, 0, {'a', 'b', 'c'}},
        {"k=1 a to b", {'a', 'b', 'c'}, {'a'}, 1, {'b'}},
        {"k=1 b to c", {'a', 'b', 'c'}, {'b'}, 1, {'c'}},
        {"k=1 c is last", {'a', 'b', 'c'}, {'c'}, 0, {'c'}},
        {"k=3 middle", {'a', 'b', 'c', 'd', 'e'}, {'a', 'd', 'e'}, 1, {'b', 'c', 'd'}},
        {"element not in sequence", {'a', 'b', 'c'}, {'x'}, 0, {'x'}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<char> seq = c.seq;
        std::vector<char> comb = c.comb;
        const int k = static_cast<int>(comb.size());
        EXPECT_EQ(next_combination(seq.begin(), seq.end(), comb.begin(), comb.end(), k), c.want);
        EXPECT_EQ(comb, c.after);
    }
}

TEST(NextCombination, PointerElementsAndZeroK) {
    Machine cores[3] = {{0}, {1}, {2}};
    std::vector<Machine*> seq = {&cores[0], &cores[1], &cores[2]};
    std::vector<Machine*> comb = {&cores[0], &cores[2]};
    EXPECT_EQ(next_combination(seq.begin(), seq.end(), comb.begin(), comb.end(), 2), 1);
    EXPECT_EQ(comb, (std::vector<Machine*>{&cores[1], &cores[2]}));

    std::vector<int> ints = {1, 2};
    std::vector<int> one = {1};
    // A k of 0 gives 0 at once, even though the range passed holds one element, and that element
    // stays as it was.
    EXPECT_EQ(next_combination(ints.begin(), ints.end(), one.begin(), one.end(), 0), 0);
    EXPECT_EQ(one, std::vector<int>{1});
}

}  // namespace
