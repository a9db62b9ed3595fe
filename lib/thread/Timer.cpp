// One-shot timers that post a SynchronizationEvent, and the timer manager's hooks.
#include "thread/Timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>


struct timeval Timer::tod = {0, 0};
struct timeval Timer::window_time = {0, 0};
struct timeval* Timer::select_timer = nullptr;

namespace {
TimerMgr g_default_mgr;
std::atomic<TimerMgr*> g_mgr{&g_default_mgr};
}  // namespace

void TimerMgr::ready() { Timer::select_timer = &Timer::window_time; }

void TimerMgr::refetchTod() { gettimeofday(&Timer::tod, nullptr); }

TimerMgr* TimerMgr::manager() { return g_mgr.load(); }

void TimerMgr::set_manager(TimerMgr* m) { g_mgr.store(m ? m : &g_default_mgr); }

using Clock = std::chrono::steady_clock;

// The armed timers by deadline, then by arming order, and the one thread
// that posts them. Lives for the whole process.
struct TimerEngine {
    using Key = std::pair<int64_t, uint64_t>;

    std::mutex mu;
    std::condition_variable wake;        // the armed set changed
    std::condition_variable post_done;   // a post returned
    std::map<Key, Timer*> armed;
    uint64_t next_seq = 1;
    Timer* firing = nullptr;
    std::thread::id firing_thread;
    bool started = false;

    static TimerEngine& get() {
        static TimerEngine* e = new TimerEngine;   // never destroyed: its thread outlives main
        return *e;
    }

    static int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    }

    // Caller holds mu.
    void arm(Timer* t, int64_t delay_ms, SynchronizationEvent* ev) {
        if (!started) {
            std::thread([this] { run(); }).detach();
            started = true;
        }
        TimerMgr* m = TimerMgr::manager();
        m->lock();
        t->event_ = ev;
        t->deadline_ = now_ns() + delay_ms * 1000000;
        t->seq_ = next_seq++;
        t->armed_ = true;
        armed.emplace(Key{t->deadline_, t->seq_}, t);
        m->unlock();
        wake.notify_all();
    }

    // Caller holds mu.
    void disarm(Timer* t) {
        if (!t->armed_) return;
        TimerMgr* m = TimerMgr::manager();
        m->lock();
        armed.erase(Key{t->deadline_, t->seq_});
        t->armed_ = false;
        m->unlock();
        m->cancelPost(t->event_);
        wake.notify_all();
    }

    void run() {
        std::unique_lock<std::mutex> g(mu);
        for (;;) {
            if (armed.empty()) {
                wake.wait(g);
                continue;
            }
            auto first = armed.begin();
            int64_t left = first->first.first - now_ns();
            if (left > 0) {
                wake.wait_for(g, std::chrono::nanoseconds(left));
                continue;
            }
            TimerMgr* m = TimerMgr::manager();
            Timer* t = first->second;
            m->lock();
            armed.erase(first);
            t->armed_ = false;
            m->unlock();
            SynchronizationEvent* ev = t->event_;
            firing = t;
            firing_thread = std::this_thread::get_id();
            g.unlock();
            ev->post_ready();
            g.lock();
            firing = nullptr;
            post_done.notify_all();
        }
    }
};

// Far enough for any configured interval, near enough for the clock's range.
constexpr int64_t kMaxDelayMs = int64_t{10} * 366 * 24 * 3600 * 1000;

Timer::~Timer() { cancel(); }

int Timer::enable(int64_t delay_ms, SynchronizationEvent* event) {
    if (event == nullptr) return -1;
    if (delay_ms <= 0) return 0;
    if (delay_ms > kMaxDelayMs) delay_ms = kMaxDelayMs;
    TimerEngine& e = TimerEngine::get();
    std::lock_guard<std::mutex> g(e.mu);
    if (armed_) return -1;
    e.arm(this, delay_ms, event);
    return 1;
}

void Timer::cancel() {
    TimerEngine& e = TimerEngine::get();
    std::unique_lock<std::mutex> g(e.mu);
    e.disarm(this);
    // A post is short and takes no Configuration lock, so this wait keeps
    // whatever the caller holds.
    if (e.firing == this && e.firing_thread != std::this_thread::get_id())
        e.post_done.wait(g, [&] { return e.firing != this; });
}

bool Timer::armed() const {
    TimerEngine& e = TimerEngine::get();
    std::lock_guard<std::mutex> g(e.mu);
    return armed_;
}

int Timer::get_remaining_time() const {
    TimerEngine& e = TimerEngine::get();
    std::lock_guard<std::mutex> g(e.mu);
    if (!armed_) return 0;
    int64_t left = deadline_ - TimerEngine::now_ns();
    return left <= 0 ? 0 : static_cast<int>((left + 999999999) / 1000000000);
}
