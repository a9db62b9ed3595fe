// Semaphore and its lock state: grants, releases, traces, order check.
#include "thread/Semaphore.h"

#include "log/Log.h"
#include "log/QxExcept.h"
#include "thread/LockOrder.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"

SemInternal::SemInternal(int value)
    : word_(static_cast<uint64_t>(value > 0 ? value : 0)), max_(value > 1 ? value : 1), is_lock_(value >= 1) {}

SemInternal::~SemInternal() = default;

void SemInternal::leave_slow() {
    if (writers_waiting_ == 0 && waiting_.load(std::memory_order_relaxed) == 0 && !promote_pending_ &&
        !promotable_held_)
        word_.fetch_and(~kSlow, std::memory_order_acq_rel);
}

template <class Pred>
void SemInternal::wait_for(std::unique_lock<std::mutex>& g, Thread* t, Pred ready) {
    if (ready()) return;
    ++waiting_;
    if (t != nullptr) {
        g.unlock();
        t->loseControl();
        g.lock();
    }
    cv_.wait(g, ready);
    if (t != nullptr) {
        g.unlock();
        t->gainControl();
        g.lock();
        // Control came back with the mutex dropped: the grant must still hold.
        cv_.wait(g, ready);
    }
    --waiting_;
}

void SemInternal::p(Thread* t) {
    uint64_t w = word_.load(std::memory_order_relaxed);
    while ((w & kSlow) == 0 && value_of(w) > 0 && readers_of(w) == 0)
        if (word_.compare_exchange_weak(w, w - 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    p_slow(t);
}

void SemInternal::p_slow(Thread* t) {
    std::unique_lock<std::mutex> g(mu_);
    enter_slow();
    ++writers_waiting_;
    wait_for(g, t, [this] {
        const uint64_t w = word_.load(std::memory_order_acquire);
        return value_of(w) > 0 && readers_of(w) == 0 && !promote_pending_;
    });
    --writers_waiting_;
    word_.fetch_sub(1, std::memory_order_acq_rel);
    leave_slow();
}

// With the slow bit clear no writer waits and no promotion is pending.
void SemInternal::pr(Thread* t) {
    uint64_t w = word_.load(std::memory_order_relaxed);
    while ((w & kSlow) == 0 && value_of(w) > 0)
        if (word_.compare_exchange_weak(w, w + kReader, std::memory_order_acquire, std::memory_order_relaxed))
            return;
    pr_slow(t);
}

void SemInternal::pr_slow(Thread* t) {
    std::unique_lock<std::mutex> g(mu_);
    enter_slow();
    wait_for(g, t, [this] {
        return value_of(word_.load(std::memory_order_acquire)) > 0 && writers_waiting_ == 0 && !promote_pending_;
    });
    word_.fetch_add(kReader, std::memory_order_acq_rel);
    leave_slow();
}

// With the slow bit clear no one waits to be woken and no promotable read
// is held; a release the fast path cannot make (none held) goes slow.
void SemInternal::v(Thread*) {
    uint64_t w = word_.load(std::memory_order_relaxed);
    while ((w & kSlow) == 0) {
        uint64_t next;
        if (readers_of(w) > 0)
            next = w - kReader;
        else if (value_of(w) < max_)
            next = w + 1;
        else
            break;
        if (word_.compare_exchange_weak(w, next, std::memory_order_release, std::memory_order_relaxed)) return;
    }
    v_slow();
}

// Waiters are woken with the mutex held: once it is released the lock may
// be destroyed by a thread that was waiting for it.
void SemInternal::v_slow() {
    std::lock_guard<std::mutex> g(mu_);
    enter_slow();
    const uint64_t w = word_.load(std::memory_order_acquire);
    if (readers_of(w) > 0) {
        word_.fetch_sub(kReader, std::memory_order_acq_rel);
        if (promotable_held_ && promoter_ == std::this_thread::get_id()) promotable_held_ = false;
    } else if (value_of(w) < max_) {
        word_.fetch_add(1, std::memory_order_acq_rel);
    } else if (is_lock_) {
        leave_slow();
        QX_EXCEPT("Semaphore released while not held (value %d)", value_of(w));
    }
    // A signal posted twice stays posted once. Every waiter counts itself
    // under the mutex before it waits, so with none counted there is no one
    // to wake, and a release without waiters is most releases.
    if (waiting_ > 0) cv_.notify_all();
    leave_slow();
}

void SemInternal::pr_promote() {
    std::unique_lock<std::mutex> g(mu_);
    enter_slow();
    wait_for(g, nullptr, [this] {
        return value_of(word_.load(std::memory_order_acquire)) > 0 && writers_waiting_ == 0 && !promote_pending_ &&
               !promotable_held_;
    });
    word_.fetch_add(kReader, std::memory_order_acq_rel);
    promotable_held_ = true;
    promoter_ = std::this_thread::get_id();
    leave_slow();
}

void SemInternal::promote() {
    std::unique_lock<std::mutex> g(mu_);
    enter_slow();
    if (!promotable_held_ || promoter_ != std::this_thread::get_id()) {
        leave_slow();
        QX_EXCEPT("Semaphore promoted without a promotable read lock");
    }
    promote_pending_ = true;
    if (readers_of(word_.load(std::memory_order_acquire)) != 1) {
        ++waiting_;
        cv_.wait(g, [this] { return readers_of(word_.load(std::memory_order_acquire)) == 1; });
        --waiting_;
    }
    promote_pending_ = false;
    promotable_held_ = false;
    // The last reader becomes the writer.
    word_.fetch_sub(kReader + 1, std::memory_order_acq_rel);
    leave_slow();
}

void SemInternal::demote() {
    std::lock_guard<std::mutex> g(mu_);
    enter_slow();
    const uint64_t w = word_.load(std::memory_order_acquire);
    if (readers_of(w) != 0 || value_of(w) != max_ - 1) {
        leave_slow();
        QX_EXCEPT("Semaphore demoted without a write lock");
    }
    word_.fetch_add(kReader + 1, std::memory_order_acq_rel);
    if (waiting_ > 0) cv_.notify_all();
    leave_slow();
}

const char* SemInternal::state() const {
    const uint64_t w = word_.load(std::memory_order_relaxed);
    if (readers_of(w) > 0) return "held shared";
    if (value_of(w) <= 0) return "held exclusive";
    return "free";
}

Semaphore::Semaphore(int value, int, int) : impl_(value) {}

Semaphore::Semaphore(int value, int, int, const char* name) : impl_(value) {
    set_name(name);
}

Semaphore::~Semaphore() = default;

void Semaphore::set_name(const char* name) {
    name_ = name ? name : "";
    rank_ = lock_rank_of(name);
}

// The only writer of a single-writer lock counts its write without a
// locked add; the readers of the count read it without the lock.
void Semaphore::note_write() {
    if (impl_.single_writer())
        writes_.store(writes_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    else
        writes_.fetch_add(1, std::memory_order_acq_rel);
}

void Semaphore::p() { p(nullptr); }
void Semaphore::pr() { pr(nullptr); }
void Semaphore::v() { v(nullptr); }

void Semaphore::set_family(int rank, const char* name) {
    name_ = name ? name : "";
    rank_ = rank;
}

// An unnamed lock is neither checked nor held on the checker's stack, and
// most takes of a cycle are of the indexes' unnamed locks: they skip the
// checker's calls.
bool Semaphore::checked() const { return rank_ > kRankNone || *name_.c_str() != '\0'; }

void Semaphore::p(Thread* t) {
    if (impl_.is_signal()) {
        // Waiting for a signal is a blocking wait: let reconfiguration in.
        ConfigReadLockReleased cfg("void Semaphore::p(Thread*)");
        impl_.p(t);
    } else {
        if (checked()) lock_order::acquire(this, rank_, name_.c_str(), true);
        impl_.p(t);
        note_write();
    }
}

void Semaphore::pr(Thread* t) {
    if (!impl_.is_signal() && checked()) lock_order::acquire(this, rank_, name_.c_str(), false);
    impl_.pr(t);
}

void Semaphore::pr_restore() {
    impl_.pr(nullptr);
    lock_order::restore(this, rank_, name_.c_str(), false);
}

void Semaphore::v(Thread* t) {
    if (rank_ > kRankNone) lock_order::release(this);
    impl_.v(t);
}

void Semaphore::pr_promote() {
    lock_order::acquire(this, rank_, name_.c_str(), false);
    impl_.pr_promote();
}

void Semaphore::promote() {
    impl_.promote();
    note_write();
    lock_order::set_write(this, true);
}

void Semaphore::demote() {
    lock_order::set_write(this, false);
    impl_.demote();
}
