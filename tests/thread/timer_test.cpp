// One-shot timers, the timer manager defaults and interval timers.
#include "thread/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "log/Log.h"
#include "log/Printer.h"
#include "thread/Event.h"
#include "thread/IntervalTimer.h"
#include "thread/LockGuard.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"
#include "thread/ThreadTestUtil.h"

using qxtest::eventually;

namespace {

// The result is 1 when armed, 0 when the delay is not positive, and -1 when there is no event or
// the timer is armed already.
struct EnableCase {
    const char* name;
    int64_t delay_ms;
    bool with_event;
    bool armed_before;
    int result;
};

// A delay of 60000 ms is far longer than the test runs, so no timer fires between enable() and
// cancel().
const EnableCase kEnable[] = {
    {"positive delay arms", 60000, true, false, 1},
    {"zero delay is not armed", 0, true, false, 0},
    {"negative delay is not armed", -5, true, false, 0},
    {"no event", 60000, false, false, -1},
    {"already armed", 60000, true, true, -1},
    {"a delay beyond the clock is clamped", INT64_MAX, true, false, 1},
};

TEST(Timer, EnableResults) {
    for (const EnableCase& c : kEnable) {
        SCOPED_TRACE(c.name);
        Event ev;
        Timer t;
        if (c.armed_before) {
            ASSERT_EQ(t.enable(60000, &ev), 1);
        }
        EXPECT_EQ(t.enable(c.delay_ms, c.with_event ? &ev : nullptr), c.result);
        // A refused second enable() leaves the first one in force: with armed_before the result is
        // -1, yet the timer is still armed.
        EXPECT_EQ(t.armed(), c.result == 1 || c.armed_before);
        t.cancel();
        EXPECT_FALSE(t.armed());
        // The posted flag is read under the event's own lock. It must be clear, as cancelling does
        // not post the event.
        WriteGuard g(ev.lock(), "test");
        EXPECT_FALSE(ev.is_posted());
    }
}

// The timer armed first has the later deadline, 20 ms against 1 ms, so order of arming and order
// of expiry differ.
TEST(Timer, ExpiresOnceInDeadlineOrder) {
    struct Recorder : SynchronizationEvent {
        std::atomic<int>* order;
        std::atomic<int> at{0};
        std::atomic<int> posts{0};
        void post_ready() override {
            // The position is stored before posts is raised, so a test that has seen the post can
            // read it.
            at = ++*order;
            ++posts;
        }
    };
    std::atomic<int> order{0};
    // Declared before the timers, so the events outlive the timers that point to them.
    Recorder late, early;
    late.order = &order;
    early.order = &order;
    Timer t1, t2;
    ASSERT_EQ(t1.enable(20, &late), 1);
    ASSERT_EQ(t2.enable(1, &early), 1);
    // The late event is due last, so once it is posted the early one should have taken position 1.
    ASSERT_TRUE(eventually([&] { return late.posts == 1; }));
    EXPECT_EQ(early.at, 1);
    EXPECT_EQ(late.at, 2);
    EXPECT_FALSE(t1.armed());
    EXPECT_EQ(t1.enable(1, &late), 1);   // a fired timer can be armed again
    ASSERT_TRUE(eventually([&] { return late.posts == 2; }));
    EXPECT_EQ(early.posts, 1);
}

// If cancel() returned during a post, its caller could destroy an event still in use. The gate
// keeps post_ready() running while another thread cancels.
TEST(Timer, CancelWaitsForARunningPost) {
    struct Slow : SynchronizationEvent {
        std::atomic<bool> started{false}, gate{false}, finished{false};
        void post_ready() override {
            started = true;
            while (!gate) std::this_thread::yield();
            finished = true;
        }
    };
    Slow ev;
    Timer t;
    ASSERT_EQ(t.enable(1, &ev), 1);
    ASSERT_TRUE(eventually([&] { return ev.started.load(); }));
    std::atomic<bool> cancelling{false}, finished_when_cancelled{false};
    // The cancel blocks until the gate opens, and this thread opens it, so the two need separate
    // threads.
    std::thread canceller([&] {
        cancelling = true;
        t.cancel();
        // Read straight after cancel() returns, this records whether the post had ended by then.
        finished_when_cancelled = ev.finished.load();
    });
    ASSERT_TRUE(eventually([&] { return cancelling.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));   // room for a cancel that does not wait
    ev.gate = true;
    canceller.join();
    EXPECT_TRUE(finished_when_cancelled);
}

TEST(TimerMgr, Defaults) {
    TimerMgr m;
    m.ready();
    EXPECT_EQ(Timer::select_timer, &Timer::window_time);
    struct timeval before;
    gettimeofday(&before, nullptr);
    // The clock was read just before, so the refreshed Timer::tod cannot lie in an earlier second
    // unless the clock is set back.
    m.refetchTod();
    EXPECT_GE(Timer::tod.tv_sec, before.tv_sec);
}

// Counts its actions; the gate, when closed, holds an action until opened.
class Counter : public IntervalTimer {
public:
    // The action uses this class's members through a virtual call, so the timer must be stopped
    // here, before those members are destroyed. A subclass with its own action needs the same.
    ~Counter() override { stop(); }
    void IntervalAction() override {
        in_action_locked = timer_lock().state() == std::string("held exclusive");
        // The action would wait for itself for ever if this call did not recognise its own thread.
        wait_till_inactive();   // from the action itself: returns at once
        // Raised last, so a test that sees a count of 1 can also read in_action_locked.
        ++actions;
    }
    int lock_needed() override { return need_lock; }
    std::atomic<int> actions{0};
    std::atomic<bool> in_action_locked{false};
    int need_lock = 0;
};

TEST(IntervalTimer, RunsEveryIntervalUntilStopped) {
    Counter c;
    EXPECT_EQ(c.interval(), 0);
    int threads_before = Thread::active_thread_list.count();
    c.update_interval(1);
    ASSERT_TRUE(eventually([&] { return c.actions >= 3; }));
    // After three actions there is still one extra thread: the timer reuses it and does not start
    // one per interval.
    EXPECT_EQ(Thread::active_thread_list.count(), threads_before + 1);
    c.stop();
    EXPECT_EQ(c.interval(), 0);
    EXPECT_FALSE(c.active());
    // The thread may leave the list a little after stop() returns, so the count is polled.
    EXPECT_TRUE(eventually([&] { return Thread::active_thread_list.count() == threads_before; }));
    int after_stop = c.actions;
    c.wakeup();   // nothing runs once stopped
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(c.actions, after_stop);
    c.update_interval(1);   // and it starts again
    EXPECT_TRUE(eventually([&] { return c.actions > after_stop; }));
}

TEST(IntervalTimer, ShorterIntervalAppliesAtOnce) {
    Counter c;
    c.update_interval(3600 * 1000);
    // The first interval is 3,600,000 ms, an hour, so the action runs in time only if this call
    // cuts short the wait already begun.
    c.update_interval(1);
    EXPECT_TRUE(eventually([&] { return c.actions >= 1; }));
}

TEST(IntervalTimer, WakeupRunsTheActionNow) {
    Counter c;
    c.update_interval(3600 * 1000);
    c.wakeup();
    // With an hour's interval, the one action seen here must come from wakeup().
    EXPECT_TRUE(eventually([&] { return c.actions == 1; }));
}

TEST(IntervalTimer, LockNeededHoldsTheIntervalTimerLock) {
    struct Case {
        const char* name;
        int need;
    };
    const Case kCases[] = {{"lock needed", 1}, {"no lock", 0}};
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        Counter c;
        c.need_lock = k.need;
        c.update_interval(1);
        ASSERT_TRUE(eventually([&] { return c.actions >= 1; }));
        c.stop();
        EXPECT_EQ(c.in_action_locked, k.need == 1);
        EXPECT_STREQ(c.timer_lock().state(), "free");
    }
}

TEST(IntervalTimer, PostReleasesTheSynchLockWithItsTrace) {
    IntervalTimer t;
    ScopedLogCapture cap(D_LOCKING, 0);
    t.post_ready();
    // The timer was not started, yet the trace reads "held exclusive": its synch lock is held from
    // construction, and the line shows the state before the release.
    EXPECT_EQ(cap.text(),
              "LOCK: (virtual void IntervalTimer::post_ready()) Releasing lock on interval timer synch.  "
              "state = held exclusive, 0 shared locks\n");
}

TEST(IntervalTimer, DestructorWaitsForARunningAction) {
    struct Gated : IntervalTimer {
        // The action is this class's: it must end before this part goes.
        ~Gated() override { stop(); }
        // Pointers to the test's own flags, because the test reads them after the timer is
        // deleted.
        std::atomic<bool>* started;
        std::atomic<bool>* gate;
        std::atomic<bool>* finished;
        void IntervalAction() override {
            *started = true;
            while (!*gate) std::this_thread::yield();
            *finished = true;
        }
    };
    std::atomic<bool> started{false}, gate{false}, finished{false}, deleted{false};
    std::atomic<bool> finished_when_deleted{false};
    auto* t = new Gated;
    t->started = &started;
    t->gate = &gate;
    t->finished = &finished;
    t->update_interval(1);
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    std::thread deleter([&] {
        delete t;
        finished_when_deleted = finished.load();
        deleted = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));   // room for a destructor that does not wait
    // The gate is still closed, so the delete must be waiting inside the destructor.
    EXPECT_FALSE(deleted);
    gate = true;
    deleter.join();
    EXPECT_TRUE(finished_when_deleted);
}

TEST(IntervalTimer, WaitTillInactiveGivesUpConfiguration) {
    // The action needs Configuration for write while the stopping thread
    // holds it for read and waits for the action.
    struct NeedsConfig : IntervalTimer {
        SemaphoreConfig* config;
        std::atomic<bool> entered{false};
        std::atomic<bool> done{false};
        ~NeedsConfig() override { stop(); }
        void IntervalAction() override {
            // Set before the lock is asked for, so the test knows that the action has begun though
            // it cannot get past the next line.
            entered = true;
            ConfigWriteGuard g(*config, "action");
            done = true;
        }
    };
    SemaphoreConfig config;
    NeedsConfig t;
    t.config = &config;
    // Taken before the timer starts, so the action is bound to block on it. Declared after the
    // timer, so it is released before the timer's destructor stops the action.
    ConfigReadGuard r(config, "stopper");
    t.update_interval(1);
    ASSERT_TRUE(eventually([&] { return t.entered.load(); }));
    // Both threads would wait for ever unless this call gives up the read lock while it waits. It
    // takes the lock back before returning, which the guard relies on.
    t.wait_till_inactive();
    EXPECT_TRUE(t.done);
    EXPECT_TRUE(config.held_by_this_thread());
}

}  // namespace
