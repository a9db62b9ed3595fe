// A pool of runtime threads that run queued work in arrival order and end when idle.
#pragma once

#include <functional>
#include <memory>
#include <string>

// Work is run by an idle thread of the pool, else by a new one while the
// pool has fewer than max_threads; past that it waits, in arrival order,
// for a thread to finish what it runs. A thread idle for idle_ms ends
// unless only `floor` threads are left. The threads share the pool's state,
// so they may outlive the pool object: a pool being stopped takes no more
// work, and its threads end once they have run what was queued.
//
// Lock: one private mutex per pool, a leaf; no work and no hook runs under it.
class WorkerPool {
public:
    struct Limits {
        int max_threads = 0;   // 0: no bound
        int floor = 0;
        int idle_ms = 2000;
    };

    // `name` is what each of its threads is called.
    WorkerPool(const char* name, Limits limits);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `work`. False when the pool is stopping, or when no thread
    // could start and none runs to take it (the work is then not kept).
    bool submit(std::function<void()> work);
    // Applies to work submitted from now on; threads past a lower bound end
    // as they become idle.
    void set_limits(Limits limits);
    // Runs on the submitting thread, after the pool's lock is given up,
    // each time work has to wait because every thread is busy at the bound.
    void on_saturated(std::function<void()> hook);
    // Takes no more work; the threads end once the queue is empty.
    void stop();

    int threads() const;
    int idle() const;
    int waiting() const;
    // Work waits that no idle thread will take, and no new thread may start.
    bool saturated() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};
