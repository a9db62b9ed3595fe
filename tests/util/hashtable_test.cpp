// Hashtable: prime growth steps, insert/find/erase, iteration order.
#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <vector>

#include "util/Hashtable.h"
#include "util/String.h"

namespace {

using StrTable = Hashtable<string, int>;

std::vector<string> keys_in_order(StrTable& t) {
    std::vector<string> out;
    for (auto it = t.begin(); it != t.end(); ++it) out.push_back(it.key());
    return out;
}

// Counts live instances, to see that values die with their nodes.
struct Tracked {
    static int live;
    int v = 0;
    Tracked(int x = 0) : v(x) { ++live; }   // NOLINT
    Tracked(const Tracked& o) : v(o.v) { ++live; }
    Tracked& operator=(const Tracked&) = default;
    ~Tracked() { --live; }
};
int Tracked::live = 0;

}  // namespace

TEST(Hashtable, StringHash) {
    EXPECT_EQ(hashtext("abc"), 3014u);
    EXPECT_EQ(hashtext(""), 0u);
    EXPECT_EQ(hashtext(nullptr), 0u);
    // Wraps modulo 2^32 instead of overflowing.
    string longkey(std::string(40, '\xff').c_str());
    uint32_t h = 0;
    for (int i = 0; i < 40; ++i) h = h * 5u + 0xffu;
    EXPECT_EQ(hashfunction<string>()(longkey), h);
    EXPECT_EQ(hashfunction<int>()(-1), 4294967295u);
}

TEST(Hashtable, ConstructionPicksPrime) {
    struct Case {
        const char* name;
        int size;
        unsigned buckets;
        unsigned threshold;
    };
    const Case kCases[] = {
        {"negotiator tables", 19, 47, 35},
        {"just above a prime", 18, 47, 35},
        {"exactly a prime", 17, 17, 12},
        {"zero", 0, 17, 12},
        {"negative", -5, 17, 12},
        {"mid table", 384, 743, 557},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        StrTable t(c.size, 0.75f);
        EXPECT_EQ(t.bucket_count(), c.buckets);
        EXPECT_EQ(t.threshold(), c.threshold);
        EXPECT_EQ(t.size(), 0u);
        EXPECT_TRUE(t.begin() == t.end());
    }
}

TEST(Hashtable, ConstructionRefusesBadArguments) {
    // The prime above 811482053 is past the largest bucket count allowed.
    EXPECT_THROW(StrTable(811482054, 0.75f), std::bad_alloc);
    EXPECT_THROW(StrTable(INT_MAX, 0.75f), std::bad_alloc);
    // A load factor of zero or less (or NaN) would grow the table at every insert.
    EXPECT_THROW(StrTable(19, 0.0f), std::invalid_argument);
    EXPECT_THROW(StrTable(19, -1.0f), std::invalid_argument);
    EXPECT_THROW(StrTable(19, __builtin_nanf("")), std::invalid_argument);
    // A huge load factor clamps the threshold instead of overflowing it.
    StrTable big(19, 1e30f);
    EXPECT_EQ(big.threshold(), UINT_MAX);
}

TEST(Hashtable, GrowsAtPrimeSteps) {
    struct Step {
        unsigned count_before;   // entries held when the growing insert starts
        unsigned buckets;
        unsigned threshold;
    };
    const Step kSteps[] = {
        {34, 113, 84}, {83, 383, 287}, {286, 743, 557}, {556, 1583, 1187}, {1186, 3191, 2393},
        {2392, 6113, 4584},
    };
    Hashtable<int, int> t(19, 0.75f);
    unsigned seen = 0;
    unsigned buckets = t.bucket_count();
    for (int k = 0; k < 4000; ++k) {
        unsigned before = t.size();
        t.insert(k * 7919, k);
        if (t.bucket_count() != buckets) {
            ASSERT_LT(seen, std::size(kSteps));
            EXPECT_EQ(before, kSteps[seen].count_before);
            EXPECT_EQ(t.bucket_count(), kSteps[seen].buckets);
            EXPECT_EQ(t.threshold(), kSteps[seen].threshold);
            buckets = t.bucket_count();
            ++seen;
        }
    }
    EXPECT_EQ(seen, std::size(kSteps));
    // Every entry survives the relinking, and iteration meets each once.
    std::set<int> met;
    for (auto it = t.begin(); it != t.end(); ++it) {
        EXPECT_TRUE(met.insert(it.key()).second);
        EXPECT_EQ(it.value() * 7919, it.key());
    }
    EXPECT_EQ(met.size(), 4000u);
    for (int k = 0; k < 4000; ++k) {
        const int* v = t.find(k * 7919);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(*v, k);
    }
}

TEST(Hashtable, UpdateAtThresholdStillGrows) {
    StrTable t(19, 0.75f);
    for (int i = 0; i < 34; ++i) t.insert(string::format("k%d", i), i);
    EXPECT_EQ(t.bucket_count(), 47u);
    t.insert("k0", 100);   // count stays 34, but count + 1 reached 35
    EXPECT_EQ(t.bucket_count(), 113u);
    EXPECT_EQ(t.size(), 34u);
    EXPECT_EQ(*t.find("k0"), 100);
}

TEST(Hashtable, CollisionsKeepInsertionOrder) {
    // With 47 buckets "b" (98) and "Af" (427) share bucket 4; "zz" (732) is in 27.
    StrTable t(19, 0.75f);
    t.insert("b", 1);
    t.insert("zz", 2);
    t.insert("Af", 3);
    EXPECT_EQ(keys_in_order(t), (std::vector<string>{"b", "Af", "zz"}));
    // Replacing a value leaves the count and the node's place alone.
    t.insert("b", 10);
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(keys_in_order(t), (std::vector<string>{"b", "Af", "zz"}));
    EXPECT_EQ(*t.find("b"), 10);
    EXPECT_EQ(*t.find("Af"), 3);
    // Erasing the first of a bucket keeps the second reachable.
    t.erase("b");
    EXPECT_EQ(t.find("b"), nullptr);
    EXPECT_EQ(*t.find("Af"), 3);
    EXPECT_EQ(keys_in_order(t), (std::vector<string>{"Af", "zz"}));
}

TEST(Hashtable, FindAndEraseOfAbsentKeys) {
    StrTable t(19, 0.75f);
    EXPECT_EQ(t.find("nothing"), nullptr);   // bucket never used
    t.insert("b", 1);
    EXPECT_EQ(t.find("Af"), nullptr);        // same bucket, other key
    t.erase("Af");
    t.erase("never");
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(*t.find("b"), 1);
    const StrTable& ct = t;
    EXPECT_EQ(*ct.find("b"), 1);
    // The empty text hashes to bucket 0 and is a key like any other.
    t.insert("", 7);
    EXPECT_EQ(*t.find(""), 7);
    EXPECT_EQ(t.begin().bucket(), 0u);
}

TEST(Hashtable, EraseEverythingKeepsBuckets) {
    Hashtable<int, int> t(19, 0.75f);
    for (int k = -50; k < 50; ++k) t.insert(k, k);
    ASSERT_EQ(t.bucket_count(), 383u);
    for (int k = -50; k < 50; ++k) t.erase(k);
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.bucket_count(), 383u);
    EXPECT_TRUE(t.begin() == t.end());
    auto e = t.end();
    ++e;   // stepping the end stays there
    EXPECT_TRUE(e == t.end());
    t.insert(3, 4);
    EXPECT_EQ(t.begin().key(), 3);
}

TEST(Hashtable, ValuesDieWithTheirNodes) {
    Tracked::live = 0;
    {
        Hashtable<string, Tracked> t(19, 0.75f);
        for (int i = 0; i < 100; ++i) t.insert(string::format("v%d", i), Tracked(i));
        EXPECT_EQ(Tracked::live, 100);
        t.insert("v5", Tracked(55));
        EXPECT_EQ(Tracked::live, 100);
        t.erase("v6");
        EXPECT_EQ(Tracked::live, 99);
        EXPECT_EQ(t.find("v5")->v, 55);
    }
    EXPECT_EQ(Tracked::live, 0);
}

TEST(Hashtable, MoveOnlyValuesMoveInAndDieWithTheirNodes) {
    Tracked::live = 0;
    {
        Hashtable<int, std::unique_ptr<Tracked>> t(19, 0.75f);
        for (int i = 0; i < 40; ++i) t.insert(i, std::make_unique<Tracked>(i));   // grows twice on the way
        EXPECT_EQ(Tracked::live, 40);
        t.insert(5, std::make_unique<Tracked>(55));   // the replaced value goes
        EXPECT_EQ(Tracked::live, 40);
        EXPECT_EQ((*t.find(5))->v, 55);
        t.erase(6);
        EXPECT_EQ(Tracked::live, 39);
    }
    EXPECT_EQ(Tracked::live, 0);
}
