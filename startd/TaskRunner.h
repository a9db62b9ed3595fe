// Running the tasks of a step as processes: directory, files, environment, user, wall-clock limit.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What one task process needs. Relative file names are taken from the
// initial directory; an empty file name is /dev/null.
struct TaskSpec {
    std::string executable;          // a path, or a name looked up in the task's PATH
    std::vector<std::string> args;   // after argument 0, which is the executable
    std::string initial_dir;         // empty: "/"
    std::string input;
    std::string output;
    std::string error;               // the same name as output shares its file
    std::vector<std::string> env;    // NAME=VALUE, the whole environment
    // The user to run as: as root the process takes the user's uid, gid and
    // groups; otherwise only the runner's own user is accepted.
    std::string user;
    // The job's umask: the task runs with it and its output and error
    // files are created with 0666 less it.
    mode_t umask = 022;
    int64_t wall_clock_limit_ms = -1;  // <= 0: none
    int kill_grace_ms = 2000;          // from SIGTERM at the limit to SIGKILL
    // The task is set up and waits for release() before it runs its
    // program; should the runner's process die first, it ends unrun.
    bool gated = false;
    // Not empty: the task runs under a keeper process, its parent, which
    // leaves how it ended in the file `keeper_prefix` + the keeper's pid, so
    // that a runner that adopts the keeper later learns the task's status.
    std::string keeper_prefix;
};

// How a task ended.
struct TaskResult {
    int wait_status = 0;          // as waitpid gives it
    struct rusage usage {};       // the task process's own, as wait4 gives it
    bool limit_exceeded = false;  // ended by the runner at the wall-clock limit
    bool terminated = false;      // ended by terminate()
};

// Starts task processes, each in a process group of its own, and reaps them
// on a monitor thread of its own, which calls `done` for each task that ends
// (without the runner's lock held; `done` may start or terminate tasks).
// Whatever is still running when the runner goes is killed and reaped
// without a call, unless it was left running (leave_running).
//
// Lock: mu_ guards tasks_ and stop_.
class TaskRunner {
public:
    using Done = std::function<void(int64_t handle, const TaskResult& result)>;

    explicit TaskRunner(Done done);
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Starts a task. Returns its handle (> 0) once the program is running;
    // -1 with the reason in `error` when the user, the directory, a file or
    // the program stood in the way (nothing is left running then).
    // `job_fault` tells a refusal that any machine would give the job (its
    // directory, files or program missing or not allowed) from one of this
    // machine (its user, its resources).
    int64_t start(const TaskSpec& spec, std::string& error, pid_t* pid = nullptr, bool* job_fault = nullptr);
    // Lets a gated task run its program; false with the reason (and the
    // task gone) when the program could not be run.
    bool release(int64_t handle, std::string& error, bool* job_fault = nullptr);
    // Ends a gated task that was not released, unrun.
    void discard(int64_t handle);
    // Watches a task process that an earlier startd started (not a child of
    // this one), known by its pid and start time, with what is left of its
    // wall-clock limit (<= 0: none; already past: ended at once). Its end is
    // seen when the process is gone; the status and usage are what its
    // keeper left under `keeper_prefix`, else kUnknownEnd. -1 when it no
    // longer runs.
    int64_t adopt(pid_t pid, uint64_t start_ticks, int64_t limit_left_ms, bool limit_set, int kill_grace_ms = 2000,
                  const std::string& keeper_prefix = std::string());
    // The wait status reported for an adopted task whose end nobody kept: exit status 255.
    static constexpr int kUnknownEnd = 0xff00;
    // How the task of the keeper `pid` ended, from the keeper's file, which
    // goes; false when there is none (or it cannot be read).
    static bool take_kept_end(const std::string& keeper_prefix, pid_t pid, TaskResult& out);
    // Sends SIGTERM to the task's process group now and SIGKILL after its
    // grace time. False for a task that is not running.
    bool terminate(int64_t handle);
    // Sends `sig` to the task's process group. False for a task that is not running.
    bool signal(int64_t handle, int sig);
    // Stops (SIGSTOP) or continues (SIGCONT) the task's process group. A
    // stopped task's wall-clock limit does not run: its deadline moves on
    // by the time it was stopped. False for a task that is not running.
    bool suspend(int64_t handle);
    bool resume(int64_t handle);
    // Moves the task's wall-clock deadline `ms` later (a longer limit).
    // False for a task that is not running, has no deadline or is ending.
    bool extend(int64_t handle, int64_t ms);
    int running();
    // Stops watching every task and leaves it running when the runner
    // goes, for a later startd to adopt; no call is made for them.
    void leave_running();

    // The monitor's polling interval.
    static constexpr std::chrono::milliseconds kPoll{10};

private:
    struct Running {
        pid_t pid;
        std::chrono::steady_clock::time_point deadline;   // max(): none
        std::chrono::steady_clock::time_point kill_at;    // max(): not yet asked
        int grace_ms;
        bool term_sent = false;
        bool limit_exceeded = false;
        bool terminated = false;
        bool adopted = false;     // not our child: watched through /proc
        uint64_t ticks = 0;       // its start time, for an adopted one
        std::string keeper_prefix;
        std::chrono::steady_clock::time_point stopped_at = std::chrono::steady_clock::time_point::max();   // max(): not stopped
    };

    // A gated task between start and release.
    struct Gated {
        pid_t pid;
        int status_fd;   // its start report: end of file once the program runs
        int go_fd;       // closed unwritten: the task ends unrun
        Running run;
        std::string path;
    };
    std::map<int64_t, Gated> gated_;   // guarded by mu_

    void monitor();
    // `act` on the task, under mu_; false for a handle that names none.
    template <class Act>
    bool with_task(int64_t handle, Act act) {
        std::lock_guard<std::mutex> g(mu_);
        auto it = tasks_.find(handle);
        return it != tasks_.end() && act(it->second);
    }
    // Caller holds mu_.
    void signal_due(Running& r, std::chrono::steady_clock::time_point now);

    Done done_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<int64_t, Running> tasks_;
    int64_t next_handle_ = 1;
    bool stop_ = false;
    std::thread monitor_;
};
