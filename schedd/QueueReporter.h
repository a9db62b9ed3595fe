// Sends the schedd's machine record with its queue counts whenever the queue changed, and as a heartbeat.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// A thread of its own: after changed() it sends the next report within
// kMinGapMs (bursts of changes give one report), and without changes every
// heartbeat interval, so a negotiator that restarted hears from this schedd
// and asks for its jobs. send() is called without the reporter's lock.
//
// Lock: mu_ guards dirty_ and stop_; a leaf.
class QueueReporter {
public:
    static constexpr int kMinGapMs = 200;

    QueueReporter(std::function<void()> send, int heartbeat_s);
    ~QueueReporter();
    QueueReporter(const QueueReporter&) = delete;
    QueueReporter& operator=(const QueueReporter&) = delete;

    void changed();
    void stop();

private:
    void loop();

    std::function<void()> send_;
    std::chrono::seconds heartbeat_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool dirty_ = true;
    bool stop_ = false;
    std::thread thread_;
};
