// CycleClock: the dispatch loop's time source, and CycleStats: what one dispatch cycle did.
#pragma once

#include <cstdint>
#include <ctime>

class Event;

// The time source of the dispatch loop: the clock it reads and the timed
// wait on the negotiator event. Tests put a scripted one in place.
class CycleClock {
public:
    virtual ~CycleClock() = default;
    // time(0).
    virtual time_t now();
    // Arms a one-shot timer of `ms` on `event`, waits, cancels the timer and
    // answers the wait's code (0: the timer posted it). kNotArmed when the
    // timer could not be armed (a span of 0 or less among others).
    virtual int timed_wait(Event& event, int64_t ms);
    // Waits without a limit; the wait's code.
    virtual int wait(Event& event);
    // A monotonic clock in milliseconds, and a pause on it, for the spacing
    // of cycles that follow each other.
    virtual int64_t now_ms();
    virtual void pause_ms(int64_t ms);
    // A pause that a post of `cut` ends early; true when it did.
    virtual bool pause_or_cut_ms(int64_t ms, Event& cut);
    static constexpr int kNotArmed = -1000;
};

// What one dispatch cycle did, kept for the cycle report.
struct CycleStats {
    int number = 0;              // cycles run so far by this process object
    time_t start = 0;            // when the cycle started
    int length = 0;              // seconds from start to the end of do_dispatching
    int length_ms = 0;           // the same in milliseconds
    int steps_considered = 0;
    int steps_started = 0;
    int top_dogs = 0;
    int next_wait = -1;          // seconds the loop meant to wait before the next cycle; -1 none
};
