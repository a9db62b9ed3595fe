// The workload figures of a running step, read from /proc of its task processes.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "startd/RunJournal.h"
#include "startd/StartdDaemon.h"

namespace {

// utime+stime and cutime+cstime in clock ticks (fields 14 to 17 of stat).
bool cpu_ticks(pid_t pid, int64_t& own, int64_t& children) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string stat = ss.str();
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    for (int i = 3; i < 14; ++i)
        if (!(fields >> field)) return false;
    int64_t ut = 0, st = 0, cut = 0, cst = 0;
    if (!(fields >> ut >> st >> cut >> cst)) return false;
    own = ut + st;
    children = cut + cst;
    return true;
}

// The named kB figures of /proc/PID/status.
void memory_kb(pid_t pid, RqmStat& s) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        int64_t kb = 0;
        std::istringstream(line.substr(colon + 1)) >> kb;
        if (name == "VmRSS") s.real_snapshot += static_cast<int32_t>(kb);
        else if (name == "VmHWM") s.real_high_water += kb;
        else if (name == "VmSize") s.virtual_snapshot += kb;
        else if (name == "VmPeak") s.virtual_high_water += kb;
        else if (name == "HugetlbPages") s.large_page_snapshot += static_cast<int32_t>(kb);
    }
}

}  // namespace

int StartdDaemon::rqmStat(const std::string& step_id, const std::string& machine, RqmStat& out) {
    std::string m = machine.empty() && !machines_.empty() ? machines_.front().name : machine;
    std::vector<std::pair<pid_t, uint64_t>> tasks;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = runs_.find(key(step_id, m));
        if (it == runs_.end() || it->second.simulated) return 2;
        for (const auto& [h, id] : it->second.task_ids) tasks.push_back(id);
    }
    out = RqmStat();
    const int64_t hz = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
    int64_t own = 0, children = 0;
    int live = 0;
    for (const auto& [pid, ticks] : tasks) {
        uint64_t now_ticks = 0;
        // A pid whose start time differs is another process by now.
        if (!run_journal::start_ticks(pid, now_ticks) || now_ticks != ticks) continue;
        int64_t o = 0, c = 0;
        if (!cpu_ticks(pid, o, c)) continue;
        own += o;
        children += c;
        memory_kb(pid, out);
        ++live;
    }
    if (live == 0) return 2;
    out.cpu_snapshot = static_cast<int32_t>(own / hz);
    out.cpu_total = (own + children) / hz;
    return 0;
}
