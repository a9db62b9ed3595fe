// One-shot timers that post a SynchronizationEvent, and the timer manager's hooks.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "thread/SynchronizationEvent.h"

// The timer manager's hooks. The timer thread calls lock()/unlock() around
// changes of the armed set and cancelPost() when an armed timer is
// cancelled; ready() and refetchTod() serve loops that wait in select()
// on Timer::select_timer. The defaults below; a subclass installed with
// set_manager() may do more.
class TimerMgr {
public:
    virtual ~TimerMgr() = default;
    virtual void init() {}
    virtual void lock() {}
    virtual void unlock() {}
    // Points Timer::select_timer at Timer::window_time.
    virtual void ready();
    // gettimeofday into Timer::tod.
    virtual void refetchTod();
    virtual void cancelPost(SynchronizationEvent*) {}

    static TimerMgr* manager();
    // Installs `m` (not owned; null restores the default).
    static void set_manager(TimerMgr* m);
};

// A one-shot timer: `enable` arms it, and when the delay has passed the
// runtime's timer thread calls the event's post_ready() once.
class Timer {
public:
    Timer() = default;
    ~Timer();   // cancels
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Delay in milliseconds. 1 when armed; 0 for a delay of 0 or less
    // (nothing armed, nothing posted); -1 without an event or when already armed.
    int enable(int64_t delay_ms, SynchronizationEvent* event);
    // Disarms. When the post is running on the timer thread, waits until it
    // has returned, so the event may be destroyed afterwards (a post that
    // cancels its own timer does not wait for itself).
    void cancel();
    bool armed() const;
    // Whole seconds left before the post (rounded up); 0 when not armed.
    int get_remaining_time() const;

    // Written only by TimerMgr::refetchTod() and TimerMgr::ready().
    static struct timeval tod;
    static struct timeval window_time;
    static struct timeval* select_timer;

private:
    friend struct TimerEngine;
    // Guarded by the engine's mutex.
    SynchronizationEvent* event_ = nullptr;
    bool armed_ = false;
    int64_t deadline_ = 0;   // steady clock, nanoseconds
    uint64_t seq_ = 0;
};
