// Thread creation, the running-thread list, signal dispatch and the control hand-over hooks.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

// How a new thread is built. The stack size 0 takes the system's default.
struct ThreadAttrs {
    size_t stack_size = 0;
};

class Thread;

// The threads started through Thread::start that are still running.
// Its storage is never freed: detached threads may still leave the list
// while the process runs its exit handlers.
class ThreadList {
public:
    ThreadList();
    int count() const;

private:
    friend struct ThreadStartBlock;
    void add(Thread* t);
    void remove(Thread* t);

    struct Storage {
        std::mutex mu;
        std::vector<Thread*> threads;
    };
    Storage* s_;
};

// One runtime thread. The process's first thread is `origin_thread`; its
// start forms create the others. A blocking wait of the runtime hands the
// thread's control over through loseControl() and takes it back through
// gainControl(); both do nothing here, a subclass may serialise threads.
class Thread {
public:
    // Start forms of the thread object: a function without argument, with
    // one and with two. Result: a thread number (0 or more) or minus an
    // error number; -99 refuses without a message.
    virtual int start_thread(ThreadAttrs& attrs, void (*fn)(), int flag, const char* name);
    virtual int start_thread(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int flag, const char* name);
    virtual int start_thread(ThreadAttrs& attrs, void (*fn)(void*, void*), void* first, void* second,
                             int flag, const char* name);
    virtual ~Thread() = default;
    virtual void loseControl() {}
    virtual void gainControl() {}

    // Start a thread through origin_thread and report the result: a
    // failure (other than -99) is logged always, a success with debug flag
    // 0x10 of the default printer. With flag 1 the new thread runs holding
    // the process's Configuration lock for read (SemaphoreConfig::process_lock).
    static int start(ThreadAttrs& attrs, void (*fn)(), int flag, const char* name);
    static int start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int flag, const char* name);
    static int start(ThreadAttrs& attrs, void (*fn)(void*, void*), void* first, void* second, int flag,
                     const char* name);

    // The calling thread's object: origin_thread in the first thread, null
    // in threads the runtime did not start.
    static Thread* current();

    // Adds `handler` to the handlers of signal `sig` (each registration adds
    // one). Handlers run on the runtime's signal thread, not in signal
    // context, so they may take locks. Returns 0, or -1 for a bad signal.
    static int register_signal_handler(int sig, void (*handler)());
    static int signal_handler_count(int sig);

    const char* name() const { return name_; }
    int number() const { return number_; }
    int flag() const { return flag_; }

    static Thread* origin_thread;
    static ThreadAttrs default_attrs;
    static ThreadList active_thread_list;

protected:
    Thread(const char* name, int number, int flag);

private:
    friend struct ThreadStartBlock;

    char name_[64];
    int number_;
    int flag_;
};
