// ClusterPrograms: the Quorix programs of a test cluster started in one directory and stopped by their own pids.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/NetSockets.h"
#include "support/Ports.h"

namespace road {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A TCP port reserved for this test process (see support/Ports.h).
inline int free_port() { return qxtest::reserve_port(); }

// The configuration files of a one-host test cluster in `dir`, as the
// user running the test: reserved ports for the negotiator, schedd and
// startd, their logs in `dir`, then `extra` (settings and stanzas).
inline bool write_cluster_config(const std::string& dir, const std::string& extra) {
    passwd* pw = ::getpwuid(::geteuid());
    if (pw == nullptr) return false;
    std::ofstream(dir + "/Quorx.cfg") << "QuorxUserid = " << pw->pw_name << "\nQuorxConfig = cluster.cfg\n";
    std::ofstream(dir + "/cluster.cfg")
        << "COMM = " << dir << "\nLOG = " << dir << "\nCENTRAL_MANAGER_LIST = localhost\n"
        << "QUORX_ADMIN = " << pw->pw_name << "\n"
        << "NEGOTIATOR_STREAM_PORT = " << free_port() << "\nNEGOTIATOR_COLLECTOR_PORT = " << free_port() << "\n"
        << "SCHEDD_STREAM_PORT = " << free_port() << "\nSTARTD_STREAM_PORT = " << free_port() << "\n"
        << "NEGOTIATOR_LOG = " << dir << "/NegotiatorLog\nNEGOTIATOR_DEBUG = D_ALWAYS D_QUEUES\n"
        << "SCHEDD_LOG = " << dir << "/ScheddLog\nSCHEDD_DEBUG = D_ALWAYS D_QUEUES\n"
        << "STARTD_LOG = " << dir << "/StartdLog\nSTARTD_DEBUG = D_ALWAYS D_QUEUES\n"
        << extra;
    return true;
}

// Polls `done` every 50 ms for at most `seconds`.
inline bool eventually(const std::function<bool()>& done, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// Programs run in `dir` with QUORX_CONFIG = dir/<config> and the private
// credential service's socket; their output is appended to dir/<out>. The
// destructor kills (SIGKILL) and reaps every program still running.
class ClusterPrograms {
public:
    ClusterPrograms(std::string dir, std::string munge_socket)
        : dir_(std::move(dir)), munge_socket_(std::move(munge_socket)) {}
    ~ClusterPrograms() {
        for (pid_t& p : pids_) stop(p, SIGKILL);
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
