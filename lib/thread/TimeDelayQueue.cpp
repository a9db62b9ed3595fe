// A time-ordered queue whose entries are processed on a runtime thread when they fall due.
#include "thread/TimeDelayQueue.h"

#include <optional>

#include "thread/LockGuard.h"

#include <sys/time.h>

#include <ctime>
#include <vector>

bool TimeDelayQueue::Order::operator()(const Entry& a, const Entry& b) const {
    if (compare == nullptr) {
        if (a.stamp != b.stamp) return a.stamp < b.stamp;
    } else if (int c = compare(a.ctx, b.ctx); c != 0) {
        return c < 0;
    }
    return a.seq < b.seq;
}

TimeDelayQueue::TimeDelayQueue(int (*compare)(void*, void*)) : index_(Order{compare}) {}

TimeDelayQueue::~TimeDelayQueue() {
    // The action walks the index: stop it before the index goes.
    stop();
}

TimeDelayQueue::Index::iterator* TimeDelayQueue::place(Context* entry) {
    if (Slot* s = slot(entry); s != nullptr && s->owner_.load(std::memory_order_relaxed) == this) return &s->at_;
    if (where_.empty()) return nullptr;
    auto w = where_.find(entry);
    return w == where_.end() ? nullptr : &w->second;
}

void TimeDelayQueue::file(Context* entry, Index::iterator at) {
    if (Slot* s = slot(entry); s != nullptr && s->owner_.load(std::memory_order_relaxed) == nullptr) {
        s->at_ = at;
        s->owner_.store(this, std::memory_order_release);
    } else {
        where_.emplace(entry, at);
        tabled_.store(where_.size(), std::memory_order_release);
    }
}

void TimeDelayQueue::unfile(Context* entry, Index::iterator* at) {
    index_.erase(*at);
    if (Slot* s = slot(entry); s != nullptr && s->owner_.load(std::memory_order_relaxed) == this) {
        s->owner_.store(nullptr, std::memory_order_release);
    } else {
        where_.erase(entry);
        tabled_.store(where_.size(), std::memory_order_release);
    }
}

int TimeDelayQueue::enqueue(Context* entry) {
    if (entry == nullptr) return 0;
    // An entry queued here already is found in its slot without the lock.
    if (Slot* s = slot(entry); s != nullptr && s->owner_.load(std::memory_order_acquire) == this) return 0;
    bool first_now;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (place(entry) != nullptr) return 0;   // stamped already: leave it alone
        set_timestamp(entry);
        hold(entry);
        const int32_t stamp = index_.key_comp().compare ? 0 : static_cast<int32_t>(get_timestamp(entry));
        // Most entries fall due after every queued one: the hint spares the
        // walk down the tree.
        auto it = index_.insert(index_.end(), Entry{entry, next_seq_++, stamp});
        file(entry, it);
        first_now = it == index_.begin();
    }
    if (interval() == 0) update_interval(kMaxWaitMs);   // the first entry starts the timer
    if (first_now) wakeup();   // the next wait may be shorter now
    return 1;
}

int TimeDelayQueue::dequeue(Context* entry) {
    // Most dequeues are of entries queued nowhere (a step leaving the
    // wall-clock queues before its end times change): its slot tells so
    // without the lock, unless entries sit in the table.
    if (Slot* s = entry ? slot(entry) : nullptr; s != nullptr && s->owner_.load(std::memory_order_acquire) != this &&
                                                   tabled_.load(std::memory_order_acquire) == 0)
        return 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        Index::iterator* at = place(entry);
        if (at == nullptr) return 0;
        unfile(entry, at);
    }
    drop(entry);
    return 1;
}

void TimeDelayQueue::purge() {
    std::vector<Context*> all;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (const Entry& e : index_) {
            all.push_back(e.ctx);
            if (Slot* s = slot(e.ctx); s != nullptr && s->owner_.load(std::memory_order_relaxed) == this)
                s->owner_.store(nullptr, std::memory_order_release);
        }
        index_.clear();
        where_.clear();
        tabled_.store(0, std::memory_order_release);
    }
    for (Context* c : all) drop(c);
}

void TimeDelayQueue::scan(void (*callback)(Context*, void*, void*), void* a, void* b) {
    std::vector<Context*> all;
    {
        std::lock_guard<std::mutex> g(mu_);
        all.reserve(index_.size());
        for (const Entry& e : index_) {
            hold(e.ctx);
            all.push_back(e.ctx);
        }
    }
    for (Context* c : all) callback(c, a, b);
    for (Context* c : all) drop(c);
}

Context* TimeDelayQueue::first() {
    std::lock_guard<std::mutex> g(mu_);
    return index_.empty() ? nullptr : index_.begin()->ctx;
}

bool TimeDelayQueue::first_stamp(int& stamp) {
    std::lock_guard<std::mutex> g(mu_);
    if (index_.empty()) return false;
    stamp = get_timestamp(index_.begin()->ctx);
    return true;
}

int TimeDelayQueue::count() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(index_.size());
}

int TimeDelayQueue::wait_until(int32_t stamp) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    int64_t ms = int64_t{stamp} * 1000 - (int64_t{now.tv_sec} * 1000 + now.tv_usec / 1000);
    if (ms < 1) return 1;
    if (ms > kMaxWaitMs) return kMaxWaitMs;
    return static_cast<int>(ms);
}

// Runs on the timer thread holding the "interval timer" lock for write,
// which it gives up around each process() (process takes other locks).
void TimeDelayQueue::IntervalAction() {
    static const char* const kFn = "virtual void TimeDelayQueue::IntervalAction()";
    for (;;) {
        Context* due = nullptr;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (index_.empty()) break;
            Context* c = index_.begin()->ctx;
            if (static_cast<int32_t>(get_timestamp(c)) > static_cast<int32_t>(time(nullptr))) break;
            hold(c);
            due = c;
        }
        bool locked = lock_needed() != 0;
        {
            // The timer's hold (taken by the loop) is given up while the entry is processed.
            std::optional<HeldLockReleased> open;
            if (locked) open.emplace(timer_lock(), LockMode::Write, kFn);
            process(due);
        }
        bool left_due = false;
        {
            // An entry that process() left due would be found again at once.
            std::lock_guard<std::mutex> g(mu_);
            Index::iterator* at = place(due);
            if (at != nullptr && static_cast<int32_t>(get_timestamp(due)) <= static_cast<int32_t>(time(nullptr))) {
                unfile(due, at);
                left_due = true;
            }
        }
        if (left_due) drop(due);
        drop(due);
    }
    std::lock_guard<std::mutex> g(mu_);
    set_next_wait(index_.empty() ? kMaxWaitMs : wait_until(static_cast<int32_t>(get_timestamp(index_.begin()->ctx))));
}
