// Semaphore and its lock state: grants, releases, traces, order check.
#include "thread/Semaphore.h"

#include "log/Log.h"
#include "log/QxExcept.h"
#include "thread/LockOrder.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"

SemInternal::SemInternal(int value)
    : max_(value > 1 ? value : 1), is_lock_(value >= 1), value_(value > 0 ? value : 0) {}

SemInternal::~SemInternal() = default;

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
    std::unique_lock<std::mutex> g(mu_);
    ++writers_waiting_;
    wait_for(g, t, [this] { return value_ > 0 && readers_ == 0 && !promote_pending_; });
    --writers_waiting_;
    --value_;
}

void SemInternal::pr(Thread* t) {
    std::unique_lock<std::mutex> g(mu_);
    wait_for(g, t, [this] { return value_ > 0 && writers_waiting_ == 0 && !promote_pending_; });
    ++readers_;
}

// Waiters are woken with the mutex held: once it is released the lock may
// be destroyed by a thread that was waiting for it.
void SemInternal::v(Thread*) {
    std::lock_guard<std::mutex> g(mu_);
    if (readers_ > 0) {
        --readers_;
        if (promotable_held_ && promoter_ == std::this_thread::get_id()) promotable_held_ = false;
    } else if (value_ < max_) {
        ++value_;
    } else if (is_lock_) {
        QX_EXCEPT("Semaphore released while not held (value %d)", value_.load());
    }
    // A signal posted twice stays posted once. Every waiter counts itself
    // under the mutex before it waits, so with none counted there is no one
    // to wake, and a release without waiters is most releases.
    if (waiting_ > 0) cv_.notify_all();
}

void SemInternal::pr_promote() {
    std::unique_lock<std::mutex> g(mu_);
    wait_for(g, nullptr, [this] {
        return value_ > 0 && writers_waiting_ == 0 && !promote_pending_ && !promotable_held_;
    });
    ++readers_;
    promotable_held_ = true;
    promoter_ = std::this_thread::get_id();
}

void SemInternal::promote() {
    std::unique_lock<std::mutex> g(mu_);
    if (!promotable_held_ || promoter_ != std::this_thread::get_id())
        QX_EXCEPT("Semaphore promoted without a promotable read lock");
    promote_pending_ = true;
    if (readers_ != 1) {
        ++waiting_;
        cv_.wait(g, [this] { return readers_ == 1; });
        --waiting_;
    }
    promote_pending_ = false;
    promotable_held_ = false;
    readers_ = 0;
    --value_;
}

void SemInternal::demote() {
    std::lock_guard<std::mutex> g(mu_);
    if (readers_ != 0 || value_ != max_ - 1) QX_EXCEPT("Semaphore demoted without a write lock");
    ++value_;
    ++readers_;
    if (waiting_ > 0) cv_.notify_all();
}

const char* SemInternal::state() const {
    if (readers_.load(std::memory_order_relaxed) > 0) return "held shared";
    if (value_.load(std::memory_order_relaxed) <= 0) return "held exclusive";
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

void Semaphore::p() { p(nullptr); }
void Semaphore::pr() { pr(nullptr); }
void Semaphore::v() { v(nullptr); }

void Semaphore::set_family(int rank, const char* name) {
    name_ = name ? name : "";
    rank_ = rank;
}

void Semaphore::require_held(bool write, const char* fn) const {
    if (rank_ > kRankNone) lock_order::require(this, name_.c_str(), write, fn);
}

void Semaphore::p(Thread* t) {
    if (impl_.is_signal()) {
        // Waiting for a signal is a blocking wait: let reconfiguration in.
        ConfigReadLockReleased cfg("void Semaphore::p(Thread*)");
        impl_.p(t);
    } else {
        lock_order::acquire(this, rank_, name_.c_str(), true);
        impl_.p(t);
        writes_.fetch_add(1, std::memory_order_acq_rel);
    }
}

void Semaphore::pr(Thread* t) {
    if (!impl_.is_signal()) lock_order::acquire(this, rank_, name_.c_str(), false);
    impl_.pr(t);
}

void Semaphore::pr_restore() {
    impl_.pr(nullptr);
    lock_order::restore(this, rank_, name_.c_str(), false);
}

void Semaphore::v(Thread* t) {
    lock_order::release(this);
    impl_.v(t);
}

void Semaphore::pr_promote() {
    lock_order::acquire(this, rank_, name_.c_str(), false);
    impl_.pr_promote();
}

void Semaphore::promote() {
    impl_.promote();
    writes_.fetch_add(1, std::memory_order_acq_rel);
    lock_order::set_write(this, true);
}

void Semaphore::demote() {
    lock_order::set_write(this, false);
    impl_.demote();
}
