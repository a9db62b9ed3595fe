// Task processes: fork and exec with the step's settings, the wall-clock limit and reaping.
#include "startd/TaskRunner.h"
#include "startd/RunJournal.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

#include "daemon/JobOwnerCheck.h"

namespace {

using Clock = std::chrono::steady_clock;

// Why a child could not exec, sent back over a close-on-exec pipe.
enum Stage : int { kUser = 1, kDir, kInput, kOutput, kError, kExec, kReady, kKeeper };

const char* stage_text(int stage) {
    switch (stage) {
    case kUser: return "cannot switch to the user";
    case kDir: return "cannot enter the initial directory";
    case kInput: return "cannot open the input file";
    case kOutput: return "cannot open the output file";
    case kError: return "cannot open the error file";
    case kExec: return "cannot run the program";
    case kKeeper: return "cannot fork the task under its keeper";
    default: return "cannot start";
    }
}

// Whether a child's failure is the job's own: the same on every machine.
bool is_job_fault(int stage, int err) {
    switch (stage) {
    case kDir: case kInput: case kOutput: case kError: case kExec:
        return err == ENOENT || err == ENOTDIR || err == EACCES || err == EPERM || err == EISDIR ||
               err == ELOOP || err == ENAMETOOLONG || err == ENOEXEC || err == EROFS ||
               (stage == kExec && err == E2BIG);
    default:
        return false;
    }
}

// Everything the child uses, prepared before the fork: after it only
// async-signal-safe calls may run.
struct Prepared {
    std::string path;
    std::vector<std::string> argv_s;
    std::vector<char*> argv;
    std::vector<char*> envp;
    bool switch_user = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string keeper_prefix;
};

std::string env_value(const std::vector<std::string>& env, const char* name) {
    size_t n = std::strlen(name);
    for (const std::string& e : env)
        if (e.size() > n && e.compare(0, n, name) == 0 && e[n] == '=') return e.substr(n + 1);
    return std::string();
}

// A name without a slash is looked up in the task's PATH (else the usual
// one); the first regular file found is taken, the child's exec checks that
// the user may run it.
std::string resolve_program(const std::string& exe, const std::vector<std::string>& env) {
    if (exe.find('/') != std::string::npos) return exe;
    std::string path = env_value(env, "PATH");
    if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t colon = path.find(':', pos);
        std::string dir = path.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        if (dir.empty()) dir = ".";
        std::string cand = dir + "/" + exe;
        struct stat st;
        if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return cand;
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    return exe;   // exec then fails with ENOENT
}

bool prepare_user(const std::string& user, Prepared& p, std::string& error) {
    if (user.empty()) return true;
    if (::geteuid() != 0) return may_run_jobs_of(user, error);
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[16384];
    if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
        error = "the user " + user + " is not known on this machine";
        return false;
    }
    p.switch_user = true;
    p.uid = found->pw_uid;
    p.gid = found->pw_gid;
    int n = 64;
    for (int tries = 0; tries < 4; ++tries) {
        p.groups.assign(static_cast<size_t>(n), 0);
        int got = n;
        if (getgrouplist(user.c_str(), p.gid, p.groups.data(), &got) >= 0) {
            p.groups.resize(static_cast<size_t>(got));
            return true;
        }
        n = got > n ? got : n * 2;
    }
    p.groups.assign(1, p.gid);
    return true;
}

int open_file(const std::string& name, int flags) {
    const char* path = name.empty() ? "/dev/null" : name.c_str();
    return ::open(path, flags | O_CLOEXEC, 0666);   // less the job's umask
}

[[noreturn]] void child_fail(int pipe_fd, int stage) {
    int msg[2] = {stage, errno};
    ssize_t w = ::write(pipe_fd, msg, sizeof msg);
    (void)w;
    _exit(127);
}

// Appends `v` in decimal; false when it does not fit. No allocation: the
// keeper runs in a fork of a threaded process.
bool put_number(char*& at, char* end, long long v) {
    char digits[24];
    int n = 0;
    unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (end - at < n + 1) return false;
    if (v < 0) *at++ = '-';
    while (n > 0) *at++ = digits[--n];
    return true;
}

bool put_text(char*& at, char* end, const char* text) {
    const size_t n = std::strlen(text);
    if (static_cast<size_t>(end - at) < n + 1) return false;
    std::memcpy(at, text, n);
    at += n;
    return true;
}

// The keeper's file, written whole under another name first: a reader sees
// all of it or nothing. One line: the wait status, then the usage's times
// and counters.
void write_kept_end(const std::string& prefix, int status, const struct rusage& ru) {
    char path[PATH_MAX], tmp[PATH_MAX];
    char* p = path;
    if (!put_text(p, path + sizeof path, prefix.c_str()) || !put_number(p, path + sizeof path, ::getpid())) return;
    *p = '\0';
    char* t = tmp;
    if (!put_text(t, tmp + sizeof tmp, path) || !put_text(t, tmp + sizeof tmp, ".new")) return;
    *t = '\0';
    const long long values[] = {status,        ru.ru_utime.tv_sec, ru.ru_utime.tv_usec, ru.ru_stime.tv_sec,
                                ru.ru_stime.tv_usec, ru.ru_maxrss,  ru.ru_ixrss,         ru.ru_idrss,
                                ru.ru_isrss,   ru.ru_minflt,       ru.ru_majflt,        ru.ru_nswap,
                                ru.ru_inblock, ru.ru_oublock,      ru.ru_msgsnd,        ru.ru_msgrcv,
                                ru.ru_nsignals, ru.ru_nvcsw,       ru.ru_nivcsw};
    char line[512];
    char* l = line;
    for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i)
        if ((i > 0 && !put_text(l, line + sizeof line, " ")) || !put_number(l, line + sizeof line, values[i])) return;
    *l++ = '\n';
    const int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const ssize_t want = l - line;
    const bool whole = ::write(fd, line, static_cast<size_t>(want)) == want;
    ::close(fd);
    if (whole) ::rename(tmp, path);
    else ::unlink(tmp);
}

// The keeper, in the task's new session: it forks the task, which returns
// here to be set up, and stays its parent until it ends, so that the end
// is known even when no startd watched it. What the startd sends the group
// is for the task: the keeper ignores all but SIGKILL and SIGSTOP. It then
// ends as the task did, so that a startd that is its parent learns the
// same. Returns only in the task.
void keep_task(const Prepared& p, int pipe_fd) {
    const pid_t task = ::fork();
    if (task < 0) child_fail(pipe_fd, kKeeper);
    if (task == 0) return;
    // Nothing of the daemon's stays open here (the start pipes neither): a
    // listening socket held by a keeper would keep the next startd from its port.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0)
        for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::prctl(PR_SET_NAME, "Quorx_keeper", 0, 0, 0);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD && sig != SIGCONT) ::signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int st = 0;
    struct rusage ru {};
    while (::wait4(task, &st, 0, &ru) < 0)
        if (errno != EINTR) _exit(127);
    write_kept_end(p.keeper_prefix, st, ru);
    if (WIFEXITED(st)) _exit(WEXITSTATUS(st));
    const int sig = WTERMSIG(st);
    const struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);   // the task's core, if any, is the task's
    ::signal(sig, SIG_DFL);
    ::kill(::getpid(), sig);
    _exit(128 + sig);
}

// A reaped keeper's file is not needed: the reaper had the status itself.
void drop_kept_end(const std::string& prefix, pid_t pid) {
    if (prefix.empty()) return;
    const std::string path = prefix + std::to_string(pid);
    ::unlink(path.c_str());
    ::unlink((path + ".new").c_str());
}

// Waits for a child of ours that is ending anyway, and drops its keeper's file.
void reap(pid_t pid, const std::string& keeper_prefix) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    drop_kept_end(keeper_prefix, pid);
}

// The child's side; only async-signal-safe calls.
[[noreturn]] void run_child(const TaskSpec& spec, const Prepared& p, int pipe_fd, int go_fd) {
    // A session of its own, not only a group: a group in the startd's
    // session is orphaned when the startd dies, and the kernel hangs up an
    // orphaned group with a stopped task, so a suspended step would not
    // outlive a startd restart.
    ::setsid();
    if (!p.keeper_prefix.empty()) keep_task(p, pipe_fd);
    // The daemon ignores SIGPIPE and blocks signals in its threads; neither
    // may reach the task.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);

    if (p.switch_user) {
        if (::setgroups(p.groups.size(), p.groups.data()) != 0 || ::setgid(p.gid) != 0 || ::setuid(p.uid) != 0)
            child_fail(pipe_fd, kUser);
    }
    ::umask(spec.umask & 0777);
    const char* dir = spec.initial_dir.empty() ? "/" : spec.initial_dir.c_str();
    if (::chdir(dir) != 0) child_fail(pipe_fd, kDir);

    int in = open_file(spec.input, O_RDONLY);
    if (in < 0) child_fail(pipe_fd, kInput);
    // Tasks that share a file append to it: none truncates what another wrote.
    int out = open_file(spec.output, O_WRONLY | O_CREAT | O_APPEND);
    if (out < 0) child_fail(pipe_fd, kOutput);
    int err = out;
    if (spec.error != spec.output) {
        err = open_file(spec.error, O_WRONLY | O_CREAT | O_APPEND);
        if (err < 0) child_fail(pipe_fd, kError);
    }
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) child_fail(pipe_fd, kOutput);
    // Whatever the daemon left open without close-on-exec goes at the exec.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    if (go_fd >= 0) {
        int ready[2] = {kReady, 0};
        if (::write(pipe_fd, ready, sizeof ready) != static_cast<ssize_t>(sizeof ready)) _exit(127);
        char go = 0;
        ssize_t n;
        do {
            n = ::read(go_fd, &go, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) _exit(127);
    }
    ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
    child_fail(pipe_fd, kExec);
}

}  // namespace

TaskRunner::TaskRunner(Done done) : done_(std::move(done)) {
    monitor_ = std::thread([this] { monitor(); });
}

void TaskRunner::leave_running() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
        tasks_.clear();
    }
    cv_.notify_all();
}

TaskRunner::~TaskRunner() {
    std::vector<int64_t> gated;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto& [h, t] : gated_) gated.push_back(h);
    }
    for (int64_t h : gated) discard(h);
    std::map<int64_t, Running> left;
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
        left.swap(tasks_);
    }
    cv_.notify_all();
    if (monitor_.joinable()) monitor_.join();
    for (auto& [h, r] : left) {
        if (r.adopted) {
            uint64_t t = 0;
            if (run_journal::start_ticks(r.pid, t) && t == r.ticks) ::kill(-r.pid, SIGKILL);
            continue;
        }
        ::kill(-r.pid, SIGKILL);
        reap(r.pid, r.keeper_prefix);
    }
}

int64_t TaskRunner::start(const TaskSpec& spec, std::string& error, pid_t* pid_out, bool* job_fault) {
    if (job_fault) *job_fault = false;
    if (spec.executable.empty()) {
        if (job_fault) *job_fault = true;
        error = "no program to run";
        return -1;
    }
    Prepared p;
    if (!prepare_user(spec.user, p, error)) return -1;
    p.path = resolve_program(spec.executable, spec.env);
    p.argv_s.push_back(spec.executable);
    p.argv_s.insert(p.argv_s.end(), spec.args.begin(), spec.args.end());
    for (std::string& a : p.argv_s) p.argv.push_back(a.data());
    p.argv.push_back(nullptr);
    std::vector<std::string> env = spec.env;
    for (std::string& e : env) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    p.keeper_prefix = spec.keeper_prefix;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    int go[2] = {-1, -1};
    if (spec.gated && ::pipe2(go, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        for (int fd : {fds[0], fds[1], go[0], go[1]})
            if (fd >= 0) ::close(fd);
        return -1;
    }
    if (pid == 0) {
        ::close(fds[0]);
        if (go[1] >= 0) ::close(go[1]);
        run_child(spec, p, fds[1], go[0]);
    }
    ::close(fds[1]);
    if (go[0] >= 0) ::close(go[0]);
    // No setpgid here: it would make the child a group leader, which
    // setsid refuses. Nothing signals the group before the child wrote to
    // or closed its end of the pipe, after its setsid.
    int msg[2] = {0, 0};
    ssize_t got;
    do {
        got = ::read(fds[0], msg, sizeof msg);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof msg) && msg[0] == kReady && go[1] >= 0) {
        Gated g{pid, fds[0], go[1], Running{}, p.path};
        g.run.pid = pid;
        g.run.deadline = Clock::time_point::max();
        if (spec.wall_clock_limit_ms > 0 && spec.wall_clock_limit_ms < int64_t(3153600000) * 1000)
            g.run.deadline = Clock::now() + std::chrono::milliseconds(spec.wall_clock_limit_ms);
        g.run.kill_at = Clock::time_point::max();
        g.run.grace_ms = spec.kill_grace_ms > 0 ? spec.kill_grace_ms : 0;
        g.run.keeper_prefix = spec.keeper_prefix;
        int64_t handle;
        {
            std::lock_guard<std::mutex> l(mu_);
            handle = next_handle_++;
            gated_.emplace(handle, g);
        }
        if (pid_out) *pid_out = pid;
        return handle;
    }
    ::close(fds[0]);
    if (go[1] >= 0) ::close(go[1]);
    if (got > 0) {
        reap(pid, spec.keeper_prefix);
        std::string what;
        switch (msg[0]) {
        case kDir: what = spec.initial_dir.empty() ? "/" : spec.initial_dir; break;
        case kInput: what = spec.input.empty() ? "/dev/null" : spec.input; break;
        case kOutput: what = spec.output.empty() ? "/dev/null" : spec.output; break;
        case kError: what = spec.error.empty() ? "/dev/null" : spec.error; break;
        case kExec: what = p.path; break;
        default: break;
        }
        error = std::string(stage_text(msg[0])) + (what.empty() ? "" : " " + what) + ": " + std::strerror(msg[1]);
        if (job_fault) *job_fault = is_job_fault(msg[0], msg[1]);
        return -1;
    }

    Running r;
    r.pid = pid;
    r.deadline = Clock::time_point::max();
    // Limits beyond a century are no limit, so the addition cannot overflow.
    if (spec.wall_clock_limit_ms > 0 && spec.wall_clock_limit_ms < int64_t(3153600000) * 1000)
        r.deadline = Clock::now() + std::chrono::milliseconds(spec.wall_clock_limit_ms);
    r.kill_at = Clock::time_point::max();
    r.grace_ms = spec.kill_grace_ms > 0 ? spec.kill_grace_ms : 0;
    r.keeper_prefix = spec.keeper_prefix;
    int64_t handle;
    {
        std::lock_guard<std::mutex> g(mu_);
        handle = next_handle_++;
        tasks_.emplace(handle, r);
    }
    cv_.notify_all();
    if (pid_out) *pid_out = pid;
    return handle;
}

bool TaskRunner::release(int64_t handle, std::string& error, bool* job_fault) {
    if (job_fault) *job_fault = false;
    Gated g;
    {
        std::lock_guard<std::mutex> l(mu_);
        auto it = gated_.find(handle);
        if (it == gated_.end()) {
            error = "no such task";
            return false;
        }
        g = it->second;
        gated_.erase(it);
    }
    const char go = 1;
    ssize_t w;
    do {
        w = ::write(g.go_fd, &go, 1);
    } while (w < 0 && errno == EINTR);
    ::close(g.go_fd);
    int msg[2] = {0, 0};
    ssize_t got;
    do {
        got = ::read(g.status_fd, msg, sizeof msg);
    } while (got < 0 && errno == EINTR);
    ::close(g.status_fd);
    if (w != 1 || got > 0) {
        ::kill(-g.pid, SIGKILL);
        reap(g.pid, g.run.keeper_prefix);
        const int stage = got > 0 ? msg[0] : kExec;
        error = std::string(stage_text(stage)) + " " + g.path + ": " + std::strerror(got > 0 ? msg[1] : EPIPE);
        if (job_fault) *job_fault = got > 0 && is_job_fault(msg[0], msg[1]);
        return false;
    }
    {
        std::lock_guard<std::mutex> l(mu_);
        tasks_.emplace(handle, g.run);
    }
    cv_.notify_all();
    return true;
}

void TaskRunner::discard(int64_t handle) {
    Gated g;
    {
        std::lock_guard<std::mutex> l(mu_);
        auto it = gated_.find(handle);
        if (it == gated_.end()) return;
        g = it->second;
        gated_.erase(it);
    }
    ::close(g.go_fd);
    ::close(g.status_fd);
    ::kill(-g.pid, SIGKILL);
    reap(g.pid, g.run.keeper_prefix);
}

int64_t TaskRunner::adopt(pid_t pid, uint64_t start_ticks, int64_t limit_left_ms, bool limit_set, int kill_grace_ms,
                          const std::string& keeper_prefix) {
    uint64_t t = 0;
    if (!run_journal::start_ticks(pid, t) || t != start_ticks) return -1;
    Running r;
    r.pid = pid;
    r.adopted = true;
    r.ticks = start_ticks;
    r.keeper_prefix = keeper_prefix;
    r.deadline = Clock::time_point::max();
    if (limit_set && limit_left_ms < int64_t(3153600000) * 1000)
        r.deadline = Clock::now() + std::chrono::milliseconds(limit_left_ms > 0 ? limit_left_ms : 0);
    r.kill_at = Clock::time_point::max();
    r.grace_ms = kill_grace_ms > 0 ? kill_grace_ms : 0;
    int64_t handle;
    {
        std::lock_guard<std::mutex> g(mu_);
        handle = next_handle_++;
        tasks_.emplace(handle, r);
    }
    cv_.notify_all();
    return handle;
}

bool TaskRunner::terminate(int64_t handle) {
    return with_task(handle, [this](Running& r) {
        r.terminated = true;
        if (!r.term_sent) {
            ::kill(-r.pid, SIGTERM);
            r.term_sent = true;
            r.kill_at = Clock::now() + std::chrono::milliseconds(r.grace_ms);
        }
        // A stopped task would hold the signal until it runs again.
        if (r.stopped_at != Clock::time_point::max()) {
            ::kill(-r.pid, SIGCONT);
            r.stopped_at = Clock::time_point::max();
        }
        cv_.notify_all();
        return true;
    });
}

bool TaskRunner::suspend(int64_t handle) {
    return with_task(handle, [](Running& r) {
        if (r.term_sent) return false;
        if (r.stopped_at != Clock::time_point::max()) return true;
        if (::kill(-r.pid, SIGSTOP) != 0) return false;
        r.stopped_at = Clock::now();
        return true;
    });
}

bool TaskRunner::resume(int64_t handle) {
    return with_task(handle, [this](Running& r) {
        // Sent also to a task not known as stopped: one adopted after a restart may be.
        if (::kill(-r.pid, SIGCONT) != 0) return false;
        if (r.stopped_at == Clock::time_point::max()) return true;
        if (r.deadline != Clock::time_point::max()) r.deadline += Clock::now() - r.stopped_at;
        r.stopped_at = Clock::time_point::max();
        cv_.notify_all();
        return true;
    });
}

bool TaskRunner::extend(int64_t handle, int64_t ms) {
    return with_task(handle, [this, ms](Running& r) {
        if (r.term_sent || r.deadline == Clock::time_point::max() || ms <= 0) return false;
        const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - r.deadline);
        r.deadline = ms >= room.count() ? Clock::time_point::max() : r.deadline + std::chrono::milliseconds(ms);
        cv_.notify_all();
        return true;
    });
}

bool TaskRunner::signal(int64_t handle, int sig) {
    return with_task(handle, [sig](Running& r) { return ::kill(-r.pid, sig) == 0; });
}

int TaskRunner::running() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(tasks_.size());
}

void TaskRunner::signal_due(Running& r, Clock::time_point now) {
    if (!r.term_sent && r.stopped_at == Clock::time_point::max() && now >= r.deadline) {
        r.limit_exceeded = true;
        r.term_sent = true;
        ::kill(-r.pid, SIGTERM);
        r.kill_at = now + std::chrono::milliseconds(r.grace_ms);
    }
    if (r.term_sent && now >= r.kill_at) {
        ::kill(-r.pid, SIGKILL);
        r.kill_at = Clock::time_point::max();
    }
}

void TaskRunner::monitor() {
    std::unique_lock<std::mutex> g(mu_);
    while (!stop_) {
        std::vector<std::pair<int64_t, TaskResult>> ended;
        // The task's end is handed on after the lock is given up; the task goes.
        const auto end_task = [&](std::map<int64_t, Running>::iterator it, TaskResult& res) {
            res.limit_exceeded = it->second.limit_exceeded;
            res.terminated = it->second.terminated;
            ended.emplace_back(it->first, res);
            return tasks_.erase(it);
        };
        Clock::time_point now = Clock::now();
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            Running& r = it->second;
            if (r.adopted) {
                uint64_t t = 0;
                if (!run_journal::start_ticks(r.pid, t) || t != r.ticks) {
                    TaskResult res;
                    if (!take_kept_end(r.keeper_prefix, r.pid, res)) res.wait_status = kUnknownEnd;
                    it = end_task(it, res);
                    continue;
                }
                signal_due(r, now);
                ++it;
                continue;
            }
            siginfo_t info;
            std::memset(&info, 0, sizeof info);
            // Seen without reaping first, so that what is left of the
            // group is killed while its id cannot be taken again.
            if (::waitid(P_PID, static_cast<id_t>(r.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == r.pid) {
                ::kill(-r.pid, SIGKILL);
                int st = 0;
                TaskResult res;
                while (::wait4(r.pid, &st, 0, &res.usage) < 0 && errno == EINTR) {
                }
                drop_kept_end(r.keeper_prefix, r.pid);
                res.wait_status = st;
                it = end_task(it, res);
                continue;
            }
            signal_due(r, now);
            ++it;
        }
        if (!ended.empty()) {
            g.unlock();
            for (auto& [h, res] : ended)
                if (done_) done_(h, res);
            g.lock();
            continue;
        }
        cv_.wait_for(g, kPoll, [&] { return stop_; });
    }
}

bool TaskRunner::take_kept_end(const std::string& keeper_prefix, pid_t pid, TaskResult& out) {
    if (keeper_prefix.empty()) return false;
    const std::string path = keeper_prefix + std::to_string(pid);
    long long v[19];
    bool read = false;
    {
        std::ifstream in(path);
        read = static_cast<bool>(in);
        for (long long& x : v)
            if (read && !(in >> x)) read = false;
    }
    ::unlink(path.c_str());
    if (!read) return false;
    struct rusage& u = out.usage;
    out.wait_status = static_cast<int>(v[0]);
    u.ru_utime.tv_sec = v[1];
    u.ru_utime.tv_usec = v[2];
    u.ru_stime.tv_sec = v[3];
    u.ru_stime.tv_usec = v[4];
    long* counters[] = {&u.ru_maxrss,  &u.ru_ixrss,  &u.ru_idrss,  &u.ru_isrss,    &u.ru_minflt,
                        &u.ru_majflt,  &u.ru_nswap,  &u.ru_inblock, &u.ru_oublock, &u.ru_msgsnd,
                        &u.ru_msgrcv, &u.ru_nsignals, &u.ru_nvcsw, &u.ru_nivcsw};
    for (int i = 0; i < 14; ++i) *counters[i] = static_cast<long>(v[5 + i]);
    return true;
}
