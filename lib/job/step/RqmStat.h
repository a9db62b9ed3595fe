// RqmStat: the CPU and memory figures of a running step's task processes on one machine.
#pragma once

#include <cstdint>

#include "stream/QxStream.h"

// CPU in seconds: the snapshot counts the live task processes, the total
// adds the reaped children they waited for; memory in KB.
struct RqmStat {
    int32_t cpu_snapshot = 0;
    int64_t cpu_total = 0;
    int32_t real_snapshot = 0;
    int64_t real_high_water = 0;
    int64_t virtual_snapshot = 0;
    int64_t virtual_high_water = 0;
    int32_t large_page_snapshot = 0;

    // The seven figures in order, in the stream's direction.
    [[nodiscard]] int route(QxStream& s) {
        return s.route(cpu_snapshot) && s.route(cpu_total) && s.route(real_snapshot) && s.route(real_high_water) &&
               s.route(virtual_snapshot) && s.route(virtual_high_water) && s.route(large_page_snapshot);
    }
};
