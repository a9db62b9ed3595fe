// Semaphore lock modes, the signal form, guards and the named-lock traces.
#include "thread/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "log/Log.h"
#include "log/Printer.h"
#include "thread/LockGuard.h"
#include "thread/ThreadTestUtil.h"

using qxtest::eventually;

namespace {

TEST(Semaphore, ManyReadersHoldTheLockAtOnce) {
    // The value 1 makes a free lock, ready to be taken by p() or pr().
    Semaphore s(1, 0, 0);
    constexpr int kReaders = 6;
    std::atomic<int> inside{0};
    std::atomic<bool> leave{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&] {
            s.pr();
            // Counted after pr() returns. No reader may leave until the flag is set, so reaching 6
            // means that all six hold the lock together.
            ++inside;
            while (!leave) std::this_thread::yield();
            s.v();
        });
    // Every reader gets in while the others still hold the lock.
    EXPECT_TRUE(eventually([&] { return inside == kReaders; }));
    EXPECT_EQ(s.shared_count(), kReaders);
    EXPECT_STREQ(s.state(), "held shared");
    leave = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(s.shared_count(), 0);
    EXPECT_STREQ(s.state(), "free");
}

// One holder, one contender: the contender waits until the holder releases.
struct ExclusionCase {
    const char* name;
    bool holder_writes;
    bool contender_writes;
    // Says which half of the test applies: wait for the contender to queue up, or expect it to
    // finish while the lock is still held.
    bool contender_blocks;
};

const ExclusionCase kExclusion[] = {
    {"writer keeps readers out", true, false, true},
    {"writer keeps writers out", true, true, true},
    {"reader keeps writers out", false, true, true},
    {"reader lets readers in", false, false, false},
};

TEST(Semaphore, WriterIsExclusive) {
    for (const ExclusionCase& c : kExclusion) {
        SCOPED_TRACE(c.name);
        Semaphore s(1, 0, 0);
        c.holder_writes ? s.p() : s.pr();
        std::atomic<bool> got{false};
        std::thread contender([&] {
            c.contender_writes ? s.p() : s.pr();
            got = true;
            s.v();
        });
        if (c.contender_blocks) {
            // Shows that the contender has reached the lock and is waiting. Checking `got` alone
            // would also pass if the thread had not started yet.
            ASSERT_TRUE(eventually([&] { return s.waiting() == 1; }));
            EXPECT_FALSE(got);
            s.v();
            contender.join();
        } else {
            // Joined before the release, so a reader wrongly kept out would hang here.
            contender.join();
            s.v();
        }
        EXPECT_TRUE(got);
        EXPECT_STREQ(s.state(), "free");
    }
}

TEST(Semaphore, WaitingWriterKeepsNewReadersOut) {
    Semaphore s(1, 0, 0);
    s.pr();
    std::vector<int> order;
    std::mutex order_mu;
    auto note = [&](int who) {
        std::lock_guard<std::mutex> g(order_mu);
        order.push_back(who);
    };
    std::thread writer([&] {
        s.p();
        note(1);
        s.v();
    });
    // The writer has to be in the queue before the reader starts, or the reader would rightly get
    // in at once.
    ASSERT_TRUE(eventually([&] { return s.waiting() == 1; }));
    std::thread reader([&] {
        s.pr();
        note(2);
        s.v();
    });
    // The lock is merely held shared, yet the reader waits as well, since a writer is ahead of it.
    // Otherwise a steady flow of readers could keep a writer out for good.
    ASSERT_TRUE(eventually([&] { return s.waiting() == 2; }));
    s.v();
    writer.join();
    reader.join();
    // One release from this thread lets the writer through first and the reader after it.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Semaphore, PromoteWaitsForOtherReadersToLeave) {
    Semaphore s(1, 0, 0);
    s.pr();   // another reader, held by this thread
    std::atomic<int> stage{0};
    std::thread promoter([&] {
        s.pr_promote();
        stage = 1;
        s.promote();
        stage = 2;
        s.v();
    });
    // Stage 1 shows that a promotable read gets in beside a plain one; the single waiter shows
    // that it is promote() that blocks.
    ASSERT_TRUE(eventually([&] { return stage == 1 && s.waiting() == 1; }));
    // While it waits, the promoting thread keeps its read hold, so both readers are counted.
    EXPECT_EQ(s.shared_count(), 2);
    EXPECT_EQ(stage, 1);
    // The last other reader leaves, and that is what lets promote() return.
    s.v();
    promoter.join();
    EXPECT_EQ(stage, 2);
    EXPECT_STREQ(s.state(), "free");
}

TEST(Semaphore, DemoteLetsWaitingReadersIn) {
    Semaphore s(1, 0, 0);
    s.pr_promote();
    // No other reader is inside, so this returns without waiting.
    s.promote();
    EXPECT_STREQ(s.state(), "held exclusive");
    std::atomic<bool> reader_in{false};
    std::atomic<bool> leave{false};
    std::thread reader([&] {
        s.pr();
        reader_in = true;
        while (!leave) std::this_thread::yield();
        s.v();
    });
    ASSERT_TRUE(eventually([&] { return s.waiting() == 1; }));
    EXPECT_FALSE(reader_in);
    // The holder goes from exclusive to shared without letting go, and the waiting reader has to
    // be woken by that, not by a v().
    s.demote();
    // The demoted holder and the reader share the lock.
    EXPECT_TRUE(eventually([&] { return reader_in.load(); }));
    EXPECT_EQ(s.shared_count(), 2);
    leave = true;
    reader.join();
    s.v();
    EXPECT_STREQ(s.state(), "free");
}

TEST(Semaphore, OnlyOnePromotableReaderAtATime) {
    Semaphore s(1, 0, 0);
    s.pr_promote();
    std::atomic<bool> second{false};
    std::thread other([&] {
        s.pr_promote();
        second = true;
        s.v();
    });
    // Two promotable readers that both called promote() would each wait for the other to leave, so
    // the second one is held back already at pr_promote().
    ASSERT_TRUE(eventually([&] { return s.waiting() == 1; }));
    EXPECT_FALSE(second);
    // Unlike a waiting writer, a waiting promotable reader does not close the lock to plain
    // readers.
    s.pr();   // plain readers still get in
    s.v();
    // The second release ends the promotable hold and lets the other thread in.
    s.v();
    other.join();
    EXPECT_TRUE(second);
}

TEST(Semaphore, ValueZeroIsASignal) {
    // With the value 0 the semaphore starts out as if taken, so the first p() waits for a v().
    Semaphore done(0, 0, 0);
    EXPECT_STREQ(done.state(), "held exclusive");
    std::atomic<bool> through{false};
    std::thread waiter([&] {
        done.p();
        through = true;
    });
    ASSERT_TRUE(eventually([&] { return done.waiting() == 1; }));
    EXPECT_FALSE(through);
    // Posted by a thread that never called p(): a signal has no owner.
    std::thread([&] { done.v(); }).join();
    waiter.join();
    EXPECT_TRUE(through);
}

TEST(Semaphore, SignalGivenBeforeTheWaitIsKeptOnce) {
    Semaphore done(0, 0, 0);
    done.v();
    done.v();   // a second release before the wait does not let two waiters through
    done.p();
    // Had the two posts added up, one p() would leave 1 here instead of 0.
    EXPECT_EQ(done.value(), 0);
    EXPECT_STREQ(done.state(), "held exclusive");
}

TEST(Semaphore, PostReadyReleases) {
    Semaphore done(0, 0, 0);
    // Called through the base type, as code that knows only the event would do; post_ready() has
    // to have the effect of v().
    SynchronizationEvent& ev = done;
    ev.post_ready();
    done.p();   // does not block
    EXPECT_EQ(done.value(), 0);
}

// Grants and releases without waiters skip the mutex; a waiter that arrives
// as the holder releases must still be woken, and no writer may overlap
// another holder: writers and readers racing on one lock leave a plain
// count exact, and a lost wake-up hangs the test.
TEST(Semaphore, RacingHoldersNeitherOverlapNorMissAWakeUp) {
    Semaphore s(1, 0, 0);
    constexpr int kThreads = 6;
    constexpr int kRounds = 20000;
    // Deliberately not atomic: the lock alone protects it, so two writers inside together could
    // lose an increment.
    long count = 0;
    std::atomic<int> writers_in{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // One round in three reads and the others write. For t = 0 the rounds 0, 3, 6 read
                // and 1, 2, 4, 5 write; adding t shifts the pattern from thread to thread, so that
                // reads and writes mix.
                if ((i + t) % 3 == 0) {
                    s.pr();
                    if (writers_in.load() != 0) overlap = true;
                    s.v();
                } else {
                    s.p();
                    // fetch_add returns the value from before, so anything but 0 means that
                    // another writer is already inside.
                    if (writers_in.fetch_add(1) != 0) overlap = true;
                    ++count;
                    // Taken back before v(), or the next holder could see this writer and report
                    // an overlap that never happened.
                    writers_in.fetch_sub(1);
                    s.v();
                }
            }
        });
    for (auto& th : threads) th.join();
    // Counts the writes again by the same rule as the threads. Any three neighbouring values of t
    // give 40000 writes in 20000 rounds each, so six threads make 80000.
    long writes = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kRounds; ++i) writes += (i + t) % 3 != 0;
    EXPECT_FALSE(overlap);
    EXPECT_EQ(count, writes);
    EXPECT_STREQ(s.state(), "free");
    EXPECT_EQ(s.waiting(), 0);
}

TEST(SemaphoreDeath, ReleasingAFreeLockIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Built with the value 1, so releasing it unheld is an error; a signal, by contrast, accepts a
    // second v() before the wait.
    Semaphore s(1, 0, 0);
    EXPECT_DEATH(s.v(), "released while not held");
}

TEST(SemaphoreDeath, PromotingWithoutAPromotableReadIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Semaphore s(1, 0, 0);
    // A plain read carries no right to promote, even when its holder is the sole reader.
    s.pr();
    EXPECT_DEATH(s.promote(), "promoted without a promotable read lock");
    // The process that died was the child; this one still holds its read lock.
    s.v();
}

// The named-lock traces around each guard, with the state as the lock had it.
struct TraceCase {
    const char* name;
    void (*use)(Semaphore&);
    const char* expected;
};

// The release line is written before the lock is let go, so it still shows the held state, unlike
// the Configuration lock's trace. An exclusive hold counts 0 shared locks. Promotion logs an
// attempt and a success, while demotion logs the new read lock alone.
const TraceCase kTraces[] = {
    {"write guard",
     [](Semaphore& s) { WriteGuard g(s, "void cm::f()"); },
     "LOCK: (void cm::f()) Attempting to lock serverpath for write.  Current state is free, 0 shared locks\n"
     "void cm::f() : Got serverpath write lock.  state = held exclusive, 0 shared locks\n"
     "LOCK: (void cm::f()) Releasing lock on serverpath.  state = held exclusive, 0 shared locks\n"},
    {"read guard",
     [](Semaphore& s) { ReadGuard g(s, "int cm::g(int)"); },
     "LOCK: (int cm::g(int)) Attempting to lock serverpath for read.  Current state is free, 0 shared locks\n"
     "int cm::g(int) : Got serverpath read lock.  state = held shared, 1 shared locks\n"
     "LOCK: (int cm::g(int)) Releasing lock on serverpath.  state = held shared, 1 shared locks\n"},
    {"read guard released early",
     [](Semaphore& s) {
         ReadGuard g(s, "h");
         // Leaves the destructor nothing to release, hence one "Releasing" line.
         g.unlock();
     },
     "LOCK: (h) Attempting to lock serverpath for read.  Current state is free, 0 shared locks\n"
     "h : Got serverpath read lock.  state = held shared, 1 shared locks\n"
     "LOCK: (h) Releasing lock on serverpath.  state = held shared, 1 shared locks\n"},
    {"promote and demote",
     [](Semaphore& s) {
         PromotableGuard g(s, "p");
         g.promote();
         g.demote();
     },
     "LOCK: (p) Attempting to lock serverpath for read.  Current state is free, 0 shared locks\n"
     "p : Got serverpath read lock.  state = held shared, 1 shared locks\n"
     "LOCK: (p) Attempting to lock serverpath for write.  Current state is held shared, 1 shared locks\n"
     "p : Got serverpath write lock.  state = held exclusive, 0 shared locks\n"
     "p : Got serverpath read lock.  state = held shared, 1 shared locks\n"
     "LOCK: (p) Releasing lock on serverpath.  state = held shared, 1 shared locks\n"},
};

TEST(SemaphoreTrace, NamedLockLinesAreExact) {
    for (const TraceCase& c : kTraces) {
        SCOPED_TRACE(c.name);
        // The expected texts contain this name, so it has to match them.
        Semaphore s(1, 0, 0, "serverpath");
        ScopedLogCapture cap(D_LOCKING, 0);
        c.use(s);
        EXPECT_EQ(cap.text(), c.expected);
        EXPECT_STREQ(s.state(), "free");
    }
}

TEST(SemaphoreTrace, NothingWithoutLockTracingOrName) {
    Semaphore named(1, 0, 0, "Update Queues");
    Semaphore unnamed(1, 0, 0);
    ScopedLogCapture cap(D_ALWAYS, 0);
    { WriteGuard g(named, "f"); }
    {
        // A second capture inside the first, this time with lock tracing on, so the empty text
        // must come from the missing name. The outer capture covers the other half: a named lock
        // without tracing.
        ScopedLogCapture tracing(D_LOCKING, 0);
        { ReadGuard g(unnamed, "f"); }
        EXPECT_EQ(tracing.text(), "");
    }
    EXPECT_EQ(cap.text(), "");
}

TEST(SemaphoreTrace, GuardReleasesOnEveryPath) {
    Semaphore s(1, 0, 0, "serverpath");
    auto early_return = [&](bool leave) {
        WriteGuard g(s, "f");
        if (leave) return 1;
        return 2;
    };
    EXPECT_EQ(early_return(true), 1);
    // Had the first call left the lock held, this one could not take it.
    EXPECT_EQ(early_return(false), 2);
    try {
        ReadGuard g(s, "f");
        // Leaves the scope by an exception, so the release has to come from the guard's destructor
        // during unwinding.
        throw 3;
    } catch (int) {
    }
    EXPECT_STREQ(s.state(), "free");
}

}  // namespace
