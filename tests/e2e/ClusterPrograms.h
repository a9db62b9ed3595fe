// ClusterPrograms: the Quorix programs of a test cluster started in one directory and stopped by their own pids.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/NetSockets.h"
#include "support/Eventually.h"
#include "support/Files.h"
#include "support/Ports.h"

namespace road {

using qxtest::read_file;

// A TCP port reserved for this test process (see support/Ports.h).
inline int free_port() { return qxtest::reserve_port(); }

// The name of the user running the test, empty when it has none.
inline std::string user_name() {
    passwd* pw = ::getpwuid(::geteuid());
    return pw == nullptr ? "" : pw->pw_name;
}

// A fresh private directory /tmp/qx-<name>-XXXXXX with `mode`; empty when
// none could be made.
inline std::string make_test_dir(const std::string& name, mode_t mode = 0755) {
    std::string tmpl = "/tmp/qx-" + name + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return "";
    ::chmod(tmpl.c_str(), mode);
    return tmpl;
}

// A passed test's directory goes; a failed one's is kept for a look.
inline void drop_test_dir(const std::string& dir, bool failed) {
    if (dir.empty()) return;
    if (failed)
        std::fprintf(stderr, "files kept in %s\n", dir.c_str());
    else
        std::system(("rm -rf '" + dir + "'").c_str());
}

// The ports of a test cluster's daemons, reserved for this test process.
struct ClusterPorts {
    int negotiator = free_port();
    int collector = free_port();
    int schedd = free_port();
    int startd = free_port();
};

// The debug flags of each daemon's log (no flags line where empty) and the
// name of the startd's log file.
struct ClusterLogs {
    std::string negotiator = "D_ALWAYS D_QUEUES";
    std::string schedd = "D_ALWAYS D_QUEUES";
    std::string startd = "D_ALWAYS D_QUEUES";
    std::string startd_log = "StartdLog";

    // Only the negotiator traces its queues; the schedd and startd log at D_ALWAYS.
    static ClusterLogs negotiator_queues() {
        ClusterLogs l;
        l.schedd = l.startd = "D_ALWAYS";
        return l;
    }
};

// The settings a test cluster's configuration opens with: its files in
// `dir`, localhost the central manager, `admin` the administrators.
inline std::string cluster_head(const std::string& dir, const std::string& admin, const ClusterPorts& ports = {},
                                const ClusterLogs& logs = {}) {
    std::ostringstream c;
    c << "COMM = " << dir << "\nLOG = " << dir << "\nCENTRAL_MANAGER_LIST = localhost\n"
      << "QUORX_ADMIN = " << admin << "\n"
      << "NEGOTIATOR_STREAM_PORT = " << ports.negotiator << "\nNEGOTIATOR_COLLECTOR_PORT = " << ports.collector << "\n"
      << "SCHEDD_STREAM_PORT = " << ports.schedd << "\nSTARTD_STREAM_PORT = " << ports.startd << "\n";
    const auto log = [&](const char* daemon, const std::string& file, const std::string& flags) {
        c << daemon << "_LOG = " << dir << "/" << file << "\n";
        if (!flags.empty()) c << daemon << "_DEBUG = " << flags << "\n";
    };
    log("NEGOTIATOR", "NegotiatorLog", logs.negotiator);
    log("SCHEDD", "ScheddLog", logs.schedd);
    log("STARTD", logs.startd_log, logs.startd);
    return c.str();
}

// dir/<user_file>, naming the user running the test and dir/<cluster_file>,
// and dir/<cluster_file> holding `cluster`; false when the user has no name.
inline bool write_config(const std::string& dir, const std::string& cluster, const std::string& user_file = "Quorx.cfg",
                         const std::string& cluster_file = "cluster.cfg") {
    const std::string me = user_name();
    if (me.empty()) return false;
    std::ofstream(dir + "/" + user_file) << "QuorxUserid = " << me << "\nQuorxConfig = " << cluster_file << "\n";
    std::ofstream(dir + "/" + cluster_file) << cluster;
    return true;
}

// Stanzas of `n` machines sim1..simN that localhost's startd simulates,
// each followed by `extra` (its own fields).
inline std::string simulated_machines(int n, const std::string& extra = "") {
    std::string out;
    for (int i = 1; i <= n; ++i)
        out += "sim" + std::to_string(i) + ": type = machine\n    startd_host = localhost\n    schedd_runs_here = false\n" +
               extra;
    return out;
}

// The configuration files of a one-host test cluster in `dir`, as the
// user running the test: reserved ports for the negotiator, schedd and
// startd, their logs in `dir`, then `extra` (settings and stanzas).
inline bool write_cluster_config(const std::string& dir, const std::string& extra) {
    const std::string me = user_name();
    return !me.empty() && write_config(dir, cluster_head(dir, me) + extra);
}

// The configurations of a cluster of two startds on this host: Quorx.cfg
// for localhost's daemons, Quorx2.cfg for the second startd, alike but for
// the startd's port and its log (StartdLog, StartdLog2); both end in `extra`.
inline bool write_two_startd_config(const std::string& dir, const std::string& extra, ClusterLogs logs = {}) {
    ClusterPorts ports;
    for (const std::string n : {"", "2"}) {
        if (!n.empty()) ports.startd = free_port();
        logs.startd_log = "StartdLog" + n;
        if (!write_config(dir, cluster_head(dir, user_name(), ports, logs) + extra, "Quorx" + n + ".cfg",
                          "cluster" + n + ".cfg"))
            return false;
    }
    return true;
}

// The path of one of the commands, built next to qxsubmit.
inline std::string command_path(const std::string& submit_bin, const std::string& name) {
    return submit_bin.substr(0, submit_bin.rfind('/')) + "/" + name;
}

// The job id qxsubmit's output names, empty when it names none.
inline std::string submitted_job(const std::string& out) {
    const size_t a = out.find("The job \""), b = a == std::string::npos ? a : out.find('"', a + 9);
    return b == std::string::npos ? "" : out.substr(a + 9, b - a - 9);
}

// How often `what` stands in `text`.
inline int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

using qxtest::eventually;

// Programs run in `dir` with QUORX_CONFIG = dir/<config> and the private
// credential service's socket; their output is appended to dir/<out>. The
// destructor kills (SIGKILL) and reaps every program still running, and
// the tasks that the killed startds of `dir` leave running.
class ClusterPrograms {
public:
    ClusterPrograms(std::string dir, std::string munge_socket)
        : dir_(std::move(dir)), munge_socket_(std::move(munge_socket)) {}
    ~ClusterPrograms() {
        for (pid_t& p : pids_) stop(p, SIGKILL);
        end_tasks_left();
    }
    ClusterPrograms(const ClusterPrograms&) = delete;
    ClusterPrograms& operator=(const ClusterPrograms&) = delete;

    pid_t start(std::vector<std::string> args, const std::string& out, const std::string& config = "Quorx.cfg") {
        pid_t pid = ::fork();
        if (pid == 0) {
            child_env(config);
            int o = ::open((dir_ + "/" + out).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0), ::dup2(o, 1), ::dup2(o, 2);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        if (pid > 0) pids_.push_back(pid);
        return pid;
    }

    // Runs a program to its end; its exit status, -1 when it did not exit.
    int run(std::vector<std::string> args, const std::string& out, const std::string& config = "Quorx.cfg") {
        pid_t pid = ::fork();
        if (pid == 0) {
            child_env(config);
            int o = ::open((dir_ + "/" + out).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1), ::dup2(o, 2);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        int st = 0;
        if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
        return WEXITSTATUS(st);
    }

    // Stops one program this object started.
    void stop_started(pid_t pid, int sig) {
        for (pid_t& p : pids_)
            if (p == pid) stop(p, sig);
    }

    // Sends `sig` to one program this object started; whether it ended
    // within `seconds` (one that did not is killed by the destructor).
    bool signal_and_reap(pid_t pid, int sig, int seconds) {
        for (pid_t& p : pids_) {
            if (p != pid || p <= 0) continue;
            ::kill(p, sig);
            if (!eventually([&] { return ::waitpid(p, nullptr, WNOHANG) == p; }, seconds)) return false;
            p = -1;
            return true;
        }
        return false;
    }

    const std::string& dir() const { return dir_; }

    // Programs started from now on run as this user (possible only as
    // root) with this umask; -1 keeps this process's user or umask.
    void run_as(uid_t uid, gid_t gid, mode_t mask = static_cast<mode_t>(-1)) {
        uid_ = uid;
        gid_ = gid;
        umask_ = mask;
    }

private:
    void child_env(const std::string& config) {
        ::setenv("QUORX_CONFIG", (dir_ + "/" + config).c_str(), 1);
        ::setenv("QUORX_MUNGE_SOCKET", munge_socket_.c_str(), 1);
        ::setenv("TMPDIR", dir_.c_str(), 1);
        // Machine names are looked up at start; a slow name server must not hold it up.
        ::setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
        if (umask_ != static_cast<mode_t>(-1)) ::umask(umask_);
        if (uid_ != static_cast<uid_t>(-1) &&
            (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0))
            _exit(125);
        if (::chdir(dir_.c_str()) != 0) _exit(126);
    }
    // A task outlives a killed startd by design; each runs in the group of
    // its keeper, a fork of the startd that still names `dir_` in its arguments.
    void end_tasks_left() const {
        DIR* d = ::opendir("/proc");
        if (d == nullptr) return;
        while (dirent* e = ::readdir(d)) {
            const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
            if (pid <= 1) continue;
            const std::string proc = std::string("/proc/") + e->d_name;
            std::string comm;
            std::getline(std::ifstream(proc + "/comm"), comm);
            if (comm != "Quorx_keeper") continue;
            std::ifstream cmdline(proc + "/cmdline");
            for (std::string arg; std::getline(cmdline, arg, '\0');)
                if (arg == dir_) {
                    ::kill(-pid, SIGKILL);
                    break;
                }
        }
        ::closedir(d);
    }
    static void stop(pid_t& pid, int sig) {
        if (pid <= 0) return;
        ::kill(pid, sig);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

    std::string dir_;
    std::string munge_socket_;
    std::vector<pid_t> pids_;
    uid_t uid_ = static_cast<uid_t>(-1);
    gid_t gid_ = static_cast<gid_t>(-1);
    mode_t umask_ = static_cast<mode_t>(-1);
};

}  // namespace road
