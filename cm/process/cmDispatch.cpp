// The process's side of the dispatch thread: its start and the pending work applied between cycles.
#include "cm/process/cm.h"

#include <unistd.h>

#include "log/Log.h"
#include "thread/LockGuard.h"

void cm::startNegotiations() {
    dispatchLoop(0);
    // dispatchLoop(0) never returns; the process ends elsewhere.
    for (;;) ::pause();
}

void cm::processPendingWork() {
    static const char* const fn = "void cm::processPendingWork()";
    int jobs = 0;
    {
        ReadGuard g(new_jobs_list_lock, fn);
        jobs = new_jobs_list.size();
    }
    int updates = pendingStatusUpdates();
    if (jobs == 0 && updates == 0) return;
    if (updates == 0) {
        UpdateQueuesGuard q(fn);
        if (scheduler) scheduler->processNewJobs(nullptr);
        return;
    }
    WriteGuard sp(serverpath.lock, fn);
    UpdateQueuesGuard q(fn);
    if (schedulerType() == Scheduler::BACKFILL) {
        JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
        WriteGuard cl(c->lock, fn);
        processPendingStatusUpdates();
    } else {
        processPendingStatusUpdates();
    }
    sp.unlock();
    if (jobs > 0 && scheduler) scheduler->processNewJobs(nullptr);
}
