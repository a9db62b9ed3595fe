// A post/wait event: one post wakes every waiter, and the post stays until reset.
#include "thread/Event.h"

#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"

namespace {

// Lets condition_variable_any wait on a Semaphore held for write.
struct SemaphoreLockable {
    Semaphore& s;
    void lock() { s.p(); }
    void unlock() { s.v(); }
};

}  // namespace

Event::Event() : lock_(1, 0, 0) {}

Event::Event(const char* lock_name) : lock_(1, 0, 0, lock_name) {}

Event::~Event() {
    lock_.p();
    if (!posted_) do_post(-1);
    // Waiters need lock_ to wake and to count themselves out, so the wait lets go of it through
    // this adapter.
    SemaphoreLockable l{lock_};
    cv_.wait(l, [this] { return waiters_ == 0; });
    lock_.v();
}

void Event::post_ready() {
    lock_.p();
    if (!posted_) do_post(0);
    lock_.v();
}

void Event::do_post(int code) {
    if (posted_) return;
    posted_ = true;
    code_ = code;
    cv_.notify_all();
}

void Event::post(int code) {
    lock_.p();
    do_post(code);
    lock_.v();
}

int Event::wait_locked() {
    ++waiters_;
    SemaphoreLockable l{lock_};
    // A post made earlier satisfies the predicate at once, so no wake-up is needed for it.
    cv_.wait(l, [this] { return posted_; });
    int code = code_;
    if (--waiters_ == 0) cv_.notify_all();   // a destructor may wait for the last one
    return code;
}

int Event::wait() {
    ConfigReadLockReleased cfg("int Event::wait()");
    Thread* self = Thread::current();
    // Control is given up before lock_ is taken and regained after it is released, so the thread
    // never waits for control while holding the event's lock.
    if (self != nullptr) self->loseControl();
    lock_.p();
    int code = wait_locked();
    lock_.v();
    if (self != nullptr) self->gainControl();
    return code;
}

int Event::simple_wait() {
    ConfigReadLockReleased cfg("int Event::simple_wait()");
    Thread* self = Thread::current();
    if (self != nullptr) self->loseControl();
    lock_.p();
    int code = wait_locked();
    // Cleared in the same hold of lock_ that saw the post. With two threads in here, the second to
    // wake finds posted_ false and sleeps on.
    posted_ = false;
    code_ = 0;
    lock_.v();
    if (self != nullptr) self->gainControl();
    return code;
}

// Reset only after the waiters are through: one still reacquiring lock_ finds posted_ false and
// keeps waiting.
void Event::reset() {
    lock_.p();
    posted_ = false;
    code_ = 0;
    lock_.v();
}

int Event::waiter_count() {
    lock_.p();
    int n = waiters_;
    lock_.v();
    return n;
}
