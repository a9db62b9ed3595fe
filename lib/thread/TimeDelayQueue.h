// A time-ordered queue whose entries are processed on a runtime thread when they fall due.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <unordered_map>

#include "thread/IntervalTimer.h"

class Context;

// Entries are ordered by the comparison function given at construction
// (earliest time stamp first; ties as the function breaks them, then by
// order of entry); without one, by the stamp read as the entry enters, then
// by order of entry, which costs no call into the entries. A subclass stamps an entry as it enters
// (set_timestamp), reads its stamp in seconds (get_timestamp) and acts on it
// when it falls due (process), on the queue's timer thread, earliest first.
// process() takes whatever locks it needs and removes the entry with
// dequeue(). The queue sleeps until the first entry falls due, at most a day.
//
// The queue keeps one reference per entry through hold()/drop(), and one
// more around each process() call; the defaults keep none. The index is
// guarded by mu_: enqueue, dequeue and scan may be called from any thread,
// also while an action runs. An entry's stamp must not change while it is
// queued (dequeue, change, enqueue). The most derived class calls stop()
// in its destructor (see IntervalTimer).
class TimeDelayQueue : public IntervalTimer {
    struct Entry {
        Context* ctx;
        uint64_t seq;
        int32_t stamp;   // get_timestamp at entry; the order without a comparison function
    };
    struct Order {
        int (*compare)(void*, void*);
        bool operator()(const Entry& a, const Entry& b) const;
    };
    using Index = std::set<Entry, Order>;

public:
    static constexpr int kMaxWaitMs = 86400000;

    // Room an entry keeps for its place in one queue, handed out by slot():
    // such an entry is found without a lookup in the queue's table, which at
    // tens of thousands of entries cost a cache miss or two each time.
    class Slot {
    public:
        Slot() = default;
        // A copy of an entry is queued nowhere: its place stays with the original.
        Slot(const Slot&) {}
        Slot& operator=(const Slot&) { return *this; }

    private:
        friend class TimeDelayQueue;
        // Written under the owner's mu_; read without it only to tell
        // whether the entry is queued there.
        std::atomic<const TimeDelayQueue*> owner_{nullptr};
        Index::iterator at_;
    };

    // `compare` null: ordered by stamp, then by order of entry.
    explicit TimeDelayQueue(int (*compare)(void*, void*));
    ~TimeDelayQueue() override;

    int lock_needed() override { return 1; }
    void IntervalAction() override;

    virtual void set_timestamp(Context* entry) = 0;
    virtual int get_timestamp(Context* entry) = 0;
    virtual int process(Context* entry) = 0;
    virtual void hold(Context*) {}
    virtual void drop(Context*) {}
    // The entry's slot for this queue, or null (the default): the queue then
    // keeps the entry's place in its own table. Give each queue a slot of its
    // own: one that another queue holds sends the entry to the table, but the
    // two queues read it under different locks.
    virtual Slot* slot(Context*) { return nullptr; }

    // Stamps and files the entry: non-zero when filed, 0 when it was there already.
    int enqueue(Context* entry);
    // Non-zero when the entry was there and is now removed, 0 otherwise.
    int dequeue(Context* entry);
    // Removes every entry, giving back its reference (drop). For the most
    // derived destructor, after stop().
    void purge();
    // Calls callback(entry, a, b) for every entry in order, on a snapshot
    // taken under the index lock and called without it.
    void scan(void (*callback)(Context*, void*, void*), void* a, void* b);
    // The earliest entry (borrowed), or null.
    Context* first();
    // The earliest entry's stamp, read under the index lock (the entry may
    // leave meanwhile); false when the queue is empty.
    bool first_stamp(int& stamp);
    int count();

    // Seconds that set_timestamp adds to the time of entry. The caller of
    // set_delay holds timer_lock() for write.
    int delay() const { return delay_.load(std::memory_order_relaxed); }
    void set_delay(int seconds) { delay_.store(seconds, std::memory_order_relaxed); }

    // Milliseconds from now until `stamp` (seconds) begins, within [1, kMaxWaitMs].
    static int wait_until(int32_t stamp);

private:
    // Under mu_: where the queued entry stands, or null when it is not queued.
    Index::iterator* place(Context* entry);
    void file(Context* entry, Index::iterator at);
    // Takes the entry at `at` (from place) out of the index.
    void unfile(Context* entry, Index::iterator* at);

    std::mutex mu_;
    Index index_;
    std::unordered_map<Context*, Index::iterator> where_;   // entries without a slot; membership only
    std::atomic<size_t> tabled_{0};                          // where_'s size, read without mu_
    uint64_t next_seq_ = 0;
    std::atomic<int> delay_{0};
};
