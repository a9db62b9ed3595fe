// Thread::start results and log lines, running threads, signals and ProcessMgr.
#include "thread/Thread.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "log/Log.h"
#include "log/Printer.h"
#include "thread/ProcessMgr.h"
#include "thread/SemaphoreConfig.h"
#include "thread/ThreadTestUtil.h"

using qxtest::eventually;

namespace {

// An origin thread whose start forms answer a fixed result and start nothing.
class FixedStart : public Thread {
public:
    // The result given here comes back unchanged from all three start_thread overloads, so a test
    // picks what Thread::start gets to see.
    explicit FixedStart(int rc) : Thread("fixed", 0, 0), rc_(rc) {}
    int start_thread(ThreadAttrs&, void (*)(), int, const char*) override { return rc_; }
    int start_thread(ThreadAttrs&, void (*)(void*), void*, int, const char*) override { return rc_; }
    int start_thread(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, const char*) override { return rc_; }

private:
    int rc_;
};

class OriginSwap {
public:
    explicit OriginSwap(Thread* t) : saved_(Thread::origin_thread) { Thread::origin_thread = t; }
    ~OriginSwap() { Thread::origin_thread = saved_; }

private:
    Thread* saved_;
};

// The bodies are empty because FixedStart does not call them; their signatures choose which
// Thread::start overload is tested.
void fn0() {}
void fn1(void*) {}
void fn2(void*, void*) {}

// Indexed by the form number of start_form(), so both must keep the same order. The text replaces
// %s in the expected line, which is compared whole, so spacing counts too.
const char* const kForms[] = {
    "static int Thread::start(ThreadAttrs&, void (*)(), int, const char*)",
    "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, const char*)",
    "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, const char*)",
};

int start_form(int form) {
    switch (form) {
        case 0: return Thread::start(Thread::default_attrs, fn0, 0, "t");
        case 1: return Thread::start(Thread::default_attrs, fn1, nullptr, 0, "t");
        // Form 2 lands here; using default gives the function a return on every path.
        default: return Thread::start(Thread::default_attrs, fn2, nullptr, nullptr, 0, "t");
    }
}

struct StartCase {
    const char* name;
    int rc;
    unsigned printer_flags;
    const char* line;   // %s: the form's name; %d: running threads; "" for no line
};

// A success line needs D_THREADS, a failure line does not, and -99 stays silent even with both
// flags. The reason is looked up under the negated result: -EAGAIN must read as the text for
// EAGAIN.
const StartCase kStarts[] = {
    {"success is quiet without thread tracing", 7, D_ALWAYS, ""},
    {"success with thread tracing", 7, D_ALWAYS | D_THREADS,
     "%s: Allocated new thread, running thread count = %d\n"},
    {"-99 is silent", -99, D_ALWAYS | D_THREADS, ""},
    {"other failures are always logged", -EAGAIN, D_ALWAYS,
     "%s: Unable to allocate thread, running thread count = %d.  Reason is Resource temporarily unavailable\n"},
    {"the error text is that of the positive number", -ENOMEM, D_ALWAYS,
     "%s: Unable to allocate thread, running thread count = %d.  Reason is Cannot allocate memory\n"},
};

TEST(ThreadStart, ResultsAndLogLines) {
    for (const StartCase& c : kStarts) {
        for (int form = 0; form < 3; ++form) {
            SCOPED_TRACE(std::string(c.name) + " / form " + std::to_string(form));
            // The order of these three matters on the way out: the capture ends first, then the
            // origin is restored, then the fixed thread is destroyed.
            FixedStart origin(c.rc);
            OriginSwap swap(&origin);
            ScopedLogCapture cap(c.printer_flags, 0);
            EXPECT_EQ(start_form(form), c.rc);
            std::string expected;
            // An empty format leaves expected empty, so the comparison then demands that nothing
            // was logged.
            if (*c.line) {
                char buf[512];
                // Reading the count after the call is sound because FixedStart adds no thread, so
                // it still equals the number in the logged line.
                std::snprintf(buf, sizeof buf, c.line, kForms[form], Thread::active_thread_list.count());
                expected = buf;
            }
            EXPECT_EQ(cap.text(), expected);
        }
    }
}

TEST(ThreadStart, NoPrinterNoSuccessLine) {
    FixedStart origin(3);
    OriginSwap swap(&origin);
    // With no default printer the start must still return its result. The old printer is put back
    // by hand, so the check between is an EXPECT, which lets the test go on to the restore.
    Printer* saved = Printer::setDefPrinter(nullptr);
    EXPECT_EQ(start_form(1), 3);
    Printer::setDefPrinter(saved);
}

// Shared by the test and the thread it starts. The plain fields are written before the atomic
// first is stored and read after the test has seen it set, which is what orders them between the
// threads.
struct Seen {
    std::atomic<bool> done{false};
    std::atomic<void*> first{nullptr};
    std::atomic<void*> second{nullptr};
    std::string name;
    int flag = -1;
    int number = -1;
    std::atomic<bool> release{false};
};

TEST(ThreadStart, RunsTheFunctionWithItsArgumentsAndCountsIt) {
    // Static, so that the lambda can use it without a capture and still convert to a plain
    // function pointer.
    static Seen seen;
    // A static keeps its values if the test is repeated in one process, so the flags are cleared
    // before the thread starts.
    seen.first = nullptr;
    seen.release = false;
    seen.done = false;
    int before = Thread::active_thread_list.count();
    int rc = Thread::start(
        Thread::default_attrs,
        [](void* a, void* b) {
            Thread* self = Thread::current();
            seen.name = self->name();
            seen.flag = self->flag();
            seen.number = self->number();
            // Stored after name, flag and number, as its non-null value tells the test that the
            // thread is running. The thread then spins until release, which keeps it in the list
            // while it is counted.
            seen.first = a;
            seen.second = b;
            while (!seen.release) std::this_thread::yield();
            seen.done = true;
        },
        &seen, &before, 1, "negotiateThread");
    ASSERT_GE(rc, 0);
    ASSERT_TRUE(eventually([&] { return seen.first.load() != nullptr; }));
    EXPECT_EQ(Thread::active_thread_list.count(), before + 1);
    seen.release = true;
    // The thread leaves the list some time after its function returns, so the count is polled;
    // done must be true by then.
    ASSERT_TRUE(eventually([&] { return Thread::active_thread_list.count() == before; }));
    EXPECT_TRUE(seen.done);
    EXPECT_EQ(seen.name, "negotiateThread");
    EXPECT_EQ(seen.flag, 1);
    // A non-negative start result is the new thread's number.
    EXPECT_EQ(seen.number, rc);
    EXPECT_EQ(seen.second.load(), &before);
}

TEST(ThreadStart, FlagOneRunsUnderTheConfigurationReadLock) {
    struct Case {
        const char* name;
        int flag;
        bool holds;
    };
    const Case kCases[] = {{"flag 1", 1, true}, {"flag 0", 0, false}};
    SemaphoreConfig config;
    SemaphoreConfig::set_process_lock(&config);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The value -1 means the worker has not run; the comparison in the worker then stores 1 or
        // 0.
        static std::atomic<int> held;
        held = -1;
        int before = Thread::active_thread_list.count();
        ASSERT_GE(Thread::start(
                      Thread::default_attrs,
                      [] { held = SemaphoreConfig::held_for_read_by_this_thread() == SemaphoreConfig::process_lock(); },
                      c.flag, "worker"),
                  0);
        ASSERT_TRUE(eventually([&] { return Thread::active_thread_list.count() == before; }));
        EXPECT_EQ(held, c.holds ? 1 : 0);
        // By the time the thread has left the list, its read lock must have been released.
        EXPECT_STREQ(config.state(), "free");
    }
    // The config object is local, so the global pointer is cleared before the object goes.
    SemaphoreConfig::set_process_lock(nullptr);
}

TEST(Thread, OriginIsTheFirstThreadsObject) {
    EXPECT_EQ(Thread::current(), Thread::origin_thread);
    // Starts as a non-null pointer, so a null afterwards proves that the lambda wrote it.
    Thread* other = Thread::origin_thread;
    std::thread([&] { other = Thread::current(); }).join();
    EXPECT_EQ(other, nullptr);   // not started by the runtime
}

TEST(Thread, RegisterSignalHandlerRejectsBadSignals) {
    struct Case {
        const char* name;
        int sig;
    };
    // NSIG is one past the highest signal number, the first value out of range. SIGKILL is in
    // range, but the system lets no process catch it.
    const Case kCases[] = {{"zero", 0}, {"negative", -3}, {"too large", NSIG}, {"SIGKILL", SIGKILL}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Thread::register_signal_handler(c.sig, [] {}), -1);
    }
}

std::atomic<int> g_usr2{0};

TEST(Thread, SignalHandlersRunOnTheSignalThread) {
    // The static initialiser registers once per process, so the count of 1 also holds when the
    // test is repeated.
    static const int registered = Thread::register_signal_handler(SIGUSR2, [] { ++g_usr2; });
    ASSERT_EQ(registered, 0);
    EXPECT_EQ(Thread::signal_handler_count(SIGUSR2), 1);
    int before = g_usr2;
    raise(SIGUSR2);
    EXPECT_TRUE(eventually([&] { return g_usr2 == before + 1; }));
}

TEST(ProcessMgr, InitTwiceRegistersOnce) {
    ProcessMgr m;
    // Earlier tests may have registered handlers for SIGCHLD, so the checks compare with this
    // count and not with a fixed number.
    int before = Thread::signal_handler_count(SIGCHLD);
    EXPECT_EQ(m.initialized(), 0);
    m.init();
    m.init();
    EXPECT_EQ(m.initialized(), 1);
    EXPECT_EQ(Thread::signal_handler_count(SIGCHLD), before + 1);
    m.lock();   // lock() initialises too, still once
    EXPECT_EQ(Thread::signal_handler_count(SIGCHLD), before + 1);
}

TEST(ProcessMgr, LockCallsTheSubclassInit) {
    struct Counting : ProcessMgr {
        int inits = 0;
        void init() override { ++inits; }
    };
    Counting m;
    m.lock();
    m.lock();
    // Two locks give two calls: lock() calls init() each time, and registering once is up to
    // ProcessMgr::init(). This override does not call the base, so initial_code() stays 0.
    EXPECT_EQ(m.inits, 2);
    EXPECT_EQ(m.initial_code(), 0);
}

struct SpawnCase {
    const char* name;
    std::vector<std::string> argv;
    int exit_code;
};

// A program that cannot be run still gives a positive result from spawn(); the failure shows later
// as exit code 127.
TEST(ProcessMgr, SpawnedChildIsReapedAndPosted) {
    const SpawnCase kCases[] = {
        {"exit status", {"/bin/sh", "-c", "exit 3"}, 3},
        {"success", {"/bin/sh", "-c", "exit 0"}, 0},
        {"no such program", {"/nonexistent/program"}, 127},
    };
    ProcessMgr m;
    for (const SpawnCase& c : kCases) {
        SCOPED_TRACE(c.name);
        Process p;
        p.argv = c.argv;
        ASSERT_GT(m.spawn(&p), 0);
        // This is a raw wait status, not the exit code, hence the macros: on Linux, exit 3 arrives
        // as 3 * 256 = 768.
        int status = p.ended().wait();
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    }
}

TEST(ProcessMgr, BadSpawnStartsNothing) {
    ProcessMgr m;
    Process empty;
    EXPECT_EQ(m.spawn(&empty), -EINVAL);
    EXPECT_EQ(m.spawn(nullptr), -EINVAL);
}

}  // namespace
