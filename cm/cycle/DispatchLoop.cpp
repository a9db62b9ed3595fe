// The dispatch thread's loop with its cycle rule, the cycle requests, and the schedd reports it applies between cycles.
#include "cm/cycle/DispatchLoop.h"

#include <algorithm>
#include <climits>

#include "cm/base/ProcessView.h"
#include "cm/base/Services.h"
#include "cm/cycle/Scheduler.h"
#include "cm/steps/cmStep.h"
#include "cm/torrix/cmZbManager.h"
#include "config/QxClusterConfig.h"
#include "log/Log.h"
#include "thread/Event.h"
#include "thread/LockGuard.h"

namespace {

// The least time from the end of one cycle to the start of the next.
constexpr int64_t kCycleSpacingMs = 3;
// A backfill cycle plans the whole queue, however little changed: the next
// one waits as long as it took (up to this bound), so that a burst of
// reports and arrivals meanwhile costs one cycle, not one each.
constexpr int64_t kBackfillSpacingMaxMs = 1000;
// A backfill cycle that refused more steps than it started would mostly
// refuse them again soon after: the next one waits this many times as long
// (within the same bound), unless step ends free a large share of the
// machines on the server list meanwhile (one in kReleaseShare), as a long
// job's end does.
constexpr int64_t kRefusalSpacingFactor = 20;
constexpr int kReleaseShare = 16;

// Whether a reported step end gives back the machines the step ran on.
bool frees_machines(AllCommands command) {
    return command == kJobCompleted || command == kJobRemoved || command == kJobVacated || command == kJobRejected;
}

// The maximum cycle delay as configured now (not the copy the loop uses);
// the copy when no configuration is installed.
int configured_max_cycle_delay(const ProcessView& process) {
    Ref<QxClusterConfig> c = QxClusterConfig::hold_this_cluster("configured_max_cycle_delay");
    return c ? c->max_cm_cycle_delay() : process.maxCycleDelay();
}

}  // namespace

int DispatchLoop::status_work_slot(int command) {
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

bool DispatchLoop::dispatch_wait(int seconds, bool& go_to_top) {
    CycleClock& clk = clock();
    dprintfx(D_NEGOTIATE, 0, "Enabling dispatching timer for %d seconds.\n", seconds);
    int r = clk.timed_wait(negotiatorEvent_, int64_t(seconds) * 1000);
    if (r == CycleClock::kNotArmed) {
        go_to_top = true;
        return false;
    }
    negotiatorEvent_.reset();
    dprintfx(D_NEGOTIATE, 0, "Dispatching event wait %s.\n", r != 0 ? "was interrupted" : "timed out");
    go_to_top = (r == 0);
    return r != 0;
}

void DispatchLoop::report_cycle() {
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

CycleStats DispatchLoop::lastCycle() const {
    ReadGuard g(stats_lock_, "CycleStats cm::lastCycle() const");
    return stats_;
}

int DispatchLoop::dispatchLoop(int max_cycles) {
    CycleClock& clk = clock();
    int cycles = 0;
    process_.enableLaterReleases();
    for (;;) {
        // 1. The top of the loop.
        if (max_cycles > 0 && cycles >= max_cycles) return cycles;
        if (process_.maxCycleDelay() != 0) {
            process_.performPendingReconfig();
        } else {
            (void)clk.wait(negotiatorEvent_);
            negotiatorEvent_.reset();
        }
        // Requests that come just after a cycle are taken by one cycle: a burst
        // of reports or arrivals makes a cycle every few milliseconds, not one
        // each, and leaves the machines' locks to the reports in between.
        if (last_cycle_end_ms_ >= 0) {
            const int64_t since = clk.now_ms() - last_cycle_end_ms_;
            if (since >= 0 && since < spacing_ms_) {
                clk.pause_ms(spacing_ms_ - since);
                negotiatorEvent_.reset();
            }
            const int64_t waited = clk.now_ms() - last_cycle_end_ms_;
            if (waited >= 0 && waited < coalesce_ms_) {
                // Reset before the count is read: a release that crosses the
                // cut after the read finds the event posted.
                release_event_.reset();
                if (released_machines_.load() < release_cut_.load())
                    (void)clk.pause_or_cut_ms(coalesce_ms_ - waited, release_event_);
                negotiatorEvent_.reset();
            }
            release_cut_ = INT_MAX;
        }
        released_machines_ = 0;
        // 2.-5. The cycle.
        dprintfx(D_NEGOTIATE, 0, "Dispatching.\n");
        time_t start = clk.now();
        const int64_t start_ms = clk.now_ms();
        if (start - last_orphan_check_ >= process_.maxCycleDelay()) {
            process_.checkOrphans();
            last_orphan_check_ = start;
        }
        process_.processPendingWork();
        process_.releaseEndedJobs();
        // Scale-across jobs whose clusters are still to be sent go again.
        Services::current().multicluster->distribute_pending();
        // The torus as the control system has it now, before the cycle plans:
        // its machine, drained base partitions, jobs and partitions.
        cmZbManager* zbManager = process_.zbManager();
        cmZbMachine* zbMachine = process_.zbMachine();
        cmZbPartitionManager* zbPartitionManager = process_.zbPartitionManager();
        if (zbManager && zbManager->zbActive() && zbMachine && zbPartitionManager) {
            QX_REQUIRE_NO_LOCK("int cm::dispatchLoop(int)");
            const int rc = zbManager->loadCycle(zbMachine, zbPartitionManager);
            if (rc != 0 && rc != cmZbManager::RESOURCES_CHANGED)
                dprintfx(D_ALWAYS, 0, "ZB: the Torrix load of this cycle failed (rc=%d).\n", rc);
        }
        Scheduler* scheduler = process_.scheduler();
        if (scheduler) {
            scheduler->steps_started = 0;
            scheduler->steps_considered = 0;
            QX_REQUIRE_NO_LOCK("int cm::dispatchLoop(int)");
            scheduler->do_dispatching();
        }
        time_t end = clk.now();
        last_cycle_end_ms_ = clk.now_ms();
        spacing_ms_ = kCycleSpacingMs;
        coalesce_ms_ = 0;
        if (scheduler && scheduler->type() == Scheduler::BACKFILL) {
            spacing_ms_ = std::clamp<int64_t>(last_cycle_end_ms_ - start_ms, kCycleSpacingMs, kBackfillSpacingMaxMs);
            if (scheduler->refusals_timed > scheduler->starts_timed)
                coalesce_ms_ = std::min(kRefusalSpacingFactor * spacing_ms_, kBackfillSpacingMaxMs);
            if (coalesce_ms_ > spacing_ms_) {
                int machines = 0;
                {
                    ReadGuard g(process_.machines().lock, "int cm::dispatchLoop(int)");
                    machines = process_.machines().count();
                }
                release_cut_ = std::max(1, machines / kReleaseShare);
            }
        }
        ++cycles;
        {
            WriteGuard g(stats_lock_, "int cm::dispatchLoop(int)");
            stats_.number++;
            stats_.start = start;
            stats_.length = static_cast<int>(end - start);
            stats_.length_ms = static_cast<int>(std::min<int64_t>(last_cycle_end_ms_ - start_ms, INT_MAX));
            stats_.steps_considered = scheduler ? scheduler->steps_considered : 0;
            stats_.steps_started = scheduler ? scheduler->steps_started.load() : 0;
            stats_.top_dogs = scheduler ? scheduler->lastCycleTopDogs() : 0;
            stats_.next_wait = -1;
        }
        // 6. Without a period the next cycle waits for a post (0) or none (below 0).
        if (process_.maxCycleDelay() <= 0) {
            {
                WriteGuard g(stats_lock_, "int cm::dispatchLoop(int)");
                stats_.next_wait = process_.maxCycleDelay() < 0 ? 0 : -1;
            }
            report_cycle();
            continue;
        }
        // 7.-8. The rest of the period.
        int rest = process_.maxCycleDelay() - static_cast<int>(end - start);
        bool reported = false;
        auto report = [&](int wait) {
            if (reported) return;
            reported = true;
            {
                WriteGuard g(stats_lock_, "int cm::dispatchLoop(int)");
                stats_.next_wait = wait < 0 ? 0 : wait;
            }
            report_cycle();
        };
        if (rest > process_.minCycleDelay()) {
            report(rest);
            bool top = false;
            dispatch_wait(rest, top);
            if (top) continue;
        }
        // 9.-11. Work between cycles until min seconds have passed since the end.
        for (;;) {
            process_.processPendingWork();
            process_.performPendingReconfig();
            if (process_.immediateStepCount() > 0) {
                report(0);
                break;
            }
            if (process_.takeFastpathArrival()) {
                report(0);
                break;
            }
            int wait = process_.minCycleDelay() - static_cast<int>(clk.now() - end);
            report(wait);
            bool top = false;
            dispatch_wait(wait, top);
            if (top) break;
        }
    }
}

void DispatchLoop::postNegotiatorEvent() {
    WriteGuard g(negotiatorEvent_.lock(), "void cm::postNegotiatorEvent()");
    if (!negotiatorEvent_.is_posted()) negotiatorEvent_.do_post(1);
}

void DispatchLoop::tapNegotiatorThread() {
    if (negotiation_wanted_.exchange(0) == 0) return;
    dprintfx(D_NEGOTIATE, 0, "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE\n");
    if (configured_max_cycle_delay(process_) <= 0)
        process_.processPendingWork();
    else
        postNegotiatorEvent();
}

void DispatchLoop::requestCycleFromQueue() {
    if (configured_max_cycle_delay(process_) > 0) postNegotiatorEvent();
}

void DispatchLoop::pendingStatusUpdate(Ref<cmStep> step, AllCommands command) {
    if (frees_machines(command)) {
        int machines = 0;
        {
            ReadGuard g(step->stepLock(), "void cm::pendingStatusUpdate(cmStep*, AllCommands)");
            machines = step->run_mach_count;
        }
        const int before = released_machines_.fetch_add(machines);
        const int cut = release_cut_.load();
        if (before < cut && before + machines >= cut) release_event_.post(1);
    }
    {
        WriteGuard g(pendingStatusUpdateLock, "void cm::pendingStatusUpdate(cmStep*, AllCommands)");
        auto& list = step->fastpath ? fastpath_pending_updates : pending_updates;
        list.push_back(PendingUpdate{std::move(step), command});
    }
    negotiation_wanted_ = 1;
}

int DispatchLoop::pendingStatusUpdates() {
    ReadGuard g(pendingStatusUpdateLock, "int cm::pendingStatusUpdates()");
    return static_cast<int>(pending_updates.size() + fastpath_pending_updates.size());
}

int DispatchLoop::pendingStatusUpdates(std::vector<PendingUpdate>& updates) {
    updates.clear();
    WriteGuard g(pendingStatusUpdateLock,
                 "int cm::pendingStatusUpdates(SimpleVector<cmStep*>&, SimpleVector<AllCommands>&)");
    updates.swap(fastpath_pending_updates);
    for (PendingUpdate& u : pending_updates) updates.push_back(std::move(u));
    pending_updates.clear();
    return static_cast<int>(updates.size());
}

int DispatchLoop::processPendingStatusUpdates() {
    std::vector<PendingUpdate> updates;
    int n = pendingStatusUpdates(updates);
    for (PendingUpdate& u : updates) processPendingStatusUpdate(u);
    return n;
}

void DispatchLoop::processPendingStatusUpdate(PendingUpdate& update) {
    cmStep* step = update.step.get();
    int number = static_cast<int>(update.command);
    int slot = status_work_slot(number);
    if (slot < 0) {
        dprintfx(D_ALWAYS, 0, "ERROR: This function does not process command %d for step %s\n", number,
                 step->id.c_str());
    } else if (!Services::current().orders->status_work(number, step)) {
        dprintfx(D_ALWAYS, 0, "%s: No handler is installed for command %d; the report for step %s is dropped.\n",
                 "void cm::processPendingStatusUpdate(cmStep*, AllCommands)", number, step->id.c_str());
    }
    update.step.reset("void cm::processPendingStatusUpdate(cmStep*, AllCommands)");
}

void DispatchLoop::clearPendingStatusUpdates() {
    fastpath_pending_updates.clear();
    pending_updates.clear();
}
