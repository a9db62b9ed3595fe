// A periodic action on a runtime thread of its own.
#include "thread/IntervalTimer.h"

#include <optional>

#include "thread/LockGuard.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"

IntervalTimer::IntervalTimer() : lock_(1, 0, 0, "interval timer"), synch_(0, 0, 0, "interval timer synch") {}

IntervalTimer::~IntervalTimer() {
    update_interval(0);
    wait_till_inactive();
    post_traced(synch_, "virtual IntervalTimer::~IntervalTimer()");
    timer_.cancel();
}

void IntervalTimer::post_ready() { post_traced(synch_, "virtual void IntervalTimer::post_ready()"); }

void IntervalTimer::update_interval(int interval_ms) {
    std::lock_guard<std::mutex> g(mu_);
    interval_ = interval_ms > 0 ? interval_ms : 0;
    if (interval_ == 0) {
        timer_.cancel();
        if (thread_ >= 0) synch_.v();   // the action thread sees the stop and ends
        return;
    }
    if (thread_ < 0) {
        int rc = Thread::start(Thread::default_attrs, &IntervalTimer::run, this, 0, "IntervalTimer");
        if (rc < 0) return;   // logged by Thread::start; the next update tries again
        thread_ = rc;
        timer_.enable(interval_, this);
    } else if (!active_) {
        timer_.cancel();
        timer_.enable(interval_, this);
    }
    // A running action re-arms when it returns.
}

void IntervalTimer::wakeup() {
    std::lock_guard<std::mutex> g(mu_);
    if (thread_ >= 0) synch_.v();
}

void IntervalTimer::wait_till_inactive() {
    std::unique_lock<std::mutex> g(mu_);
    if (action_thread_ == std::this_thread::get_id()) return;
    auto done = [this] { return !active_ && (interval_ > 0 || thread_ < 0); };
    if (done()) return;
    g.unlock();
    ConfigReadLockReleased cfg("void IntervalTimer::wait_till_inactive()");
    g.lock();
    idle_.wait(g, done);
}

void IntervalTimer::stop() {
    update_interval(0);
    wait_till_inactive();
}

int IntervalTimer::interval() const {
    std::lock_guard<std::mutex> g(mu_);
    return interval_;
}

bool IntervalTimer::active() const {
    std::lock_guard<std::mutex> g(mu_);
    return active_;
}

void IntervalTimer::run(void* self) { static_cast<IntervalTimer*>(self)->loop(); }

void IntervalTimer::loop() {
    {
        std::lock_guard<std::mutex> g(mu_);
        action_thread_ = std::this_thread::get_id();
    }
    for (;;) {
        synch_.p();
        timer_.cancel();   // an early wake-up leaves the timer armed
        {
            std::lock_guard<std::mutex> g(mu_);
            if (interval_ == 0) {
                thread_ = -1;
                action_thread_ = std::thread::id();
                idle_.notify_all();
                return;
            }
            active_ = true;
            next_wait_ = interval_;
        }
        // Asked once: no virtual call on this object once the action returned
        // and before the stop is seen, while a destructor may be running.
        bool locked = lock_needed() != 0;
        int wait;
        {
            std::optional<WriteGuard> held;
            if (locked) held.emplace(lock_, "void IntervalTimer::loop()");
            IntervalAction();
            wait = next_wait_;
        }
        std::lock_guard<std::mutex> g(mu_);
        active_ = false;
        idle_.notify_all();
        if (interval_ == 0) {
            thread_ = -1;
            action_thread_ = std::thread::id();
            return;
        }
        timer_.enable(wait > 0 ? wait : interval_, this);
    }
}
