// The workload figures of a running step, read from /proc of its task processes and all their descendants.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>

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

// A task's keeper process, by the name it gives itself.
bool is_keeper(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return std::getline(in, name) && name == "Quorx_keeper";
}

// Parent and process group of every process, from fields 4 and 5 of its stat.
std::map<pid_t, std::pair<pid_t, pid_t>> process_table() {
    std::map<pid_t, std::pair<pid_t, pid_t>> table;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return table;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string stat = ss.str();
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size()) continue;
        std::istringstream fields(stat.substr(paren + 2));
        std::string state;
        long ppid = 0, pgid = 0;
        if (fields >> state >> ppid >> pgid) table[static_cast<pid_t>(pid)] = {static_cast<pid_t>(ppid), static_cast<pid_t>(pgid)};
    }
    ::closedir(d);
    return table;
}

// The tasks and every process below them: a child of a process of the set,
// or one in a task's process group (each task leads its own group).
std::set<pid_t> with_descendants(const std::vector<pid_t>& tasks) {
    std::set<pid_t> found(tasks.begin(), tasks.end());
    const std::set<pid_t> groups(tasks.begin(), tasks.end());
    const auto table = process_table();
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, pp] : table)
            if (!found.count(pid) && (found.count(pp.first) || groups.count(pp.second))) grew = found.insert(pid).second;
    }
    return found;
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
    std::vector<pid_t> live;
    for (const auto& [pid, ticks] : tasks) {
        uint64_t now_ticks = 0;
        // A pid whose start time differs is another process by now.
        if (run_journal::start_ticks(pid, now_ticks) && now_ticks == ticks) live.push_back(pid);
    }
    if (live.empty()) return 2;
    // A task's children work for the step too; the children a process reaped are in its own figures.
    int64_t own = 0, children = 0;
    for (pid_t pid : with_descendants(live)) {
        if (is_keeper(pid)) continue;   // the task's keeper only waits: the figures are the task's
        int64_t o = 0, c = 0;
        if (!cpu_ticks(pid, o, c)) continue;
        own += o;
        children += c;
        memory_kb(pid, out);
    }
    out.cpu_snapshot = static_cast<int32_t>(own / hz);
    out.cpu_total = (own + children) / hz;
    return 0;
}
