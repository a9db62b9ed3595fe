// The master's signals, its shutdown request and thread, exit, and the SIGINT kill-and-restart of the daemons.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "log/Log.h"
#include "log/Printer.h"
#include "master/Master.h"
#include "thread/LockGuard.h"
#include "thread/Thread.h"

void Master::set_sigs() {
    NetProcess::set_sigs();
    registerSignal(SIGHUP);
    registerSignal(SIGINT);
    registerSignal(SIGQUIT);
    registerSignal(SIGTERM);
}

void Master::handleSigterm() {
    dprintfx(D_ALWAYS, 0, "Received SIGTERM, shutting down master...\n");
    sigShutdown();
}

void Master::handleSigquit() {
    dprintfx(D_ALWAYS, 0, "Received SIGQUIT, shutting down master...\n");
    sigShutdown();
}

void Master::handleSigint() {
    dprintfx(D_ALWAYS, 0, "Received SIGINT. Killing and restarting all daemons...\n");
    int rc = Thread::start(Thread::default_attrs, &Master::sigintShutdownRestart, this, 0, nullptr);
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, "Cannot start new shutdown-restart thread. rc = %d\n", rc);
        ::_exit(1);
    }
}

// The reconfiguration waits for stopped daemons, whose end the signal
// thread reports; it therefore runs on a thread of its own.
void Master::handleSighup() {
    dprintfx(D_ALWAYS, 0, "Received SIGHUP. Rereading configuration files...\n");
    int rc = Thread::start(Thread::default_attrs, &Master::reconfigThread, this, 1, nullptr);
    if (rc < 0) dprintfx(D_ALWAYS, 0, "Cannot start new reconfiguration thread. rc = %d\n", rc);
}

void Master::reconfigThread(void* master) { static_cast<Master*>(master)->reconfigCmd(); }

void Master::sigintShutdownRestart(void* master) {
    auto* m = static_cast<Master*>(master);
    m->terminateDaemons();
    m->terminateUserProcesses();
    m->moveDaemons();
}

void Master::sigShutdown() { requestShutdown(0); }

void Master::refuse() { requestShutdown(started() ? 0 : 1); }

void Master::requestShutdown(int status) {
    {
        WriteGuard g(shutting_down_lock_, "void Master::sigShutdown()");
        if (shutting_down_ != 0) return;
        exit_status_ = status;
        shutting_down_ = 1;
    }
    int rc = Thread::start(Thread::default_attrs, &Master::startShutdown, this, 0, nullptr);
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, "Cannot start new shutdown thread. rc = %d\n", rc);
        ::_exit(1);
    }
}

void Master::startShutdown(void* master) {
    auto* m = static_cast<Master*>(master);
    m->stopTimers();
    // Without the master's record its startd knows the cluster stops, and
    // ends its tasks instead of leaving them for a next startd.
    m->drop_record();
    m->terminateDaemons();
    m->terminateUserProcesses();
    m->shutdown();
}

void Master::stopTimers() {
    restart_timer_.update_interval(0);
    stop_failover();
}

void Master::shutdown() {
    int status = exitStatus();
    request_exit(status);
    QxNetProcess::shutdown();
    if (status != 0) Printer::dumpLogsToFile();
    finish(status);
}

void Master::exit(int status) {
    bool first = false;
    {
        WriteGuard g(shutting_down_lock_, "virtual void Master::exit(int)");
        if (shutting_down_ == 0) {
            shutting_down_ = 1;
            exit_status_ = status;
            first = true;
        }
    }
    if (first) {
        shutdown();
        return;
    }
    dprintfx(D_ALWAYS, 0, "Master::exit() called during shutdown, exiting immediately.\n");
    Printer::dumpLogsToFile();
    ::_exit(1);
}

bool Master::shuttingDown() {
    ReadGuard g(shutting_down_lock_, "Boolean Master::shuttingDown()");
    return shutting_down_ == 1;
}

int Master::exitStatus() {
    ReadGuard g(shutting_down_lock_, "int Master::exitStatus()");
    return exit_status_;
}

void Master::finish(int) {
    std::lock_guard<std::mutex> g(finish_mu_);
    finished_ = true;
    finish_cv_.notify_all();
}

bool Master::wait_finished() {
    std::unique_lock<std::mutex> g(finish_mu_);
    finish_cv_.wait(g, [&] { return finished_; });
    return true;
}
