// The runtime's read/write lock and signal semaphore, with its lock traces and order check.
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "thread/LockOrder.h"
#include "thread/SynchronizationEvent.h"
#include "util/String.h"

class Thread;

// The lock state behind a Semaphore. Value 1 (or more) makes a lock: any
// number of readers or one writer; value 0 makes a signal: p() blocks until
// another thread's v(). Waiting writers and a pending promotion keep new
// readers out, so a steady stream of readers cannot starve a writer.
// The value and the readers share one atomic word with a "slow" bit: while
// the bit is clear (no one waits, no promotion is held or pending) a grant
// or a release is one compare-and-swap of the word; otherwise it goes under
// mu_, which guards the other fields and keeps the bit set while it works.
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
    int value() const { return value_of(word_.load(std::memory_order_relaxed)); }
    int shared_count() const { return readers_of(word_.load(std::memory_order_relaxed)); }
    bool is_signal() const { return !is_lock_; }
    // One writer at a time: a lock built with value 1.
    bool single_writer() const { return is_lock_ && max_ == 1; }
    // Threads blocked in this lock now (diagnostics and tests).
    int waiting() const { return waiting_.load(std::memory_order_relaxed); }

private:
    static constexpr uint64_t kValueMask = (uint64_t{1} << 24) - 1;
    static constexpr uint64_t kReader = uint64_t{1} << 24;
    static constexpr uint64_t kSlow = uint64_t{1} << 63;
    static int value_of(uint64_t w) { return static_cast<int>(w & kValueMask); }
    static int readers_of(uint64_t w) { return static_cast<int>((w & ~kSlow) >> 24); }

    // Slow paths: entered with mu_ held; the slow bit is set first.
    void enter_slow() { word_.fetch_or(kSlow, std::memory_order_acq_rel); }
    // Clears the slow bit when nothing waits or is promoted any more.
    void leave_slow();
    void p_slow(Thread* t);
    void pr_slow(Thread* t);
    void v_slow();
    template <class Pred>
    void wait_for(std::unique_lock<std::mutex>& g, Thread* t, Pred ready);

    // What every grant and release reads comes first; the condition, used
    // only by a thread that waits, last.
    std::atomic<uint64_t> word_;
    const int max_;                  // a v() never raises the value above this
    const bool is_lock_;             // built with value 1 or more
    bool promote_pending_ = false;
    bool promotable_held_ = false;
    std::atomic<int> waiting_{0};
    int writers_waiting_ = 0;
    std::mutex mu_;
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
    void require_held(bool write, const char* fn) const {
        if (rank_ > kRankNone) lock_order::require(this, name_.c_str(), write, fn);
    }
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
    void note_write();
    bool checked() const;

    std::atomic<unsigned> writes_{0};
    int rank_ = 0;
    string name_;
    // Held in place, not allocated apart: the first take of a lock in a
    // cycle found its state on a line of its own, a cache miss per lock.
    SemInternal impl_;
};
