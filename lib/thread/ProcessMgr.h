// Child processes: starting them, and learning of their end through SIGCHLD.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "thread/Event.h"

class ProcessMgr;

// One child process. `argv` is what spawn() runs; child_main() is what
// fork() runs in the child. ended() is posted with the wait status once the
// child has been reaped.
class Process {
public:
    Process() = default;
    virtual ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Runs in the child after fork(); the result is its exit status. Only
    // async-signal-safe work belongs here: the parent has other threads.
    virtual int child_main() { return 0; }

    pid_t pid() const { return pid_.load(); }
    // The wait status; valid once ended() is posted.
    int wait_status() const { return status_.load(); }
    Event& ended() { return ended_; }

    std::vector<std::string> argv;

    // The SIGCHLD handler: reaps every registered child that has ended and
    // has its manager post it. Runs on the runtime's signal thread.
    static void handle();

private:
    friend class ProcessMgr;
    std::atomic<pid_t> pid_{-1};
    std::atomic<int> status_{0};
    Event ended_;
};

class ProcessMgr {
public:
    virtual ~ProcessMgr() = default;
    // Registers Process::handle() for SIGCHLD on the first call only.
    virtual void init();
    virtual void lock() { init(); }
    virtual void lock_in_destructor() {}
    virtual void unlock() {}
    virtual void ready() {}
    virtual int initial_code() { return 0; }
    // Start the child: spawn() executes p->argv, fork() runs p->child_main().
    // Result: the child's pid, or minus an error number (nothing started).
    virtual int spawn(Process* p);
    virtual int fork(Process* p);
    // The child has ended: posts p->ended() with its wait status.
    virtual void post(Process* p);

    int initialized() const { return initialized_.load(); }

private:
    int start(Process* p, bool exec);

    std::atomic<int> initialized_{0};
};
