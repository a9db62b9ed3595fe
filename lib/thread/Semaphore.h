// The runtime's read/write lock and signal semaphore, with its lock traces and order check.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "thread/SynchronizationEvent.h"
#include "util/String.h"

class Thread;

// The lock state behind a Semaphore. Value 1 (or more) makes a lock: any
// number of readers or one writer; value 0 makes a signal: p() blocks until
// another thread's v(). Waiting writers and a pending promotion keep new
// readers out, so a steady stream of readers cannot starve a writer.
// All fields are guarded by mu_; value_ and readers_ are atomics only so the
// traces may read them without the lock.
class SemInternal {
public:
    explicit SemInternal(int value);
    SemInternal(const SemInternal&) = delete;
    SemInternal& operator=(const SemInternal&) = delete;
    virtual ~SemInternal();

    virtual void p() { p(nullptr); }
    virtual void pr() { pr(nullptr); }
    virtual void v() { v(nullptr); }
    // The Thread forms hand the thread's control over while they block.
    virtual void p(Thread* t);
    virtual void pr(Thread* t);
    virtual void v(Thread* t);
    // A read lock that its holder may promote; one promotable holder at a time.
    virtual void pr_promote();
    // Caller holds the promotable read lock; waits for the other readers to leave.
    virtual void promote();
    // Caller holds the write lock; becomes a reader and lets waiting readers in.
    virtual void demote();

    // Informative only: read without the lock.
    const char* state() const;
    int value() const { return value_.load(std::memory_order_relaxed); }
    int shared_count() const { return readers_.load(std::memory_order_relaxed); }
    bool is_signal() const { return !is_lock_; }
    // Threads blocked in this lock now (diagnostics and tests).
    int waiting() const { return waiting_.load(std::memory_order_relaxed); }

private:
    template <class Pred>
    void wait_for(std::unique_lock<std::mutex>& g, Thread* t, Pred ready);

    // What every grant and release reads comes first; the condition, used
    // only by a thread that waits, last.
    std::mutex mu_;
    const int max_;                  // a v() never raises the value above this
    const bool is_lock_;             // built with value 1 or more
    bool promote_pending_ = false;
    bool promotable_held_ = false;
    std::atomic<int> value_;
    std::atomic<int> readers_{0};
    std::atomic<int> waiting_{0};
    int writers_waiting_ = 0;
    std::thread::id promoter_;
    std::condition_variable cv_;
};

// A named read/write lock (or, built with value 0, a signal). The name feeds
// the lock traces and the lock-order rank (LockOrder.h); unnamed locks are
// neither traced nor checked.
class Semaphore : public SynchronizationEvent {
public:
    Semaphore(int value, int, int type);
    Semaphore(int value, int, int type, const char* name);
    ~Semaphore() override;

    void post_ready() override { v(); }
    virtual void p();
    virtual void pr();
    virtual void v();
    virtual void p(Thread* t);
    virtual void pr(Thread* t);
    virtual void v(Thread* t);
    virtual void pr_promote();
    virtual void promote();
    virtual void demote();

    // Names the lock and takes its rank from the lock-order table.
    void set_name(const char* name);
    // For lock families (one machine, one daemon) whose members carry their
    // own names: `rank` is the family's row in the lock-order table.
    void set_family(int rank, const char* name);
    void set_rank(int rank) { rank_ = rank; }
    // A "caller holds" precondition: fatal (when the order check is on) unless
    // this thread holds the lock, for write when `write`. Unnamed locks are not tracked.
    void require_held(bool write, const char* fn) const;
    const char* name() const { return name_.c_str(); }
    int rank() const { return rank_; }

    const char* state() const { return impl_.state(); }
    int value() const { return impl_.value(); }
    int shared_count() const { return impl_.shared_count(); }
    int waiting() const { return impl_.waiting(); }
    // How often the lock was taken for write (or promoted): a holder that
    // notes it can later tell whether anyone has written since. Kept here,
    // beside the owner's fields, so that reading it costs no further load.
    unsigned write_count() const { return writes_.load(std::memory_order_acquire); }
    SemInternal* internal() { return &impl_; }

protected:
    // Takes the read lock back without the order check (a lock given up
    // around a wait); the held-lock record is restored as it was.
    void pr_restore();

private:
    std::atomic<unsigned> writes_{0};
    int rank_ = 0;
    string name_;
    // Held in place, not allocated apart: the first take of a lock in a
    // cycle found its state on a line of its own, a cache miss per lock.
    SemInternal impl_;
};
