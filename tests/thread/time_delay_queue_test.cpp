// The time-delay queue: entry, removal, scans and due entries processed in time order.
#include "thread/TimeDelayQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "thread/LockGuard.h"
#include "thread/ThreadTestUtil.h"

using qxtest::eventually;

// The thread layer sees entries only as pointers; this program's entries are these.
class Context {
public:
    Context(int id, int stamp) : id(id), stamp(stamp) {}
    int id;
    int stamp;   // seconds
    std::atomic<int> refs{0};
    TimeDelayQueue::Slot slot;
};

namespace {

int by_stamp_then_id(void* a, void* b) {
    auto* x = static_cast<Context*>(a);
    auto* y = static_cast<Context*>(b);
    if (x->stamp != y->stamp) return x->stamp < y->stamp ? -1 : 1;
    return x->id - y->id;
}

int now() { return static_cast<int>(time(nullptr)); }

// Records what it processes; `stamping` makes enqueue stamp now + delay.
class Recording : public TimeDelayQueue {
public:
    explicit Recording(int (*compare)(void*, void*) = by_stamp_then_id) : TimeDelayQueue(compare) {}
    ~Recording() override { stop(); }

    void set_timestamp(Context* c) override {
        if (stamping) c->stamp = now() + delay();
    }
    int get_timestamp(Context* c) override { return c->stamp; }
    int process(Context* c) override {
        {
            std::lock_guard<std::mutex> g(mu);
            processed.push_back(c->id);
        }
        if (!leave_in_queue) dequeue(c);
        return 0;
    }
    void hold(Context* c) override { ++c->refs; }
    void drop(Context* c) override { --c->refs; }
    Slot* slot(Context* c) override { return slotted ? &c->slot : nullptr; }
    void IntervalAction() override {
        TimeDelayQueue::IntervalAction();
        last_wait = next_wait();
        ++actions;
    }

    std::vector<int> seen() {
        std::lock_guard<std::mutex> g(mu);
        return processed;
    }

    bool stamping = false;
    bool leave_in_queue = false;
    bool slotted = false;   // the entries keep their own places
    std::atomic<int> last_wait{-1};
    std::atomic<int> actions{0};

private:
    std::mutex mu;
    std::vector<int> processed;
};

// Equal stamps go as the comparison function breaks the tie, or without one
// in the order they entered (4 before 3).
TEST(TimeDelayQueue, DueEntriesAreProcessedEarliestFirst) {
    struct Case {
        const char* name;
        int (*compare)(void*, void*);
        std::vector<int> order;
    };
    const Case kCases[] = {
        {"by function", by_stamp_then_id, {2, 3, 4, 1}},
        {"by stamp", nullptr, {2, 4, 3, 1}},
    };
    for (const Case& k : kCases)
    for (bool slotted : {false, true}) {
        SCOPED_TRACE(std::string(k.name) + (slotted ? ", slotted" : ""));
        Recording q(k.compare);
        q.slotted = slotted;
        int t = now();
        Context late(1, t - 1), early(2, t - 3), tie_b(4, t - 2), tie_a(3, t - 2), future(5, t + 1000);
        {
            // Hold the action off until every entry is in.
            WriteGuard g(q.timer_lock(), "test");
            for (Context* c : {&late, &early, &tie_b, &future, &tie_a}) EXPECT_EQ(q.enqueue(c), 1);
        }
        ASSERT_TRUE(eventually([&] { return q.seen().size() == 4 && q.last_wait >= 0; }));
        EXPECT_EQ(q.seen(), k.order);
        EXPECT_EQ(q.count(), 1);
        EXPECT_EQ(q.first(), &future);
        // It sleeps until the future entry falls due.
        EXPECT_GT(q.last_wait, 990 * 1000);
        EXPECT_LE(q.last_wait, 1000 * 1000);
        for (Context* c : {&late, &early, &tie_a, &tie_b}) EXPECT_EQ(c->refs, 0);
        EXPECT_EQ(future.refs, 1);
    }
}

TEST(TimeDelayQueue, AnEntryThatBecomesFirstWakesTheQueue) {
    Recording q;
    int t = now();
    Context future(1, t + 1000), due(2, t);
    q.enqueue(&future);
    q.enqueue(&due);   // due at the current second
    ASSERT_TRUE(eventually([&] { return q.seen().size() == 1; }));
    EXPECT_EQ(q.seen(), (std::vector<int>{2}));
}

TEST(TimeDelayQueue, EnqueueStampsOnEntryAndRefusesADuplicate) {
    for (bool slotted : {false, true}) {
    SCOPED_TRACE(slotted ? "slotted" : "looked up");
    Recording q;
    q.slotted = slotted;
    q.stamping = true;
    q.set_delay(500);
    Context c(1, 0);
    EXPECT_EQ(q.enqueue(&c), 1);
    int stamped = c.stamp;
    EXPECT_GE(stamped, now() + 499);
    q.set_delay(900);
    EXPECT_EQ(q.enqueue(&c), 0);   // already there: not stamped again
    EXPECT_EQ(c.stamp, stamped);
    EXPECT_EQ(q.count(), 1);
    EXPECT_EQ(c.refs, 1);
    }
}

TEST(TimeDelayQueue, DequeueAnswersWhetherTheEntryWasThere) {
    for (bool slotted : {false, true}) {
        SCOPED_TRACE(slotted ? "slotted" : "looked up");
        Recording q;
        q.slotted = slotted;
        int t = now() + 1000;
        Context a(1, t), b(2, t + 1);
        q.enqueue(&a);
        EXPECT_EQ(q.dequeue(&b), 0);
        EXPECT_EQ(q.dequeue(&a), 1);
        EXPECT_EQ(q.dequeue(&a), 0);
        EXPECT_EQ(q.count(), 0);
        EXPECT_EQ(a.refs, 0);
        EXPECT_EQ(q.first(), nullptr);
        EXPECT_EQ(q.enqueue(&a), 1);   // and it may come back
        EXPECT_EQ(q.count(), 1);
    }
}

// One slot serves one queue: a second queue offered the same slot keeps the
// entry in its own table, and each queue finds, removes and purges only what
// it holds; a purged entry's slot is free for a queue again.
TEST(TimeDelayQueue, ASlotHeldByAnotherQueueLeavesTheEntryToTheTable) {
    Recording first, second;
    first.slotted = second.slotted = true;
    const int t = now() + 1000;
    Context a(1, t), b(2, t + 5);
    EXPECT_EQ(first.enqueue(&a), 1);
    EXPECT_EQ(second.enqueue(&a), 1);
    EXPECT_EQ(second.enqueue(&b), 1);
    EXPECT_EQ(second.enqueue(&a), 0);
    EXPECT_EQ(first.count(), 1);
    EXPECT_EQ(second.count(), 2);
    // The slot given up by the first queue, the second still finds the entry in its table.
    EXPECT_EQ(first.dequeue(&a), 1);
    EXPECT_EQ(second.dequeue(&a), 1);
    EXPECT_EQ(first.enqueue(&a), 1);
    EXPECT_EQ(second.enqueue(&a), 1);
    EXPECT_EQ(second.dequeue(&a), 1);
    EXPECT_EQ(second.dequeue(&a), 0);
    EXPECT_EQ(first.dequeue(&b), 0);
    EXPECT_EQ(first.first(), &a);
    EXPECT_EQ(second.first(), &b);
    first.purge();
    EXPECT_EQ(first.count(), 0);
    EXPECT_EQ(a.refs, 0);
    EXPECT_EQ(second.enqueue(&a), 1);   // into the slot the purge gave up
    EXPECT_EQ(first.dequeue(&a), 0);
    EXPECT_EQ(second.first(), &a);   // filed after b, due before it: the end is only a hint
    Context c(3, t - 10);
    EXPECT_EQ(second.enqueue(&c), 1);
    EXPECT_EQ(second.first(), &c);
    // A copy of a queued entry is queued nowhere.
    Context copy(4, t);
    copy.slot = a.slot;
    EXPECT_EQ(second.dequeue(&copy), 0);
    EXPECT_EQ(second.enqueue(&copy), 1);
    EXPECT_EQ(second.count(), 4);
    second.purge();
    EXPECT_EQ(a.refs + b.refs + c.refs + copy.refs, 0);
}

TEST(TimeDelayQueue, ScanVisitsEveryEntryInOrder) {
    Recording q;
    int t = now() + 1000;
    Context a(1, t + 5), b(2, t), c(3, t + 2);
    for (Context* e : {&a, &b, &c}) q.enqueue(e);
    std::vector<int> ids;
    int marker = 0;
    q.scan(
        [](Context* e, void* v, void* m) {
            static_cast<std::vector<int>*>(v)->push_back(e->id);
            EXPECT_EQ(e->refs, 2);   // the queue's and the scan's own
            *static_cast<int*>(m) += 1;
        },
        &ids, &marker);
    EXPECT_EQ(ids, (std::vector<int>{2, 3, 1}));
    EXPECT_EQ(marker, 3);
    EXPECT_EQ(a.refs, 1);
}

TEST(TimeDelayQueue, ProcessThatLeavesTheEntryDoesNotSpin) {
    for (bool slotted : {false, true}) {
        SCOPED_TRACE(slotted ? "slotted" : "looked up");
        Recording q;
        q.slotted = slotted;
        q.leave_in_queue = true;
        Context due(1, now() - 1);
        q.enqueue(&due);
        ASSERT_TRUE(eventually([&] { return q.count() == 0 && q.actions >= 1; }));
        EXPECT_EQ(q.seen(), (std::vector<int>{1}));
        EXPECT_EQ(due.refs, 0);
        EXPECT_EQ(q.enqueue(&due), 1);   // its place was given up with it
        ASSERT_TRUE(eventually([&] { return q.count() == 0 && q.seen().size() == 2; }));
    }
}

TEST(TimeDelayQueue, ProcessRunsWithoutTheIntervalTimerLock) {
    struct Checking : Recording {
        ~Checking() override { stop(); }
        std::atomic<bool> lock_free_in_process{false};
        int process(Context* c) override {
            lock_free_in_process = timer_lock().state() == std::string("free");
            return Recording::process(c);
        }
    };
    Checking q;
    Context due(1, now());
    q.enqueue(&due);
    ASSERT_TRUE(eventually([&] { return q.seen().size() == 1; }));
    EXPECT_TRUE(q.lock_free_in_process);
}

struct WaitCase {
    const char* name;
    int offset;   // seconds from now
    int min_ms;
    int max_ms;
};

// The lower bounds leave a second for the clock to move on between now()
// and the call, as it does on a loaded machine.
const WaitCase kWaits[] = {
    {"already due", -5, 1, 1},
    {"due this second", 0, 1, 1},
    {"one second ahead", 1, 1, 1000},
    {"ten seconds ahead", 10, 8000, 10000},
    {"a day ahead", 86400, 86398000, TimeDelayQueue::kMaxWaitMs},
    {"beyond a day", 100000, TimeDelayQueue::kMaxWaitMs, TimeDelayQueue::kMaxWaitMs},
};

TEST(TimeDelayQueue, WaitUntilTheStampIsBoundedByADay) {
    for (const WaitCase& c : kWaits) {
        SCOPED_TRACE(c.name);
        int ms = TimeDelayQueue::wait_until(now() + c.offset);
        EXPECT_GE(ms, c.min_ms);
        EXPECT_LE(ms, c.max_ms);
    }
}

TEST(TimeDelayQueue, EmptyQueueSleepsADay) {
    Recording q;
    Context due(1, now() - 1);
    q.enqueue(&due);
    ASSERT_TRUE(eventually([&] { return q.last_wait >= 0; }));
    EXPECT_EQ(q.last_wait, TimeDelayQueue::kMaxWaitMs);
    EXPECT_TRUE(q.lock_needed());
}

}  // namespace
