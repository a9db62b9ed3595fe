// Reading CPUs, memory, load and disk from the kernel's files.
#include "startd/HostReadings.h"

#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// A file that cannot be opened gives an empty string, which both parsers refuse.
std::string slurp(const char* path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// "Name:   12345 kB" -> 12345; false when the value is not a plain number.
bool kb_value(const std::string& rest, int64_t& out) {
    const char* p = rest.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    // Demanding a digit first turns away signs and blank values, which strtoll would let through
    // or read as 0.
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(p, &end, 10);
    if (errno != 0 || v < 0) return false;
    while (*end == ' ' || *end == '\t') ++end;
    // The unit may be missing but not different: "12345" and "12345 kB" pass, "12 MB" fails.
    if (*end != '\0' && std::string(end).rfind("kB", 0) != 0) return false;
    out = v;
    return true;
}

}  // namespace

bool HostReadings::parse_meminfo(const std::string& text, HostReadings& out) {
    // -1 marks a line not seen, so that a real reading of 0 is kept apart from a missing one.
    int64_t total = -1, avail = -1, free = -1, swap = -1;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        int64_t* slot = key == "MemTotal" ? &total : key == "MemAvailable" ? &avail : key == "MemFree" ? &free
                        : key == "SwapFree"   ? &swap : nullptr;
        if (slot == nullptr) continue;
        // Returning before anything is stored in `out` is what leaves its fields alone on a bad
        // number.
        if (!kb_value(line.substr(colon + 1), *slot)) return false;
    }
    if (total < 0) return false;
    out.memory_mb = total / 1024;
    // MemAvailable counts even when it is 0; MemFree steps in only when the line is absent.
    int64_t a = avail >= 0 ? avail : free;
    out.free_memory_mb = a >= 0 ? a / 1024 : 0;
    out.swap_kb = swap >= 0 ? swap : 0;
    return true;
}

bool HostReadings::parse_loadavg(const std::string& text, double& out) {
    const char* p = text.c_str();
    while (*p == ' ') ++p;
    // A digit first also keeps out "nan" and "inf", which strtod accepts.
    if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(p, &end);
    // "0.52 0.58 0.59" gives 0.52, as the number stops at a space; "0.52x" is refused.
    if (errno != 0 || end == p || v < 0 || (*end != ' ' && *end != '\n' && *end != '\0')) return false;
    out = v;
    return true;
}

int HostReadings::online_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask comes first because a process confined to 4 CPUs of 64 should report 4;
    // the count of the whole host is the fallback.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

int64_t HostReadings::free_kb(const char* path) {
    if (path == nullptr || *path == '\0') return -1;
    struct statvfs st;
    if (statvfs(path, &st) != 0) return -1;
    // 64-bit product: block counts times block size stay far below 2^63.
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize) / 1024;
}

HostReadings HostReadings::read(const char* execute_dir) {
    HostReadings r;
    r.cpus = online_cpus();
    // The parsers' results can be ignored: on failure the fields keep their initial 0.
    parse_meminfo(slurp("/proc/meminfo"), r);
    parse_loadavg(slurp("/proc/loadavg"), r.load_avg);
    int64_t d = free_kb(execute_dir);
    r.disk_kb = d > 0 ? d : 0;
    int64_t t = free_kb("/tmp");
    r.tmp_kb = t > 0 ? t : 0;
    return r;
}
