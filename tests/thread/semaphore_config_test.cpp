// The Configuration lock: its traces, nested holds and giving it up around waits.
#include "thread/SemaphoreConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "log/Log.h"
#include "log/Printer.h"
#include "thread/LockGuard.h"
#include "thread/ThreadTestUtil.h"

using qxtest::eventually;

namespace {

// One use of the lock and the complete log text it must produce, compared as a whole, so an extra
// line fails as surely as a missing one.
struct TraceCase {
    const char* name;
    void (*use)(SemaphoreConfig&);
    const char* expected;
};

// The "Unlocked" line is written after the release and shows the state that is left. In the nested
// case "shared locks" stays at 1 through both reads, because it counts a thread once however often
// it has nested; b's release therefore still reports 1, and a's reports 0.
const TraceCase kTraces[] = {
    {"read",
     [](SemaphoreConfig& c) { ConfigReadGuard g(c, "void cm::f()"); },
     "LOCK: void cm::f(): Attempting to lock Configuration for read, (Current state is free)\n"
     "void cm::f(): Got Configuration read lock, (Current state is held shared, shared locks = 1)\n"
     "LOCK: void cm::f(): Unlocked Configuration, (Current state is free, remaining shared locks = 0)\n"},
    {"write",
     [](SemaphoreConfig& c) { ConfigWriteGuard g(c, "int cm::reconfig()"); },
     "LOCK: int cm::reconfig(): Attempting to lock Configuration for write, (Current state is free)\n"
     "int cm::reconfig(): Got Configuration write lock, (Current state is held exclusive)\n"
     "LOCK: int cm::reconfig(): Unlocked Configuration, (Current state is free, remaining shared locks = 0)\n"},
    {"nested read keeps the outer hold",
     [](SemaphoreConfig& c) {
         // Declared first and so destroyed last, which gives the order in the expected text: b
         // unlocks, then a.
         ConfigReadGuard outer(c, "a");
         ConfigReadGuard inner(c, "b");
     },
     "LOCK: a: Attempting to lock Configuration for read, (Current state is free)\n"
     "a: Got Configuration read lock, (Current state is held shared, shared locks = 1)\n"
     "LOCK: b: Attempting to lock Configuration for read, (Current state is held shared)\n"
     "b: Got Configuration read lock, (Current state is held shared, shared locks = 1)\n"
     "LOCK: b: Unlocked Configuration, (Current state is held shared, remaining shared locks = 1)\n"
     "LOCK: a: Unlocked Configuration, (Current state is free, remaining shared locks = 0)\n"},
    {"a tool's null lock: nothing taken, nothing written",
     [](SemaphoreConfig&) {
         ConfigReadGuard r(nullptr, "tool");
         ConfigWriteGuard w(nullptr, "tool");
         EXPECT_FALSE(r.held());
         EXPECT_FALSE(w.held());
         // Must do nothing on a guard that holds nothing; the destructor then runs on the same
         // empty guard.
         w.unlock();
     },
     ""},
    {"released early, once",
     [](SemaphoreConfig& c) {
         ConfigWriteGuard g(&c, "f");
         EXPECT_TRUE(g.held());
         // The destructor still runs after this, and the single "Unlocked" line in the expected
         // text shows that it does not release again.
         g.unlock();
         EXPECT_FALSE(c.held_by_this_thread());
     },
     "LOCK: f: Attempting to lock Configuration for write, (Current state is free)\n"
     "f: Got Configuration write lock, (Current state is held exclusive)\n"
     "LOCK: f: Unlocked Configuration, (Current state is free, remaining shared locks = 0)\n"},
};

TEST(SemaphoreConfig, TraceLinesAreExact) {
    for (const TraceCase& c : kTraces) {
        SCOPED_TRACE(c.name);
        // A new lock for each case, so that every trace starts from the free state.
        SemaphoreConfig config;
        ScopedLogCapture cap(D_LOCKING, 0);
        c.use(config);
        EXPECT_EQ(cap.text(), c.expected);
        EXPECT_FALSE(config.held_by_this_thread());
    }
}

TEST(SemaphoreConfig, NoLinesWithoutLockTracing) {
    SemaphoreConfig config;
    // The capture leaves out D_LOCKING, the class under which the trace lines are written.
    ScopedLogCapture cap(D_ALWAYS, 0);
    { ConfigWriteGuard g(config, "f"); }
    EXPECT_EQ(cap.text(), "");
}

TEST(SemaphoreConfig, NestedReadDoesNotQueueBehindAWaitingWriter) {
    SemaphoreConfig config;
    config.pr("outer");
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        ConfigWriteGuard g(config, "writer");
        wrote = true;
    });
    // Makes sure the writer is already queued. Without this wait the nested read might come first
    // and prove nothing.
    ASSERT_TRUE(eventually([&] { return config.waiting() == 1; }));
    config.pr("inner");   // would deadlock if it queued behind the writer
    config.v("inner");
    // The inner release has ended one level of nesting, and the outer read still keeps the writer
    // out.
    EXPECT_FALSE(wrote);
    config.v("outer");
    writer.join();
    EXPECT_TRUE(wrote);
}

TEST(SemaphoreConfig, ReadUnderOwnWriteIsNested) {
    SemaphoreConfig config;
    ConfigWriteGuard w(config, "reconfig");
    {
        ConfigReadGuard r(config, "helper");
        // A read nested inside a write does not weaken it: the thread goes on holding the lock for
        // write.
        EXPECT_TRUE(config.held_for_write_by_this_thread());
    }
    EXPECT_TRUE(config.held_for_write_by_this_thread());
    // The read query reports pure read holds, so a thread that holds the lock for write gets null.
    EXPECT_EQ(SemaphoreConfig::held_for_read_by_this_thread(), nullptr);
}

TEST(SemaphoreConfigDeathTest, WriteUnderOwnReadIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Such a thread would wait for its own read to end, which cannot happen, so the request ends
    // the process instead of hanging it.
    EXPECT_DEATH(
        {
            SemaphoreConfig config;
            config.pr("f");
            config.p("f");
        },
        "f: Configuration write lock requested by a thread that already holds it");
}

TEST(ConfigReadLockReleased, GivesUpEveryReadHoldAndTakesThemBack) {
    SemaphoreConfig config;
    config.pr("outer");
    config.pr("inner");
    {
        // It is given no lock: it works on the read hold of the calling thread. The writer started
        // below could not finish if even one nested level were left.
        ConfigReadLockReleased released("waiting");
        EXPECT_TRUE(released.released());
        EXPECT_FALSE(config.held_by_this_thread());
        EXPECT_EQ(config.shared_count(), 0);
        // Another thread can reconfigure meanwhile.
        std::thread([&] { ConfigWriteGuard g(config, "reconfig"); }).join();
    }
    EXPECT_EQ(SemaphoreConfig::held_for_read_by_this_thread(), &config);
    // Taken back as one shared hold for the thread, though the nesting is two deep.
    EXPECT_EQ(config.shared_count(), 1);
    // The first release must leave the lock held and the second must free it, which proves that
    // the depth of two was restored.
    config.v("inner");
    EXPECT_TRUE(config.held_by_this_thread());
    config.v("outer");
    EXPECT_FALSE(config.held_by_this_thread());
    EXPECT_STREQ(config.state(), "free");
}

TEST(ConfigReadLockReleased, KeepsAWriteHoldAndDoesNothingWithoutAHold) {
    SemaphoreConfig config;
    {
        // With nothing held there is nothing to give up, and nothing may be taken when the scope
        // ends.
        ConfigReadLockReleased released("idle");
        EXPECT_FALSE(released.released());
    }
    ConfigWriteGuard w(config, "reconfig");
    {
        ConfigReadLockReleased released("waiting");
        // A write hold stays in place, so no other thread can get at the configuration in the
        // middle of a change.
        EXPECT_FALSE(released.released());
        EXPECT_TRUE(config.held_for_write_by_this_thread());
    }
    EXPECT_STREQ(config.state(), "held exclusive");
}

TEST(ConfigReadLockReleased, RetakesBelowHigherLocksWithoutAnOrderFault) {
    SemaphoreConfig config;
    Semaphore queues(1, 0, 0, "Update Queues");
    // The order of these two guards matters: the lower rank is taken first, so the object below
    // has to retake Configuration while "Update Queues" is held. An ordinary acquire in that order
    // would break the lock order.
    ConfigReadGuard r(config, "f");
    WriteGuard q(queues, "f");
    { ConfigReadLockReleased released("wait"); }
    EXPECT_TRUE(config.held_by_this_thread());
}

}  // namespace
