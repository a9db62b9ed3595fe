// DispatchLoop: the dispatch thread's loop with its clock and cycle report, the cycle requests, and the
// schedd reports that wait for the dispatch thread.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <vector>

#include "cm/cycle/CycleClock.h"
#include "stream/Ref.h"
#include "stream/TransactionNumbers.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"

class ProcessView;
class cmStep;

// Owned by the process object, which gives it its view, the negotiator
// event and the negotiation-wanted flag; the process keeps the calls of
// other code under their old names and forwards them here.
class DispatchLoop {
public:
    DispatchLoop(ProcessView& process, Event& negotiatorEvent, std::atomic<int>& negotiationWanted)
        : process_(process), negotiatorEvent_(negotiatorEvent), negotiation_wanted_(negotiationWanted) {}
    DispatchLoop(const DispatchLoop&) = delete;
    DispatchLoop& operator=(const DispatchLoop&) = delete;

    // The dispatch loop; stops after `max_cycles` cycles (0: never). The
    // number of cycles run.
    int dispatchLoop(int max_cycles);
    void tapNegotiatorThread();
    // Posts the negotiator event with code 1 unless it is posted.
    void postNegotiatorEvent();
    // A cycle request of the delay queues: only with a configured maximum
    // delay above 0, a post of the negotiator event.
    void requestCycleFromQueue();

    // A schedd report waiting for the dispatch thread, holding its step.
    struct PendingUpdate {
        Ref<cmStep> step;
        AllCommands command;
    };
    void pendingStatusUpdate(Ref<cmStep> step, AllCommands command);
    int pendingStatusUpdates();
    // Takes every waiting report, fastpath steps' first.
    int pendingStatusUpdates(std::vector<PendingUpdate>& updates);
    int processPendingStatusUpdates();
    void processPendingStatusUpdate(PendingUpdate& update);
    // Drops the reports no cycle applied (teardown).
    void clearPendingStatusUpdates();
    // The slot of a schedd report (8, 9, 10, 11, 12, 98, 99, 114) among the
    // ones the dispatch thread applies (services().orders->status_work); -1 other.
    static int status_work_slot(int command);

    // The report of the last cycle.
    CycleStats lastCycle() const;
    // The clock of the loop (not owned; the real one when null).
    void setCycleClock(CycleClock* clock) { cycle_clock_ = clock; }
    CycleClock& clock() { return cycle_clock_ ? *cycle_clock_ : real_clock_; }

private:
    // One loop wait (steps 8 and 11): true when it ended by a request.
    bool dispatch_wait(int seconds, bool& go_to_top);
    void report_cycle();

    ProcessView& process_;
    Event& negotiatorEvent_;
    std::atomic<int>& negotiation_wanted_;
    std::vector<PendingUpdate> pending_updates;
    std::vector<PendingUpdate> fastpath_pending_updates;
    Semaphore pendingStatusUpdateLock{1, 0, 0, "pending_status_update_lock"};
    CycleClock real_clock_;
    CycleClock* cycle_clock_ = nullptr;
    time_t last_orphan_check_ = 0;
    int64_t last_cycle_end_ms_ = -1;   // on the clock's now_ms; -1 before the first cycle
    int64_t spacing_ms_ = 0;           // the least wait from that end to the next cycle's start
    // A backfill cycle that refused more steps than it started waits longer
    // (up to coalesce_ms_ from its end), unless the step ends reported
    // meanwhile free release_cut_ machines or more: those post the event.
    int64_t coalesce_ms_ = 0;
    std::atomic<int> released_machines_{0};   // freed by the step ends reported since the last cycle began
    std::atomic<int> release_cut_{INT_MAX};
    Event release_event_{"cycle spacing"};
    CycleStats stats_;   // the dispatch thread's; read by lastCycle under the stats lock
    mutable Semaphore stats_lock_{1, 0, 0};
};
