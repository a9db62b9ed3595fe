// What the startd reports of its host: CPUs, memory, swap, load average and free disk.
#pragma once

#include <cstdint>
#include <string>

// One reading of the host, in the units the machine record carries.
// The parsers take the text of the kernel's files so that malformed input
// can be tested; a parser that fails leaves its fields alone.
struct HostReadings {
    int cpus = 0;
    int64_t memory_mb = 0;        // real memory
    int64_t free_memory_mb = 0;   // available real memory
    int64_t swap_kb = 0;          // free swap space
    double load_avg = 0.0;        // one-minute load average
    int64_t disk_kb = 0;          // free space of the execute directory
    int64_t tmp_kb = 0;           // free space of /tmp

    // MemTotal, MemAvailable (else MemFree) and SwapFree of /proc/meminfo.
    // False when MemTotal is missing or a number does not parse.
    static bool parse_meminfo(const std::string& text, HostReadings& out);
    // The first field of /proc/loadavg; false when it is not a number >= 0.
    static bool parse_loadavg(const std::string& text, double& out);
    // CPUs this process may run on, at least 1.
    static int online_cpus();
    // Free kilobytes of the file system holding `path` for an unprivileged
    // user; -1 when it cannot be read.
    static int64_t free_kb(const char* path);

    // Reads everything from this host; what cannot be read stays 0.
    static HostReadings read(const char* execute_dir);
};
