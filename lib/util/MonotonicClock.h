// monotonic_seconds: a clock that no change of the date moves, for pauses and ages.
#pragma once

#include <chrono>
#include <cstdint>

inline int64_t monotonic_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
