// Job keys: free keys, recorded keys, duplicates and giving keys back.
#include "thread/JobKeys.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "log/Log.h"
#include "log/Printer.h"

namespace {

// Makes a distinct fake address for each number, such as 0x1000 for 1 and 0x2000 for 2. No Step
// exists there, so the pointer serves only as an identity and must never be dereferenced.
Step* step(int n) { return reinterpret_cast<Step*>(static_cast<uintptr_t>(0x1000 * n)); }

TEST(JobKeys, AllFreeAtFirst) {
    JobKeys keys;
    EXPECT_EQ(keys.used_count(), 0);
    EXPECT_EQ(keys.duplicate_count(), 0);
    EXPECT_FALSE(keys.in_use(0));
    EXPECT_FALSE(keys.in_use(JobKeys::kKeys - 1));
}

TEST(JobKeys, CreatedKeysAreDistinctAndNotReusedAtOnce) {
    JobKeys keys;
    int a = keys.createJobKey();
    int b = keys.createJobKey();
    EXPECT_NE(a, b);
    EXPECT_TRUE(keys.in_use(a));
    // Creating a key names no step, so the key can be given back by a step that was never recorded
    // for it.
    EXPECT_EQ(keys.returnJobKey(step(1), a), 1);
    EXPECT_FALSE(keys.in_use(a));
    int c = keys.createJobKey();
    // Key a is free again but must not come straight back; b and c are then the two in use.
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    EXPECT_EQ(keys.used_count(), 2);
}

TEST(JobKeys, EveryKeyOnceThenNone) {
    JobKeys keys;
    std::vector<bool> seen(JobKeys::kKeys, false);
    for (int i = 0; i < JobKeys::kKeys; ++i) {
        int k = keys.createJobKey();
        ASSERT_GE(k, 0);
        ASSERT_LT(k, JobKeys::kKeys);
        ASSERT_FALSE(seen[k]);
        seen[k] = true;
    }
    EXPECT_EQ(keys.createJobKey(), -1);
    // With every key taken, one is freed in the middle, so the search must find it wherever the
    // last one ended.
    keys.returnJobKey(step(1), 4242);
    EXPECT_EQ(keys.createJobKey(), 4242);   // the only free one
}

TEST(JobKeys, CreateSkipsRecordedKeys) {
    JobKeys keys;
    int first = keys.createJobKey();
    // Takes the key next in line before creation reaches it, so creation has to step over it.
    keys.recordJobKey(step(1), first + 1);
    EXPECT_EQ(keys.createJobKey(), first + 2);
}

// A sequence of operations and the key's state after it.
struct Op {
    char what;   // 'r' record, 'g' give back
    int step;
    // What the call returns: recording gives 1 for a free key and 2 for one already held; giving
    // back gives 1, or 0 when the key was free.
    int result;
};

struct SequenceCase {
    const char* name;
    std::vector<Op> ops;
    bool in_use;
    int duplicates;
};

// Duplicates count the holders beyond the first. With three holders the count reaches 2, and two
// give-backs bring it to 0 while step 3 still holds the key. The order of giving back makes no
// difference.
const SequenceCase kSequences[] = {
    {"record then give back", {{'r', 1, 1}, {'g', 1, 1}}, false, 0},
    {"giving back a free key does nothing", {{'g', 1, 0}}, false, 0},
    {"a second holder is a duplicate", {{'r', 1, 1}, {'r', 2, 2}}, true, 1},
    {"the duplicate gives back first", {{'r', 1, 1}, {'r', 2, 2}, {'g', 2, 1}}, true, 0},
    {"the first holder gives back first", {{'r', 1, 1}, {'r', 2, 2}, {'g', 1, 1}}, true, 0},
    {"both give back", {{'r', 1, 1}, {'r', 2, 2}, {'g', 1, 1}, {'g', 2, 1}}, false, 0},
    {"giving back twice", {{'r', 1, 1}, {'g', 1, 1}, {'g', 1, 0}}, false, 0},
    {"three holders", {{'r', 1, 1}, {'r', 2, 2}, {'r', 3, 2}, {'g', 2, 1}, {'g', 1, 1}}, true, 0},
};

TEST(JobKeys, RecordAndGiveBackSequences) {
    for (const SequenceCase& c : kSequences) {
        SCOPED_TRACE(c.name);
        JobKeys keys;
        constexpr int kKey = 77;
        for (const Op& op : c.ops) {
            int rc = op.what == 'r' ? keys.recordJobKey(step(op.step), kKey) : keys.returnJobKey(step(op.step), kKey);
            EXPECT_EQ(rc, op.result);
        }
        EXPECT_EQ(keys.in_use(kKey), c.in_use);
        EXPECT_EQ(keys.duplicate_count(), c.duplicates);
        // A key counts as used once, however many steps hold it.
        EXPECT_EQ(keys.used_count(), c.in_use ? 1 : 0);
    }
}

TEST(JobKeys, KeysOutOfRangeAreRefused) {
    // The values just outside both ends of the range, then far beyond each.
    const int kBad[] = {-1, JobKeys::kKeys, 0x7fffffff, -65536};
    JobKeys keys;
    for (int k : kBad) {
        SCOPED_TRACE(k);
        // A new capture for each key, so the message found below comes from this key's record call
        // and not from an earlier one.
        ScopedLogCapture cap(D_ALWAYS, 0);
        EXPECT_EQ(keys.recordJobKey(step(1), k), 0);
        EXPECT_NE(cap.text().find("is out of range"), std::string::npos);
        EXPECT_EQ(keys.returnJobKey(step(1), k), 0);
        EXPECT_FALSE(keys.in_use(k));
    }
    EXPECT_EQ(keys.used_count(), 0);
}

TEST(JobKeys, ConcurrentStartsGetDistinctKeys) {
    JobKeys keys;
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::vector<int>> got(kThreads);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            // Each thread appends only to its own vector, so the only state the threads share is
            // the key table.
            for (int i = 0; i < kEach; ++i) got[t].push_back(keys.createJobKey());
        });
    for (auto& t : ts) t.join();
    std::set<int> all;
    for (auto& v : got) all.insert(v.begin(), v.end());
    // The set drops repeats, so it reaches 4 * 500 = 2000 only if no two threads got the same key.
    // A failed call would add -1 to the set, which the used count below would reveal.
    EXPECT_EQ(static_cast<int>(all.size()), kThreads * kEach);
    EXPECT_EQ(keys.used_count(), kThreads * kEach);
}

}  // namespace
