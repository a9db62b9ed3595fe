// The daemon threads: spawn, wait, report the death, respawn within the restart budget.
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include "config/ClusterConfig.h"
#include "daemon/ZVXErrorLog.h"
#include "log/Log.h"
#include "master/DaemonProcess.h"
#include "master/DaemonRecord.h"
#include "master/Master.h"
#include "thread/LockGuard.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"

// Keeps one daemon process running from a thread of its own. startDaemonThread() starts the
// thread, startDaemon() is its body, and runDaemon() loops there: adopt or spawn the process, wait
// for its end, report it, and go round again until a stop, a failed spawn or a spent restart
// budget. The result goes to endDaemon(), which shuts the master down for anything but a stop.
// daemon_lock_ guards the record's fields, and the thread holds a reference on the record for as
// long as it lives.
void DaemonProcess::startDaemonThread() {
    static const char* const fn = "void DaemonProcess::startDaemonThread()";
    if (Master::theMaster && Master::theMaster->noDaemons() != 0) {
        dprintfx(D_ALWAYS, 0, "NOT Starting \"%s\" because the -n option was specified.\n", program_.c_str());
        return;
    }
    // Taken on the new thread's behalf before it exists, since it may reach its own rel_ref before
    // start() returns; the failure branch below gives it back.
    get_ref(fn);
    dprintfx(D_LOCKING, 0, "%s : %s reference count incremented to %d\n", fn, name_.c_str(), display_ref());
    int rc = Thread::start(Thread::default_attrs, &DaemonProcess::startDaemon, this, 0, name_.c_str());
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, "Cannot start new %s thread. rc = %d\n", name_.c_str(), rc);
        rel_ref(fn);
        if (Master::theMaster) Master::theMaster->exit(1);
    }
}

void DaemonProcess::startDaemon(void* record) {
    static const char* const fn = "static void DaemonProcess::startDaemon(void*)";
    auto* d = static_cast<DaemonProcess*>(record);
    DaemonTermRC rc = d->runDaemon();
    {
        ConfigReadGuard config_lock(SemaphoreConfig::process_lock(), fn);
        if (rc == DAEMON_RESTARTS_EXHAUSTED && Master::theMaster)
            Master::theMaster->mail_exceeded_restarts_per_hour(d->name().c_str(), d->logFile());
        d->endDaemon(rc);
    }
    // Logs the count as it will be after the release, because the record may no longer exist once
    // this reference is dropped.
    dprintfx(D_LOCKING, 0, "%s : %s reference count decremented to %d\n", fn, d->name().c_str(), d->display_ref() - 1);
    d->rel_ref(fn);
}

// Holds daemon_lock_ for writing except while it waits for the process and sends the obituary, so
// that run_flag_ can be cleared in the meantime. The flag is therefore read again after each wait.
DaemonTermRC DaemonProcess::runDaemon() {
    static const char* const fn = "DaemonTermRC DaemonProcess::runDaemon()";
    dprintfx(D_QUEUES, 0, "Entering %s\n", fn);
    Master* m = Master::theMaster;
    DaemonTermRC result = DAEMON_STOPPED;
    WriteGuard held(daemon_lock_, fn);
    for (;;) {
        if (!run_flag_) {
            ended().post(-1);
            result = DAEMON_STOPPED;
            break;
        }
        ended().post(-1);
        // Cleared before the spawn; a reset after it could wipe out the end of a child that exits
        // at once, and the wait below would then hang.
        ended().reset();
        bool adopted = false;
        int pid = -1;
        if (adopted_pid_ > 0) {
            pid = take_adopted();
            adopted = pid > 0;
        }
        if (!adopted) pid = spawn();
        if (pid < 0) {
            dprintfx(D_ALWAYS, 0, "Cannot spawn new %s Process\n", name_.c_str());
            ended().post(-1);
            result = DAEMON_SPAWN_FAILED;
            break;
        }
        if (adopted) {
            dprintfx(D_ALWAYS, 0, "%s adopted, pid = %d\n", name_.c_str(), pid);
        } else {
            dprintfx(D_ALWAYS, 0, "%s started, pid = %d\n", name_.c_str(), pid);
            ZVXErrorLog(0xaf2764d6, "master/DaemonProcess", __LINE__, "1.69.1.73", "Started %s, pid and pgroup = %d",
                        name_.c_str(), pid);
            write_record(pid);
        }
        // Copied while the lock is still held, because the obituary is written without it.
        string name = name_, program = program_, log = log_;
        held.unlock();
        int status;
        if (adopted) {
            uint64_t ticks = 0;
            if (daemon_record::start_time(pid, ticks)) daemon_record::wait_gone(pid, ticks);
            adopted_running_ = -1;
            // Not our child: its status is unknown, so it counts as killed (no obituary).
            status = SIGKILL;
            ended().post(status);
        } else {
            ended().wait();
            status = wait_status();
        }
        bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        // The obituary needs no daemon lock; a stopped daemon gets none.
        bool still_wanted;
        int restarts;
        {
            ReadGuard g(daemon_lock_, fn);
            still_wanted = run_flag_ != 0;
            restarts = restart_count_;
        }
        // With the count still at 0 only the first death is mailed; later ones in the same run of
        // restarts are just logged.
        if (still_wanted && !killed && restarts == 0 && m != nullptr) {
            ConfigReadGuard config_lock(SemaphoreConfig::process_lock(), fn);
            m->obituary(status, name, program, log);
        }
        held.relock();
        if (!run_flag_) {
            if (!comm_dir_.empty()) ::unlink(daemon_record::path(comm_dir_.c_str(), name_.c_str()).c_str());
            result = DAEMON_STOPPED;
            break;
        }
        string machine = m ? m->localName() : string("");
        const char* host = machine.c_str();
        // The low seven bits hold the signal and the next byte the exit code: status 0x008b is
        // signal 11 with the core flag set, 0x0300 is exit code 3.
        if ((status & 0x7f) != 0)
            dprintfx(D_ALWAYS, 0, "\"%s\" on \"%s\" died due to signal %d, attempting to restart\n", name_.c_str(),
                     host, status & 0x7f);
        else
            dprintfx(D_ALWAYS, 0, "\"%s (configured as %s)\" on \"%s\" exited with status %d, attempting to restart.\n",
                     name_.c_str(), program_.c_str(), host, (std::abs(status) >> 8) & 0xff);
        ZVXErrorLog(0xfdd5fa3a, "master/DaemonProcess", __LINE__, "1.69.1.73", "The %s (process %d) died.\n",
                    name_.c_str(), pid);
        ++restart_count_;
        // With a limit of 2 the first and second deaths are followed by a restart and the third
        // ends the loop; a limit of 0 allows none.
        if (restart_count_ > restart_limit_) {
            result = DAEMON_RESTARTS_EXHAUSTED;
            break;
        }
    }
    held.unlock();
    dprintfx(D_QUEUES, 0, "Leaving %s\n", fn);
    return result;
}

void DaemonProcess::endDaemon(DaemonTermRC rc) {
    if (rc == DAEMON_STOPPED || Master::theMaster == nullptr) return;
    Master::theMaster->sigShutdown();
}

// An adopted process is not known to pid(), so its own number goes first while it runs.
pid_t DaemonProcess::signal_target() const {
    pid_t a = adopted_running_.load();
    return a > 0 ? a : pid();
}

// Adoption is tried once: the pid is cleared before any test, so after a refusal or after the
// adopted process ends, the loop spawns its own. The record must still name exactly the expected
// live process.
int DaemonProcess::take_adopted() {
    pid_t pid = adopted_pid_;
    adopted_pid_ = -1;
    if (comm_dir_.empty()) return -1;
    std::string file = daemon_record::path(comm_dir_.c_str(), name_.c_str());
    if (daemon_record::live(file, name_.c_str()) != pid) return -1;
    adopted_running_ = pid;
    return pid;
}

void DaemonProcess::write_record(int pid) {
    if (comm_dir_.empty()) return;
    if (!daemon_record::write(daemon_record::path(comm_dir_.c_str(), name_.c_str()), pid))
        dprintfx(D_ALWAYS, 0, "The record of %s (pid %d) could not be written in %s.\n", name_.c_str(), pid,
                 comm_dir_.c_str());
}
