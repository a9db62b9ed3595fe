// The startd's journal of its runs, kept in its spool so that a restarted startd finds the tasks it left.
#include "startd/RunJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

namespace run_journal {

namespace {

constexpr const char* kHeader = "quorix startd runs 1";

// Fields are tab-separated; tabs, line breaks and '%' inside are escaped.
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

bool unescape(const std::string& s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return false;
        char hex[3] = {s[i + 1], s[i + 2], 0};
        char* end = nullptr;
        long v = std::strtol(hex, &end, 16);
        if (end != hex + 2) return false;
        out += static_cast<char>(v);
        i += 2;
    }
    return true;
}

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t tab = line.find('\t', pos);
        out.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
        if (tab == std::string::npos) break;
        pos = tab + 1;
    }
    return out;
}

bool to_i64(const std::string& s, int64_t& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long x = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    v = x;
    return true;
}

bool parse(const std::string& line, JournalRun& r) {
    std::vector<std::string> f = split_tabs(line);
    if (f.size() != 15) return false;
    int64_t n[8];
    if (!unescape(f[0], r.key) || !unescape(f[1], r.step_id) || !unescape(f[2], r.machine) ||
        !unescape(f[3], r.schedd_host) || !unescape(f[4], r.job_class) || !unescape(f[5], r.script_path))
        return false;
    for (int i = 0; i < 8; ++i)
        if (!to_i64(f[6 + i], n[i])) return false;
    r.simulated = n[0] != 0;
    r.hard_deadline_ms = n[1];
    r.soft_deadline_ms = n[2];
    r.soft_sent = n[3] != 0;
    r.simulated_end_ms = n[4];
    r.wait_status = static_cast<int>(n[5]);
    r.limit_exceeded = n[6] != 0;
    r.terminated = n[7] != 0;
    std::istringstream tasks(f[14]);
    for (std::string t; std::getline(tasks, t, ',');) {
        size_t colon = t.find(':');
        int64_t pid = 0, ticks = 0;
        if (colon == std::string::npos || !to_i64(t.substr(0, colon), pid) || !to_i64(t.substr(colon + 1), ticks) ||
            pid <= 1 || ticks < 0)
            return false;
        r.tasks.emplace_back(static_cast<pid_t>(pid), static_cast<uint64_t>(ticks));
    }
    return !r.key.empty() && !r.step_id.empty();
}

}   // namespace

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool start_ticks(pid_t pid, uint64_t& ticks) {
    if (pid <= 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string stat = ss.str();
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') return false;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    // The state is field 3, the start time field 22.
    for (int i = 3; i < 22; ++i)
        if (!(fields >> field)) return false;
    return static_cast<bool>(fields >> ticks);
}

bool save(const std::string& path, const std::vector<JournalRun>& runs, std::string& error) {
    std::ostringstream out;
    out << kHeader << "\n";
    for (const JournalRun& r : runs) {
        out << escape(r.key) << '\t' << escape(r.step_id) << '\t' << escape(r.machine) << '\t'
            << escape(r.schedd_host) << '\t' << escape(r.job_class) << '\t' << escape(r.script_path) << '\t'
            << (r.simulated ? 1 : 0) << '\t' << r.hard_deadline_ms << '\t' << r.soft_deadline_ms << '\t'
            << (r.soft_sent ? 1 : 0) << '\t' << r.simulated_end_ms << '\t' << r.wait_status << '\t'
            << (r.limit_exceeded ? 1 : 0) << '\t' << (r.terminated ? 1 : 0) << '\t';
        for (size_t i = 0; i < r.tasks.size(); ++i)
            out << (i ? "," : "") << r.tasks[i].first << ':' << r.tasks[i].second;
        out << "\n";
    }
    const std::string text = out.str();
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = tmp + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == text.size() && ::fsync(fd) == 0;
    int err = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        error = path + ": " + std::strerror(err);
        return false;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

std::vector<JournalRun> load(const std::string& path, int& bad) {
    bad = 0;
    std::vector<JournalRun> runs;
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return runs;
    if (line != kHeader) {
        ++bad;
        return runs;
    }
    while (std::getline(in, line)) {
        JournalRun r;
        if (parse(line, r))
            runs.push_back(std::move(r));
        else
            ++bad;
    }
    return runs;
}

}   // namespace run_journal
