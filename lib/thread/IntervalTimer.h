// A periodic action on a runtime thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "thread/Semaphore.h"
#include "thread/SynchronizationEvent.h"
#include "thread/Timer.h"

// The action runs one interval after update_interval() starts the period
// and then again one interval (or the wait the action asked for) after it
// returned. When lock_needed() says so, the action runs holding the
// "interval timer" lock for write. Members of the action thread's state are
// guarded by mu_.
//
// The most derived class stops the timer first thing in its destructor
// (stop()): until then the action may run, and it calls the subclass's
// operations on an object whose destruction has begun.
class IntervalTimer : public SynchronizationEvent {
public:
    IntervalTimer();
    // Stops the period, waits for a running action, then tears down.
    ~IntervalTimer() override;

    // The timer expired (or a wake-up came): let the action thread run.
    void post_ready() override;
    // Milliseconds between actions; 0 or less stops the period (the action
    // thread ends). A change while idle re-arms at once with the new value.
    virtual void update_interval(int interval_ms);
    virtual int lock_needed() { return 0; }
    virtual void IntervalAction() {}

    // Blocks until no action runs; after the period was stopped, also until
    // the action thread has ended. Gives up the Configuration read lock while
    // it waits. Returns at once when called from the action itself.
    void wait_till_inactive();
    // Runs the action as soon as possible, when the period runs.
    void wakeup();
    // update_interval(0) and wait_till_inactive().
    void stop();

    int interval() const;
    bool active() const;
    Semaphore& timer_lock() { return lock_; }

protected:
    // For the action: milliseconds until the next action (the interval unless set).
    void set_next_wait(int ms) { next_wait_ = ms; }
    int next_wait() const { return next_wait_; }

private:
    static void run(void* self);
    void loop();

    int interval_ = 0;      // guarded by mu_
    std::atomic<int> next_wait_{0};   // set by the action, on whichever thread runs it
    int thread_ = -1;       // the action thread's number, -1 when none; guarded by mu_
    Semaphore lock_;        // "interval timer"
    Timer timer_;
    Semaphore synch_;       // "interval timer synch": the action thread waits on it
    bool active_ = false;   // an action runs; guarded by mu_
    std::thread::id action_thread_;   // guarded by mu_
    mutable std::mutex mu_;
    std::condition_variable idle_;
};
