// The dispatch thread with its cycle rule, cycle requests, and the pending work applied between cycles.
#include <chrono>
#include <climits>
#include <ctime>
#include <thread>

#include "cm/process/cm.h"
#include "cm/torrix/cmZbManager.h"
#include "config/QxClusterConfig.h"
#include "log/Log.h"
#include "stream/TransactionNumbers.h"
#include "thread/LockGuard.h"
#include "thread/Thread.h"

namespace {

// The least time from the end of one cycle to the start of the next.
constexpr int64_t kCycleSpacingMs = 3;

// The maximum cycle delay as configured now (not the copy the loop uses);
// the copy when no configuration is installed.
int configured_max_cycle_delay(const cm* self) {
    Ref<QxClusterConfig> c = QxClusterConfig::hold_this_cluster("configured_max_cycle_delay");
    return c ? c->max_cm_cycle_delay() : self->Max_CM_cycle_delay;
}

}  // namespace

time_t CycleClock::now() { return ::time(nullptr); }

int CycleClock::timed_wait(Event& event, int64_t ms) {
    Timer timer;
    int armed = timer.enable(ms, &event);
    // Without an armed timer the wait could block until somebody posts, so the caller is told at
    // once instead.
    if (armed != 1) return kNotArmed;
    int r = event.wait();
    // A post can end the wait before the time is up; the timer must then be stopped, or it would
    // still fire at an event that may be gone.
    timer.cancel();
    return r;
}

int CycleClock::wait(Event& event) { return event.wait(); }

int64_t CycleClock::now_ms() {
    // The steady clock does not jump when the system time is set, so the cycle spacing and the
    // millisecond lengths stay right, unlike differences of now().
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// On an event of its own, so that the wait gives up the Configuration lock as every wait does.
void CycleClock::pause_ms(int64_t ms) {
    // The event is local, so posts to negotiatorEvent cannot shorten the pause. If the timer
    // cannot be armed, a plain sleep keeps the spacing.
    Event pause{"cycle spacing"};
    if (CycleClock::timed_wait(pause, ms) == kNotArmed) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}


int cm::status_work_slot(int command) {
    switch (command) {
    case kJobRemoved: return 0;
    case kJobStarted: return 1;
    case kJobCompleted: return 2;
    case kJobRejected: return 3;
    case kJobVacated: return 4;
    case kPreemptedJob: return 5;
    case kResumedJob: return 6;
    case kJobStarting: return 7;
    default: return -1;
    }
}

void cm::startNegotiations() {
    dispatchLoop(0);
    // dispatchLoop(0) never returns; the process ends elsewhere.
    for (;;) ::pause();
}

// A timeout or an unarmed timer sets `go_to_top` and returns false: the period is over. A post
// clears it and returns true: there is work to look at between cycles.
bool cm::dispatch_wait(int seconds, bool& go_to_top) {
    CycleClock& clk = cycle_clock_ ? *cycle_clock_ : real_clock_;
    dprintfx(D_NEGOTIATE, 0, "Enabling dispatching timer for %d seconds.\n", seconds);
    int r = clk.timed_wait(negotiatorEvent, int64_t(seconds) * 1000);
    if (r == CycleClock::kNotArmed) {
        go_to_top = true;
        return false;
    }
    // Without the reset, the next wait would end at once on the post already answered.
    negotiatorEvent.reset();
    dprintfx(D_NEGOTIATE, 0, "Dispatching event wait %s.\n", r != 0 ? "was interrupted" : "timed out");
    go_to_top = (r == 0);
    return r != 0;
}

void cm::report_cycle() {
    // The figures are copied under the lock and logged after it, so logging does not hold up users
    // of stats_.
    CycleStats s;
    {
        ReadGuard g(stats_lock_, "void cm::report_cycle()");
        s = stats_;
    }
    dprintfx(D_NEGOTIATE, 0,
             "Dispatch cycle %d: started at %lld, length %d seconds (%d ms), %d steps considered, %d steps started, "
             "%d top dogs, next cycle in %d seconds.\n",
             s.number, static_cast<long long>(s.start), s.length, s.length_ms, s.steps_considered, s.steps_started,
             s.top_dogs, s.next_wait);
}

CycleStats cm::lastCycle() const {
    ReadGuard g(stats_lock_, "CycleStats cm::lastCycle() const");
    return stats_;
}

int cm::dispatchLoop(int max_cycles) {
    CycleClock& clk = cycle_clock_ ? *cycle_clock_ : real_clock_;
    int cycles = 0;
    laterReleases.enable();
    for (;;) {
        // 1. The top of the loop.
        if (max_cycles > 0 && cycles >= max_cycles) return cycles;
        // Only a maximum of exactly 0 waits here for a post. A negative one goes straight on, so
        // its cycles follow each other with just the spacing below between them.
        if (Max_CM_cycle_delay != 0) {
            performPendingReconfig();
        } else {
            (void)clk.wait(negotiatorEvent);
            negotiatorEvent.reset();
        }
        // Requests that come just after a cycle are taken by one cycle: a burst
        // of reports or arrivals makes a cycle every few milliseconds, not one
        // each, and leaves the machines' locks to the reports in between.
        if (last_cycle_end_ms_ >= 0) {
            const int64_t since = clk.now_ms() - last_cycle_end_ms_;
            // With 1 ms passed since the last end, the pause is 2 ms; with 3 or more there is
            // none.
            if (since >= 0 && since < kCycleSpacingMs) {
                clk.pause_ms(kCycleSpacingMs - since);
                // Posts that came during the pause can be cleared, because the cycle starting now
                // collects their pending work itself.
                negotiatorEvent.reset();
            }
        }
        // 2.-5. The cycle.
        dprintfx(D_NEGOTIATE, 0, "Dispatching.\n");
        time_t start = clk.now();
        const int64_t start_ms = clk.now_ms();
        // With a maximum of 60 and the last check at 1000, a cycle at 1059 skips the check and one
        // at 1060 makes it.
        if (start - last_orphan_check_ >= Max_CM_cycle_delay) {
            check_orphan();
            last_orphan_check_ = start;
        }
        // Waiting reports and new jobs are applied before the scheduler runs, so this cycle plans
        // with them.
        processPendingWork();
        releaseEndedJobs();
        // The torus as the control system has it now, before the cycle plans:
        // its machine, drained base partitions, jobs and partitions.
        if (zbManager && zbManager->zbActive() && zbMachine && zbPartitionManager) {
            QX_REQUIRE_NO_LOCK("int cm::dispatchLoop(int)");
            const int rc = zbManager->loadCycle(zbMachine, zbPartitionManager);
            // RESOURCES_CHANGED is no failure. A real one is only logged, and the cycle goes on.
            if (rc != 0 && rc != cmZbManager::RESOURCES_CHANGED)
                dprintfx(D_ALWAYS, 0, "ZB: the Torrix load of this cycle failed (rc=%d).\n", rc);
        }
        if (scheduler) {
            // The counters start from 0 for each cycle, since stats_ takes them over as this
            // cycle's figures afterwards.
            scheduler->steps_started = 0;
            scheduler->steps_considered = 0;
            QX_REQUIRE_NO_LOCK("int cm::dispatchLoop(int)");
            scheduler->do_dispatching();
        }
        time_t end = clk.now();
        last_cycle_end_ms_ = clk.now_ms();
        ++cycles;
        {
            WriteGuard g(stats_lock_, "int cm::dispatchLoop(int)");
            stats_.number++;
            stats_.start = start;
            stats_.length = static_cast<int>(end - start);
            // The length is capped at INT_MAX milliseconds, about 24.8 days, before it is narrowed
            // to int.
            stats_.length_ms = static_cast<int>(std::min<int64_t>(last_cycle_end_ms_ - start_ms, INT_MAX));
            stats_.steps_considered = scheduler ? scheduler->steps_considered : 0;
            stats_.steps_started = scheduler ? scheduler->steps_started.load() : 0;
            stats_.top_dogs = scheduler ? scheduler->lastCycleTopDogs() : 0;
            stats_.next_wait = -1;
        }
        // 6. Without a period the next cycle waits for a post (0) or none (below 0).
        if (Max_CM_cycle_delay <= 0) {
            {
                WriteGuard g(stats_lock_, "int cm::dispatchLoop(int)");
                stats_.next_wait = Max_CM_cycle_delay < 0 ? 0 : -1;
            }
            report_cycle();
            continue;
        }
        // 7.-8. The rest of the period.
        int rest = Max_CM_cycle_delay - static_cast<int>(end - start);
        bool reported = false;
        // Only the first call in a cycle has an effect, so each cycle is logged once, with the
        // wait that was known first.
        auto report = [&](int wait) {
            if (reported) return;
            reported = true;
            {
                WriteGuard g(stats_lock_, "int cm::dispatchLoop(int)");
                stats_.next_wait = wait < 0 ? 0 : wait;
            }
            report_cycle();
        };
        if (rest > Min_CM_cycle_delay) {
            report(rest);
            bool top = false;
            dispatch_wait(rest, top);
            if (top) continue;
        }
        // 9.-11. Work between cycles until min seconds have passed since the end.
        for (;;) {
            processPendingWork();
            performPendingReconfig();
            // Immediate steps start the next cycle without waiting for the minimum to pass.
            if (immediate_steps_list.size() > 0) {
                report(0);
                break;
            }
            // Reading and clearing are one atomic step, so an arrival right after it sets the flag
            // again and is not lost.
            if (fastpath_arrived.exchange(false)) {
                report(0);
                break;
            }
            // The wait is counted from the end of the cycle on each pass, so posts do not extend
            // it: with a minimum of 5, a post after 2 seconds leaves 3.
            int wait = Min_CM_cycle_delay - static_cast<int>(clk.now() - end);
            report(wait);
            bool top = false;
            dispatch_wait(wait, top);
            if (top) break;
        }
    }
}

void cm::postNegotiatorEvent() {
    WriteGuard g(negotiatorEvent.lock(), "void cm::postNegotiatorEvent()");
    // Test and post happen under the event's own lock, so several callers leave a single post.
    if (!negotiatorEvent.is_posted()) negotiatorEvent.do_post(1);
}

void cm::tapNegotiatorThread() {
    // The exchange takes the request over: of several callers at once, one goes on and the others
    // return.
    if (negotiation_wanted.exchange(0) == 0) return;
    dprintfx(D_NEGOTIATE, 0, "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE\n");
    // Without a period the work is applied here on the calling thread; otherwise the dispatch
    // thread is woken to do it.
    if (configured_max_cycle_delay(this) <= 0)
        processPendingWork();
    else
        postNegotiatorEvent();
}

void cm::requestCycleFromQueue() {
    if (configured_max_cycle_delay(this) > 0) postNegotiatorEvent();
}

void cm::pendingStatusUpdate(Ref<cmStep> step, AllCommands command) {
    {
        WriteGuard g(pendingStatusUpdateLock, "void cm::pendingStatusUpdate(cmStep*, AllCommands)");
        // The list is chosen before `step` is moved into the entry, as the moved-from reference
        // must not be read.
        auto& list = step->fastpath ? fastpath_pending_updates : pending_updates;
        list.push_back(PendingUpdate{std::move(step), command});
    }
    // Set after the entry is in its list, so whoever takes the flag finds the update there.
    negotiation_wanted = 1;
}

int cm::pendingStatusUpdates() {
    ReadGuard g(pendingStatusUpdateLock, "int cm::pendingStatusUpdates()");
    return static_cast<int>(pending_updates.size() + fastpath_pending_updates.size());
}

int cm::pendingStatusUpdates(std::vector<PendingUpdate>& updates) {
    updates.clear();
    WriteGuard g(pendingStatusUpdateLock,
                 "int cm::pendingStatusUpdates(SimpleVector<cmStep*>&, SimpleVector<AllCommands>&)");
    // `updates` is empty here, so the swap also empties the fastpath list and puts its entries
    // first. F1 in that list and N1, N2 in the other give F1, N1, N2 and the answer 3.
    updates.swap(fastpath_pending_updates);
    for (PendingUpdate& u : pending_updates) updates.push_back(std::move(u));
    pending_updates.clear();
    return static_cast<int>(updates.size());
}

int cm::processPendingStatusUpdates() {
    std::vector<PendingUpdate> updates;
    int n = pendingStatusUpdates(updates);
    // The updates are worked through outside pendingStatusUpdateLock, so a report arriving
    // meanwhile can be queued; it waits for the next call.
    for (PendingUpdate& u : updates) processPendingStatusUpdate(u);
    return n;
}

void cm::processPendingStatusUpdate(PendingUpdate& update) {
    cmStep* step = update.step.get();
    int number = static_cast<int>(update.command);
    int slot = status_work_slot(number);
    // Only the sign of the slot matters here: it tells whether the command is one of the known
    // ones.
    if (slot < 0) {
        dprintfx(D_ALWAYS, 0, "ERROR: This function does not process command %d for step %s\n", number,
                 step->id.c_str());
    } else if (!Services::current().orders->status_work(number, step)) {
        dprintfx(D_ALWAYS, 0, "%s: No handler is installed for command %d; the report for step %s is dropped.\n",
                 "void cm::processPendingStatusUpdate(cmStep*, AllCommands)", number, step->id.c_str());
    }
    update.step.reset("void cm::processPendingStatusUpdate(cmStep*, AllCommands)");
}

void cm::processPendingWork() {
    static const char* const fn = "void cm::processPendingWork()";
    int jobs = 0;
    {
        ReadGuard g(new_jobs_list_lock, fn);
        jobs = new_jobs_list.size();
    }
    int updates = pendingStatusUpdates();
    // With nothing pending, the return comes before the wider locks are taken.
    if (jobs == 0 && updates == 0) return;
    if (updates == 0) {
        UpdateQueuesGuard q(fn);
        if (scheduler) scheduler->processNewJobs(nullptr);
        return;
    }
    // The locks are taken in a fixed order: the server path, then "Update Queues", then for
    // BACKFILL the preempt collection. New jobs alone need only "Update Queues", as in the branch
    // above.
    WriteGuard sp(serverpath.lock, fn);
    UpdateQueuesGuard q(fn);
    if (schedulerType() == Scheduler::BACKFILL) {
        JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
        WriteGuard cl(c->lock, fn);
        processPendingStatusUpdates();
    } else {
        processPendingStatusUpdates();
    }
    // The server path is needed for the status updates only, so it is released early, while
    // "Update Queues" stays held for the new jobs.
    sp.unlock();
    if (jobs > 0 && scheduler) scheduler->processNewJobs(nullptr);
}
