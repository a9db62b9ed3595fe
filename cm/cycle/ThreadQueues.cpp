// The time-delay queues, the machine monitor and the transaction-count report.
#include "cm/cycle/ThreadQueues.h"

#include <sys/time.h>

#include <vector>

#include "cm/queues/Queues.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/base/QueueOrder.h"
#include "cm/base/Services.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"
#include "cm/base/RefList.h"
#include "cm/base/cmTransactions.h"
#include "config/QxClusterConfig.h"
#include "job/cluster/QxCluster.h"
#include "job/cluster/QxMCluster.h"
#include "log/Log.h"
#include "log/QxExcept.h"
#include "thread/LockGuard.h"
#include "thread/Thread.h"

namespace {

int32_t wall_now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int32_t>(tv.tv_sec);
}

// The delay goes onto the whole seconds, and the get_timestamp methods read only tv_sec: stamped
// at 100.9 s with a delay of 60, an entry is due at 160.
void stamp(struct timeval& tv, int delay) {
    gettimeofday(&tv, nullptr);
    tv.tv_sec += delay;
}

void keep(Context* e) {
    if (e) e->get_ref(nullptr);
}

void give(Context* e) {
    if (e) e->rel_ref(nullptr);
}

// False as soon as one link is missing: no configuration, no multicluster configured, no cluster
// object or no QxMCluster. The MAIN flag decides only when all of them are there.
bool scale_across_main() {
    QxClusterConfig* cfg = QxConfig::this_cluster;
    if (cfg == nullptr || !cfg->multicluster_configured()) return false;
    QxCluster* c = QxCluster::thisCluster();
    Ref<QxMCluster> m = Ref<QxMCluster>::adopt(c ? c->getMCluster() : nullptr, "Boolean QxCluster::isScaleAcrossMain()");
    if (!m) return false;
    bool main = m->flagIsSet(QxMCluster::MAIN);
    return main;
}

}  // namespace

std::atomic<int32_t> InactiveQueue::fixed_now{0};

// ---- InactiveQueue ---------------------------------------------------------------
InactiveQueue::InactiveQueue() : TimeDelayQueue(job_date_compare) {}

void InactiveQueue::set_timestamp(Context* entry) { stamp(static_cast<cmJob*>(entry)->inactive_stamp, delay()); }

int InactiveQueue::get_timestamp(Context* entry) {
    return static_cast<int>(static_cast<cmJob*>(entry)->inactive_stamp.tv_sec);
}

void InactiveQueue::hold(Context* entry) { keep(entry); }
void InactiveQueue::drop(Context* entry) { give(entry); }

int InactiveQueue::next_wait_ms(bool has_first, int32_t first, int32_t now) {
    if (!has_first) return kMaxWaitMs;
    // The difference is taken in 64 bits, so two distant 32-bit times cannot overflow it. With
    // `first` 1030 and `now` 1000 it is 30, and the wait is 30000 ms.
    int64_t d = int64_t(first) - now;
    // An entry due now or already past (it came in while the queue worked,
    // or the clock moved) is processed after the shortest wait.
    if (d <= 0) return 1;
    // The comparison is in seconds and comes before the multiplication, which keeps d * 1000 below
    // kMaxWaitMs and so within an int.
    if (d >= kMaxWaitMs / 1000) return kMaxWaitMs;
    return static_cast<int>(d * 1000);
}

void InactiveQueue::IntervalAction() {
    static const char* const fn = "virtual void InactiveQueue::IntervalAction()";
    if (Thread* t = Thread::current()) t->loseControl();
    // The time is loaded once and serves the whole run, both for choosing the due jobs and for the
    // next wait.
    const int32_t fixed = fixed_now.load();
    int32_t now = fixed != 0 ? fixed : wall_now();
    // Outside "Update Queues" the first entry is read under the index lock.
    int due = 0;
    // This look at the first entry only decides whether the queues are worth taking. The loop
    // reads the first entry again once it holds "Update Queues", since the queue may have changed
    // in between.
    if (first_stamp(due) && due <= now) {
        // The timer's hold is given up while the queues are taken.
        HeldLockReleased open(timer_lock(), LockMode::Write, fn);
        {
            // This guard's scope ends before that of `open`, so the queues are given back before
            // the timer's own lock is taken again.
            UpdateQueuesGuard q("InactiveQueue::IntervalAction");
            // `now` stays fixed during the batch, so jobs that fall due meanwhile do not prolong
            // it. With `now` 1000 and stamps 990, 1000 and 1005, the first two are handled and the
            // third ends the loop. Stopping there relies on the queue being in date order.
            for (;;) {
                Context* c = first();
                if (c == nullptr || get_timestamp(c) > now) break;
                // The extra reference keeps the job alive after process has dequeued it: process
                // still uses it then, and the comparison with first() needs an address that no new
                // entry can have taken over.
                hold(c);
                process(c);
                // An entry that process could not take out would come back at once.
                if (first() == c) dequeue(c);
                drop(c);
            }
        }
    }
    // The batch may have changed the first entry, so its stamp is read anew. On an empty queue
    // `next` stays 0 and next_wait_ms ignores it.
    int next = 0;
    const bool waiting = first_stamp(next);
    set_next_wait(next_wait_ms(waiting, next, now));
}

int InactiveQueue::process(Context* entry) {
    static const char* const fn = "virtual int InactiveQueue::process(Context*)";
    auto* job = static_cast<cmJob*>(entry);
    // A job that is no longer in the queue is left alone, so its steps are not terminated a second
    // time. After the dequeue, `job` lives on the reference that IntervalAction holds.
    if (!dequeue(job)) return 0;
    dprintfx(D_QUEUES, 0, "Terminating job %s\n", job->id.c_str());
    ProcessView::current()->terminateJobSteps(job, fn);
    return 0;
}

// ---- RejectQueue ------------------------------------------------------------------
RejectQueue::RejectQueue() : TimeDelayQueue(step_rejected_date_compare) {}

void RejectQueue::set_timestamp(Context* entry) { stamp(static_cast<RejectedStepMach*>(entry)->wake_time, delay()); }

int RejectQueue::get_timestamp(Context* entry) {
    return static_cast<int>(static_cast<RejectedStepMach*>(entry)->wake_time.tv_sec);
}

void RejectQueue::hold(Context* entry) { keep(entry); }
void RejectQueue::drop(Context* entry) { give(entry); }

int RejectQueue::process(Context* entry) {
    static const char* const fn = "virtual int RejectQueue::process(Context*)";
    auto* pair = static_cast<RejectedStepMach*>(entry);
    UpdateQueuesGuard q("RejectQueue::process");
    // The reference keeps the pair, and with it the step and the machine name behind the raw
    // pointers below, valid after the pair has left the queue and the step's list.
    Ref<RejectedStepMach> held(pair, nullptr);
    cmStep* step = pair->step.get();
    const char* machine = pair->machine ? pair->machine->name().c_str() : "";
    // A pair missing from the queue is an error here, whereas the other queues' process methods
    // simply pass over an entry that is gone.
    if (!dequeue(pair))
        QX_EXCEPT("Unable to remove step_mach from rejectqueue for Step %s rejected by machine %s ",
                  step ? step->id.c_str() : "", machine);
    {
        StepWriteGuard g(step, fn, __LINE__);
        dprintfx(D_QUEUES, 0, "Removing rejected_step_mach from rejectqueue for Step %s rejected by machine %s \n",
                 step->id.c_str(), machine);
        UiLink<RejectedStepMach>* c = nullptr;
        while (step->rejected_machines.delete_elem(pair, c) != nullptr) c = nullptr;
        // Only an idle step can profit from the machine being allowed again; in another state it
        // just loses the pair, and no cycle is requested.
        if (step->state == Step::IDLE) {
            ProcessView::current()->markRescan(step);
            dprintfx(D_NEGOTIATE, 0, "RejectQueue::process requests NEGOTIATOR CYCLE\n");
            ProcessView::current()->requestCycleFromQueue();
        }
    }
    // The step's write guard has ended by now, so if this is the pair's last reference, the step
    // it refers to is not let go while locked.
    held.reset();
    return 0;
}

// ---- AssignedQueue ------------------------------------------------------------------
AssignedQueue::AssignedQueue() : TimeDelayQueue(step_assigned_date_compare) {}

void AssignedQueue::set_timestamp(Context* entry) { stamp(static_cast<cmStep*>(entry)->assigned_wake_time, delay()); }

int AssignedQueue::get_timestamp(Context* entry) {
    return static_cast<int>(static_cast<cmStep*>(entry)->assigned_wake_time.tv_sec);
}

void AssignedQueue::hold(Context* entry) { keep(entry); }
void AssignedQueue::drop(Context* entry) { give(entry); }

int AssignedQueue::process(Context* entry) {
    static const char* const fn = "virtual int AssignedQueue::process(Context*)";
    auto* step = static_cast<cmStep*>(entry);
    UpdateQueuesGuard q("AssignedQueue::process", "AssignedQueue:process");
    {
        StepWriteGuard g(step, fn, __LINE__);
        // When the step has already left the queue, its machines and its place are not touched,
        // but the cycle below is still requested.
        if (dequeue(step)) {
            step->decrement_count();
            step->removeMachines();
            // The step is taken out and entered again only after its machines are removed, so it
            // goes back in without the processors it held.
            ProcessView::current()->dequeueStep(step);
            dprintfx(D_QUEUES, 0, "Released processors held by step %s\n", step->id.c_str());
            ProcessView::current()->enqueueStep(step);
        }
    }
    dprintfx(D_NEGOTIATE, 0, "AssignedQueue::process requests NEGOTIATOR CYCLE\n");
    // The step's write lock is already released here, while "Update Queues" is still held until
    // the return.
    ProcessView::current()->requestCycleFromQueue();
    return 0;
}

// ---- DeferredQueue --------------------------------------------------------------------
DeferredQueue::DeferredQueue() : TimeDelayQueue(step_date_compare) {}

// The due time is the step's own date, not the time of entry plus a delay, which is why
// set_timestamp does nothing for this queue.
int DeferredQueue::get_timestamp(Context* entry) { return static_cast<cmStep*>(entry)->deferred_date; }

void DeferredQueue::hold(Context* entry) { keep(entry); }
void DeferredQueue::drop(Context* entry) { give(entry); }

int DeferredQueue::process(Context* entry) {
    static const char* const fn = "virtual int DeferredQueue::process(Context*)";
    auto* step = static_cast<cmStep*>(entry);
    UpdateQueuesGuard q("DeferredQueue::process", "DeferredQueue:process");
    {
        StepWriteGuard g(step, fn, __LINE__);
        if (dequeue(step)) {
            dprintfx(D_QUEUES, 0, "Released step %s\n", step->id.c_str());
            // The state change, the removal from the not-queued trees and the clearing of the held
            // flags all come before enqueueStep, so the step enters the queue as a plain idle one.
            // The step's write lock covers the whole sequence.
            cmStep::change_state(step, Step::IDLE);
            cm_remove_from_not_queued_trees(step);
            step->flags &= ~cmStep::HELD_MASK;
            ProcessView::current()->addToUser(step);
            ProcessView::current()->enqueueStep(step);
        }
    }
    dprintfx(D_NEGOTIATE, 0, "DeferredQueue:process requests NEGOTIATOR CYCLE\n");
    ProcessView::current()->requestCycleFromQueue();
    return 0;
}

// ---- the wall-clock queues --------------------------------------------------------------
namespace {

// Both wall-clock queues share this body; `hard` picks the names, the message and the limit code.
// The step leaves the queue even when no transaction follows, so one entry gives at most one
// message to a Startd.
int wallclock_process(TimeDelayQueue& queue, cmStep* step, bool hard) {
    const char* const queue_name = hard ? "WallClockHardQueue" : "WallClockSoftQueue";
    const char* const fn = hard ? "virtual int WallClockHardQueue::process(Context*)"
                                : "virtual int WallClockSoftQueue::process(Context*)";
    // This is logged before the dequeue, so it also appears for a step that turns out to be gone
    // from the queue.
    dprintfx(D_ALWAYS, 0, hard ? "Step %s exceeded the hard wallclock limit\n" : "Step %s has reached soft wallclock limit\n",
             step->id.c_str());
    UpdateQueuesGuard q(hard ? "WallClockHardQueue::process" : "WallClockSoftQueue::process");
    // "Update Queues" comes first and the step's lock second, as in the process methods of the
    // other step queues. Reversing the order in one place could deadlock with the others.
    StepWriteGuard g(step, fn, __LINE__);
    if (!queue.dequeue(step)) return 0;
    dprintfx(D_QUEUES, 0, "%s::process: Step %s removed from the queue\n", queue_name, step->id.c_str());
    StepVars* v = step->stepVars();
    bool scale_across = v && (v->flags & cmStep::VARS_SCALE_ACROSS) != 0;
    // On the main cluster of a scale-across step nothing is sent from here, though the step has
    // already been dequeued.
    if (scale_across && scale_across_main()) return 0;
    // The machine recorded in the step is preferred, and cm_first_run_machine is asked only when
    // there is none. If that finds none either, there is no Startd to tell.
    cmMachine* m = step->first_run_machine ? step->first_run_machine : cm_first_run_machine(step);
    if (m == nullptr) return 0;
    m->queueTransaction(DaemonKind::Startd, new StepLimitOutboundTransaction(hard ? 2 : 3, step->id, m->name()));
    dprintfx(D_QUEUES, 0, "%s::process: Sent StepLimitOutboundTransaction for step %s to Startd on machine %s\n",
             queue_name, step->id.c_str(), m->name().c_str());
    return 0;
}

}  // namespace

WallClockHardQueue::WallClockHardQueue() : TimeDelayQueue(nullptr) {}
int WallClockHardQueue::get_timestamp(Context* e) { return static_cast<cmStep*>(e)->expected_end_time; }
void WallClockHardQueue::hold(Context* entry) { keep(entry); }
void WallClockHardQueue::drop(Context* entry) { give(entry); }
// The hard queue uses slot 0 and the soft queue slot 1 of the same step, so a step can stand in
// both at once. Sharing one slot would let either queue overwrite the other's entry.
TimeDelayQueue::Slot* WallClockHardQueue::slot(Context* e) { return &static_cast<cmStep*>(e)->wallclock_slots[0]; }
int WallClockHardQueue::process(Context* e) { return wallclock_process(*this, static_cast<cmStep*>(e), true); }

WallClockSoftQueue::WallClockSoftQueue() : TimeDelayQueue(nullptr) {}
int WallClockSoftQueue::get_timestamp(Context* e) { return static_cast<cmStep*>(e)->soft_limit_end_time; }
void WallClockSoftQueue::hold(Context* entry) { keep(entry); }
void WallClockSoftQueue::drop(Context* entry) { give(entry); }
TimeDelayQueue::Slot* WallClockSoftQueue::slot(Context* e) { return &static_cast<cmStep*>(e)->wallclock_slots[1]; }
int WallClockSoftQueue::process(Context* e) { return wallclock_process(*this, static_cast<cmStep*>(e), false); }

// ---- collecting entries ----------------------------------------------------------------------
void insert_context(Context* entry, void* list, void* third) {
    if (entry == nullptr || list == nullptr || third != nullptr)
        QX_EXCEPT("Invalid entry to insert_context (%p %p %p).", static_cast<void*>(entry), list, third);
    // The cast is unchecked: `list` must be exactly a std::vector<Ref<Context>>.
    static_cast<std::vector<Ref<Context>>*>(list)->emplace_back(entry, nullptr);
}

// ---- the machine monitor ------------------------------------------------------------------------
void MonitorMachines::IntervalAction() {
    dprintfx(0, D2_TRANSACTION, "MonitorMachines::IntervalAction: Entered\n");
    // The division drops the remainder: an interval of 45500 gives 45, and one below 1000 gives 0.
    if (ProcessView* p = ProcessView::current()) p->monitorMachines(interval() / 1000);
    dprintfx(0, D2_TRANSACTION, "MonitorMachines::IntervalAction: Exiting\n");
}

// ---- the transaction-count report ------------------------------------------------------------
void ShowThreadCount::IntervalAction() {
    static const char* const fn = "virtual void ShowThreadCount::IntervalAction()";
    dprintfx(0, D2_TRANSACTION, "ShowThreadCount::IntervalAction: Entered\n");
    int64_t sums[TransActionCounter::kCountTypes] = {};
    {
        // The guard ends at once, so it only waits for a thread that has MachineSync for writing;
        // the loop below runs without this lock.
        ReadGuard sync(Machine::MachineSync, fn);
    }
    for (const string& name : Machine::machine_names()) {
        Ref<Machine> m = cmMachine::find(name, fn);
        // A name whose machine can no longer be found adds nothing to the sums.
        if (!m) continue;
        for (int t = 0; t < TransActionCounter::kCountTypes; ++t) sums[t] += m->transactionCounter().getData(t);
    }
    // The runtime's counter keeps one failure count for both directions.
    int64_t sent = sums[TransActionCounter::kSent], received = sums[TransActionCounter::kReceived];
    int64_t failed = sums[TransActionCounter::kFailed];
    // With 3 sent and 4 received this prints 7. The 64-bit sums are narrowed to int to match %d.
    dprintfx(D_TXCOUNT, 0, "Total Connections = %d.\n", static_cast<int>(sent + received));
    dprintfx(D_TXCOUNT, 0, "Failed Connections = %d.\n", static_cast<int>(failed));
    dprintfx(D_TXCOUNT, 0, "Total Out Transactions = %d.\n", static_cast<int>(sums[TransActionCounter::kQueued]));
    dprintfx(D_TXCOUNT, 0, "Failed Out Transactions = %d.\n", static_cast<int>(failed));
    dprintfx(D_TXCOUNT, 0, "Total In Transactions = %d.\n", static_cast<int>(received));
    dprintfx(D_TXCOUNT, 0, "Failed In Transactions = %d.\n", static_cast<int>(failed));
    dprintfx(0, D2_TRANSACTION, "ShowThreadCount::IntervalAction: Exiting\n");
}
