// The process-wide Configuration lock, its traces, and giving it up around blocking waits.
#include "thread/SemaphoreConfig.h"

#include <atomic>

#include "log/Log.h"
#include "log/QxExcept.h"

namespace {

// What this thread holds of a Configuration lock. Reads taken while the
// thread already holds the lock are only counted.
struct ConfigHold {
    // Null while the thread holds no Configuration lock. There is one slot per thread, so p() and
    // pr() refuse a second, different lock.
    SemaphoreConfig* lock = nullptr;
    bool write = false;
    // Under a read hold this includes the first read, so it starts at 1; under a write hold it
    // counts only the reads nested inside the write.
    int reads = 0;
};

thread_local ConfigHold t_hold;
std::atomic<SemaphoreConfig*> g_process_lock{nullptr};

}  // namespace

SemaphoreConfig* SemaphoreConfig::process_lock() { return g_process_lock.load(); }

void SemaphoreConfig::set_process_lock(SemaphoreConfig* lock) { g_process_lock.store(lock); }

SemaphoreConfig::SemaphoreConfig() : Semaphore(1, 0, 0, "Configuration") {}

SemaphoreConfig::~SemaphoreConfig() {
    if (t_hold.lock == this) t_hold = ConfigHold{};
}

void SemaphoreConfig::p(const char* fn) {
    dprintfx(D_LOCKING, 0, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", fn,
             state());
    // Checked before blocking, and it covers a read hold too: a reader asking for write would wait
    // for its own read to leave.
    if (t_hold.lock == this)
        QX_EXCEPT("%s: Configuration write lock requested by a thread that already holds it", fn);
    if (t_hold.lock != nullptr)
        QX_EXCEPT("%s: thread already holds another Configuration lock", fn);
    Semaphore::p();
    // Recorded only after the grant, since the call above may block.
    t_hold = ConfigHold{this, true, 0};
    dprintfx(D_LOCKING, 0, "%s: Got Configuration write lock, (Current state is %s)\n", fn, state());
}

void SemaphoreConfig::pr(const char* fn) {
    dprintfx(D_LOCKING, 0, "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n", fn,
             state());
    if (t_hold.lock == this) {
        // Already held: queueing behind a waiting writer would deadlock.
        ++t_hold.reads;
    } else {
        if (t_hold.lock != nullptr)
            QX_EXCEPT("%s: thread already holds another Configuration lock", fn);
        Semaphore::pr();
        t_hold = ConfigHold{this, false, 1};
    }
    dprintfx(D_LOCKING, 0, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n", fn,
             state(), shared_count());
}

void SemaphoreConfig::v(const char* fn) {
    if (t_hold.lock == this) {
        // Nested reads unwind before the hold itself. After p(), pr(), pr() the count is 2: two
        // releases bring it to 0 with the lock still held for write, and the third reaches the
        // else branch and frees it.
        if (t_hold.reads > 0) {
            --t_hold.reads;
            if (t_hold.reads == 0 && !t_hold.write) {
                t_hold = ConfigHold{};
                Semaphore::v();
            }
        } else {
            t_hold = ConfigHold{};
            Semaphore::v();
        }
    } else {
        Semaphore::v();   // released for another thread
    }
    trace_release(fn);
}

void SemaphoreConfig::trace_release(const char* fn) {
    dprintfx(D_LOCKING, 0, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
             fn, state(), shared_count());
}

SemaphoreConfig* SemaphoreConfig::held_for_read_by_this_thread() {
    // A write holder with nested reads gets null here, which is why a blocking wait keeps its
    // write hold.
    return t_hold.lock != nullptr && !t_hold.write && t_hold.reads > 0 ? t_hold.lock : nullptr;
}

bool SemaphoreConfig::held_by_this_thread() const { return t_hold.lock == this; }

bool SemaphoreConfig::held_for_write_by_this_thread() const { return t_hold.lock == this && t_hold.write; }

ConfigReadLockReleased::ConfigReadLockReleased(const char* fn) : fn_(fn) {
    SemaphoreConfig* held = SemaphoreConfig::held_for_read_by_this_thread();
    if (held == nullptr) return;
    lock_ = held;
    // However deep the nesting, the lock itself counts one reader for this thread. With three
    // nested reads, depth_ keeps 3, a single release frees the lock, and the destructor takes it
    // once and puts the 3 back.
    depth_ = t_hold.reads;
    t_hold = ConfigHold{};
    // The qualified call bypasses the override, which would look at the record just cleared and
    // write a trace with an empty function name.
    lock_->Semaphore::v();
    lock_->trace_release(fn_);
}

ConfigReadLockReleased::~ConfigReadLockReleased() {
    if (lock_ == nullptr) return;
    dprintfx(D_LOCKING, 0, "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n", fn_,
             lock_->state());
    // Taken back below whatever else the thread holds: no order check.
    lock_->pr_restore();
    t_hold = ConfigHold{lock_, false, depth_};
    dprintfx(D_LOCKING, 0, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n", fn_,
             lock_->state(), lock_->shared_count());
}
