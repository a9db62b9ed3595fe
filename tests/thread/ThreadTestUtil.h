// Helpers for the thread tests: waiting for a state another thread reaches.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qxtest {

// Polls until `pred` holds. The limit only keeps a broken build from
// hanging; no test depends on how long anything takes.
inline bool eventually(const std::function<bool()>& pred) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace qxtest
