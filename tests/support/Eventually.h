// eventually: waits for a condition by polling it, for the tests that watch processes and threads.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qxtest {

// Polls `done` every `poll_ms` for at most `seconds`; its last answer.
inline bool eventually(const std::function<bool()>& done, int seconds, int poll_ms = 50) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    return done();
}

}  // namespace qxtest
