// A pool of runtime threads that run queued work in arrival order and end when idle.
#include "thread/WorkerPool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "log/Log.h"
#include "thread/Thread.h"

struct WorkerPool::State {
    std::mutex mu;   // guards everything below
    std::condition_variable cv;
    std::deque<std::function<void()>> waiting;
    std::function<void()> saturated;
    std::string name;
    Limits limits;
    // Raised by submit before the thread is started, so concurrent submits cannot together pass
    // max_threads.
    int threads = 0;
    // Threads looking or waiting for work. A notified thread still counts here until it retakes
    // the mutex, so submit weighs this number against the queue's length.
    int idle = 0;
    bool stopping = false;
};

namespace {

struct PoolStart {
    std::shared_ptr<WorkerPool::State> state;
};

void pool_thread(void* arg) {
    // The thread's own reference keeps the mutex and the queue alive after the pool object is
    // gone.
    std::shared_ptr<WorkerPool::State> st = static_cast<PoolStart*>(arg)->state;
    delete static_cast<PoolStart*>(arg);
    std::unique_lock<std::mutex> g(st->mu);
    for (;;) {
        ++st->idle;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(st->limits.idle_ms);
        bool work = true;
        for (;;) {
            // Tested before stopping and surplus, so queued work is still run after stop() or a
            // lowered bound.
            if (!st->waiting.empty()) break;
            // Past a lowered bound, or idle too long above the floor: this one ends.
            const bool surplus = st->limits.max_threads > 0 && st->threads > st->limits.max_threads;
            if (st->stopping || surplus) {
                work = false;
                break;
            }
            // A wakeup that finds nothing to do keeps the same deadline, so it does not lengthen
            // the idle time.
            if (st->cv.wait_until(g, until) != std::cv_status::timeout || !st->waiting.empty()) continue;
            // The mutex stays held from this test to the decrement of threads. With floor 2 and 3
            // threads timing out together, the first leaves and the other two see 2 and stay.
            if (st->threads > st->limits.floor) {
                work = false;
                break;
            }
            // One of the floor: it waits on, idle.
            until = std::chrono::steady_clock::now() + std::chrono::milliseconds(st->limits.idle_ms);
        }
        --st->idle;
        if (!work) break;
        std::function<void()> job = std::move(st->waiting.front());
        st->waiting.pop_front();
        g.unlock();
        // An exception leaving the loop would skip the decrement of threads and leave the count
        // too high.
        try {
            job();
        } catch (const std::exception& e) {
            dprintfx(D_ALWAYS, 0, "%s: work of the %s pool failed: %s\n", dprintf_command(), st->name.c_str(),
                     e.what());
        } catch (...) {
            dprintfx(D_ALWAYS, 0, "%s: work of the %s pool failed with an exception.\n", dprintf_command(),
                     st->name.c_str());
        }
        // Still without the mutex, so destructors of captured objects may call into the pool.
        job = nullptr;   // what the work held goes before the thread waits again
        g.lock();
    }
    --st->threads;
    st->cv.notify_all();
}

}  // namespace

WorkerPool::WorkerPool(const char* name, Limits limits) : state_(std::make_shared<State>()) {
    state_->name = name ? name : "";
    state_->limits = limits;
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::submit(std::function<void()> work) {
    State& st = *state_;
    std::unique_lock<std::mutex> g(st.mu);
    if (st.stopping) return false;
    st.waiting.push_back(std::move(work));
    // Every piece of waiting work has an idle thread of its own already.
    if (st.idle >= static_cast<int>(st.waiting.size())) {
        st.cv.notify_one();
        return true;
    }
    if (st.limits.max_threads > 0 && st.threads >= st.limits.max_threads) {
        // Copied under the mutex, because on_saturated or stop may replace the hook once it is
        // released.
        std::function<void()> hook = st.saturated;
        g.unlock();
        if (hook) hook();
        return true;
    }
    ++st.threads;
    const std::string name = st.name;
    g.unlock();
    if (Thread::start(Thread::default_attrs, pool_thread, new PoolStart{state_}, 0, name.c_str()) >= 0) return true;
    g.lock();
    --st.threads;
    // No new thread: a busy one takes it when it is done, unless none is left.
    if (st.threads > 0) return true;
    st.waiting.pop_back();
    return false;
}

void WorkerPool::set_limits(Limits limits) {
    std::lock_guard<std::mutex> g(state_->mu);
    // 0 means no bound, so going from 0 to 4 lowers it as 8 to 4 does, while 4 to 0 does not. Idle
    // threads are then woken to test for surplus at once.
    const bool lower = limits.max_threads > 0 &&
                       (state_->limits.max_threads == 0 || limits.max_threads < state_->limits.max_threads);
    state_->limits = limits;
    if (lower) state_->cv.notify_all();
}

void WorkerPool::on_saturated(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->saturated = std::move(hook);
}

// Does not wait for the threads, and may be called again, as the destructor does. A hook that
// submit has already copied may still run afterwards.
void WorkerPool::stop() {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->stopping = true;
    state_->saturated = nullptr;
    state_->cv.notify_all();
}

int WorkerPool::threads() const {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->threads;
}

int WorkerPool::idle() const {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->idle;
}

int WorkerPool::waiting() const {
    std::lock_guard<std::mutex> g(state_->mu);
    return static_cast<int>(state_->waiting.size());
}

bool WorkerPool::saturated() const {
    std::lock_guard<std::mutex> g(state_->mu);
    const State& st = *state_;
    // At a bound of 4 with 4 threads, one of them idle, one waiting piece gives false and two give
    // true.
    return st.limits.max_threads > 0 && st.threads >= st.limits.max_threads &&
           static_cast<int>(st.waiting.size()) > st.idle;
}
