// Child processes: starting them, and learning of their end through SIGCHLD.
#include "thread/ProcessMgr.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "thread/Thread.h"

namespace {

// Ties a child to the manager that started it, so handle() can post through that manager once the
// entry has left the registry.
struct Child {
    Process* process;
    ProcessMgr* mgr;
};

// The children not yet reaped. Held across fork() and the registration, so
// the handler cannot look for a child before it is listed.
std::mutex& registry_mutex() {
    // Never deleted, so a destructor or handler that runs during process exit still finds a live
    // mutex.
    static std::mutex* m = new std::mutex;
    return *m;
}

std::vector<Child>& registry() {
    static std::vector<Child>* r = new std::vector<Child>;
    return *r;
}

}  // namespace

Process::~Process() {
    std::lock_guard<std::mutex> g(registry_mutex());
    auto& r = registry();
    r.erase(std::remove_if(r.begin(), r.end(), [this](const Child& c) { return c.process == this; }), r.end());
}

void Process::handle() {
    std::vector<Child> ended;
    {
        std::lock_guard<std::mutex> g(registry_mutex());
        auto& r = registry();
        for (auto it = r.begin(); it != r.end();) {
            int status = 0;
            // One SIGCHLD may stand for several ended children, so the whole list is polled;
            // waiting by pid leaves unregistered children alone.
            pid_t rc = waitpid(it->process->pid(), &status, WNOHANG);
            // On ECHILD nothing is left to wait for: the entry is dropped with status 0 instead of
            // being polled again.
            if (rc == it->process->pid() || (rc < 0 && errno == ECHILD)) {
                it->process->status_.store(status);
                ended.push_back(*it);
                it = r.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Posted after the mutex is released: a post() override that starts another child would
    // otherwise deadlock in start().
    for (const Child& c : ended) c.mgr->post(c.process);
}

void ProcessMgr::init() {
    if (initialized_.exchange(1) == 0) Thread::register_signal_handler(SIGCHLD, &Process::handle);
}

int ProcessMgr::spawn(Process* p) { return start(p, true); }

int ProcessMgr::fork(Process* p) { return start(p, false); }

int ProcessMgr::start(Process* p, bool exec) {
    if (p == nullptr || (exec && p->argv.empty())) return -EINVAL;
    lock();
    // Built before the fork, since allocating in the child of a threaded process could hang; the
    // pointers borrow p->argv's strings.
    std::vector<char*> args;
    for (std::string& a : p->argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc;
    {
        std::lock_guard<std::mutex> g(registry_mutex());
        pid_t pid = ::fork();
        if (pid == 0) {
            if (exec) {
                execv(args[0], args.data());
                // Reached only if execv fails; the parent already has a pid and sees exit code 127
                // in the wait status.
                _exit(127);
            }
            _exit(p->child_main());
        }
        if (pid < 0) {
            rc = -errno;
        } else {
            p->pid_.store(pid);
            registry().push_back(Child{p, this});
            rc = pid;
        }
    }
    unlock();
    return rc;
}

void ProcessMgr::post(Process* p) { p->ended().post(p->wait_status()); }
