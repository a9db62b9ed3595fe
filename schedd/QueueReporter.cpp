// The schedd's queue reports: one after every burst of changes, and a heartbeat.
#include "schedd/QueueReporter.h"

QueueReporter::QueueReporter(std::function<void()> send, int heartbeat_s)
    : send_(std::move(send)), heartbeat_(heartbeat_s > 0 ? heartbeat_s : 5) {
    thread_ = std::thread([this] { loop(); });
}

QueueReporter::~QueueReporter() { stop(); }

void QueueReporter::changed() {
    bool was_dirty;
    {
        std::lock_guard<std::mutex> g(mu_);
        was_dirty = dirty_;
        dirty_ = true;
    }
    // A report already due wakes nobody: the loop reads the mark after its
    // gap, and every change of a burst would otherwise wake it for nothing.
    if (!was_dirty) cv_.notify_all();
}

void QueueReporter::stop() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void QueueReporter::loop() {
    std::unique_lock<std::mutex> g(mu_);
    while (!stop_) {
        cv_.wait_for(g, heartbeat_, [&] { return stop_ || dirty_; });
        if (stop_) break;
        dirty_ = false;
        g.unlock();
        send_();
        g.lock();
        // Changes that come meanwhile wait for the next report.
        cv_.wait_for(g, std::chrono::milliseconds(kMinGapMs), [&] { return stop_; });
    }
}
