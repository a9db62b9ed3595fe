// The records a master keeps of itself and its daemons in COMM, so that a later master can find them.
#include "master/DaemonRecord.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace daemon_record {

namespace {

// Identifies a process by its pid together with its start time, because the kernel reuses pids and
// a number alone could later mean a stranger. write() stores the pair in a file, live() accepts a
// stored pair only while /proc still shows the same one, and wait_gone() watches a pair until it
// no longer holds. start_time() is the probe under all three. A file that cannot be opened reads
// as an empty string, which then fails to parse.
std::string slurp(const std::string& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}   // namespace

bool start_time(pid_t pid, uint64_t& ticks) {
    if (pid <= 0) return false;
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The name may itself contain spaces and parentheses, so the last one counts: in "42 (a) b) S
    // 1" the state S stands two characters after it.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') return false;
    std::istringstream in(stat.substr(paren + 2));
    std::string field;
    // Field 3 (the state) is the first after the name; the start time is field 22.
    for (int i = 3; i < 22; ++i)
        if (!(in >> field)) return false;
    if (!(in >> ticks)) return false;
    return true;
}

std::string path(const std::string& comm, const std::string& name) { return comm + "/" + name + ".pid"; }

bool write(const std::string& file, pid_t pid) {
    uint64_t ticks = 0;
    if (!start_time(pid, ticks)) return false;
    std::string tmp = file + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::string text = std::to_string(pid) + " " + std::to_string(ticks) + "\n";
    // The sync comes before the rename, so the final name does not replace a good record with text
    // still unwritten.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(tmp.c_str(), file.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

pid_t live(const std::string& file, const std::string& name) {
    std::istringstream in(slurp(file));
    long pid = 0;
    uint64_t recorded = 0, now = 0;
    if (!(in >> pid >> recorded) || pid <= 1) return -1;
    if (!start_time(static_cast<pid_t>(pid), now) || now != recorded) return -1;
    if (!name.empty()) {
        std::string cmd = slurp("/proc/" + std::to_string(pid) + "/cmdline");
        std::string arg0 = cmd.substr(0, cmd.find('\0'));
        size_t slash = arg0.rfind('/');
        if ((slash == std::string::npos ? arg0 : arg0.substr(slash + 1)) != name) return -1;
    }
    return static_cast<pid_t>(pid);
}

void wait_gone(pid_t pid, uint64_t ticks) {
    // Negative where the kernel has no pidfd_open or the process is already gone; the loop then
    // sleeps between probes instead of polling.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        uint64_t now = 0;
        if (!start_time(pid, now) || now != ticks) break;
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) > 0) break;
        } else {
            ::usleep(200 * 1000);
        }
    }
    if (fd >= 0) ::close(fd);
}

}   // namespace daemon_record
