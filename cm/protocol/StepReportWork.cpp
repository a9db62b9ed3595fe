// The dispatch thread's side of the step reports: the state changes and queue moves each report asks for.
#include <ctime>
#include <initializer_list>

#include "cm/base/CallerHolds.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/base/Services.h"
#include "cm/base/cmTransactions.h"
#include "cm/cycle/Scheduler.h"
#include "cm/cycle/ThreadQueues.h"
#include "cm/limits/AuxClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/UserRec.h"
#include "cm/machines/cmMachine.h"
#include "cm/protocol/ProtocolSupport.h"
#include "cm/protocol/StepReports.h"
#include "cm/scheduler/JobStartPreemptCollection.h"
#include "cm/scheduler/WaitReasons.h"
#include "cm/scheduler/staging/DstgSchedHelper.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"
#include "config/QxClusterConfig.h"
#include "job/cluster/QxCluster.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

namespace {

// Applies the schedd's step reports to the negotiator's steps, one do_work for each kind of
// report. Each do_work takes the step's write lock and checks the state again, because the step
// may have moved on since the listener queued the report. Most then take the step out of its
// queue, change its state and file it again, in that order, since the state picks the queue.
// Completed, removed, rejected and vacated reports share end_of_run, which needs "Update Queues"
// held by the caller and the new state already set. The rejecting machine and the hold request
// come from the table the listener filled through the protocol functions. A process view must
// exist, as its pointer is used untested.
bool in(int state, std::initializer_list<int> states) {
    for (int s : states)
        if (s == state) return true;
    return false;
}

// 4 to the schedd: the step's flag word and hold times after a hold the
// negotiator applied itself.
class HoldFlagsOrder : public OutboundStepTransAction {
public:
    explicit HoldFlagsOrder(cmStep* step) : OutboundStepTransAction(kJobFlags, 1, step) {}
    // Writes one record and waits for the reply on the same stream. Without a stream or a step
    // nothing is sent and status is 0.
    void do_command() override {
        if (stream == nullptr || step() == nullptr) {
            status = 0;
            return;
        }
        QxStream& s = *stream;
        s.encode();
        string id = stepId();
        int flags = step()->flags, held = step()->user_hold_time, start = step()->hold_start_time, system = 0;
        const int version = remoteVersion();
        bool ok = s.route(id) && s.route(flags);
        // The record grows with the peer's version: 159 gets the id and flags, 160 also the two
        // hold times, 161 the system value as well. An unknown version is treated as the newest.
        // Sending a field the peer does not expect would put the two sides out of step in the
        // record.
        if (ok && (version == kNoPeerVersion || version > 159)) ok = s.route(held) && s.route(start);
        if (ok && (version == kNoPeerVersion || version > 160)) ok = s.route(system);
        int ack = -1;
        ok = ok && s.endofrecord(1);
        // The stream turns from writing to reading only after the record has gone out whole. Any
        // acknowledgement that can be read counts as success, whatever its value.
        if (ok) {
            s.decode();
            ok = s.route(ack) && s.skiprecord();
        }
        if (!ok) dprintfx(D_ALWAYS, 0, "Cannot send JobFlags for step %s\n", id.c_str());
        status = ok ? 1 : 0;
    }
};

// The common end of a run: wall-clock queues, immediate list, the
// collection, the queue the new state calls for, and the dispatch time.
// Caller holds "Update Queues", the collection's lock (backfill) and the step's write lock.
void end_of_run(ProcessView& p, cmStep* step) {
    static const char* const fn = "void end_of_run(cm&, cmStep*)";
    // The caller must have set the new state before this point, because enqueueStep files the step
    // by it.
    holds::queues_and_step(step, fn);
    if (protocol::backfill()) QX_REQUIRE_WRITE(JobStartPreemptCollection::theInstance()->lock, fn);
    if (Scheduler* sc = p.scheduler()) sc->manage_wallclockqueue(step);
    if ((step->flags & Step::IMMEDIATE) != 0) {
        // The step lives on in the queue it is filed in below, which holds its own.
        std::erase_if(p.immediateSteps(), [step](const Ref<cmStep>& s) { return s.get() == step; });
    }
    // Under backfill the two preemption calls bracket the enqueue: terminate_success returns a
    // position that post_terminate_success needs once the step is filed. Moving the enqueue
    // outside the pair would break that order.
    if (protocol::backfill()) {
        int position = Services::current().preemption->terminate_success(step);
        p.enqueueStep(step);
        Services::current().preemption->post_terminate_success(step, position);
    } else {
        p.enqueueStep(step);
    }
    // The steps of a staging job that wait for this one.
    DstgSchedHelper::me()->checkDstgDependentSteps(step);
    // The listener compares dispatch times for started, completed, rejected and vacated reports.
    // With the time cleared, a late report from the run that just ended no longer matches the
    // step.
    step->dispatched(0);
}

// A step back in the idle queues keeps no machine of the start it lost:
// the idle enqueue gave back what it booked there, and the next placement
// begins with an empty machine list. Caller holds "Update Queues" and the
// step's write lock.
void forget_machines(cmStep* step) {
    holds::queues_and_step(step, "void forget_machines(cmStep*)");
    // Both callers set the state to IDLE and run end_of_run first. In a state outside these four
    // the step may still need its machines, so the list is left alone.
    if (step->state != Step::IDLE && step->state != Step::HOLD && step->state != Step::NOTQUEUED &&
        step->state != Step::DEFERRED)
        return;
    step->machine_names.clear();
    step->first_run_machine = nullptr;
}

void show_queues(ProcessView& p, cmStep* step, const char* when) {
    if (!dprintf_flag_is_set(D_QUEUE_DUMP, 0)) return;
    dprintfx(D_QUEUE_DUMP, 0, "\n");
    dprintfx(D_QUEUE_DUMP, 0, "Queues %s completing step\n", when);
    p.showQueues(step);
    dprintfx(D_QUEUE_DUMP, 0, "\n");
}

// Whether a user or group record that sat at its queue limit is still there.
template <class Rec>
bool at_limit_still(const Rec* r) {
    // Idle is what remains of the queued steps after the running and preempted ones: 10 queued, 4
    // running, 1 preempted by the system and 1 by the user leave 4. With a maximum of 12 queued
    // and 5 idle, that record is below both limits. A negative maximum means no limit, while a
    // maximum of 0 is reached at once.
    const int idle = r->steps_queued - r->running_steps - r->sys_preempted_steps_queued -
                     r->user_preempted_steps_queued;
    return (r->max_steps_queued >= 0 && r->steps_queued >= r->max_steps_queued) ||
           (r->max_steps_idle >= 0 && idle >= r->max_steps_idle);
}

}  // namespace

void JobStartingInboundTransaction::do_work(cmStep* step) {
    static const char* const fn = "static void JobStartingInboundTransaction::do_work(cmStep*)";
    ProcessView& p = *ProcessView::current();
    StepWriteGuard g(step, fn, __LINE__);
    // A step that is already Starting falls through both branches and stays as it is. In any other
    // state the report is logged and dropped.
    if (step->state == Step::RESUME_PENDING || step->state == Step::PENDING) {
        // The step comes out of its queue while it still has the old state and goes back under the
        // new one. Changing the state in place would leave it filed in the wrong queue.
        p.dequeueStep(step);
        cmStep::change_state(step, Step::STARTING);
        p.enqueueStep(step);
    } else if (step->state != Step::STARTING) {
        // The schedd's acknowledgement of the start made the step Starting
        // already (JobStartCommand): its report of the same is no surprise.
        dprintfx(D_ALWAYS, 0, "Step %s not found in pending or resume pending state by JobStarting command.\n",
                 step->id.c_str());
    }
}

void JobStartedCommand::do_work(cmStep* step) {
    static const char* const fn = "static void JobStartedCommand::do_work(cmStep*)";
    ProcessView& p = *ProcessView::current();
    {
        // The guard covers only the state change and the queue moves. The preemption service and
        // the limit checks below run after it is released.
        StepWriteGuard g(step, fn, __LINE__);
        if (step->state != Step::PENDING && step->state != Step::STARTING) {
            dprintfx(D_ALWAYS, 0, "Step %s not found in pending queue by JobStarted command.\n", step->id.c_str());
            return;
        }
        p.dequeueStep(step);
        cmStep::change_state(step, Step::RUNNING);
        p.enqueueStep(step);
    }
    if (protocol::backfill()) Services::current().preemption->start_success(step);
    // A start turns an idle step into a running one, which can bring its user back under the idle
    // limit. With a maximum of 3 idle and 5 queued, 2 running leave 3 idle, still at the limit; 3
    // running leave 2, and check_maxqueued_user is called. Users not marked as at their limit are
    // skipped.
    if (UserRec* u = step->user_rec; u && u->atLimit()) {
        dprintfx(D_QUEUE_DUMP, 0,
                 "test_maxqueued(%d): user %s (%d): %d queued (%d max), %d dependent, %d idle, (%d max).\n", 1,
                 u->name, 1, u->steps_queued, u->max_steps_queued, u->dependent_steps_queued, u->idleSteps(),
                 u->max_steps_idle);
        if (!at_limit_still(u)) u->check_maxqueued_user();
    }
    // The same test for the group, with the lowest bit of flags standing where the user record has
    // atLimit().
    if (GroupRec* gr = step->group_rec; gr && (gr->flags & 0x1) != 0) {
        dprintfx(D_QUEUE_DUMP, 0,
                 "test_maxqueued(%d): group %s (%d): %d queued (%d max), %d dependent, %d idle (%d max).\n", 1,
                 gr->name, 1, gr->steps_queued, gr->max_steps_queued, gr->dependent_steps_queued, gr->idleSteps(),
                 gr->max_steps_idle);
        if (!at_limit_still(gr)) gr->check_maxqueued_group();
    }
    if (AuxClassRec* a = step->class_user_rec; a && a->at_limit && a->test_maxqueued(1)) a->check_maxqueued();
    // Asked for even when no limit was lifted.
    p.requestNegotiation();
}

void JobPreemptedInboundTransaction::do_work(cmStep* step) {
    static const char* const fn = "static void JobPreemptedInboundTransaction::do_work(cmStep*)";
    ProcessView& p = *ProcessView::current();
    StepWriteGuard g(step, fn, __LINE__);
    // Nothing but PREEMPT_PENDING leads to PREEMPTED here, so a late or repeated report changes
    // nothing.
    if (step->state != Step::PREEMPT_PENDING) {
        dprintfx(D_ALWAYS, 0, "Step %s not found in preempt pending state by JobPreempted command.\n",
                 step->id.c_str());
        return;
    }
    // A step without step variables counts as having no flags, so it is not taken for a data stage
    // step. A data stage step returns below with its state unchanged.
    const int vflags = step->stepVars() ? step->stepVars()->flags : 0;
    if (vflags & (cmStep::VARS_DSTG_IN | cmStep::VARS_DSTG_OUT)) {
        dprintfx(D_ALWAYS, 0, "Step %s cannot be preempted since it is data stage step.\n", step->id.c_str());
        return;
    }
    // Unlike the other state changes here, this one does not take the step out of its queue and
    // file it again.
    cmStep::change_state(step, Step::PREEMPTED);
    dprintfx(D_QUEUES, 0, "Step %s state changed to preempted\n", step->id.c_str());
    if (protocol::backfill()) {
        Services::current().preemption->preempt_used_resources(step);
        Services::current().preemption->preempt_success(step);
    }
    // Under either scheduler a suspended step's limits stand still: left in
    // the wall-clock queues, it would be killed while stopped at the end its
    // start set.
    step->preempt_time = static_cast<int>(::time(nullptr));
    // JobResumedInboundTransaction::do_work measures the stop from the preempt_time just set,
    // moves the end times by it and hands the step back to the scheduler for these queues.
    p.wallClockHardQueue().dequeue(step);
    p.wallClockSoftQueue().dequeue(step);
}

void JobResumedInboundTransaction::do_work(cmStep* step) {
    static const char* const fn = "static void JobResumedInboundTransaction::do_work(cmStep*)";
    ProcessView& p = *ProcessView::current();
    {
        StepWriteGuard g(step, fn, __LINE__);
        if (step->state != Step::RESUME_PENDING) {
            dprintfx(D_ALWAYS, 0, "Step %s not found in resume pending state by JobResumed command.\n",
                     step->id.c_str());
            return;
        }
        p.dequeueStep(step);
        cmStep::change_state(step, Step::RUNNING);
        p.enqueueStep(step);
        // A stop of unknown time moves nothing.
        const int64_t d = step->preempt_time > 0 ? int64_t(::time(nullptr)) - step->preempt_time : 0;
        // Suspended at 1000 and resumed at 1600, the step gets 600 more seconds on both end times.
        // If the clock was set back, d is negative and nothing moves.
        if (d > 0) {
            // Capped at the largest int before narrowing, as for a checkpoint's length.
            const int secs = d > 2147483647 ? 2147483647 : static_cast<int>(d);
            dprintfx(D_QUEUES, 0, "Step %s resumed after %d seconds suspended; its end times move on by as much\n",
                     step->id.c_str(), secs);
            step->adj_expected_end_time(secs);
            step->adj_soft_limit_end_time(secs);
        }
        // Comes after the adjustment so that the queues are managed with the moved end times, and
        // inside the guard because the step's times are being read.
        if (Scheduler* sc = p.scheduler()) sc->manage_wallclockqueue(step);
    }
    // Runs after the step's lock is released, as it does for a started job.
    if (protocol::backfill()) Services::current().preemption->start_success(step);
}

void JobCompletedCommand::do_work(cmStep* step) {
    static const char* const fn = "static void JobCompletedCommand::do_work(cmStep*)";
    ProcessView& p = *ProcessView::current();
    StepWriteGuard g(step, fn, __LINE__);
    // REMOVE_PENDING is accepted too: a step that finishes before its removal is reported ends as
    // COMPLETED, not REMOVED.
    if (!in(step->state, {Step::PENDING, Step::STARTING, Step::RUNNING, Step::REMOVE_PENDING, Step::VACATE_PENDING,
                          Step::PREEMPTED, Step::PREEMPT_PENDING, Step::RESUME_PENDING})) {
        dprintfx(D_ALWAYS, 0,
                 "Step %s found neither pending, starting, running, preempted, preempt pending, resume pending, nor "
                 "remove pending by JobCompleted command.\n",
                 step->id.c_str());
        return;
    }
    // The listener left the schedd's code in pending_completion_code under the step's write lock.
    // It is copied to both fields and then zeroed, so it cannot be taken for the code of a later
    // run.
    step->exit_status = step->pending_completion_code;
    // The completion code is what the query shows and what the step's
    // dependents test: it is the reported code too.
    step->completion_code = step->pending_completion_code;
    // Called once both codes are set, so that the data stage steps can be given the final value.
    step->setExitCodeForDstgSteps();
    step->pending_completion_code = 0;
    if (dprintf_flag_is_set(D_QUEUE_DUMP, 0)) {
        dprintfx(D_QUEUE_DUMP, 0, "Completing step %s\n", step->id.c_str());
        show_queues(p, step, "before");
    }
    p.dequeueStep(step);
    cmStep::change_state(step, Step::COMPLETED);
    end_of_run(p, step);
    p.requestNegotiation();
    show_queues(p, step, "after");
}

void JobRemovedCommand::do_work(cmStep* step) {
    static const char* const fn = "static void JobRemovedCommand::do_work(cmStep*)";
    ProcessView& p = *ProcessView::current();
    StepWriteGuard g(step, fn, __LINE__);
    // The first state is kept because change_state overwrites it, and the last line still has to
    // know whether a removal was pending.
    const int s0 = step->state;
    if (in(s0, {Step::COMPLETED, Step::CANCELED, Step::NOTRUN, Step::TERMINATED})) {
        dprintfx(D_ALWAYS, 0, "Step %s found already completed by JobRemoved command.\n", step->id.c_str());
        return;
    }
    // A second removal report finishes the job: a RUNNING step becomes REMOVED on the first and
    // CANCELED on the next. It has left its run already, so end_of_run is not repeated.
    if (s0 == Step::REMOVED) {
        cmStep::change_state(step, Step::CANCELED);
        return;
    }
    p.dequeueStep(step);
    // A completion date that is already set is kept.
    if (step->completion_date == 0) step->completion_date = static_cast<int>(::time(nullptr));
    cmStep::change_state(step, Step::REMOVED);
    end_of_run(p, step);
    p.requestNegotiation();
    // When the removal was pending, one report does both moves. The step is filed as REMOVED by
    // end_of_run first and only then becomes CANCELED.
    if (s0 == Step::REMOVE_PENDING) cmStep::change_state(step, Step::CANCELED);
}

void JobRejectedCommand::do_work(cmStep* step) {
    static const char* const fn = "static void JobRejectedCommand::do_work(cmStep*)";
    ProcessView& p = *ProcessView::current();
    StepWriteGuard g(step, fn, __LINE__);
    // Taken before the state check, so that a report dropped below does not leave its machine name
    // behind for a later rejection.
    string name = protocol::take_rejecting_machine(step);
    if (!in(step->state, {Step::PENDING, Step::STARTING, Step::RUNNING, Step::VACATE_PENDING, Step::PREEMPTED,
                          Step::PREEMPT_PENDING, Step::RESUME_PENDING})) {
        dprintfx(D_ALWAYS, 0, "Step %s found to be not pending or running by JobRejected command.\n",
                 step->id.c_str());
        return;
    }
    p.dequeueStep(step);
    // Under the API scheduler, or when no machine was named, no reject record is made. The step
    // still goes back to IDLE.
    if (p.schedulerType() != Scheduler::API && !name.empty()) {
        bool assigned = false;
        for (int i = 0; i < step->run_mach.size(); ++i)
            if (step->run_mach[i] && step->run_mach[i]->name() == name) assigned = true;
        // A name that matches no assigned machine is replaced only when the step has a single node
        // entry and a first machine, as the choice is then clear. Otherwise the reported name is
        // looked up as it came.
        if (!assigned) {
            dprintfx(D_ALWAYS, 0,
                     "Cannot find cm_machine for rejecting machine %s in list of assigned machines for step %s\n",
                     name.c_str(), step->id.c_str());
            if (step->nodes.size() == 1 && step->run_mach.size() > 0 && step->run_mach[0])
                name = step->run_mach[0]->name();
        }
        // If the name is unknown, the step's machine stands in, but only when it has exactly one.
        // With two or more, nothing tells which one refused, and no reject record is made.
        Ref<cmMachine> held = cmMachine::hold(name, fn);
        if (!held) {
            dprintfx(D_ALWAYS, 0, "Cannot find cm_machine for rejecting machine %s\n", name.c_str());
            if (step->run_mach.size() == 1 && step->run_mach[0]) held = Ref<cmMachine>(step->run_mach[0], fn);
        }
        if (cmMachine* m = held.get()) {
            dprintfx(D_HOLD_DEFER, 0, "Adding rejected_step_mach to rejectqueue for step %s on machine %s\n",
                     step->id.c_str(), m->name().c_str());
            // The record joins the step's own list only if the reject queue took it, so a second
            // rejection by the same machine is not listed twice.
            Ref<RejectedStepMach> r(new RejectedStepMach(step, m), fn);
            if (p.rejectQueue().enqueue(r.get()))
                step->rejected_machines.insert_first(r.get());
            else
                dprintfx(D_ALWAYS, 0, "Job %s for machine %s already in reject queue.\n", step->id.c_str(),
                         m->name().c_str());
            r.reset();
        }
    }
    cmStep::change_state(step, Step::IDLE);
    end_of_run(p, step);
    // Has to follow end_of_run, whose enqueue still works with the machines of the lost start. The
    // reject handling above reads run_mach for the same reason before anything is given back.
    forget_machines(step);
    p.requestNegotiation();
}

void JobVacatedCommand::do_work(cmStep* step) {
    static const char* const fn = "static void JobVacatedCommand::do_work(cmStep*)";
    ProcessView& p = *ProcessView::current();
    StepWriteGuard g(step, fn, __LINE__);
    const int vflags = step->stepVars() ? step->stepVars()->flags : 0;
    QxClusterConfig* cfg = QxConfig::this_cluster;
    // The listener applied the cluster-role rule already.
    const bool dist = cfg && cfg->multicluster_configured() &&
                      (vflags & (cmStep::VARS_DISTRIBUTED | cmStep::VARS_SCALE_ACROSS)) != 0;
    // The hold is applied before the vacate, while the step keeps its present state. A RUNNING
    // step is filed again as RUNNING with USER_HOLD set, then turned IDLE below, so the final
    // enqueue already sees the flag.
    if (protocol::hold_and_vacate(step)) {
        if (in(step->state, {Step::REMOVE_PENDING, Step::COMPLETED, Step::REMOVED, Step::CANCELED, Step::NOTRUN})) {
            dprintfx(D_ALWAYS, 0, "Step %s is completed or removed\n", step->id.c_str());
        } else if ((step->flags & Step::USER_HOLD) != 0) {
            dprintfx(D_ALWAYS, 0, "Step %s already on user hold\n", step->id.c_str());
        } else {
            dprintfx(D_QUEUES, 0, "processing hold_and_vacate for step %s.\n", step->id.c_str());
            // The step is out of its queue while the flag changes, just as for a change of state.
            p.dequeueStep(step);
            step->flags |= Step::USER_HOLD;
            step->hold_start_time = static_cast<int>(::time(nullptr));
            // Read before clear_report_data below, which erases the text together with the hold
            // mark.
            const string why = protocol::hold_reason(step);
            if (!why.empty()) wait_reasons::held_with_reason(step, why.c_str());
            p.enqueueStep(step);
            p.requestNegotiation();
            if (step->schedd_machine)
                step->schedd_machine->queueTransaction(DaemonKind::Schedd, new HoldFlagsOrder(step));
        }
    }
    // The hold has been applied (or found unneeded): a later vacate starts clean.
    protocol::clear_report_data(step);
    // IDLE is accepted only for a distributed or scale-across step in a multicluster. An ordinary
    // IDLE step that came with a hold request keeps the hold but gets the log line in the else
    // branch.
    if (in(step->state, {Step::PENDING, Step::STARTING, Step::RUNNING, Step::VACATE_PENDING, Step::PREEMPTED,
                         Step::PREEMPT_PENDING, Step::RESUME_PENDING}) ||
        (step->state == Step::IDLE && dist)) {
        p.dequeueStep(step);
        step->vacated_mark = 1;
        cmStep::change_state(step, Step::IDLE);
        end_of_run(p, step);
        forget_machines(step);
        p.requestNegotiation();
        // A distributed copy waits here again: the main cluster hears it.
        QxCluster* here = QxCluster::thisCluster();
        if ((vflags & cmStep::VARS_DISTRIBUTED) != 0 && here != nullptr && here->isScaleAcrossLocal())
            Services::current().multicluster->distributed_step_arrived(step->id);
    } else {
        dprintfx(D_ALWAYS, 0,
                 "Step %s found neither pending, starting, running, preempt pending, preempted, nor resume pending "
                 "by JobVacated command.\n",
                 step->id.c_str());
        if (dist)
            dprintfx(D_ALWAYS, 0, "Also, scale-across step %s is not found idle by JobVacated command.\n",
                     step->id.c_str());
    }
}
