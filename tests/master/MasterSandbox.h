// Test helpers of the master: a cluster directory with its configuration, the master run in it, its events and mail.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Files.h"
#include "support/Ports.h"
#include "support/Reachable.h"

#include "daemon/NetSockets.h"

namespace master_test {

using qxtest::read_file;

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Running and not a zombie.
inline bool alive(pid_t p) {
    std::string stat = read_file("/proc/" + std::to_string(p) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Holds a port so that nobody else can bind it.
class PortHolder {
public:
    explicit PortHolder(int port) {
        std::string err;
        int bound = 0;
        fd_ = net::listen_tcp(port, 1, bound, err);
        ok_ = fd_ >= 0;
    }
    ~PortHolder() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

inline bool wait_until(const std::function<bool()>& done, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// One cluster of this machine in a temporary directory: the master file,
// the configuration, a mail spool; the master started in it; the pids of
// everything it started, killed when the sandbox goes.
class MasterSandbox {
public:
    MasterSandbox() {
        char tmpl[] = "/tmp/qx-master-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        ::chmod(dir_.c_str(), 0755);
        passwd* pw = ::getpwuid(::geteuid());
        user_ = pw ? pw->pw_name : "root";
        for (const char* k : {"MASTER_STREAM_PORT", "NEGOTIATOR_STREAM_PORT", "NEGOTIATOR_COLLECTOR_PORT",
                              "SCHEDD_STREAM_PORT", "SCHEDD_STATUS_PORT", "STARTD_STREAM_PORT"})
            ports_[k] = qxtest::reserve_port();
        keywords_ = {
            {"COMM", dir_},
            {"CENTRAL_MANAGER_LIST", "localhost"},
            {"QUORX_ADMIN", user_},
            {"MASTER", QX_MASTER_BIN},
            {"MASTER_LOG", dir_ + "/MasterLog"},
            {"MASTER_DEBUG", "D_ALWAYS D_QUEUES"},
            {"MAIL_SPOOL", dir_ + "/mail"},
            {"RESTARTS_PER_HOUR", "12"},
        };
        for (const char* d : {"NEGOTIATOR", "SCHEDD", "STARTD", "STARTER"}) {
            keywords_[d] = QX_FAKE_DAEMON;
            keywords_[std::string(d) + "_LOG"] = dir_ + "/" + d + "Log";
        }
        env_ = {{"QUORX_CONFIG", dir_ + "/Quorx.cfg"}, {"QX_FAKE_DIR", dir_}};
    }

    ~MasterSandbox() {
        stop_all();
        if (keep_ || ::testing::Test::HasFailure()) {
            std::fprintf(stderr, "master sandbox kept in %s\n", dir_.c_str());
        } else {
            std::string rm = "rm -rf '" + dir_ + "'";
            (void)!std::system(rm.c_str());
        }
    }

    const std::string& dir() const { return dir_; }
    const std::string& user() const { return user_; }
    int port(const char* keyword) { return ports_[keyword]; }
    void set(const std::string& keyword, const std::string& value) { keywords_[keyword] = value; }
    void unset(const std::string& keyword) { keywords_.erase(keyword); }
    void env(const std::string& name, const std::string& value) { env_[name] = value; }
    // Lines after the machine stanza header "localhost: type = machine".
    void machine_field(const std::string& line) { machine_fields_ += "    " + line + "\n"; }
    void clear_machine_fields() { machine_fields_.clear(); }
    // Whole stanzas written after the machine stanza.
    void stanzas(const std::string& text) { stanzas_ += text; }
    // The real negotiator, schedd and startd (the startd its own starter) in
    // the sandbox's cluster, a cycle a second, localhost offering four
    // "small" initiators; the credential service at `munge_socket`.
    void real_daemons(const std::string& negotiator, const std::string& schedd, const std::string& startd,
                      const std::string& munge_socket) {
        set("LOG", dir_);
        set("NEGOTIATOR", negotiator);
        set("NEGOTIATOR_INTERVAL", "1");
        set("SCHEDD", schedd);
        set("STARTD", startd);
        set("STARTER", startd);
        machine_field("class = small(4)");
        stanzas("small: type = class\n");
        env("QUORX_MUNGE_SOCKET", munge_socket);
    }
    void mode(const std::string& daemon, const std::string& text) { write(daemon + ".mode", text + "\n"); }
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
    // Keeps the directory for a look afterwards (also done on a failure).
    void keep() { keep_ = true; }
    // Runs the master as this user (through setpriv; the test must be
    // root), who is also made the administrative user and administrator
    // unless `admin` is false. The directory becomes writable for all.
    void run_as(const passwd* pw, bool admin = true) {
        as_uid_ = static_cast<int>(pw->pw_uid);
        as_gid_ = static_cast<int>(pw->pw_gid);
        if (admin) {
            user_ = pw->pw_name;
            keywords_["QUORX_ADMIN"] = user_;
        }
        ::chmod(dir_.c_str(), 0777);
        relocate_programs();
    }

    // The master configuration file's text in place of the one naming
    // cluster.cfg (a configuration kept elsewhere).
    void master_file(const std::string& text) { master_text_ = text; }
    void write_config() {
        write("Quorx.cfg", master_text_.empty() ? "QuorxUserid = " + user_ + "\nQuorxConfig = cluster.cfg\n" : master_text_);
        std::ostringstream c;
        for (auto& [k, v] : keywords_) c << k << " = " << relocated(v) << "\n";
        for (auto& [k, v] : ports_) c << k << " = " << v << "\n";
        c << "localhost: type = machine\n" << machine_fields_ << stanzas_;
        write("cluster.cfg", c.str());
    }

    // Starts the master with these options; its standard error and output
    // go to "out". The pid of the started process.
    pid_t start(std::vector<std::string> options) {
        write_config();
        std::vector<std::string> args;
        if (as_uid_ >= 0)
            args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(as_uid_), "--regid=" + std::to_string(as_gid_),
                    "--clear-groups"};
        args.push_back(relocated(program_));
        args.insert(args.end(), options.begin(), options.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            for (auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
            for (const std::string& n : unset_env_) ::unsetenv(n.c_str());
            ::setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
            int out = ::open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        reaped_ = false;
        return pid_;
    }
    void unset_env(const std::string& name) { unset_env_.push_back(name); }
    // The master program to start (default: the one built).
    void program(const std::string& path) { program_ = path; }

    // The started process's exit status (128 + signal when killed); -1 when
    // it has not ended within the time.
    int wait_exit(int ms = 30000) {
        if (reaped_) return status_;
        int st = 0;
        bool done = wait_until([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, ms);
        if (!done) return -1;
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    void signal(int sig, pid_t pid = 0) { ::kill(pid ? pid : pid_, sig); }

    std::string out() const { return read_file(dir_ + "/out"); }
    std::string master_log() const { return read_file(dir_ + "/MasterLog"); }
    std::string log_and_out() const { return master_log() + out(); }
    bool wait_for_log(const std::string& text, int ms = 10000) {
        return wait_until([&] { return log_and_out().find(text) != std::string::npos; }, ms);
    }

    // The fake daemons' event lines.
    std::vector<std::string> events() const { return lines_of(read_file(dir_ + "/events")); }
    int count_events(const std::string& prefix) const {
        int n = 0;
        for (const std::string& l : events())
            if (l.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    bool wait_events(const std::string& prefix, int n, int ms = 10000) {
        return wait_until([&] { return count_events(prefix) >= n; }, ms);
    }
    // Starts of any daemon.
    int count_starts() const {
        int n = 0;
        for (const std::string& l : events())
            if (l.find(" start pid=") != std::string::npos) ++n;
        return n;
    }
    bool wait_starts(int n, int ms = 10000) {
        return wait_until([&] { return count_starts() >= n; }, ms);
    }
    // The args of the last start of a daemon ("" when it never started).
    std::string args_of(const std::string& daemon) const {
        std::string found;
        for (const std::string& l : events()) {
            if (l.rfind(daemon + " start ", 0) != 0) continue;
            size_t at = l.find(" args=");
            found = at == std::string::npos ? "" : l.substr(at + 6);
        }
        return found;
    }
    // Every pid a fake daemon reported, and every parent it named.
    std::set<pid_t> pids(const char* key = " pid=") const {
        std::set<pid_t> out;
        for (const std::string& l : events()) {
            size_t at = l.find(key);
            if (at != std::string::npos) out.insert(std::atoi(l.c_str() + at + std::strlen(key)));
        }
        return out;
    }
    pid_t last_pid_of(const std::string& daemon) const {
        pid_t p = -1;
        for (const std::string& l : events()) {
            if (l.rfind(daemon + " start ", 0) != 0) continue;
            p = std::atoi(l.c_str() + l.find(" pid=") + 5);
        }
        return p;
    }

    // Runs `program arg` to its end with the sandbox's configuration and the
    // credential service at `munge_socket`, its output appended to
    // dir/submit.out; its exit status, -1 when it did not exit.
    int run_client(const std::string& program, const std::string& arg, const std::string& munge_socket) const {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("QUORX_CONFIG", (dir_ + "/Quorx.cfg").c_str(), 1);
            ::setenv("QUORX_MUNGE_SOCKET", munge_socket.c_str(), 1);
            // Machine names are looked up at start; a slow name server must not hold it up.
            ::setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
            int o = ::open((dir_ + "/submit.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(o, 1), ::dup2(o, 2);
            ::execl(program.c_str(), program.c_str(), arg.c_str(), (char*)nullptr);
            ::_exit(127);
        }
        int st = 0;
        if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
        return WEXITSTATUS(st);
    }

    // The mail files of the spool, oldest first.
    std::vector<std::string> mails() const {
        std::vector<std::string> names;
        if (DIR* d = ::opendir((dir_ + "/mail").c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::strncmp(e->d_name, "mail.", 5) == 0) names.push_back(e->d_name);
            ::closedir(d);
        }
        std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
            return std::atoi(a.c_str() + a.rfind('.') + 1) < std::atoi(b.c_str() + b.rfind('.') + 1);
        });
        std::vector<std::string> out;
        for (const std::string& n : names) out.push_back(read_file(dir_ + "/mail/" + n));
        return out;
    }

    // Ends whatever still runs: the master it started (SIGKILL) and every
    // daemon and parent the fake daemons reported.
    void stop_all() {
        std::set<pid_t> all = pids();
        for (pid_t p : pids(" ppid=")) all.insert(p);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            reaped_ = true;
        }
        for (pid_t p : extra_pids_) all.insert(p);
        for (pid_t p : all)
            if (p > 1 && p != ::getpid() && ours(p)) ::kill(p, SIGKILL);
        // A daemon the master restarted, or one whose program was rebuilt, is
        // missed by pid and path; every process of this sandbox carries its
        // configuration's path in its environment.
        for (pid_t p : sandbox_processes()) ::kill(p, SIGKILL);
    }

    // The processes whose environment names this sandbox's master file.
    std::vector<pid_t> sandbox_processes() const {
        const std::string mark = "QUORX_CONFIG=" + dir_ + "/Quorx.cfg";
        std::vector<pid_t> out;
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr) return out;
        while (dirent* e = ::readdir(proc)) {
            char* end = nullptr;
            long p = std::strtol(e->d_name, &end, 10);
            if (p <= 1 || *end != '\0' || p == ::getpid()) continue;
            const std::string env = read_file("/proc/" + std::string(e->d_name) + "/environ");
            for (size_t at = 0; at < env.size();) {
                size_t nul = env.find('\0', at);
                if (nul == std::string::npos) nul = env.size();
                if (env.compare(at, nul - at, mark) == 0) {
                    out.push_back(static_cast<pid_t>(p));
                    break;
                }
                at = nul + 1;
            }
        }
        ::closedir(proc);
        return out;
    }

    // A process that runs one of the programs the tests start (so that a
    // pid reused meanwhile is left alone).
    bool ours(pid_t p) const {
        char buf[4096];
        std::string link = "/proc/" + std::to_string(p) + "/exe";
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
        if (n <= 0) return false;
        buf[n] = '\0';
        for (const char* prog : {QX_MASTER_BIN, QX_FAKE_DAEMON, QX_NEGOTIATOR_BIN, QX_SCHEDD_BIN, QX_STARTD_BIN}) {
            char real[4096];
            if (::realpath(prog, real) != nullptr && std::strcmp(real, buf) == 0) return true;
            if (::realpath(relocated(prog).c_str(), real) != nullptr && std::strcmp(real, buf) == 0) return true;
        }
        return false;
    }
    void forget_on_exit(pid_t p) { extra_pids_.push_back(p); }

private:
    // A checkout under a directory that only its owner may enter (a home
    // directory, mktemp -d) hides the programs from another user: that run
    // uses copies in the sandbox, which the destructor removes with it.
    void relocate_programs() {
        for (const char* prog : {QX_MASTER_BIN, QX_FAKE_DAEMON, QX_NEGOTIATOR_BIN, QX_SCHEDD_BIN, QX_STARTD_BIN}) {
            const std::string copy = qxtest::reachable_program(prog, dir_);
            if (copy != prog) copies_[prog] = copy;
        }
    }
    std::string relocated(const std::string& path) const {
        auto it = copies_.find(path);
        return it == copies_.end() ? path : it->second;
    }

    std::string master_text_;
    std::string dir_;
    std::map<std::string, std::string> copies_;   // program -> its copy for another user
    std::string user_;
    std::map<std::string, int> ports_;
    std::map<std::string, std::string> keywords_;
    std::map<std::string, std::string> env_;
    std::vector<std::string> unset_env_;
    std::string machine_fields_;
    std::string stanzas_;
    std::vector<pid_t> extra_pids_;
    std::string program_ = QX_MASTER_BIN;
    int as_uid_ = -1;
    int as_gid_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = true;
    int status_ = -1;
    bool keep_ = false;
};

}   // namespace master_test
