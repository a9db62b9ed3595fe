// BTree engine (structure, walks, change stamps, parallel readers) and BTreeManager (references, lookups, scans).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <functional>
#include <memory>
#include <new>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "log/Log.h"
#include "log/Printer.h"
#include "util/BTree.h"
#include "util/BTreeManager.h"
#include "util/CString.h"
#include "util/String.h"

namespace {

using PV = BT_Path::PathVector;

// The element comes first and the key second; the sign tells where the element lies relative to
// the key. Two comparisons stand in place of a - b, which could overflow: for 3 and 5 they give 0
// - 1 = -1.
int cmp_int(void* e, void* k) {
    int a = *static_cast<int*>(e);
    int b = *static_cast<int*>(k);
    return (a > b) - (a < b);
}

// Lets an element and the end of a walk be compared as plain ints in one assertion; no element in
// these tests has the value INT_MIN.
int val(void* e) { return e ? *static_cast<int*>(e) : INT_MIN; }   // INT_MIN stands for null

// The elements 0, 2, 4, .. in one array, so odd keys fall between them.
struct IntTree {
    // The tree stores pointers into pool, so pool gets its full size here and must not grow later.
    // It is declared before tree, so it is built first and destroyed last; another member order
    // would break that.
    IntTree(int n, int node_size, int min_fill)
        : pool(static_cast<size_t>(n)), tree(node_size, -1, 0, 0, 0, 0, min_fill, min_fill, cmp_int),
          path(&tree) {
        for (int i = 0; i < n; ++i) pool[static_cast<size_t>(i)] = 2 * i;
        PV pv(0, 5);
        for (int& v : pool) {
            // The search misses and leaves pv at the gap where the value belongs, and
            // insert_element puts the pointer at that position.
            path.locate_value(pv, &v, nullptr);
            path.insert_element(pv, &v);
        }
    }
    std::vector<int> pool;
    BTree tree;
    BT_Path path;
};

std::vector<int> walk_forward(BT_Path& path, PV& pv) {
    std::vector<int> out;
    // A null element ends the loop and leaves pv past the last element, a place from which
    // locate_previous can turn back.
    for (void* e = path.locate_first(pv); e; e = path.locate_next(pv)) out.push_back(val(e));
    return out;
}

std::vector<int> elements_of(const BTree& t) {
    std::vector<void*> all;
    // Collects the elements without a path, so the result can be held against the walks made with
    // one.
    t.elements(all);
    std::vector<int> out;
    for (void* e : all) out.push_back(val(e));
    return out;
}

std::vector<int> visited(const BTree& t) {
    std::vector<int> out;
    t.visit([](void* e, void* o) { static_cast<std::vector<int>*>(o)->push_back(val(e)); }, &out);
    return out;
}

std::vector<int> walk_backward(BT_Path& path, PV& pv) {
    std::vector<int> out;
    for (void* e = path.locate_last(pv); e; e = path.locate_previous(pv)) out.push_back(val(e));
    return out;
}

}  // namespace

// Each operation picks a random key and flips it: an absent one is inserted, a present one
// deleted. A std::set gets the same change and supplies the expected answers for lookups,
// neighbours and counts.
TEST(BTreeEngine, RandomChangesMatchAnOrderedSet) {
    struct Case {
        const char* name;
        int node_size, leaf_min, inner_min;
        int keys, ops;
        int min_depth;   // the run must reach at least this depth
    };
    const Case kCases[] = {
        {"smallest nodes", 3, 1, 1, 300, 6000, 5},
        {"order four", 4, 2, 2, 400, 6000, 4},
        {"uneven fill", 7, 1, 3, 500, 6000, 3},
        {"index shape", 64, 32, 32, 4000, 9000, 2},
        // A root leaf starts small and moves to roomier nodes as it fills.
        {"a root leaf that grows and shrinks", 64, 32, 32, 60, 3000, 1},
        {"values out of range are clamped", 0, -4, 99, 200, 3000, 4},
        // Trees that empty often: each refill starts a new first root.
        {"a first root that splits, merges and comes again", 3, 1, 1, 5, 6000, 2},
        {"a first root that grows, empties and comes again", 64, 32, 32, 6, 6000, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The seed is fixed, so a failure comes back at the same operation number.
        std::mt19937 rng(20240611);
        std::vector<int> pool(static_cast<size_t>(c.keys));
        std::iota(pool.begin(), pool.end(), 0);
        BTree t(c.node_size, -1, 0, 0, 0, 0, c.leaf_min, c.inner_min, cmp_int);
        BT_Path path(&t);
        PV pv(0, 5);
        std::set<int> model;
        int deepest = 0;
        for (int op = 0; op < c.ops; ++op) {
            int* e = &pool[rng() % pool.size()];
            const uint64_t stamp = t.stamp();
            void* found = path.locate_value(pv, e, nullptr);
            ASSERT_EQ(found != nullptr, model.count(*e) == 1u);
            bool insert = !found;
            if (insert) {
                ASSERT_EQ(path.insert_element(pv, e), 1);
                model.insert(*e);
                // After an insert the path stands on the new element; after a delete it stands in
                // the gap, where current is null.
                ASSERT_EQ(path.current(pv), e);
            } else {
                ASSERT_EQ(path.delete_element(pv), 1);
                model.erase(*e);
                ASSERT_EQ(path.current(pv), nullptr);
            }
            ASSERT_NE(t.stamp(), stamp) << "a change is seen in the stamp";
            // From where the change left the path: successor, then back.
            auto succ = model.upper_bound(*e);
            // The model already holds the change. Inserting 5 into {2, 4, 6} gives successor 6 and
            // predecessor 4; deleting 4 from {2, 4, 6} gives 6 and 2. lower_bound lands on the
            // inserted element itself or on the successor of a deleted one, so the entry before it
            // is the predecessor either way.
            auto lower = model.lower_bound(*e);
            int pred = lower == model.begin() ? INT_MIN : *std::prev(lower);
            ASSERT_EQ(val(path.locate_next(pv)), succ == model.end() ? INT_MIN : *succ);
            // After an insert the first step back returns to the new element. A deleted one is no
            // longer there, so a single step back already gives the predecessor.
            if (insert) {
                ASSERT_EQ(val(path.locate_previous(pv)), *e);
            }
            ASSERT_EQ(val(path.locate_previous(pv)), pred);

            string why;
            // Checked after each operation, so that the reason and the number point at the first
            // change that broke a rule.
            ASSERT_EQ(t.check(nullptr, &why), 1) << why.c_str() << " after op " << op;
            ASSERT_EQ(t.count(), static_cast<int>(model.size()));
            deepest = std::max(deepest, t.depth());
        }
        // Guards the test itself: without it a row could pass on a tree that stayed shallower than
        // the row is meant to cover.
        EXPECT_GE(deepest, c.min_depth);
        std::vector<int> fwd(model.begin(), model.end());
        EXPECT_EQ(walk_forward(path, pv), fwd);
        EXPECT_EQ(elements_of(t), fwd);
        std::vector<int> back(model.rbegin(), model.rend());
        EXPECT_EQ(walk_backward(path, pv), back);
        // Empty it completely from the front.
        while (void* first = path.locate_first(pv)) {
            ASSERT_EQ(path.delete_element(pv), 1);
            model.erase(val(first));
            ASSERT_EQ(t.check(), 1);
        }
        EXPECT_EQ(t.count(), 0);
        EXPECT_EQ(t.depth(), 0);
    }
}

TEST(BTreeEngine, OrderedWalksBothWays) {
    struct Case {
        const char* name;
        int n, node_size, min_fill;
    };
    const Case kCases[] = {
        {"empty", 0, 4, 2}, {"one element", 1, 4, 2}, {"one leaf", 3, 4, 2},
        {"deep small nodes", 500, 3, 1}, {"wide nodes", 5000, 64, 32},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        IntTree it(c.n, c.node_size, c.min_fill);
        PV pv(0, 5);
        std::vector<int> want(static_cast<size_t>(c.n));
        for (int i = 0; i < c.n; ++i) want[static_cast<size_t>(i)] = 2 * i;
        EXPECT_EQ(walk_forward(it.path, pv), want);
        EXPECT_EQ(elements_of(it.tree), want);
        EXPECT_EQ(visited(it.tree), want);
        // Walking off the end leaves the path there: one step back is the last.
        EXPECT_EQ(it.path.locate_next(pv), nullptr);
        EXPECT_EQ(val(it.path.locate_previous(pv)), c.n ? 2 * (c.n - 1) : INT_MIN);
        std::reverse(want.begin(), want.end());
        EXPECT_EQ(walk_backward(it.path, pv), want);
        EXPECT_EQ(val(it.path.locate_next(pv)), c.n ? 0 : INT_MIN);
    }
}

TEST(BTreeEngine, MissLeavesPathAtTheGap) {
    struct Case {
        const char* name;
        int key;
        int next, previous;   // INT_MIN: none
    };
    const Case kCases[] = {
        {"before all", -1, 0, INT_MIN},
        {"between", 51, 52, 50},
        {"between leaves", 129, 130, 128},
        {"after all", 1000, INT_MIN, 398},
    };
    IntTree it(200, 4, 2);   // 0 .. 398, several levels deep
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        PV pv(0, 5);
        int key = c.key;
        EXPECT_EQ(it.path.locate_value(pv, &key, nullptr), nullptr);
        EXPECT_EQ(it.path.current(pv), nullptr);
        EXPECT_EQ(val(it.path.locate_next(pv)), c.next);
        // The search is repeated because locate_next has moved the path out of the gap. For key 51
        // the two steps must give 52 and 50.
        EXPECT_EQ(it.path.locate_value(pv, &key, nullptr), nullptr);
        EXPECT_EQ(val(it.path.locate_previous(pv)), c.previous);
    }
    // A hit stands at the element; another comparison function may search.
    PV pv(0, 5);
    int key = 200;
    EXPECT_EQ(val(it.path.locate_value(pv, &key, nullptr)), 200);
    EXPECT_EQ(val(it.path.current(pv)), 200);
    auto explicit_cmp = [](void* e, void* k) { return cmp_int(e, k); };
    // The plus sign turns the lambda into a plain function pointer. It takes the place of cmp_int
    // for this one search; the null in the calls above leaves the tree's own function in use.
    EXPECT_EQ(val(it.path.locate_value(pv, &key, +explicit_cmp)), 200);
}

TEST(BTreeEngine, DeleteWhileWalkingWithOnePath) {
    IntTree it(1000, 4, 2);
    PV pv(0, 5);
    std::vector<int> kept;
    for (void* e = it.path.locate_first(pv); e;) {
        // The values are even, so these are the multiples of 6: 334 of the 1000 elements go and
        // 666 stay.
        if (val(e) % 3 == 0) {
            ASSERT_EQ(it.path.delete_element(pv), 1);
        } else {
            kept.push_back(val(e));
        }
        // One step serves both branches. From a kept element it goes to the next one, and from the
        // gap left by a delete it goes to the element behind the gap, so none is skipped.
        e = it.path.locate_next(pv);
    }
    ASSERT_EQ(it.tree.check(), 1);
    EXPECT_EQ(walk_forward(it.path, pv), kept);
    EXPECT_EQ(it.tree.count(), static_cast<int>(kept.size()));
}

TEST(BTreeEngine, PathsThatAreNotPositioned) {
    IntTree it(50, 4, 2);
    int extra = 7;
    PV fresh(0, 5);
    // A path vector that was never located has no position, and each of these calls reports that
    // with null or 0 and leaves the tree as it was.
    EXPECT_EQ(it.path.locate_next(fresh), nullptr);
    EXPECT_EQ(it.path.locate_previous(fresh), nullptr);
    EXPECT_EQ(it.path.current(fresh), nullptr);
    EXPECT_EQ(it.path.insert_element(fresh, &extra), 0);
    EXPECT_EQ(it.path.delete_element(fresh), 0);
    // At a gap there is nothing to delete.
    EXPECT_EQ(it.path.locate_value(fresh, &extra, nullptr), nullptr);
    EXPECT_EQ(it.path.delete_element(fresh), 0);
    EXPECT_EQ(it.tree.count(), 50);
    // Inserting while standing at an element puts the new one before it.
    int twin = 10;
    EXPECT_EQ(val(it.path.locate_value(fresh, &twin, nullptr)), 10);
    // insert_element goes by the path's position and accepts an equal element. Keeping values
    // unique is up to the caller, who searches first and inserts on a miss.
    ASSERT_EQ(it.path.insert_element(fresh, &twin), 1);
    EXPECT_EQ(it.path.current(fresh), &twin);
    EXPECT_EQ(it.path.locate_next(fresh), &it.pool[5]);
    // Any path may insert into an empty tree.
    BTree empty(cmp_int);
    BT_Path ep(&empty);
    PV never(0, 5);
    // The same call on a path without a position was refused above because that tree had elements.
    EXPECT_EQ(ep.insert_element(never, &extra), 1);
    EXPECT_EQ(ep.current(never), &extra);
}

TEST(BTreeEngine, DestroyEmptiesAndOwnPathResets) {
    IntTree it(300, 4, 2);
    PV own(0, 5);
    // Once own is bound, steps made with it show in it.path.position, which the owner sets to -1
    // when the tree changes by other means.
    it.path.bind(&own);
    EXPECT_EQ(val(it.path.locate_first(own)), 0);
    EXPECT_GT(it.path.position, 0);
    it.tree.destroy();
    EXPECT_EQ(it.tree.count(), 0);
    EXPECT_EQ(it.tree.depth(), 0);
    EXPECT_EQ(it.tree.check(), 1);
    it.path.position = -1;   // what the owner does after emptying the tree
    // With the position reset the step answers null; a position left from before the change would
    // be caught as a stale path.
    EXPECT_EQ(it.path.locate_next(own), nullptr);
    EXPECT_EQ(it.pool[0], 0);   // elements untouched
    int v = 5;
    EXPECT_EQ(it.path.locate_value(own, &v, nullptr), nullptr);
    EXPECT_EQ(it.path.insert_element(own, &v), 1);
    // The first insert builds a tree of one level, and the path's position is then 1.
    EXPECT_EQ(it.path.position, 1);
}

// A tree built from sorted elements keeps every structural rule at any
// count and node size, replaces what it held, and takes changes after.
TEST(BTreeEngine, AssignSortedBuildsASoundTreeAtEveryCount) {
    struct Shape {
        int node_size, min_fill;
    };
    const Shape kShapes[] = {{64, 32}, {32, 16}, {3, 1}, {4, 2}, {5, 2}, {9, 4}};
    std::vector<int> counts;
    // A run without gaps up to 300 takes in counts just below, at and just above full nodes of the
    // small shapes; the larger counts include the neighbours of 4096, which is 64 times 64.
    for (int n = 0; n <= 300; ++n) counts.push_back(n);
    for (int n : {4095, 4096, 4097, 10000}) counts.push_back(n);
    for (const Shape& sh : kShapes) {
        for (int n : counts) {
            SCOPED_TRACE(testing::Message() << "node size " << sh.node_size << ", " << n << " elements");
            IntTree it(7, sh.node_size, sh.min_fill);   // the old contents, replaced
            std::vector<int> pool(static_cast<size_t>(n));
            std::vector<void*> sorted;
            for (int i = 0; i < n; ++i) {
                // Odd values, while the tree being replaced held the even numbers 0 to 12, so a
                // leftover would stand out.
                pool[static_cast<size_t>(i)] = 2 * i + 1;
                sorted.push_back(&pool[static_cast<size_t>(i)]);
            }
            // The pointers go in already in rising order. pool must keep its size from here on,
            // since the tree points into it.
            it.tree.assign_sorted(sorted.data(), n);
            string why;
            ASSERT_EQ(it.tree.check(nullptr, &why), 1) << why.c_str();
            ASSERT_EQ(it.tree.count(), n);
            std::vector<int> want;
            for (int v : pool) want.push_back(v);
            ASSERT_EQ(elements_of(it.tree), want);
            PV pv(0, 5);
            ASSERT_EQ(walk_forward(it.path, pv), want);
            // Searches, inserts and deletes work on the built tree.
            int extra = 0;
            // The value 0 was in the old tree, so this miss also shows that it is gone. The insert
            // that follows puts 0 before the smallest built element, 1.
            EXPECT_EQ(it.path.locate_value(pv, &extra, nullptr), nullptr);
            ASSERT_EQ(it.path.insert_element(pv, &extra), 1);
            // An empty build has no middle element to delete; the final count is then 1, and
            // otherwise n.
            if (n > 0) {
                ASSERT_EQ(it.path.locate_value(pv, &pool[static_cast<size_t>(n / 2)], nullptr),
                          &pool[static_cast<size_t>(n / 2)]);
                ASSERT_EQ(it.path.delete_element(pv), 1);
            }
            ASSERT_EQ(it.tree.check(nullptr, &why), 1) << why.c_str();
            EXPECT_EQ(it.tree.count(), n + 1 - (n > 0 ? 1 : 0));
        }
    }
}

// A path taken before the build is left behind, as after any change.
TEST(BTreeEngine, AssignSortedLeavesOldPathsBehind) {
    IntTree it(100, 4, 2);
    PV own(0, 5);
    it.path.bind(&own);
    ASSERT_EQ(val(it.path.locate_first(own)), 0);
    const uint64_t stamp = it.tree.stamp();
    std::vector<void*> same;
    for (int& v : it.pool) same.push_back(&v);
    it.tree.assign_sorted(same.data(), static_cast<int>(same.size()));
    EXPECT_NE(it.tree.stamp(), stamp);
    it.path.position = -1;   // what an owner does after the tree changed under it
    EXPECT_EQ(it.path.locate_next(own), nullptr);
    EXPECT_EQ(val(it.path.locate_first(own)), 0);
}

namespace {

// A path walked after the tree changed through another path.
void walk_after_change() {
    IntTree it(100, 4, 2);
    PV walker(0, 5);
    PV changer(0, 5);
    it.path.locate_first(walker);
    // Both vectors stand on the first element. The delete goes through changer, which stays
    // usable, while walker still carries its position from before the change, so its next step has
    // to end the process.
    it.path.locate_first(changer);
    it.path.delete_element(changer);
    it.path.locate_next(walker);
}

// A fixed-size vector too small for the path.
void walk_with_tiny_vector() {
    IntTree it(100, 4, 2);
    PV tiny(1, 0);
    it.path.locate_first(tiny);
}

}  // namespace

TEST(BTreeEngineDeathTest, MisusedPathsEndTheProcess) {
    // The threadsafe style runs the test program anew for the dying statement instead of going on
    // from a fork, which matters because other tests here start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(walk_after_change(), "BTree path used after its tree changed");
    EXPECT_DEATH(walk_with_tiny_vector(), "BTree path vector cannot hold");
}

TEST(BTreeEngine, ReadersWalkInParallelWithOwnPaths) {
    IntTree it(6000, 4, 2);
    constexpr int kThreads = 8;
    // The threads just count mismatches; the assertion is made once, after the joins.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The tree and it.path are shared. The position lives in a vector of the thread's own,
            // which is what lets the readers work side by side.
            PV pv(0, 5);
            std::mt19937 rng(static_cast<unsigned>(t));
            int expect = 0;
            for (void* e = it.path.locate_first(pv); e; e = it.path.locate_next(pv), expect += 2)
                if (val(e) != expect) ++failures;
            // A right walk makes 6000 steps of 2; a shorter or longer one ends on another number.
            if (expect != 12000) ++failures;
            for (int i = 0; i < 2000; ++i) {
                int key = static_cast<int>(rng() % 12001);
                void* hit = it.path.locate_value(pv, &key, nullptr);
                if ((hit != nullptr) != (key % 2 == 0)) ++failures;
                // A hit on 8 must step to 10, and a miss on 7 to 8; past 11998 there is no
                // element, shown as INT_MIN.
                int up = key % 2 == 0 ? key + 2 : key + 1;
                if (val(it.path.locate_next(pv)) != (up <= 11998 ? up : INT_MIN)) ++failures;
            }
            expect = 11998;
            for (void* e = it.path.locate_last(pv); e; e = it.path.locate_previous(pv), expect -= 2)
                if (val(e) != expect) ++failures;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---- BTreeManager -----------------------------------------------------------

namespace {

struct FakeStep {
    explicit FakeStep(const char* i) : id(i) {}
    string id;
    std::atomic<int> refs{1};   // the creator's reference
    // Counts the calls that came with a label, so a test can tell that the index passes null.
    std::atomic<int> labelled{0};
    void get_ref(const char* label) {
        ++refs;
        if (label) ++labelled;
    }
    void rel_ref(const char* label) {
        --refs;
        if (label) ++labelled;
    }
};

// The key here is a bare id string, while step_compare below serves indexes whose key is itself a
// step. The void pointers hide a mix-up from the compiler, so the function has to be paired with
// the index's key type by hand.
int step_id_compare(void* e, void* k) {
    return strcmpx(static_cast<FakeStep*>(e)->id.c_str(), static_cast<string*>(k)->c_str());
}
int step_compare(void* a, void* b) {
    return strcmpx(static_cast<FakeStep*>(a)->id.c_str(), static_cast<FakeStep*>(b)->id.c_str());
}

struct FakeClassRec {
    explicit FakeClassRec(const char* n) : name(n) {}
    string name;
};
int class_name_compare(void* e, void* k) {
    return strcmpx(static_cast<FakeClassRec*>(e)->name.c_str(), static_cast<char*>(k));
}

// A class record whose construction runs out of storage.
struct StarvedClassRec {
    // Throwing from the constructor drives record creation into its out-of-storage branch without
    // using up memory.
    explicit StarvedClassRec(const char*) { throw std::bad_alloc(); }
    string name;
};
int starved_compare(void*, void*) { return 1; }

struct FakeJob {
    explicit FakeJob(const char* i) : id(i) {}
    string id;
    int refs = 1;
    void get_ref(const char*) { ++refs; }
    void rel_ref(const char*) { --refs; }
};
int job_id_compare(void* e, void* k) {
    return strcmpx(static_cast<FakeJob*>(e)->id.c_str(), static_cast<string*>(k)->c_str());
}

// Logs its lock operations, so the print form's order shows in the log.
struct LoggedLock : Semaphore {
    LoggedLock() : Semaphore(1, 0, 0) {}
    void pr() override {
        // Logged before the base call, so the captured text shows where in the print form the lock
        // is taken and released.
        dprintfx(D_ALWAYS, 0, "[pr]\n");
        Semaphore::pr();
    }
    void v() override {
        dprintfx(D_ALWAYS, 0, "[v]\n");
        Semaphore::v();
    }
};
struct FakeMachine {
    FakeMachine(const char* n, float p, float l) : name(n), priority(p), loadavg(l) {}
    string name;
    float priority;
    float loadavg;
    LoggedLock lock;
    int refs = 1;
    void get_ref(const char*) { ++refs; }
    void rel_ref(const char*) { --refs; }
};
// Orders by priority alone, so two machines of equal priority would count as the same element and
// enqueue would refuse the second.
int machine_prio_compare(void* a, void* b) {
    float x = static_cast<FakeMachine*>(a)->priority;
    float y = static_cast<FakeMachine*>(b)->priority;
    return (x > y) - (x < y);
}

}  // namespace

// The unnamed namespace is closed for these: a specialization must stand in a namespace that
// encloses its template, and it must be declared before the first use that would instantiate it.
template <>
struct BTreeTraits<FakeStep, FakeStep> : BTreeCountedTraits<FakeStep, FakeStep> {
    static void print(FakeStep* s) { btree_print_step(s->id.c_str()); }
};
template <>
struct BTreeTraits<FakeClassRec, char> : BTreePlainTraits<FakeClassRec, char> {
    // do_get comes here for a name it does not find, and the new record then counts as part of the
    // index; find does not come here and answers null.
    static FakeClassRec* on_miss(char* name) { return btree_new_class_record<FakeClassRec>(name); }
    static void print(FakeClassRec* c) { btree_print_class(c->name.c_str()); }
};
template <>
struct BTreeTraits<StarvedClassRec, char> : BTreePlainTraits<StarvedClassRec, char> {
    static StarvedClassRec* on_miss(char* name) { return btree_new_class_record<StarvedClassRec>(name); }
};
template <>
struct BTreeTraits<FakeJob, string> : BTreeCountedTraits<FakeJob, string> {
    // No return statement follows, because the call ends the process with the message that
    // FatalMisses looks for.
    static FakeJob* on_miss(string* id) { btree_invalid_job_get(id->c_str()); }
};
template <>
struct BTreeTraits<FakeMachine, FakeMachine> : BTreeCountedTraits<FakeMachine, FakeMachine> {
    static void print(FakeMachine* m) { btree_print_machine(m->lock, m->name.c_str(), m->priority, m->loadavg); }
};

namespace {
using StepIndex = BTreeManager<FakeStep, string>;
}

TEST(BTreeManager, EnqueueAndDequeueCountReferences) {
    // The count a.refs goes from 1 for its creator to 2 once global holds it, to 3 with other, and
    // back to 2 after global lets go. The reference taken by find is given back at once so that it
    // does not blur these numbers.
    StepIndex global(step_id_compare), other(step_id_compare);
    FakeStep a("a.1"), b("b.1"), twin("a.1");
    EXPECT_EQ(global.enqueue(&a, &a.id), 1);
    EXPECT_EQ(global.enqueue(&b, &b.id), 1);
    EXPECT_EQ(a.refs, 2);
    // A second step with the same id is refused and gains nothing.
    EXPECT_EQ(global.enqueue(&twin, &twin.id), 0);
    EXPECT_EQ(twin.refs, 1);
    string ka("a.1");
    FakeStep* held = global.find(&ka);
    EXPECT_EQ(held, &a);
    held->rel_ref(nullptr);
    // One reference per index holding the element.
    EXPECT_EQ(other.enqueue(&a, &a.id), 1);
    EXPECT_EQ(a.refs, 3);
    // Dequeue of an absent key releases nothing.
    string absent("zz.9");
    EXPECT_EQ(global.dequeue(&absent), 0);
    EXPECT_EQ(a.refs, 3);
    EXPECT_EQ(b.refs, 2);
    EXPECT_EQ(global.dequeue(&ka), 1);
    EXPECT_EQ(a.refs, 2);
    EXPECT_EQ(global.dequeue(&ka), 0);
    EXPECT_EQ(a.refs, 2);
    EXPECT_EQ(global.count(), 1);
    EXPECT_EQ(a.labelled + b.labelled, 0);   // the index's references carry no label
}

TEST(BTreeManager, LookupsTakeOneReferenceForTheCaller) {
    struct Case {
        const char* name;
        FakeStep* (*lookup)(StepIndex&, string*);
    };
    // The do_ forms are called with the lock already held, the others without it. Their result is
    // kept in a variable so that the lock can be released before returning.
    const Case kCases[] = {
        {"find", [](StepIndex& x, string* k) { return x.find(k); }},
        {"find with a path", [](StepIndex& x, string* k) {
             StepIndex::PathVector pv(0, 5);
             return x.find(pv, k);
         }},
        {"find_r", [](StepIndex& x, string* k) { return x.find_r(k); }},
        {"do_find", [](StepIndex& x, string* k) {
             x.lock.p();
             FakeStep* s = x.do_find(k);
             x.lock.v();
             return s;
         }},
        {"do_get", [](StepIndex& x, string* k) {
             x.lock.p();
             FakeStep* s = x.do_get(k);
             x.lock.v();
             return s;
         }},
    };
    StepIndex idx(step_id_compare);
    FakeStep s1("s.1"), s2("s.2");
    idx.enqueue(&s2, &s2.id);
    idx.enqueue(&s1, &s1.id);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        string k("s.2"), missing("s.3");
        EXPECT_EQ(c.lookup(idx, &k), &s2);
        EXPECT_EQ(s2.refs, 3);
        s2.rel_ref(nullptr);
        EXPECT_EQ(c.lookup(idx, &missing), nullptr);
        EXPECT_EQ(s1.refs, 2);
        // A get that misses adds nothing to this index, unlike the one for class records further
        // down.
        EXPECT_EQ(idx.count(), 2);
    }
}

TEST(BTreeManager, NullKeyMakesTheObjectItsKey) {
    BTreeManager<FakeStep, FakeStep> q(step_compare);
    FakeStep c("c.1"), a("a.1"), b("b.1"), twin("b.1");
    q.lock.p();
    EXPECT_EQ(q.do_enqueue(&c, nullptr), 1);
    EXPECT_EQ(q.do_enqueue(&a, nullptr), 1);
    EXPECT_EQ(q.do_enqueue(&b, nullptr), 1);
    // With a null key twin serves as its own key; b is already there with an equal id, so twin is
    // refused.
    EXPECT_EQ(q.do_enqueue(&twin, nullptr), 0);
    q.lock.v();
    EXPECT_EQ(twin.refs, 1);
    FakeStep* found = q.find(&twin);   // the key is a step comparing equal
    EXPECT_EQ(found, &b);
    found->rel_ref(nullptr);
    EXPECT_EQ(b.refs, 2);
    EXPECT_EQ(q.dequeue(&b), 1);
    EXPECT_EQ(b.refs, 1);
}

// The first element goes without a search; any other, or a key that only
// compares equal, is searched for as by dequeue.
TEST(BTreeManager, DequeueFrontRemovesAsDequeueDoes) {
    std::vector<std::unique_ptr<FakeStep>> steps;   // outlives the index, which releases them
    BTreeManager<FakeStep, FakeStep> q(step_compare);
    for (int i = 0; i < 300; ++i) {   // enough for inner nodes
        // Three padded digits make the text order equal the numeric order; without the padding
        // s.10 would come before s.2.
        steps.push_back(std::make_unique<FakeStep>(string::format("s.%03d", i).c_str()));
        ASSERT_EQ(q.enqueue(steps.back().get(), nullptr), 1);
    }
    FakeStep twin("s.150"), absent("t.1");
    // twin compares equal to step 150 but has another address, and step 150 is not at the front
    // either, so it has to be searched for. The index releases the element it holds, not the key.
    EXPECT_EQ(q.dequeue_front(&twin), 1);
    EXPECT_EQ(steps[150]->refs, 1);
    EXPECT_EQ(twin.refs, 1);
    EXPECT_EQ(q.dequeue_front(&absent), 0);
    EXPECT_EQ(q.dequeue_front(steps[150].get()), 0);
    // The last element, again away from the front. The loop then removes the rest from the front,
    // where each is first by its turn; 150 is skipped because it is gone already.
    EXPECT_EQ(q.dequeue_front(steps[299].get()), 1);
    for (int i = 0; i < 299; ++i) {
        if (i == 150) continue;
        ASSERT_EQ(q.dequeue_front(steps[static_cast<size_t>(i)].get()), 1) << i;
        EXPECT_EQ(steps[static_cast<size_t>(i)]->refs, 1);
        ASSERT_EQ(q.tree.check(), 1) << i;
    }
    EXPECT_EQ(q.count(), 0);
    EXPECT_EQ(q.path.path_vector.size(), 0);   // an emptied index keeps no storage
}

// A reorder after keys changed: the index holds the given elements in the
// given order, gives back its references on those that leave and keeps the
// others'.
TEST(BTreeManager, ReorderRebuildsInTheNewOrderAndReleasesThoseThatLeave) {
    std::vector<std::unique_ptr<FakeStep>> steps;   // outlive the index
    BTreeManager<FakeStep, FakeStep> q(step_compare);
    for (int i = 0; i < 200; ++i) {
        steps.push_back(std::make_unique<FakeStep>(string::format("s.%03d", i).c_str()));
        ASSERT_EQ(q.enqueue(steps.back().get(), nullptr), 1);
    }
    // Steps 10..59 take new ids past all others; 60..64 leave.
    std::vector<FakeStep*> ordered;
    std::vector<FakeStep*> left;
    // The new order is steps 0 to 9 and 65 to 199, then the fifty renamed ones, 195 in total. It
    // agrees with the comparison function because z sorts after s.
    for (int i = 0; i < 200; ++i)
        if (i < 10 || i >= 65) ordered.push_back(steps[static_cast<size_t>(i)].get());
    for (int i = 10; i < 60; ++i) {
        // The ids change while the steps are still in the index, which leaves the tree out of
        // order until do_reorder; a search in between could go astray.
        steps[static_cast<size_t>(i)]->id = string::format("z.%03d", i);
        ordered.push_back(steps[static_cast<size_t>(i)].get());
    }
    for (int i = 60; i < 65; ++i) left.push_back(steps[static_cast<size_t>(i)].get());
    q.lock.p();
    ASSERT_NE(q.path.locate_first(), nullptr);
    q.do_reorder(ordered, left);
    EXPECT_EQ(q.path.position, -1);   // the built-in path starts afresh
    std::vector<FakeStep*> walked;
    for (FakeStep* s = q.path.locate_first(); s; s = q.path.locate_next()) walked.push_back(s);
    q.lock.v();
    EXPECT_EQ(walked, ordered);
    EXPECT_EQ(q.tree.check(), 1);
    // One reference is the creator's; a step that stayed has a second one, held by the index.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(steps[static_cast<size_t>(i)]->refs, (i >= 60 && i < 65) ? 1 : 2) << i;
    // The moved steps are found by their new ids, the others by their old ones.
    FakeStep moved("z.020"), stayed("s.100"), gone("s.062");
    EXPECT_EQ(q.dequeue(&moved), 1);
    EXPECT_EQ(q.dequeue(&stayed), 1);
    EXPECT_EQ(q.dequeue(&gone), 0);
}

TEST(BTreeManager, ScanVisitsInOrder) {
    std::vector<std::unique_ptr<FakeStep>> steps;   // outlives the index, which releases them
    StepIndex idx(step_id_compare);
    for (const char* id : {"m.3", "a.7", "z.1", "b.2", "m.10"}) {
        steps.push_back(std::make_unique<FakeStep>(id));
        idx.enqueue(steps.back().get(), &steps.back()->id);
    }
    struct Seen {
        std::vector<std::string> ids;
        void* b = nullptr;
    } seen;
    int marker = 0;
    auto collect = [](FakeStep* s, void* a, void* b) {
        Seen* into = static_cast<Seen*>(a);
        into->ids.push_back(s->id.c_str());
        into->b = b;
    };
    // The order is by text, so m.10 comes before m.3.
    const std::vector<std::string> want = {"a.7", "b.2", "m.10", "m.3", "z.1"};
    idx.scan(+collect, &seen, &marker);
    EXPECT_EQ(seen.ids, want);
    EXPECT_EQ(seen.b, &marker);
    seen.ids.clear();
    StepIndex::PathVector pv(0, 5);
    idx.scan(pv, +collect, &seen, nullptr);
    EXPECT_EQ(seen.ids, want);
    EXPECT_EQ(steps[0]->refs, 2);   // scans take no references
}

TEST(BTreeManager, ScanPrintForms) {
    BTreeManager<FakeStep, FakeStep> steps(step_compare);
    BTreeManager<FakeClassRec, char> classes(class_name_compare);
    BTreeManager<FakeMachine, FakeMachine> machines(machine_prio_compare);
    FakeStep s("host.12.0");
    FakeMachine m1("node1", 2.5f, 0.25f), m0("node0", 1.0f, 3.0f);
    {
        // Empty indexes call nothing and print nothing.
        ScopedLogCapture cap;
        // With a null function, scan falls back to print from the element's traits.
        steps.scan(nullptr, nullptr, nullptr);
        classes.scan(nullptr, nullptr, nullptr);
        machines.scan(nullptr, nullptr, nullptr);
        EXPECT_EQ(cap.text(), "");
    }
    steps.enqueue(&s, nullptr);
    machines.enqueue(&m1, nullptr);
    // Enqueued second but printed first: priority 1.0 sorts before 2.5.
    machines.enqueue(&m0, nullptr);
    char name[] = "short";
    classes.lock.p();
    FakeClassRec* rec = classes.do_get(name);
    classes.lock.v();

    struct Case {
        const char* name;
        unsigned flags;
        std::function<void()> scan;
        const char* text;
    };
    const Case kCases[] = {
        {"step", ~0u, [&] { steps.scan(nullptr, nullptr, nullptr); }, "\t\t\tFound step host.12.0\n"},
        {"class", ~0u, [&] { classes.scan(nullptr, nullptr, nullptr); }, "\t\tClass short\n"},
        {"machine with lock traces", ~0u, [&] { machines.scan(nullptr, nullptr, nullptr); },
         " LOCK: Requested shared lock for cmMachine for machine node0 in print_contents\n"
         "[pr]\n"
         " LOCK: Acquired shared lock for cmMachine for machine node0 in print_contents\n"
         "\t\tmachine node0   priority=1.000000   loadavg=3.000000\n"
         "[v]\n"
         " LOCK: Released shared lock for cmMachine for machine node0 in print_contents\n\n"
         " LOCK: Requested shared lock for cmMachine for machine node1 in print_contents\n"
         "[pr]\n"
         " LOCK: Acquired shared lock for cmMachine for machine node1 in print_contents\n"
         "\t\tmachine node1   priority=2.500000   loadavg=0.250000\n"
         "[v]\n"
         " LOCK: Released shared lock for cmMachine for machine node1 in print_contents\n\n"},
        {"machine without lock traces", D_ALWAYS, [&] {
             // With D_ALWAYS alone the LOCK lines drop out, while the lock is still taken and
             // released. Indexes of different element types share one path vector type, so the one
             // named through StepIndex fits here.
             StepIndex::PathVector pv(0, 5);
             machines.scan(pv, nullptr, nullptr, nullptr);
         },
         "[pr]\n\t\tmachine node0   priority=1.000000   loadavg=3.000000\n[v]\n"
         "[pr]\n\t\tmachine node1   priority=2.500000   loadavg=0.250000\n[v]\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture cap(c.flags, 0);
        c.scan();
        EXPECT_EQ(cap.text(), c.text);
    }
    delete rec;
}

TEST(BTreeManager, GetCreatesMissingClassRecords) {
    BTreeManager<FakeClassRec, char> classes(class_name_compare);
    char small[] = "small", large[] = "large";
    classes.lock.p();
    FakeClassRec* first = classes.do_get(small);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name, "small");
    EXPECT_EQ(classes.do_get(small), first);
    FakeClassRec* other = classes.do_get(large);
    classes.lock.v();
    EXPECT_NE(other, first);
    EXPECT_EQ(classes.count(), 2);
    EXPECT_EQ(classes.find(small), first);   // uncounted: nothing to give back
    char none[] = "none";
    EXPECT_EQ(classes.find(none), nullptr);   // only do_get creates
    EXPECT_EQ(classes.count(), 2);
    // The index never frees its records; its owner does.
    classes.lock.p();
    // Cleared before the deletes, so the index holds no pointer to a deleted record.
    classes.do_clear();
    classes.lock.v();
    delete first;
    delete other;
}

TEST(BTreeManager, ClearReleasesNothingAndResetsThePath) {
    StepIndex idx(step_id_compare);
    FakeStep a("a"), b("b");
    idx.enqueue(&a, &a.id);
    idx.enqueue(&b, &b.id);
    idx.lock.p();
    EXPECT_EQ(idx.path.locate_first(), &a);
    idx.do_clear();
    EXPECT_EQ(idx.path.position, -1);
    EXPECT_EQ(idx.path.locate_next(), nullptr);   // reset, so not a stale path
    idx.lock.v();
    EXPECT_EQ(idx.count(), 0);
    EXPECT_EQ(a.refs, 2);   // the user releases what the index held
    EXPECT_EQ(idx.enqueue(&b, &b.id), 1);
    // The creator's reference, the one from before the clear that nobody gave back, and the new
    // one.
    EXPECT_EQ(b.refs, 3);
}

namespace {

void get_absent_job() {
    // Death tests match their pattern against stderr, so the log is sent there in the child
    // process.
    Printer err(std::make_unique<PrinterToStderr>(), D_ALWAYS);
    Printer::setDefPrinter(&err);
    BTreeManager<FakeJob, string> jobs(job_id_compare);
    FakeJob j("j1");
    jobs.enqueue(&j, &j.id);
    string id("j9");
    jobs.lock.p();
    // do_get does not return here, so no release of the lock follows, and err is still alive when
    // the message is printed.
    jobs.do_get(&id);
}

void get_starved_class() {
    BTreeManager<StarvedClassRec, char> classes(starved_compare);
    char name[] = "big";
    classes.lock.p();
    classes.do_get(name);
}

}  // namespace

TEST(BTreeManagerDeathTest, FatalMisses) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer turns the SIGBUS into an exit of its own.
    EXPECT_DEATH(get_absent_job(), "Invalid use of get function for cmJob j9\\.");
#else
    // Checks the signal as well as the message; EXPECT_DEATH would accept other ways of dying.
    EXPECT_EXIT(get_absent_job(), testing::KilledBySignal(SIGBUS),
                "Invalid use of get function for cmJob j9\\.");
#endif
    EXPECT_DEATH(get_starved_class(), "lib/util/BTreeManager:287: No storage for creation of ClassRec big");
}

TEST(BTreeManager, JobGetHitIsCounted) {
    BTreeManager<FakeJob, string> jobs(job_id_compare);
    FakeJob j("j1");
    jobs.enqueue(&j, &j.id);
    string id("j1");
    jobs.lock.p();
    EXPECT_EQ(jobs.do_get(&id), &j);
    jobs.lock.v();
    EXPECT_EQ(j.refs, 3);
}

TEST(BTreeManager, ReadersShareTheIndex) {
    constexpr int kSteps = 3000;
    std::vector<std::unique_ptr<FakeStep>> steps;   // outlives the index, which releases them
    StepIndex idx(step_id_compare);
    std::vector<int> order(kSteps);
    std::iota(order.begin(), order.end(), 0);
    // Shuffled, so the tree is built by inserts at scattered places. The entry steps[k] is
    // therefore not, in general, step number k.
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (int i : order) {
        steps.push_back(std::make_unique<FakeStep>(string::format("step.%05d", i).c_str()));
        idx.enqueue(steps.back().get(), &steps.back()->id);
    }
    struct Walk {
        int seen = 0;
        bool ordered = true;
        string last;
    };
    auto visit = [](FakeStep* s, void* a, void*) {
        Walk* w = static_cast<Walk*>(a);
        // The last id must be strictly smaller, so a repeat fails as well as a wrong order; the
        // first visit has nothing to compare with.
        if (w->seen && !(w->last < s->id)) w->ordered = false;
        w->last = s->id;
        ++w->seen;
    };
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            StepIndex::PathVector pv(0, 5);
            std::mt19937 rng(static_cast<unsigned>(100 + t));
            for (int round = 0; round < 3; ++round) {
                Walk w;
                idx.scan(pv, +visit, &w, nullptr);
                if (w.seen != kSteps || !w.ordered) ++failures;
                for (int i = 0; i < 300; ++i) {
                    // Numbers 3000 to 3099 are not in the index, so about one lookup in 31 is a
                    // miss.
                    int n = static_cast<int>(rng() % (kSteps + 100));
                    string key = string::format("step.%05d", n);
                    // Odd turns search with the thread's own path, even ones through find_r, which
                    // is given none.
                    FakeStep* s = (i % 2) ? idx.find(pv, &key) : idx.find_r(&key);
                    if ((s != nullptr) != (n < kSteps) || (s && s->id != key)) ++failures;
                    // Each hit carries a reference; one not given back would show in the final
                    // check for 2.
                    if (s) s->rel_ref(nullptr);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    for (auto& s : steps) EXPECT_EQ(s->refs, 2);
}
