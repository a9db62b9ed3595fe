// Thread creation, the running-thread list, signal dispatch and the control hand-over hooks.
#include "thread/Thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "log/Log.h"
#include "log/Printer.h"
#include "thread/LockGuard.h"
#include "thread/SemaphoreConfig.h"

namespace {

std::atomic<int> g_next_number{1};
thread_local Thread* t_current = nullptr;
const std::thread::id g_first_thread = std::this_thread::get_id();

}  // namespace

Thread* Thread::origin_thread = nullptr;
ThreadAttrs Thread::default_attrs;
ThreadList Thread::active_thread_list;

ThreadList::ThreadList() : s_(new Storage) {}

int ThreadList::count() const {
    std::lock_guard<std::mutex> g(s_->mu);
    return static_cast<int>(s_->threads.size());
}

void ThreadList::add(Thread* t) {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->threads.push_back(t);
}

void ThreadList::remove(Thread* t) {
    std::lock_guard<std::mutex> g(s_->mu);
    auto it = std::find(s_->threads.begin(), s_->threads.end(), t);
    if (it != s_->threads.end()) s_->threads.erase(it);
}

Thread::Thread(const char* name, int number, int flag) : number_(number), flag_(flag) {
    std::snprintf(name_, sizeof name_, "%s", name ? name : "");
}

namespace {
Thread* origin_instance() {
    struct OriginThread : Thread {
        OriginThread() : Thread("origin", 0, 0) {}
    };
    static OriginThread origin;
    return &origin;
}
const bool g_origin_set = (Thread::origin_thread = origin_instance(), true);
}  // namespace

Thread* Thread::current() {
    if (t_current != nullptr) return t_current;
    if (std::this_thread::get_id() == g_first_thread) return origin_instance();
    return nullptr;
}

// What a new thread runs, handed from the starter to the thread.
struct ThreadStartBlock {
    Thread* self;
    int arity;
    void (*fn0)();
    void (*fn1)(void*);
    void (*fn2)(void*, void*);
    void* first;
    void* second;

    static void* run(void* p) {
        ThreadStartBlock* b = static_cast<ThreadStartBlock*>(p);
        t_current = b->self;
        // The kernel's name (15 characters) lets /proc tell the kinds of thread apart.
        char comm[16] = {};
        std::memcpy(comm, b->self->name(), std::min(sizeof comm - 1, std::strlen(b->self->name())));
        if (comm[0] != '\0') pthread_setname_np(pthread_self(), comm);
        // Flag 1: the thread works under the process's Configuration lock,
        // held for read for its whole run (and given up while it waits).
        {
            ConfigReadGuard config((b->self->flag() & 1) != 0 ? SemaphoreConfig::process_lock() : nullptr,
                                   b->self->name());
            if (b->arity == 0) b->fn0();
            else if (b->arity == 1) b->fn1(b->first);
            else b->fn2(b->first, b->second);
        }
        Thread::active_thread_list.remove(b->self);
        t_current = nullptr;
        delete b->self;
        delete b;
        return nullptr;
    }

    static int launch(ThreadAttrs& attrs, ThreadStartBlock* b, int flag, const char* name) {
        int number = g_next_number.fetch_add(1);
        b->self = new Thread(name, number, flag);
        pthread_attr_t pa;
        pthread_attr_init(&pa);
        pthread_attr_setdetachstate(&pa, PTHREAD_CREATE_DETACHED);
        if (attrs.stack_size > 0) pthread_attr_setstacksize(&pa, attrs.stack_size);
        // Counted before it runs, so the count logged by the starter includes it.
        Thread::active_thread_list.add(b->self);
        pthread_t tid;
        int rc = pthread_create(&tid, &pa, &ThreadStartBlock::run, b);
        pthread_attr_destroy(&pa);
        if (rc != 0) {
            Thread::active_thread_list.remove(b->self);
            delete b->self;
            delete b;
            return -rc;
        }
        return number;
    }
};

int Thread::start_thread(ThreadAttrs& attrs, void (*fn)(), int flag, const char* name) {
    return ThreadStartBlock::launch(attrs, new ThreadStartBlock{nullptr, 0, fn, nullptr, nullptr, nullptr, nullptr},
                                    flag, name);
}

int Thread::start_thread(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int flag, const char* name) {
    return ThreadStartBlock::launch(attrs, new ThreadStartBlock{nullptr, 1, nullptr, fn, nullptr, arg, nullptr},
                                    flag, name);
}

int Thread::start_thread(ThreadAttrs& attrs, void (*fn)(void*, void*), void* first, void* second, int flag,
                         const char* name) {
    return ThreadStartBlock::launch(attrs, new ThreadStartBlock{nullptr, 2, nullptr, nullptr, fn, first, second},
                                    flag, name);
}

namespace {

int report_start(const char* fn, int rc) {
    if (rc == -99) return rc;
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", fn,
                 Thread::active_thread_list.count(), std::strerror(-rc));
    } else {
        // The default printer's own thread flag, not D_ALWAYS's reach.
        if (dprintf_flag_is_set(D_THREADS, 0))
            dprintfx(D_ALWAYS, 0, "%s: Allocated new thread, running thread count = %d\n", fn,
                     Thread::active_thread_list.count());
    }
    return rc;
}

}  // namespace

int Thread::start(ThreadAttrs& attrs, void (*fn)(), int flag, const char* name) {
    return report_start(__PRETTY_FUNCTION__, origin_thread->start_thread(attrs, fn, flag, name));
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int flag, const char* name) {
    return report_start(__PRETTY_FUNCTION__, origin_thread->start_thread(attrs, fn, arg, flag, name));
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(void*, void*), void* first, void* second, int flag,
                  const char* name) {
    return report_start(__PRETTY_FUNCTION__, origin_thread->start_thread(attrs, fn, first, second, flag, name));
}

// Signals reach their handlers through a pipe: the signal-context part only
// writes the signal number, the runtime's signal thread reads it and runs
// the handlers with no restriction on what they may call.
namespace {

struct SignalTable {
    std::mutex mu;
    std::vector<void (*)()> handlers[NSIG];
    bool installed[NSIG] = {};
    int pipe_fds[2] = {-1, -1};
};

SignalTable& signal_table() {
    static SignalTable* t = new SignalTable;   // never destroyed: the signal thread outlives main
    return *t;
}

std::atomic<int> g_signal_write_fd{-1};

void on_signal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    int fd = g_signal_write_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        ssize_t n = ::write(fd, &b, 1);
        (void)n;   // a full pipe already holds a wake-up for this signal
    }
    errno = saved;
}

void signal_thread(int fd) {
    for (;;) {
        unsigned char b;
        ssize_t n = ::read(fd, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::vector<void (*)()> run;
        {
            SignalTable& t = signal_table();
            std::lock_guard<std::mutex> g(t.mu);
            if (b < NSIG) run = t.handlers[b];
        }
        for (void (*h)() : run) h();
    }
}

}  // namespace

int Thread::register_signal_handler(int sig, void (*handler)()) {
    if (sig <= 0 || sig >= NSIG || handler == nullptr || sig == SIGKILL || sig == SIGSTOP) return -1;
    SignalTable& t = signal_table();
    std::lock_guard<std::mutex> g(t.mu);
    if (t.pipe_fds[0] < 0) {
        if (::pipe2(t.pipe_fds, O_CLOEXEC) != 0) return -1;
        // The signal side must never block on a full pipe.
        ::fcntl(t.pipe_fds[1], F_SETFL, O_NONBLOCK);
        g_signal_write_fd.store(t.pipe_fds[1]);
        std::thread(signal_thread, t.pipe_fds[0]).detach();
    }
    if (!t.installed[sig]) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (sigaction(sig, &sa, nullptr) != 0) return -1;
        t.installed[sig] = true;
    }
    // A daemon's master starts it with SIGHUP blocked: once handled, the
    // signal (and one sent before) comes through.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    t.handlers[sig].push_back(handler);
    return 0;
}

int Thread::signal_handler_count(int sig) {
    if (sig <= 0 || sig >= NSIG) return 0;
    SignalTable& t = signal_table();
    std::lock_guard<std::mutex> g(t.mu);
    return static_cast<int>(t.handlers[sig].size());
}
