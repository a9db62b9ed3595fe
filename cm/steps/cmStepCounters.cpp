// cmStep resource counters: booking and releasing machines, initiators and limits.
#include "cm/steps/cmStep.h"


#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "cm/limits/AuxClassRec.h"
#include "cm/base/Services.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/limits/UserRec.h"
#include "cm/limits/cmFairShare.h"
#include "cm/limits/cmFairShareHashtable.h"
#include "cm/steps/cmJob.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMcmManager.h"
#include "cm/machines/cmPCoreManager.h"
#include "cm/steps/StepUsages.h"
#include "cm/steps/cmStepSupport.h"
#include "cm/base/QueueGuards.h"
#include "cm/base/cmTransactions.h"
#include "config/QxClusterConfig.h"
#include "job/cluster/QxCluster.h"
#include "job/model/BitVector.h"
#include "job/model/ModelVariables.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "thread/LockGuard.h"
#include "log/QxExcept.h"
#include "stream/ArrayElement.h"
#include "util/CString.h"

using namespace cmstep;

// ---- resource counters -----------------------------------------------------------

cmMachine* usage_machine(NodeMachineUsage& usage) {
    // A machine of another kind goes back under the lookup's own label.
    Ref<Machine> m = cmMachine::find(usage.machine_name, "cmMachine* usage_machine(NodeMachineUsage&)");
    // The cast yields null both when the lookup finds nothing and when the machine is of another
    // kind, so a caller needs one null test for either case.
    auto* cmm = dynamic_cast<cmMachine*>(m.get());
    if (cmm) m.release();   // the caller's reference
    return cmm;
}

namespace {
// Takes the step out of the machine's step tree; the lookup's hold ends once it is out.
void leave_machine_steps(cmMachine* m, cmStep* s, const char* fn) {
    // The step may be listed among the suspended steps, in the step tree, or in neither. Both
    // places are tried and was_here remembers a hit in either one.
    bool was_here = m->suspended_steps.erase(s->id.c_str()) > 0;
    // do_find hands back a held reference, which is adopted here so that the step stays alive
    // through the dequeue and the hold is dropped at the end of the block.
    if (Ref<cmStep> listed = Ref<cmStep>::adopt(m->machine_steps.do_find(s), fn)) {
        m->machine_steps.do_dequeue(s);
        was_here = true;
    }
    // The machine is told of the departure only if the step was really listed, so a repeated call
    // for the same step sends no second notice.
    if (was_here) m->stepLeft(s->id.c_str());
}
}  // namespace

// Wraps the raw pointer from the overload above in a Ref, so the reference that overload leaves
// with its caller is dropped when the Ref goes out of scope. The result is empty when no cmMachine
// matches the usage.
Ref<cmMachine> usage_machine(NodeMachineUsage& usage, const char* label) {
    return Ref<cmMachine>::adopt(usage_machine(usage), label);
}

// Moves the usage's CPUs out of the machine's real resources when take is true and puts them back
// when it is false. The caller must already hold the machine's lock; book_machine and
// release_machine call it under their write guard.
void cmStep::book_cpu_usages(NodeMachineUsage& usage, cmMachine* m, bool take) {
    QX_REQUIRE_READ(m->lock(), __PRETTY_FUNCTION__);
    // Most steps name no CPUs: the managers are not looked up for nothing.
    if (usage.cpuUsages().empty()) return;
    // Each of the three managers may be null on a given machine, so each is tested separately and
    // a missing one is skipped.
    cmCpuManager* cpus = m->cmCpuMgr();
    cmMcmManager* mcms = m->cmMcmMgr();
    cmPCoreManager* cores = m->cmPCoreMgr();
    const PCoreRequest req = PCoreRequest::of(*this);
    for (CpuUsage* u : usage.cpuUsages()) {
        if (take) {
            if (cpus) cpus->decreaseRealResources(u);
            if (mcms) mcms->decreaseRealResources(u);
            if (cores) cores->decreaseRealResources(u, req);
        } else {
            if (cpus) cpus->increaseRealResources(u);
            if (cores) cores->increaseRealResources(u, req);
            if (mcms) mcms->increaseRealResources(u);
        }
    }
}

namespace {
// Calls fn(node, usage, machine) for every node's usage whose machine is
// known, holding the lookup's reference on the machine meanwhile.
template <class F>
void each_machine_usage(cmStep* s, const char* label, F fn) {
    UiLink<Node>* nc = nullptr;
    for (Node* n = s->nodes.next(nc); n; n = s->nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc)) {
            Ref<cmMachine> m = usage_machine(*u, label);
            // The machine pointer is good only for the length of the call, because m drops its
            // reference at the end of the iteration. fn must not keep the pointer.
            if (m) fn(*n, *u, m.get());
        }
    }
}
}  // namespace

// Gives the number of initiators the step occupies on one machine: a node with 4 tasks and a usage
// count of 2 takes 8. The product is formed in 64 bits before it is narrowed, so large task counts
// do not overflow an int. Booking and release both use this figure, which keeps their amounts
// equal.
int cmStep::initiators_on(Node& node, NodeMachineUsage& usage) const {
    return clamp_int(int64_t{node.totalTasks()} * usage.count());
}

// Books the step on one machine for the schedulers other than backfill. Task and step counts
// depend on the step's state, while resources are booked in any state. CPUs and adapter windows
// wait if the machine has not been accounted for yet.
void cmStep::book_machine(Node& node, NodeMachineUsage& usage, cmMachine* m) {
    const char* fn = "void cmStep::increment_count()";
    // One write guard covers the whole booking, so other users of the machine's lock never see the
    // counts raised without the matching resources.
    MachineWriteGuard g(m, fn);
    dprintfx(D_NEGOTIATE, 0, "BF PR: increment_count(%s) machine=%s\n", id.c_str(), m->name().c_str());
    // The run class record is required even for a state that books no tasks. The code below uses r
    // without another test, so it relies on the fatal macro not returning.
    RunClassRec* r = m->get_runclass(class_rec);
    if (!r)
        CMSTEP_FATAL(1318, "Server run class record not found for class %s on machine %s, for step %s",
                     class_name_of(this), m->name().c_str(), id.c_str());
    int n = initiators_on(node, usage);
    // These are the states in which the step occupies initiators. In another state, such as
    // PREEMPTED, the task counts and the exclusive mark are left alone and control goes straight
    // on to the resources.
    if (state == PENDING || state == STARTING || state == RUNNING || state == RESUME_PENDING) {
        // release_machine sets the mark back to 0 under the same node_usage test, so the two
        // conditions have to change together.
        if (node_usage == 3 || node_usage == 4) m->exclusive_use.setReal(1);
        dprintfx(D_NEGOTIATE, 0, "Increment_count:step %s initiator count is %d, on machine %s, exclusive use is %d\n",
                 id.c_str(), n, m->name().c_str(), m->exclusive_use.getReal());
        // The limit records are optional and each is raised on its own. With 2 machines of 8
        // initiators each, a record grows by 16 over the whole step, since this runs once per
        // machine usage.
        if (group_rec) group_rec->cur_total_tasks.increaseReal(n);
        if (class_rec) class_rec->cur_total_tasks.increaseReal(n);
        if (user_rec) user_rec->cur_total_tasks.increaseReal(n);
        if (class_user_rec) class_user_rec->cur_total_tasks.increaseReal(n);
        dprintfx(D_NEGOTIATE, 0, "%s: after increment, cur_total_tasks for class=%d user=%d class-user=%d group=%d\n",
                 id.c_str(), class_rec ? class_rec->cur_total_tasks.getReal() : 0,
                 user_rec ? user_rec->cur_total_tasks.getReal() : 0,
                 class_user_rec ? class_user_rec->cur_total_tasks.getReal() : 0,
                 group_rec ? group_rec->cur_total_tasks.getReal() : 0);
        r->count.increaseReal(n);
        bool dstg = stepVars() && (stepVars()->flags & (VARS_DSTG_IN | VARS_DSTG_OUT));
        if (dstg)
            m->dstg_tasks_running.increaseReal(n);
        else
            m->tasks_running.increaseReal(n);
        // Counts the step rather than its tasks, hence 1 and not n.
        m->steps_running.increaseReal(1);
    }
    book_resources_on(m);
    // With the flag set, the machine's figures are ready to be reduced and the CPUs are taken at
    // once. Otherwise the step is parked on the unaccounted list, and release_machine uses that
    // list to tell that CPUs and windows were not taken here.
    if (m->flagSet(cmMachine::RECOVERY_ACCOUNTED)) {
        dprintfx(D_ALWAYS, 0, "startd already updated, decreasing resources.\n");
        book_cpu_usages(usage, m, true);
        // Windows are left out only for a PREEMPTED step, and then only if there is a process view
        // and a cluster whose preemption_support() is not 3. If any of these conditions fails, the
        // windows are booked.
        if (!(state == PREEMPTED && ProcessView::current() && QxConfig::this_cluster &&
              QxConfig::this_cluster->preemption_support() != 3)) {
            dprintfx(D_NEGOTIATE, 0, "Increment_count:step %s uses adapters, adapterReqCount is %d  \n", id.c_str(),
                     adapter_reqs.size());
            book_windows_on(m, initiators_on(node, usage));
        }
    } else {
        dprintfx(D_QUEUES, 0, "Adding step %s to unaccounted_recovery_steps_list.\n", id.c_str());
        m->unaccounted_recovery_steps_list.add(this, "void cmStep::increment_count()");
    }
    dprintfx(D_NEGOTIATE, D2_CONSUMABLE, "CONS %s: Resources decreased on machine %s for step %s\n", fn, m->name().c_str(),
             id.c_str());
}

// Recomputes the hard and soft end times from the dispatch time, the two interruption times and
// the limits. A dispatch at 1000 with interruptions of 30 and 20 and a hard limit of 600 ends at
// 1650. An unlimited limit leaves its end time fields as they were.
void cmStep::reconstruct_end_times() {
    // The step leaves the wall clock queues before its end times change; increment_count hands it
    // back to the view once the new times are set.
    leave_wallclock_queues();
    int d = dispatch_time;
    dprintfx(D_NEGOTIATE, 0, "step %s reconstructed dispatch time is %d\n", id.c_str(), d);
    int64_t interrupted = int64_t{interrupt_time1} + interrupt_time2;
    int h = i64toi32(hardWallClockLimit());
    dprintfx(D_NEGOTIATE, 0, "Step %s hard limit is %d\n", id.c_str(), h);
    if (!unlimitedWallClock(h)) {
        int end = clamp_int(int64_t{d} + interrupted + h);
        // The sum is made in 64 bits and then narrowed. A result smaller than the limit itself
        // means the start part was negative, and the end is then put at INT_MAX instead of at a
        // time long past.
        expected_end_time = initial_end_time = (end < h) ? INT_MAX : end;
        dprintfx(D_NEGOTIATE, 0, "step %s reconstructed end time is %d\n", id.c_str(), expected_end_time);
    }
    int s = i64toi32(softWallClockLimit());
    dprintfx(D_NEGOTIATE, 0, "Step %s soft limit is %d\n", id.c_str(), s);
    if (!unlimitedWallClock(s)) {
        int end = clamp_int(int64_t{d} + interrupted + s);
        soft_limit_end_time = (end < s) ? INT_MAX : end;
        dprintfx(D_NEGOTIATE, 0, "step %s reconstructed soft limit is %d\n", id.c_str(), soft_limit_end_time);
        // A soft limit that has already passed is marked as sent, so it counts as dealt with. The
        // mark is not cleared here when the limit still lies ahead.
        if (soft_limit_end_time <= time(nullptr)) soft_limit_sent = 1;
    }
}

// Books everything the step holds and rebuilds its end times. Under backfill the scheduling
// service does the booking in one call; under the others the floating resources and each machine
// are booked here. The caller must meet the queue requirement checked on entry.
void cmStep::increment_count() {
    ProcessView::requireQueues(__PRETTY_FUNCTION__);
    const StepUsages::Scope usages(this);   // each machine's booking asks after its usages
    dprintfx(D_NEGOTIATE, 0, "BF PR: increment_count(%s)\n", id.c_str());
    run_mach_count = machine_names.size();
    for (int i = 0; i < run_mach_count; i++) {
        // The machine registry keeps the machine; the table borrows it.
        run_mach[i] = dynamic_cast<cmMachine*>(cmMachine::find(machine_names[i], "void cmStep::increment_count()").get());
    }
    first_run_machine = run_mach_count > 0 ? run_mach[0] : nullptr;
    services::Preemption& sv = *Services::current().preemption;
    services::Scheduling& sched = *Services::current().scheduling;
    if (scheduler_type() == SchedulerTypes::BACKFILL) {
        if (mode == TORRIX) virtually_assigned = true;
        sched.book_requirements(this, true);   // locks the step's machines itself
        // The requirements are first booked in full and the preempted part is then given back, so
        // a suspended step ends up holding only what a suspension leaves it.
        if (state == PREEMPTED) {
            sv.preempt_used_resources(this);
            // Tells decrement_count and release_machine that this part is already returned;
            // without it the CPUs would be given back twice.
            preempted_resources_released = true;
        } else if (state != PREEMPT_PENDING) {
            if (class_rec) class_rec->steps_running.decreaseReal(1);
            if (user_rec) user_rec->steps_running.decreaseReal(1);
            if (group_rec) group_rec->steps_running.decreaseReal(1);
            if (schedd_machine) schedd_machine->steps_scheduled.decreaseReal(1);
            mpl_id = 0;
        }
    } else {
        sched.book_requirements(this, false);
        book_floating();
        dprintfx(D_NEGOTIATE, 0, "BF PR: node_count = %d\n", nodeCount());
        each_machine_usage(this, "void cmStep::increment_count()",
                           [this](Node& n, NodeMachineUsage& u, cmMachine* m) { book_machine(n, u, m); });
    }
    // Must come before manageWallclockQueue, which receives the step with its new end times. The
    // step is out of both queues in between.
    reconstruct_end_times();
    if (ProcessView* v = ProcessView::current()) v->manageWallclockQueue(this);
}

// Undoes the booking on one machine, under a single write guard. preempted is true only under
// backfill, for a step whose task counts have already been returned; its run class, machine and
// limit counts are then skipped, but it still leaves the machine's lists and releases its
// remaining resources.
void cmStep::release_machine(Node& node, NodeMachineUsage& usage, cmMachine* m, bool preempted) {
    const char* fn = "void cmStep::decrement_count()";
    MachineWriteGuard g(m, fn);
    leave_machine_steps(m, this, fn);
    int n = initiators_on(node, usage);
    if (!preempted) {
        RunClassRec* r = m->get_runclass(class_rec);
        if (!r)
            CMSTEP_FATAL(1030, "Server run class record not found for class %s on machine %s, for step %s",
                         class_name_of(this), m->name().c_str(), id.c_str());
        r->count.decreaseReal(n);
        if (class_rec && class_rec->isDataStage())
            m->dstg_tasks_running.decreaseReal(n);
        else
            m->tasks_running.decreaseReal(n);
        m->steps_running.decreaseReal(1);
        dprintfx(D_NEGOTIATE, 0, "%s: after decrement on machine %s, runclass_rec->count=%d tasks_running=%d steps_running=%d\n",
                 id.c_str(), m->name().c_str(), r->count.getReal(), m->tasks_running.getReal(), m->steps_running.getReal());
        if (node_usage == 3 || node_usage == 4) m->exclusive_use.setReal(0);
    }
    dprintfx(D_NEGOTIATE, 0, "%s: machine %s: exclusive use is %d\n", id.c_str(), m->name().c_str(),
             m->exclusive_use.getReal());
    // A step still on this list had its CPUs and windows deferred by book_machine, so there is
    // nothing to give back and it is only taken off the recovery lists.
    if (m->unaccounted_recovery_steps_list.holds(this)) {
        if (Ref<Step> parked = m->preemption_recovery_steps_list.take(this)) {
            dprintfx(D_QUEUES, 0, "Removing step %s from preemption_recovery_steps_list.\n", id.c_str());
            parked.reset(fn);
        }
        // take passes the list's hold to this Ref, and the reset below ends it under this
        // function's label.
        Ref<Step> held = m->unaccounted_recovery_steps_list.take(this);
        dprintfx(D_QUEUES, 0, "Removing step %s from unaccounted_recovery_steps_list.\n", id.c_str());
        held.reset(fn);
    } else {
        // A preempted step gave its CPUs back when it was suspended.
        if (!preempted_resources_released) book_cpu_usages(usage, m, false);
        Services::current().network->release_network(this, m, n, false);
    }
    // Tasks come back in both regimes: the tracker booked them under the
    // backfill scheduler, book_machine did under the others.
    if (!preempted) {
        if (group_rec) group_rec->cur_total_tasks.decreaseReal(n);
        if (class_rec) class_rec->cur_total_tasks.decreaseReal(n);
        if (user_rec) user_rec->cur_total_tasks.decreaseReal(n);
        if (class_user_rec) class_user_rec->cur_total_tasks.decreaseReal(n);
        dprintfx(D_NEGOTIATE, 0, "%s: after decrement, cur_total_tasks for class=%d user=%d class-user=%d group=%d\n",
                 id.c_str(), class_rec ? class_rec->cur_total_tasks.getReal() : 0,
                 user_rec ? user_rec->cur_total_tasks.getReal() : 0,
                 class_user_rec ? class_user_rec->cur_total_tasks.getReal() : 0,
                 group_rec ? group_rec->cur_total_tasks.getReal() : 0);
    }
    // Runs for preempted and unaccounted steps as well, because book_machine books these resources
    // regardless of state or recovery.
    release_resources_on(m);
    dprintfx(D_NEGOTIATE, D2_CONSUMABLE, "CONS %s: called releaseResources for step %s (STATE: %s) mpl: %d\n", fn, id.c_str(),
             Step::stateName(state), mpl_id);
}

// Takes this step out of the chain of steps waiting for adapter windows and passes its own waiters
// on to its holder. If B waits on A and C waits on B, then after B leaves, A lists C and C names A
// as its holder. Without a process view nothing changes.
void cmStep::window_handover() {
    ProcessView* view = ProcessView::current();
    if (!view) return;
    BTreeManager<cmStep, string>& steps = view->steps();
    string holder = window_holder_id;
    Ref<cmStep> p = Ref<cmStep>::adopt(holder.empty() ? nullptr : steps.find_r(&holder),
                                       "void cmStep::decrement_count()");
    // Set only if the holder really lists this step. A holder id alone may be stale, and waiters
    // are not attached on the strength of it.
    bool listed = false;
    if (p) {
        for (int i = 0; i < p->waiting_steps.size(); i++)
            if (p->waiting_steps[i] == id) {
                p->waiting_steps.remove(i);
                listed = true;
                break;
            }
    }
    SimpleVector<cmStep*> mine(0, 5);
    for (int i = 0; i < waiting_steps.size(); i++) {
        string wid = waiting_steps[i];
        Ref<cmStep> w = Ref<cmStep>::adopt(steps.find_r(&wid), "void cmStep::decrement_count()");
        // Waiters that cannot be found are skipped. The others get the holder's id, or an empty
        // one when this step was not listed, which leaves them with no holder.
        if (w) w->window_holder_id = (listed && p) ? p->id : string("");
    }
    if (listed && p && waiting_steps.size() > 0) {
        for (int i = 0; i < waiting_steps.size(); i++) p->waiting_steps.insert(waiting_steps[i]);
        waiting_steps.clear();
    }
    // Tested after the waiters have moved over, so a holder that has just inherited some keeps its
    // pending mark.
    if (p && p->waiting_steps.size() == 0) p->window_handover_pending = false;
}

// Gives back what the step has booked and resets its booking marks. Two early exits come first: a
// backfill step with nothing real booked, and a step under another scheduler that carries
// assignment counts only. After that come machines, windows, floating resources and finally the
// step's own fields.
void cmStep::decrement_count() {
    const char* fn = "void cmStep::decrement_count()";
    ProcessView::requireQueues(fn);
    const StepUsages::Scope usages(this);
    bool backfill = scheduler_type() == SchedulerTypes::BACKFILL;
    // Taken before any flag is cleared, as the steps below still need to know whether the
    // suspension already returned the counts.
    bool preempted = backfill && (state == PREEMPTED || preempted_resources_released);
    if (backfill && !(step_flags & STEP_REAL_BOOKED)) {
        dprintfx(D_TREES, 0, "%s: Step %s does not consume real resources. No action taken.\n", fn, id.c_str());
        return;
    }
    // A hold-and-defer step that holds machines but never started carries its assignment counts only.
    if (!backfill && (step_flags & STEP_ASSIGN_COUNTED)) {
        Services::current().scheduling->release_assignment(this, true);
        return;
    }
    dprintfx(D_TREES, 0, "%s: Step %s consumes real resources. Proceeding to decrement counts.\n", fn, id.c_str());
    // Cleared before the release starts, so under backfill a second call stops at the test above
    // and does not lower the counts again.
    step_flags &= ~static_cast<unsigned>(STEP_REAL_BOOKED);
    // The other schedulers gave a suspended step's machine counts back at
    // the suspend: they come back first, so that they are given up once.
    if (!backfill && preempted_resources_released) resume_used_resources();

    // Only a scale-across step stands for its whole run on the main's one
    // machine; the main cluster's own steps give back every machine they hold.
    if (scale_across_main() && is_scale_across(this)) {
        Node* first = nodes.at(0);
        NodeMachineUsage* u = first ? first->machines.at(0) : nullptr;
        {
            // This block ends the machine's lock and reference before the limit records are
            // touched. The guard is declared after m and so is destroyed first, while the machine
            // is still held.
            Ref<cmMachine> m = u ? usage_machine(*u, fn) : Ref<cmMachine>();
            if (!m) CMSTEP_FATAL(957, "Invalid machine objects\n");
            MachineWriteGuard g(m.get(), fn);
            leave_machine_steps(m.get(), this, fn);
            release_resources_on(m.get());
        }
        // The task count comes from the scale-across data rather than from the nodes, and is 0
        // without that data, which makes the changes below harmless.
        int n = _scale_across_step_data ? _scale_across_step_data->sync_tasks : 0;
        if (backfill && !preempted) {
            if (user_rec) user_rec->cur_total_tasks.decreaseReal(n);
            if (group_rec) group_rec->cur_total_tasks.decreaseReal(n);
            if (class_user_rec) class_user_rec->cur_total_tasks.decreaseReal(n);
            if (class_rec) class_rec->cur_total_tasks.decreaseReal(n);
            dprintfx(D_NEGOTIATE, 0, "%s: after decrement, cur_total_tasks for class=%d user=%d class-user=%d group=%d\n",
                     id.c_str(), class_rec ? class_rec->cur_total_tasks.getReal() : 0,
                     user_rec ? user_rec->cur_total_tasks.getReal() : 0,
                     class_user_rec ? class_user_rec->cur_total_tasks.getReal() : 0,
                     group_rec ? group_rec->cur_total_tasks.getReal() : 0);
            if (class_rec) {
                class_rec->num_init_avail.increaseReal(n);
                dprintfx(D_NEGOTIATE, 0, "SA: %s: after decrement, numInitAvail for class=%d\n", id.c_str(),
                         class_rec->num_init_avail.getReal());
            }
        }
    } else {
        each_machine_usage(this, fn, [&](Node& n, NodeMachineUsage& u, cmMachine* m) {
            release_machine(n, u, m, preempted);
        });
    }
    // A false window_release_direct skips the handover for this call only; it is set back to true
    // just below.
    if (window_release_direct) window_handover();
    window_handover_pending = false;
    window_release_direct = true;
    // Lowered once per step, outside the machine loop, so a step on several machines is not
    // subtracted several times.
    if (backfill && !preempted && class_user_rec) class_user_rec->steps_running.decreaseReal(1);
    release_floating();
    // The pointers are borrowed, so they are dropped without a release. Both bounds are tested
    // because the count and the table size are kept separately.
    for (int i = 0; i < run_mach_count && i < run_mach.size(); i++) run_mach[i] = nullptr;
    // Has to follow the machine loop: release_machine reads this flag to decide whether the CPUs
    // still need returning.
    preempted_resources_released = false;
    adapter_windows_booked = false;
    windows_lent = false;
    // What a suspension gave back is not taken again by a step that ends.
    suspended_windows.clear();
    preempted_start_mark = false;
    suspended_floating.clear();
    if (mode == TORRIX) {
        if (zb_partition) {
            // The partition's use is cleared while the step still points to it; the pointer and
            // the id go afterwards.
            Services::current().partitions->partition_clear_use(zb_partition);
            zbPartition(nullptr);
        }
        zb_partition_id = "";
        dprintfx(D_NEGOTIATE, 0, "cmStep::decrement_count: step %s in %s: zbStepSize=%d is to be reset to 0\n",
                 id.c_str(), Step::stateName(state), zb_step_size);
        zb_step_size = 0;
        virtually_assigned = false;
    }
    network_usages.clearList();
    dprintfx(D_NEGOTIATE, 0, "cmStep::decrement_count: step %s clear network usage.\n", id.c_str());
}
