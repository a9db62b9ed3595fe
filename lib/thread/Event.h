// A post/wait event: one post wakes every waiter, and the post stays until reset.
#pragma once

#include <condition_variable>

#include "thread/Semaphore.h"
#include "thread/SynchronizationEvent.h"

// Posted or not, and the code of the post. "Posted" is kept apart from the
// code because a timer posts 0. A post made while nobody waits is kept, and
// a second post before a reset changes nothing. The posted state and the
// code are guarded by lock().
class Event : public SynchronizationEvent {
public:
    Event();
    // `lock_name` names the event's lock for the traces and the lock order.
    explicit Event(const char* lock_name);
    // Posts -1 when not posted, so no waiter stays blocked, and waits until
    // the waiters have left.
    ~Event() override;

    // A timer's post: code 0, unless already posted.
    void post_ready() override;

    // Caller holds lock() for write. Posts `code` and wakes the waiters;
    // nothing when already posted.
    void do_post(int code);
    // Posts under the event's own lock.
    void post(int code);

    // Blocks until posted and returns the code; the post stays. While it
    // blocks the thread gives up its Configuration read lock and its control.
    int wait();
    // wait() that also resets the event before it returns: one post, one waker.
    int simple_wait();
    // Not posted again, code 0.
    void reset();

    // Caller holds lock().
    bool is_posted() const { return posted_; }
    int posted_code() const { return code_; }
    Semaphore& lock() { return lock_; }
    // Threads blocked in wait() now (tests and diagnostics).
    int waiter_count();

private:
    int wait_locked();   // caller holds lock_

    Semaphore lock_;
    int code_ = 0;
    bool posted_ = false;
    int waiters_ = 0;
    std::condition_variable_any cv_;
};
