// The real time source of the dispatch loop.
#include "cm/cycle/CycleClock.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "thread/Event.h"
#include "thread/Timer.h"

time_t CycleClock::now() { return ::time(nullptr); }

int CycleClock::timed_wait(Event& event, int64_t ms) {
    Timer timer;
    int armed = timer.enable(ms, &event);
    if (armed != 1) return kNotArmed;
    int r = event.wait();
    timer.cancel();
    return r;
}

int CycleClock::wait(Event& event) { return event.wait(); }

int64_t CycleClock::now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// On an event of its own, so that the wait gives up the Configuration lock as every wait does.
void CycleClock::pause_ms(int64_t ms) {
    Event pause{"cycle spacing"};
    if (CycleClock::timed_wait(pause, ms) == kNotArmed) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool CycleClock::pause_or_cut_ms(int64_t ms, Event& cut) {
    const int r = timed_wait(cut, ms);
    if (r == kNotArmed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return false;
    }
    return r != 0;
}
