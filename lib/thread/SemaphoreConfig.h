// The process-wide Configuration lock, its traces, and giving it up around blocking waits.
#pragma once

#include "thread/Semaphore.h"

// Held for read while the daemon works, for write while it (re)configures.
// It knows per thread what that thread holds: a thread may take it for read
// again while it holds it (for read or write) without queueing behind a
// waiting writer, and a blocking wait can give up the read hold.
// Every p/pr/v writes the Configuration traces (debug flag 0x20); `fn` is
// the caller's full function name.
class SemaphoreConfig : public Semaphore {
public:
    SemaphoreConfig();
    ~SemaphoreConfig() override;

    void p(const char* fn);
    void pr(const char* fn);
    void v(const char* fn);
    void p() override { p(""); }
    void pr() override { pr(""); }
    void v() override { v(""); }

    // The process's Configuration lock (not owned; null until the process
    // framework installs it). Threads started with flag 1 run holding it for read.
    static SemaphoreConfig* process_lock();
    static void set_process_lock(SemaphoreConfig* lock);

    // The Configuration lock this thread holds for read (not for write), or null.
    static SemaphoreConfig* held_for_read_by_this_thread();
    bool held_by_this_thread() const;
    bool held_for_write_by_this_thread() const;

private:
    friend class ConfigReadLockReleased;
    void trace_release(const char* fn);
};

// Gives up the Configuration read lock this thread holds, if any, for the
// scope's lifetime, and takes it back (as many times as it was held) at the
// end. Blocking waits use it so that a reconfiguration, which needs the lock
// for write, can run while the thread waits. A write hold is kept.
class ConfigReadLockReleased {
public:
    explicit ConfigReadLockReleased(const char* fn);
    ~ConfigReadLockReleased();
    ConfigReadLockReleased(const ConfigReadLockReleased&) = delete;
    ConfigReadLockReleased& operator=(const ConfigReadLockReleased&) = delete;
    bool released() const { return lock_ != nullptr; }

private:
    const char* fn_;
    SemaphoreConfig* lock_ = nullptr;
    int depth_ = 0;
};
