// Items sent one at a time by a thread of their own, so the caller never waits on a peer or a disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

// The sender thread starts with the first item and then waits for more; it
// is detached and the queue is meant to live as long as the process (make
// it with new and never delete it), since the thread may outlive static
// destruction. `send` runs with the lock released.
//
// Lock: mu_ guards the queue and whatever the caller's `add` touches; a leaf.
template <class T>
class SenderQueue {
public:
    explicit SenderQueue(std::function<void(T&)> send) : send_(std::move(send)) {}
    SenderQueue(const SenderQueue&) = delete;
    SenderQueue& operator=(const SenderQueue&) = delete;

    // Runs add(queue) under the lock: what it appends is sent in order.
    template <class Add>
    void post(Add&& add) {
        std::lock_guard<std::mutex> g(mu_);
        add(queue_);
        if (queue_.empty()) return;
        if (!running_) {
            running_ = true;
            std::thread([this] { run(); }).detach();
        }
        cv_.notify_all();
    }
    void post_one(T item) {
        post([&](std::deque<T>& q) { q.push_back(std::move(item)); });
    }
    // Waits, at most `limit`, until everything posted has been sent.
    void drain(std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait_for(g, limit, [&] { return queue_.empty() && busy_ == 0; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> g(mu_);
        for (;;) {
            cv_.wait(g, [&] { return !queue_.empty(); });
            T item = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
            g.unlock();
            send_(item);
            g.lock();
            --busy_;
            cv_.notify_all();
        }
    }

    std::function<void(T&)> send_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> queue_;
    int busy_ = 0;
    bool running_ = false;
};
