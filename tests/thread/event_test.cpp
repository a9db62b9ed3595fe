// Event posts, waits and resets, and the Configuration lock given up while waiting.
#include "thread/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "thread/LockGuard.h"
#include "thread/LockOrder.h"
#include "thread/SemaphoreConfig.h"
#include "thread/ThreadTestUtil.h"
#include "thread/Timer.h"

using qxtest::eventually;

namespace {

// A request posts under the event's lock; a timer posts through post_ready.
enum Post { kTimer = -1000 };

// One row of the table: the posts made in order before anyone waits, and the code wait() must then
// return.
struct PostCase {
    const char* name;
    std::vector<int> posts;   // codes, or kTimer
    int code;
};

// The timer rows show that a post of 0 is a real post: it blocks the later 1 just as 5 blocks the
// later 7.
const PostCase kPosts[] = {
    {"one request", {1}, 1},
    {"posting twice keeps the first code", {5, 7}, 5},
    {"a timer post is a post of 0", {kTimer}, 0},
    {"a request after the timer keeps 0", {kTimer, 1}, 0},
    {"the timer after a request keeps the request", {1, kTimer}, 1},
    {"a post of -1", {-1}, -1},
};

TEST(Event, PostsBeforeTheWaitAreKept) {
    for (const PostCase& c : kPosts) {
        SCOPED_TRACE(c.name);
        Event ev;
        for (int code : c.posts) {
            // kTimer is a marker in the list, never posted as a code. post_ready() is called
            // without the lock held here, while do_post() runs under a lock its caller takes.
            if (code == kTimer) {
                ev.post_ready();
            } else {
                WriteGuard g(ev.lock(), "test");
                ev.do_post(code);
            }
        }
        EXPECT_EQ(ev.wait(), c.code);
        EXPECT_EQ(ev.wait(), c.code);   // the post stays until a reset
        ev.reset();
        // A reset event reads code 0, the same as a timer post, so is_posted() is what tells the
        // two apart.
        WriteGuard g(ev.lock(), "test");
        EXPECT_FALSE(ev.is_posted());
        EXPECT_EQ(ev.posted_code(), 0);
    }
}

TEST(Event, ResetThenPostAgain) {
    Event ev;
    ev.post(3);
    // Without this reset the first code would be kept and the wait below would return 3.
    ev.reset();
    ev.post(4);
    EXPECT_EQ(ev.wait(), 4);
}

TEST(Event, SimpleWaitConsumesThePost) {
    Event ev;
    ev.post(2);
    EXPECT_EQ(ev.simple_wait(), 2);
    // Unlike wait(), which leaves the post in place, simple_wait() has already cleared it, with no
    // reset in between.
    WriteGuard g(ev.lock(), "test");
    EXPECT_FALSE(ev.is_posted());
}

TEST(Event, OnePostWakesEveryWaiter) {
    Event ev;
    std::atomic<int> sum{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { sum += ev.wait(); });
    // Post only when all three are counted as waiting. A late thread would find the kept post and
    // return at once, so the sum would be right without any wakeup being tested. Each waiter adds
    // 2, which makes 6.
    ASSERT_TRUE(eventually([&] { return ev.waiter_count() == 3; }));
    std::thread([&] { ev.post(2); }).join();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(sum, 6);
}

TEST(Event, DestroyingAnUnpostedEventWakesWaitersWithMinusOne) {
    auto ev = std::make_unique<Event>();
    std::atomic<int> woke{0};
    std::vector<int> codes(2, 0);
    // The vector has its full size before the threads start, so each one writes its own element
    // without a lock.
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&, i] {
            codes[i] = ev->wait();
            ++woke;
        });
    ASSERT_TRUE(eventually([&] { return ev->waiter_count() == 2; }));
    // This is the reset of the unique_ptr, which destroys the Event, not Event::reset(). Both
    // threads must already be inside wait(), since ev is null from here on.
    ev.reset();   // returns only once the waiters have left the event
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woke, 2);
    EXPECT_EQ(codes, (std::vector<int>{-1, -1}));
}

TEST(Event, TimerPostEndsTheWaitWithZero) {
    Event ev;
    Timer timer;
    ASSERT_EQ(timer.enable(1, &ev), 1);
    EXPECT_EQ(ev.wait(), 0);
    // The wait returned 0, yet the event must still count as posted afterwards.
    timer.cancel();
    WriteGuard g(ev.lock(), "test");
    EXPECT_TRUE(ev.is_posted());
}

TEST(Event, WaiterGivesUpTheConfigurationReadLock) {
    // The waiter holds Configuration for read; the poster needs it for write
    // before it posts. Without the release this deadlocks.
    SemaphoreConfig config;
    Event ev;
    std::atomic<int> code{0};
    std::atomic<bool> waiter_holds_after{false};
    std::thread waiter([&] {
        ConfigReadGuard g(config, "void cm::startNegotiations()");
        code = ev.wait();
        // Read while the guard is still in scope: the wait must have taken the read lock back, and
        // exactly once, or the guard would release a lock that is not held as it expects.
        waiter_holds_after = config.held_by_this_thread() && config.shared_count() == 1;
    });
    // The writer starts only after the waiter holds the read lock and is waiting; otherwise it
    // could post first and no lock would have to be given up.
    ASSERT_TRUE(eventually([&] { return ev.waiter_count() == 1; }));
    std::thread reconfig([&] {
        ConfigWriteGuard g(config, "void cm::reconfig()");
        ev.post(1);
    });
    reconfig.join();
    waiter.join();
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(waiter_holds_after);
    EXPECT_STREQ(config.state(), "free");
}

TEST(Event, NamedLockTakesItsRank) {
    Event ev("negotiator event");
    EXPECT_EQ(ev.lock().rank(), kRankNegotiatorEvent);
    Semaphore queues(1, 0, 0, "Update Queues");
    // Held to the end of the test, so both the post and the wait take the event's lock beneath it.
    WriteGuard q(queues, "f");
    ev.post(1);   // a leaf under "Update Queues" is in order
    EXPECT_EQ(ev.wait(), 1);
}

}  // namespace
