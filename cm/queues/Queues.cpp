// The step queues: each step in the place its state calls for, taken out again and re-filed.
#include <sys/time.h>

#include <new>

#include "cm/limits/AuxClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/UserRec.h"
#include "cm/queues/Queues.h"
#include "cm/queues/ReservationHooks.h"
#include "cm/queues/StepQueues.h"
#include "cm/base/CallerHolds.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/limits/ClassRec.h"
#include "cm/machines/cmMachine.h"
#include "cm/torrix/cmZbManager.h"
#include "job/model/LockForms.h"
#include "log/Log.h"
#include "thread/LockGuard.h"
#include "thread/TimeDelayQueue.h"

namespace {


// Moves steps between the queues that match their states and keeps the trees, counters and flags
// in line with them. enqueue_step picks the queue by state and may itself change the state, for
// example to hold or deferred. dequeue_step searches by the current state, so callers dequeue
// first, then change state or flags, then enqueue again. The queue lock and the step's write lock
// guard these moves, and a step missing from its expected place ends the process. add_step_queue
// brings in a new step, and update_step_queue brings a known one in line with its schedd's report.
constexpr int kHoldMarks = Step::MOVE_HOLD | Step::SYSTEM_HOLD | Step::USER_HOLD | Step::RESOURCE_HOLD;

struct timeval now_tv() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv;
}

}  // namespace

StepQueues::StepQueues(ProcessView& process, TimeDelayQueue& deferred, TimeDelayQueue& assigned,
                       TimeDelayQueue& inactive, StaticTrees trees)
    : process_(process), deferredqueue_(deferred), assignedqueue_(assigned), inactivequeue_(inactive), trees_(trees) {}

// ---- small helpers shared by the queue files ----------------------------------------
cmMachine* cm_first_run_machine(cmStep* s) { return s->run_mach.size() > 0 ? s->run_mach[0] : nullptr; }

bool cm_any_node_has_machines(cmStep* s) {
    UiLink<Node>* c = nullptr;
    for (Node* n = s->nodes.next(c); n; n = s->nodes.next(c))
        if (n->machines.size() > 0) return true;
    return false;
}

// Looks at the first node alone: a step with machines on its second node only gives false here and
// true in cm_any_node_has_machines. enqueue_step_running uses the pair to tell an unassigned step
// from one with contradictory records.
bool cm_first_node_has_machines(cmStep* s) {
    UiLink<Node>* c = nullptr;
    Node* n = s->nodes.next(c);
    return n != nullptr && n->machines.size() > 0;
}

// True when the step names no reservation, or when its binding method is 8. enqueue_step_idle and
// dequeue_step both ask this to decide whether a wait queue is involved, so the answer must not
// change while the step is filed. If it turned true in between, dequeue_step would search a queue
// the step never entered and end the process.
bool cm_unbound_or_soft(cmStep* s) {
    bool names_reservation = !s->requested_reservation_id.empty() || s->reservation_id.length() > 0;
    return !names_reservation || s->binding_method == 8;
}

// The step must be in both trees: a missing record counts like a missing step and ends the
// process. The callers here follow with add_to_user, which files the step anew.
void cm_remove_from_queued_trees(cmStep* s) {
    if (!s->class_user_rec || !s->class_user_rec->queued_queue.dequeue(s))
        QX_QUEUES_FATAL("Step %s not in user class queue.", s->id.c_str());
    if (!s->class_group_rec || !s->class_group_rec->queued_queue.dequeue(s))
        QX_QUEUES_FATAL("Step %s not in group class queue.", s->id.c_str());
}

// Counterpart of cm_remove_from_queued_trees for steps that were not admitted. Its callers clear
// HELD_MASK before they pass the step to add_to_user.
void cm_remove_from_not_queued_trees(cmStep* s) {
    if (!s->class_user_rec || !s->class_user_rec->not_queued_queue.dequeue(s))
        QX_QUEUES_FATAL("Step %s not in user class not queued queue.", s->id.c_str());
    if (!s->class_group_rec || !s->class_group_rec->not_queued_queue.dequeue(s))
        QX_QUEUES_FATAL("Step %s not in group class not queued queue.", s->id.c_str());
}

// The running counts: schedd machine, user, group, class, and class-user,
// which the backfill scheduler's booking keeps itself.
void cm_running_counts(cmStep* s, int delta) {
    // The amounts take a magnitude, not a signed change: a delta of -1 becomes decreaseReal(1).
    auto change = [delta](ResourceAmount<int>& a) {
        if (delta > 0)
            a.increaseReal(delta);
        else
            a.decreaseReal(-delta);
    };
    if (s->schedd_machine) change(s->schedd_machine->steps_scheduled);
    if (s->user_rec) change(s->user_rec->steps_running);
    if (s->group_rec) change(s->group_rec->steps_running);
    if (s->class_rec) change(s->class_rec->steps_running);
    const ProcessView* view = ProcessView::current();
    const bool backfill = view != nullptr && view->schedulerType() == ProcessView::kBackfill;
    // Without a current process view the scheduler counts as not backfill, and the class-user
    // count is kept here.
    if (s->class_user_rec && !backfill) change(s->class_user_rec->steps_running);
}

// Microseconds since the start second. With start_time 990 and now at 1000 s and 250000 us, the
// result is 10 * 1000000 + 250000 = 10250000. The seconds are widened to 64 bits before the
// subtraction.
double rescan_stamp(const struct timeval& now, int start_time) {
    return double(int64_t(now.tv_sec) - start_time) * 1000000.0 + double(now.tv_usec);
}

// The class is flagged only if the step has a class record, but the step gets its new stamp either
// way.
void StepQueues::mark_rescan(cmStep* step, int start_time) {
    if (step->class_rec) step->class_rec->flags |= ClassRec::RESCAN;
    step->step_stamp = rescan_stamp(now_tv(), start_time);
}

// Number and position are written under one lock, so that waitingQueue reads a pair that belongs
// together. The dequeue paths write 0, 0 to say that the step has no place.
void StepQueues::setWaitingQueue(cmStep* step, int number, int position) {
    static const char* const fn = "void cm::setWaitingQueue(cmStep*, int, int)";
    WriteGuard g(step->waitingQueueLock(), fn, lock_forms::kWaitingQueue);
    step->wait_queue_number = number;
    step->wait_queue_position = position;
}

void StepQueues::waitingQueue(cmStep* step, int* number, int* position) {
    ReadGuard g(step->waitingQueueLock(), "void cm::waitingQueue(cmStep*, int*, int*)");
    *number = step->wait_queue_number;
    *position = step->wait_queue_position;
}

// Bits add up until someone clears them: a step entering the global wait queue sets 2, one
// entering the fastpath sets 4, and together they leave 6. The lock keeps two callers from losing
// each other's bit.
void StepQueues::markDirty(int bit) {
    WriteGuard g(queueDirtyFlagsLock, "void cm::markDirty(int)");
    queue_dirty_flags |= bit;
}

// ---- record lookups -------------------------------------------------------------------
namespace {
// The record of `name` in `path`, made and filed when there is none; the
// process ends with `no_storage` when it cannot be made.
template <class Rec>
Rec* find_or_file(BTreePath<Rec, char>& path, char* name, const char* no_storage) {
    // The lookup works in the tree's own path_vector, which insert_element then uses for the new
    // record. Nothing else may use this tree between the two calls, which is why the callers must
    // hold the queue lock.
    void* found = path.locate_value(path.path_vector, name, nullptr);
    if (found) return static_cast<Rec*>(found);
    Rec* rec = nullptr;
    // The nothrow form covers the record's own allocation, and the catch covers a bad_alloc thrown
    // while its constructor runs. Both end with a null record and the same fatal message.
    try {
        rec = new (std::nothrow) Rec(name);
    } catch (const std::bad_alloc&) {
        rec = nullptr;
    }
    if (rec == nullptr) QX_QUEUES_FATAL("%s", no_storage);
    path.insert_element(path.path_vector, rec);
    return rec;
}
}  // namespace

// Does not return null: an unknown name gets a new record, and a failed allocation ends the
// process. Asking again for the same name finds the record filed the first time.
UserRec* StepQueues::do_get_user(char* name) {
    ProcessView::requireQueues("UserRec* cm::do_get_user(char*)");
    return find_or_file(trees_.userpath, name, "No storage for a user record.");
}

GroupRec* StepQueues::do_get_group(char* name) {
    ProcessView::requireQueues("GroupRec* cm::do_get_group(char*)");
    return find_or_file(trees_.grouppath, name, "No storage for a group record.");
}

// ---- placement ----------------------------------------------------------------------------
int StepQueues::enqueue_step(cmStep* step) {
    // Returns the state the step has after placement, which can differ from the one it came with:
    // an IDLE step under a hold mark returns HOLD. A step discarded because it has no machines
    // returns 1, and that exit skips the update of the enqueue time.
    ProcessView::requireQueues("int cm::enqueue_step(cmStep*)");
    if (step != nullptr) QX_REQUIRE_WRITE(step->stepLock(), "int cm::enqueue_step(cmStep*)");
    dprintfx(D_QUEUES, 0, "enqueue_step %s.\n", step->id.c_str());
    enqueue_step_reservation(step);
    // A Torrix manager is made only with the Torrix support; its job counts come with it.
    if (cmZbManager* zb = process_.torrixManager(); zb != nullptr && step->isTorrix())
        zb->incrementZbJobCounts(step->state);
    switch (step->state) {
    case Step::IDLE:
        enqueue_step_idle(step);
        break;
    case Step::PENDING:
    case Step::STARTING:
    case Step::RUNNING:
    case Step::VACATE_PENDING:
    case Step::RESUME_PENDING:
        if (int r = enqueue_step_running(step)) return r;
        break;
    case Step::REMOVE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOTRUN:
        if (int r = enqueue_step_completed(step, 0)) return r;
        break;
    case Step::TERMINATED:
        enqueue_step_terminated(step);
        return Step::TERMINATED;
    // HOLD and DEFERRED are reached through IDLE only. enqueue_step_idle derives them from the
    // hold marks and the start date, and dequeue_step turns them back into IDLE, so a step still
    // in one of them here was not dequeued first.
    case Step::HOLD:
        QX_QUEUES_FATAL("Step %s cannot be enqueued hold.", step->id.c_str());
    case Step::DEFERRED:
        QX_QUEUES_FATAL("Step %s cannot be enqueued deferred.", step->id.c_str());
    case Step::NOTQUEUED:
        // A step arriving as NOTQUEUED must still be in the queued trees of its user and group, or
        // the process ends here.
        cm_remove_from_queued_trees(step);
        add_to_user(step);
        if (!step->class_rec->not_queued_queue.enqueue(step, step))
            QX_QUEUES_FATAL("Step %s already in class not queued queue.", step->id.c_str());
        break;
    case Step::PREEMPTED:
    case Step::PREEMPT_PENDING:
        if (enqueue_step_preempted(step)) return 1;
        break;
    default:
        QX_QUEUES_FATAL("Step %s has been enqueued in unrecognizable state %d.", step->id.c_str(), step->state.load());
    }
    // The comparison uses the state after placement. Filing a step again in the same state keeps
    // its old time, so enqueue_time tells when the step entered the state and not when it was last
    // moved.
    if (step->state != step->last_enqueue_state) gettimeofday(&step->enqueue_time, nullptr);
    step->last_enqueue_state = step->state;
    return step->state;
}

void StepQueues::enqueue_step_idle(cmStep* step) {
    holds::queues_and_step(step, "void cm::enqueue_step_idle(cmStep*)");
    const char* id = step->id.c_str();
    StepVars* vars = step->stepVars();
    int start_date = vars ? vars->start_date : 0;
    int now = static_cast<int>(::time(nullptr));
    bool placed = false;
    // Hold marks win over a start date in the future: a step with both is filed as held, and the
    // date is looked at again when it is enqueued without the marks.
    if ((step->flags & kHoldMarks) != 0) {
        dprintfx(D_QUEUES, 0, "Step %s enqueued HOLD\n", id);
        cmStep::change_state(step, Step::HOLD);
        if (!enqueue_hold(step)) QX_QUEUES_FATAL("Step %s already in hold queue.", id);
        placed = true;
    } else if (start_date != 0 && start_date > now) {
        // The comparison is strict: a start date of 1000 defers the step at 999 but not at 1000.
        // Zero, or a step without variables, means no start date.
        step->deferred_date = start_date;
        dprintfx(D_QUEUES, 0, "Step %s enqueued DEFERRED,start time %d\n", id, start_date);
        cmStep::change_state(step, Step::DEFERRED);
        if (!deferredqueue_.enqueue(step)) QX_QUEUES_FATAL("Step %s already in deferred queue.", id);
        placed = true;
    }
    if (!placed) {
        step->deferred_date = 0;
        // Only a step with QUEUED_STEP may enter the wait queues. The others go to the class's not
        // queued queue below and get the state NOTQUEUED at the end.
        bool admitted = (step->step_flags & cmStep::QUEUED_STEP) != 0;
        // A step whose schedd is down gives up its place in the queued trees and is filed as not
        // queued. update_step_queue brings it back once the schedd reports the step again.
        if (admitted && (step->flags & Step::SCHEDD_DOWN) != 0) {
            cm_remove_from_queued_trees(step);
            add_to_user(step);
            admitted = false;
        } else if (admitted) {
            // A step that changed state since its last filing gets a new stamp. dequeue_step sets
            // the same flag on a step leaving NOTQUEUED, so that one is stamped as well.
            if (step->state != step->last_enqueue_state) step->step_flags |= cmStep::STEP_RESTAMP;
            if ((step->step_flags & cmStep::STEP_RESTAMP) != 0) mark_rescan(step, process_.startTime());
            // A step tied to a reservation skips both the fastpath and the global wait queue but
            // still enters the waiting queue of its class, where dequeue_step expects each
            // admitted idle step.
            if (cm_unbound_or_soft(step)) {
                if (step->fastpath) {
                    dprintfx(D_QUEUES, 0, "Step %s enqueued to fastpath\n", id);
                    enqueue_fastpath(step);
                } else {
                    dprintfx(D_QUEUES, 0, "Step %s enqueued globalwait IDLE\n", id);
                    enqueue_globalwait(step);
                }
            }
            if (!step->class_rec->waiting_queue.enqueue(step, step))
                QX_QUEUES_FATAL("Step %s already in class queue.", id);
            placed = true;
        }
        if (!placed) {
            if (!step->class_rec->not_queued_queue.enqueue(step, step))
                QX_QUEUES_FATAL("Step %s already in class not queued queue.", id);
            dprintfx(D_QUEUES, 0, "Step %s enqueued NOTQUEUED\n", id);
        }
    }
    // 5. Machines the idle step still holds.
    if (cm_first_run_machine(step) == nullptr) {
        // With no machine left, what an earlier run wrote about its end is wiped, so that the step
        // waits with a clean completion code and date.
        step->run_mach_count = 0;
        step->completion_code = 0;
        step->setExitCodeForDstgSteps();
        step->completion_date = 0;
    } else if (!step->starting && step->top_dog_rec == nullptr && cm_any_node_has_machines(step)) {
        // Reached only by a step that is neither starting nor a top dog; those keep their
        // machines. The counts are given back while the machines are still attached, the order
        // dequeue_step keeps too.
        step->decrement_count();
        // The mark works once: it is cleared here, so a later filing of the same step does not
        // drop the partition and transform the step again.
        if (step->vacated_mark) {
            step->zbPartition(nullptr);
            step->transformStep();
            step->vacated_mark = 0;
        }
        step->removeMachines();
        step->run_mach_count = 0;
    }
    step->preempted_resources_released = false;
    check_maxrunning(step);
    if (step->state == Step::IDLE) {
        // The state must match the queue chosen above, because dequeue_step searches by state and
        // ends the process for an IDLE step without QUEUED_STEP.
        if ((step->step_flags & cmStep::QUEUED_STEP) == 0) cmStep::change_state(step, Step::NOTQUEUED);
        return;
    }
    // Held or deferred now: filed as not queued.
    if ((step->step_flags & cmStep::QUEUED_STEP) != 0) {
        // A held or deferred step may not stay in the queued trees, so an admitted one is taken
        // out and handed to add_to_user again.
        cm_remove_from_queued_trees(step);
        add_to_user(step);
    } else if ((step->flags & cmStep::HELD_MASK) != 0) {
        cm_remove_from_not_queued_trees(step);
        // Cleared before add_to_user, as in update_step_queue, so that add_to_user sees the step
        // without these bits.
        step->flags &= ~cmStep::HELD_MASK;
        add_to_user(step);
    }
}

// Returns 0 when the step is filed and 1 when it was discarded. With neither node machines nor a
// run machine the step is terminated and the daemon goes on. A run machine with no machine on any
// node is a contradiction in the records and ends the process.
int StepQueues::enqueue_step_running(cmStep* step) {
    holds::queues_and_step(step, "int cm::enqueue_step_running(cmStep*)");
    const char* id = step->id.c_str();
    // RUNNING and VACATE_PENDING go to the first machine's running queue, while PENDING, STARTING
    // and RESUME_PENDING go to its pending queue. dequeue_step splits the states the same way, and
    // the two must stay alike.
    bool running = step->state == Step::RUNNING || step->state == Step::VACATE_PENDING;
    dprintfx(D_QUEUES, 0, running ? "Step %s enqueued RUNNING\n" : "Step %s enqueued PENDING\n", id);
    if (!cm_first_node_has_machines(step)) {
        if (cm_first_run_machine(step) == nullptr) {
            dprintfx(D_ALWAYS, 0, ">>>>\n");
            dprintfx(D_ALWAYS, 0, ">>>>\n");
            dprintfx(D_ALWAYS, 0, ">>>> No machines assigned to pending or running step %s; step discarded\n", id);
            dprintfx(D_ALWAYS, 0, ">>>>\n");
            dprintfx(D_ALWAYS, 0, ">>>>\n");
            cmStep::change_state(step, Step::TERMINATED);
            enqueue_step_terminated(step);
            return 1;
        }
        if (!cm_any_node_has_machines(step))
            QX_QUEUES_FATAL("No machines assigned to pending or running step %s.", id);
    }
    if (cm_first_run_machine(step) == nullptr) {
        // The nodes have machines but the run list is empty, so the step is counted now and any
        // earlier completion data is reset.
        step->increment_count();
        step->completion_code = 0;
        step->setExitCodeForDstgSteps();
        step->completion_date = 0;
    }
    // These counts cover pending steps as well, unlike running_steps below: a STARTING step adds
    // one to steps_running and nothing to running_steps. dequeue_step takes them back by the same
    // split.
    cm_running_counts(step, +1);
    step->preempted_resources_released = false;
    // Read only now, after increment_count: whichever way the step came, it must have a first run
    // machine here, since that machine's queue is to hold it.
    cmMachine* first = cm_first_run_machine(step);
    if (first == nullptr) QX_QUEUES_FATAL("No machines assigned to pending or running step %s.", id);
    if (running) {
        if (!first->enqueue_running(step)) QX_QUEUES_FATAL("Step %s already in running queue.", id);
        if (step->user_rec) step->user_rec->running_steps++;
        if (step->group_rec) step->group_rec->running_steps++;
        if (step->class_user_rec) step->class_user_rec->running_steps++;
        string attr("machine.");
        // A step named "0" gives the attribute "machine.0", with the name of its first machine as
        // the value.
        attr += step->name;
        dprintfx(D_QUEUES, 0, "Adding to job attributes %s and %s\n", attr.c_str(), first->name().c_str());
        jobAttributes(step->cm_job.get()).set_text(attr.c_str(), first->name().c_str());
    } else {
        if (!first->enqueue_pending(step)) QX_QUEUES_FATAL("Step %s already in pending queue.", id);
    }
    return 0;
}

// The preempted initiators of the step's machines, raised or lowered.
void StepQueues::preempted_initiators(cmStep* step, int sign, const char* fn, const char* what) {
    StepVars* vars = step->stepVars();
    // Steps with either data staging flag are counted in a counter of their own, so the flags must
    // be the same when the step is dequeued.
    bool dstg = vars && (vars->flags & (cmStep::VARS_DSTG_IN | cmStep::VARS_DSTG_OUT)) != 0;
    UiLink<Node>* nc = nullptr;
    for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc)) {
        int per_instance = n->totalTasks();
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc)) {
            Ref<cmMachine> m = usage_machine(*u, fn);
            // A usage whose machine cannot be found is passed over, and the others are still
            // counted.
            if (!m) continue;
            {
                // The lock is taken for one machine at a time and released before the next, so two
                // machine locks are not held together here.
                MachineWriteGuard g(m.get(), fn);
                int& counter = dstg ? m->preempted_dstg_starters : m->preempted_starters;
                // With 4 tasks in the node and a usage count of 2, enqueueing adds 8 and
                // dequeueing takes the same 8 off. The counters come back to their old values only
                // if the node's machines stay unchanged while the step is preempted.
                counter += sign * per_instance * u->count();
                dprintfx(D_QUEUES, 0,
                         dstg ? "%s: dstg_preempted_initiators %s to %d on machine %s\n"
                              : "%s: preempted_initiators %s to %d on machine %s\n",
                         what, sign > 0 ? "incremented" : "decremented", counter, m->name().c_str());
            }
        }
    }
}

// Returns 0 when the step is filed and 1 when it was terminated for want of machines. It is
// stricter than enqueue_step_running: a run machine without any machine on the first node ends the
// process, with no look at the other nodes.
int StepQueues::enqueue_step_preempted(cmStep* step) {
    static const char* const fn = "void cm::enqueue_step_preempted(cmStep*)";
    holds::queues_and_step(step, fn);
    if (!cm_first_node_has_machines(step)) {
        if (cm_first_run_machine(step) != nullptr)
            QX_QUEUES_FATAL("No machines assigned to pending or running step %s.", step->id.c_str());
        dprintfx(D_ALWAYS, 0, ">>>>\n");
        dprintfx(D_ALWAYS, 0, ">>>>\n");
        dprintfx(D_ALWAYS, 0, ">>>> No machines assigned to pending or running step %s; step discarded\n",
                 step->id.c_str());
        dprintfx(D_ALWAYS, 0, ">>>>\n");
        dprintfx(D_ALWAYS, 0, ">>>>\n");
        cmStep::change_state(step, Step::TERMINATED);
        enqueue_step_terminated(step);
        return 1;
    }
    bool counted_now = false;
    if (cm_first_run_machine(step) == nullptr) {
        step->increment_count();
        step->completion_code = 0;
        step->setExitCodeForDstgSteps();
        step->completion_date = 0;
        // Remembers that increment_count ran just now, so that the running counts are not raised a
        // second time below.
        counted_now = true;
    }
    preempted_initiators(step, +1, fn, "enqueue_step_preempted");
    // Only the backfill scheduler has a preempted step added to the running counts.
    if (process_.schedulerType() == ProcessView::kBackfill && !counted_now) cm_running_counts(step, +1);
    // A named initiator means a system preemption, an empty one a user preemption.
    // dequeue_preempted does not read this field but tries both queues, so it may change while the
    // step is filed.
    if (!step->preemption_initiator.empty())
        enqueue_step_system_preempted(step);
    else
        enqueue_step_user_preempted(step);
    return 0;
}

void StepQueues::enqueue_step_system_preempted(cmStep* step) {
    holds::queues_and_step(step, "void cm::enqueue_step_system_preempted(cmStep*)");
    dprintfx(D_QUEUES, 0, "Step %s enqueued system preempted\n", step->id.c_str());
    enqueue_systempreempted(step);
}

void StepQueues::enqueue_step_user_preempted(cmStep* step) {
    holds::queues_and_step(step, "void cm::enqueue_step_user_preempted(cmStep*)");
    dprintfx(D_QUEUES, 0, "Step %s enqueued user preempted\n", step->id.c_str());
    enqueue_userpreempted(step);
}

namespace {
// Moves the step's user, group and class-user counts of system-preempted
// (`sys`) or user-preempted queued steps by `by`, then logs the user's and
// the group's under `fn`.
void count_preempted(cmStep* step, int by, bool sys, const char* fn) {
    // The explicit int& return type makes += change the record itself and not a copy. The auto
    // parameter lets one lambda serve user, group and class-user records.
    const auto count = [sys](auto* rec) -> int& {
        return sys ? rec->sys_preempted_steps_queued : rec->user_preempted_steps_queued;
    };
    // A step without one of these records is simply not counted there, and the log line shows 0
    // for a missing user or group.
    if (step->user_rec) count(step->user_rec) += by;
    if (step->group_rec) count(step->group_rec) += by;
    if (step->class_user_rec) count(step->class_user_rec) += by;
    const char* name = sys ? "sys_preempted_steps_queued" : "user_preempted_steps_queued";
    dprintfx(D_QUEUES, 0, "%s: user_rec %s = %d , group_rec %s=%d \n", fn, name,
             step->user_rec ? count(step->user_rec) : 0, name, step->group_rec ? count(step->group_rec) : 0);
}
}  // namespace

void StepQueues::enqueue_systempreempted(cmStep* step) {
    holds::queues_and_step(step, "void cm::enqueue_systempreempted(cmStep*)");
    dprintfx(D_QUEUES, 0, "enqueue_systempreempted:  systempreemptedpath count is %d.\n", systempreemptedpath.count());
    if (!systempreemptedpath.enqueue(step, step))
        QX_QUEUES_FATAL("Step %s already in system preempted queue.", step->id.c_str());
    // Only the system preempted queue marks itself dirty; enqueue_userpreempted sets no bit.
    markDirty(1);
    dprintfx(D_QUEUES, 0, "enqueue_systempreempted:  after enqueue, systempreemptedpath.count is %d\n",
             systempreemptedpath.count());
    count_preempted(step, 1, true, "enqueue_systempreempted");
}

void StepQueues::enqueue_userpreempted(cmStep* step) {
    holds::queues_and_step(step, "void cm::enqueue_userpreempted(cmStep*)");
    dprintfx(D_QUEUES, 0, "enqueue_userpreempted:  userpreemptedpath count is %d.\n", userpreemptedpath.count());
    // This tree is keyed by the step's id, while the system preempted one is keyed by the step
    // itself. The dequeue has to pass the same kind of key.
    if (!userpreemptedpath.enqueue(step, &step->id))
        QX_QUEUES_FATAL("Step %s already in user preempted queue.", step->id.c_str());
    dprintfx(D_QUEUES, 0, "enqueue_userpreempted:  after enqueue, userpreemptedpath.count is %d\n",
             userpreemptedpath.count());
    count_preempted(step, 1, false, "enqueue_userpreempted");
}

void StepQueues::enqueue_fastpath(cmStep* step) {
    static const char* const fn = "void cm::enqueue_fastpath(cmStep*)";
    holds::queues_and_step(step, fn);
    dprintfx(D_QUEUE_DUMP, 0, "%s: before enqueue, fastpath count is %d\n", fn, fastpath.count());
    if (!fastpath.enqueue(step, step)) QX_QUEUES_FATAL("Step %s already in fastpath queue.", step->id.c_str());
    markDirty(4);
    // The fastpath starts the eligible time anew at each entry, unlike enqueue_globalwait, which
    // may keep the earlier one.
    step->eligible(static_cast<long>(::time(nullptr)));
    dprintfx(D_QUEUE_DUMP, 0, "%s: after enqueue, fastpath count is %d\n", fn, fastpath.count());
}

void StepQueues::enqueue_globalwait(cmStep* step) {
    static const char* const fn = "void cm::enqueue_globalwait(cmStep*)";
    holds::queues_and_step(step, fn);
    dprintfx(D_QUEUE_DUMP, 0, "%s: before enqueue, globalwaitpath count is %d\n", fn, globalwaitpath.count());
    if (!globalwaitpath.enqueue(step, step))
        QX_QUEUES_FATAL("Step %s already in global wait queue.", step->id.c_str());
    markDirty(2);
    // A step that was IDLE before and already has an eligible time keeps it: one eligible since
    // 500 and filed again at 900 stays at 500. Coming from another state, or with no time set, it
    // gets 900.
    if (!(step->prev_state == Step::IDLE && step->eligible() != 0)) step->eligible(static_cast<long>(::time(nullptr)));
    dprintfx(D_QUEUE_DUMP, 0, "%s: after enqueue, globalwaitpath count is %d\n", fn, globalwaitpath.count());
}

namespace {
// `fn` names the caller in the trace of the queue lock check.
int static_tree_insert(BTreePath<cmStep, cmStep>& path, cmStep* step, const char* fn) {
    ProcessView::requireQueues(fn);
    // A step already in the tree is left alone and 0 is returned, 1 after an insertion. The caller
    // decides whether a duplicate is fatal.
    if (path.locate_value(path.path_vector, step, nullptr)) return 0;
    path.insert_element(path.path_vector, step);
    return 1;
}
int static_tree_remove(BTreePath<cmStep, cmStep>& path, cmStep* step, const char* fn) {
    ProcessView::requireQueues(fn);
    if (!path.locate_value(path.path_vector, step, nullptr)) return 0;
    // delete_element is told no step: it removes what the lookup has just located in path_vector.
    // The lookup must therefore come directly before it on the same tree.
    path.delete_element(path.path_vector);
    return 1;
}
}  // namespace

int StepQueues::enqueue_hold(cmStep* step) {
    return static_tree_insert(trees_.holdpath, step, "int cm::enqueue_hold(cmStep*)");
}
int StepQueues::enqueue_minimum(cmStep* step) {
    return static_tree_insert(trees_.minimumpath, step, "int cm::enqueue_minimum(cmStep*)");
}
int StepQueues::enqueue_completed(cmStep* step) {
    return static_tree_insert(trees_.completedpath, step, "int cm::enqueue_completed(cmStep*)");
}
int StepQueues::dequeue_hold(cmStep* step) {
    return static_tree_remove(trees_.holdpath, step, "int cm::dequeue_hold(cmStep*)");
}
int StepQueues::dequeue_completed(cmStep* step) {
    return static_tree_remove(trees_.completedpath, step, "int cm::dequeue_completed(cmStep*)");
}
int StepQueues::dequeue_minimum(cmStep* step) {
    return static_tree_remove(trees_.minimumpath, step, "int cm::dequeue_minimum(cmStep*)");
}

// ---- taking steps out ------------------------------------------------------------------------
void StepQueues::dequeue_step(cmStep* step) {
    // The state must still be the one the step was filed under, since it alone selects the queue.
    // HOLD, DEFERRED and NOTQUEUED steps come out as IDLE, and the other states are left for the
    // caller to change.
    holds::queues_and_step(step, "void cm::dequeue_step(cmStep*)");
    const char* id = step->id.c_str();
    dprintfx(D_QUEUES, 0, "dequeue_step %s.\n", id);
    dequeue_step_reservation(step);
    if (cmZbManager* zb = process_.torrixManager(); zb != nullptr && step->isTorrix())
        zb->decrementZbJobCounts(step->state);
    switch (step->state) {
    case Step::IDLE:
        if ((step->step_flags & cmStep::QUEUED_STEP) == 0)
            QX_QUEUES_FATAL("Step %s IDLE and QUEUED_STEP flag is not on.", id);
        // Being in the assigned queue is optional, so a miss is no error. A step found there holds
        // machines it has not started on, and these go back along with their counts.
        if (assignedqueue_.dequeue(step)) {
            step->decrement_count();
            step->removeMachines();
            step->run_mach_count = 0;
        }
        if (cm_unbound_or_soft(step)) {
            if (step->fastpath) {
                dprintfx(D_QUEUES, 0, "Dequeue %s from fastpath\n", id);
                dequeue_fastpath(step);
            } else {
                dprintfx(D_QUEUES, 0, "Dequeue %s from globalwait queue\n", id);
                dequeue_globalwait(step);
            }
        }
        if (!step->class_rec->waiting_queue.dequeue_front(step)) QX_QUEUES_FATAL("Step %s not in class queue.", id);
        break;
    case Step::PENDING:
    case Step::STARTING:
    case Step::RESUME_PENDING: {
        if (step->run_mach_count == 0) QX_QUEUES_FATAL("No processors assigned to pending step %s", id);
        cm_running_counts(step, -1);
        // The pending queue belongs to the first run machine, so the run list must not have
        // changed since the step was enqueued. The running case below depends on the same rule.
        cmMachine* first = cm_first_run_machine(step);
        if (first == nullptr || !first->dequeue_pending(step)) QX_QUEUES_FATAL("Step %s not in pending queue.", id);
        break;
    }
    case Step::RUNNING:
    case Step::VACATE_PENDING: {
        if (step->run_mach_count == 0) QX_QUEUES_FATAL("No processors assigned to running step %s", id);
        cm_running_counts(step, -1);
        if (step->user_rec) step->user_rec->running_steps--;
        if (step->group_rec) step->group_rec->running_steps--;
        if (step->class_user_rec) step->class_user_rec->running_steps--;
        cmMachine* first = cm_first_run_machine(step);
        if (first == nullptr || !first->dequeue_running(step)) QX_QUEUES_FATAL("Step %s not in running queue.", id);
        break;
    }
    case Step::REMOVE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOTRUN:
        if (!dequeue_completed(step)) QX_QUEUES_FATAL("Step %s not in completed queue.", id);
        break;
    case Step::TERMINATED:
        QX_QUEUES_FATAL("Step %s already terminated.", id);
    case Step::HOLD:
        if (!dequeue_hold(step)) QX_QUEUES_FATAL("Step %s not in hold queue.", id);
        cmStep::change_state(step, Step::IDLE);
        break;
    case Step::DEFERRED:
        if (!deferredqueue_.dequeue(step)) QX_QUEUES_FATAL("Step %s not in deferred queue.", id);
        cmStep::change_state(step, Step::IDLE);
        break;
    case Step::NOTQUEUED:
        if ((step->step_flags & cmStep::QUEUED_STEP) != 0)
            QX_QUEUES_FATAL("Step %s NOTQUEUED with QUEUED_STEP flag on.", id);
        if (!step->class_rec->not_queued_queue.dequeue(step))
            QX_QUEUES_FATAL("Step %s not in class not queued queue.", id);
        // Makes enqueue_step_idle give the step a new stamp and flag its class for a rescan when
        // it is next filed as admitted.
        step->step_flags |= cmStep::STEP_RESTAMP;
        cmStep::change_state(step, Step::IDLE);
        break;
    case Step::PREEMPTED:
        dequeue_preempted(step);
        break;
    case Step::PREEMPT_PENDING:
        if (process_.schedulerType() == ProcessView::kBackfill) cm_running_counts(step, -1);
        dequeue_preempted(step);
        break;
    default:
        break;
    }
}

// Tries the system preempted queue first and then the user preempted one. A miss in the first is
// normal, but a miss in both ends the process, because the initiator counters have already been
// lowered for a step that must be in one of them.
void StepQueues::dequeue_preempted(cmStep* step) {
    holds::queues_and_step(step, "void cm::dequeue_preempted(cmStep*)");
    preempted_initiators(step, -1, "void cm::dequeue_preempted(cmStep*)", "dequeue_preempted");
    if (dequeue_systempreempted(step)) return;
    dprintfx(D_QUEUES, 0, "dequeue_systempreempted returned 0, step not found\n");
    if (dequeue_userpreempted(step)) return;
    dprintfx(D_QUEUES, 0, "dequeue_userpreempted returned 0, step not found\n");
    QX_QUEUES_FATAL("Step %s not found in systempreempted or userpreempted queues.", step->id.c_str());
}

int StepQueues::dequeue_systempreempted(cmStep* step) {
    holds::queues_and_step(step, "int cm::dequeue_systempreempted(cmStep*)");
    dprintfx(D_QUEUES, 0, "dequeue_systempreempted:  systempreemptedpath count is %d.\n", systempreemptedpath.count());
    int r = systempreemptedpath.dequeue(step);
    dprintfx(D_QUEUES, 0, "dequeue_systempreempted:  systempreemptedpath.dequeue returned %d.\n", r);
    dprintfx(D_QUEUES, 0, "dequeue_systempreempted:  systempreemptedpath count is %d.\n", systempreemptedpath.count());
    // On a miss the change is 0, so the counts stay as they are and are only logged.
    count_preempted(step, r ? -1 : 0, true, "dequeue_systempreempted");
    // The place is forgotten only after a hit; on a miss the step may still be found in the user
    // preempted queue.
    if (r) setWaitingQueue(step, 0, 0);
    return r;
}

int StepQueues::dequeue_userpreempted(cmStep* step) {
    holds::queues_and_step(step, "int cm::dequeue_userpreempted(cmStep*)");
    dprintfx(D_QUEUES, 0, "dequeue_userpreempted:  userpreemptedpath count is %d.\n", userpreemptedpath.count());
    int r = userpreemptedpath.dequeue(&step->id);
    dprintfx(D_QUEUES, 0, "dequeue_userpreempted:  userpreemptedpath.dequeue returned %d.\n", r);
    dprintfx(D_QUEUES, 0, "dequeue_userpreempted:  userpreemptedpath count is %d.\n", userpreemptedpath.count());
    count_preempted(step, r ? -1 : 0, false, "dequeue_userpreempted");
    return r;
}

namespace {
// Takes the step out of a waiting queue (`name` in the counts' lines, `text`
// in the fatal one) and forgets its place in it.
void leave_wait_queue(BTreeManager<cmStep, cmStep>& queue, cmStep* step, const char* fn, const char* name,
                      const char* text) {
    holds::queues_and_step(step, fn);
    dprintfx(D_QUEUE_DUMP, 0, "%s: before dequeue, %s count is %d\n", fn, name, queue.count());
    // A started step mostly stands first in its queue.
    if (!queue.dequeue_front(step)) QX_QUEUES_FATAL("Step %s not in %s queue.", step->id.c_str(), text);
    StepQueues::setWaitingQueue(step, 0, 0);
    dprintfx(D_QUEUE_DUMP, 0, "%s: after dequeue, %s count is %d\n", fn, name, queue.count());
}
}  // namespace

void StepQueues::dequeue_fastpath(cmStep* step) {
    leave_wait_queue(fastpath, step, "void cm::dequeue_fastpath(cmStep*)", "fastpath", "fastpath");
}

void StepQueues::dequeue_globalwait(cmStep* step) {
    leave_wait_queue(globalwaitpath, step, "void cm::dequeue_globalwait(cmStep*)", "globalwaitpath",
                     "global wait");
}

// ---- new and known steps -----------------------------------------------------------------------
void StepQueues::add_step_queue(cmStep* step) {
    static const char* const fn = "void cm::add_step_queue(cmStep*)";
    // Holds a reference for the whole call, since the step is still used for the second dump after
    // its lock is released.
    Ref<cmStep> held(step, nullptr);
    // The step needs a schedd machine and may be filed under it only once; either failure ends the
    // process before other queues are touched.
    if (step->schedd_machine.get() == nullptr || !step->schedd_machine->schedd_steppath.enqueue(step, step))
        QX_QUEUES_FATAL("Step %s already in schedd queue.", step->id.c_str());
    // Read once, so that the dumps before and after come as a pair even if the log flags change in
    // between.
    bool dump = dprintf_flag_is_set(D_QUEUE_DUMP, 0);
    if (dump) {
        dprintfx(D_QUEUE_DUMP, 0, "Adding new step %s to system\n", step->id.c_str());
        dprintfx(D_QUEUE_DUMP, 0, "Queues before adding new step\n");
        dprintfx(D_QUEUE_DUMP, 0, "\n");
        process_.showQueues(step);
    }
    {
        StepWriteGuard g(step, fn, __LINE__);
        // Must precede enqueue_step, which may take the step out of its user's and group's trees
        // again and ends the process when it is not in them.
        add_to_user(step);
        enqueue_step(step);
    }
    if (dump) {
        dprintfx(D_QUEUE_DUMP, 0, "\n");
        dprintfx(D_QUEUE_DUMP, 0, "Queues after adding new step\n");
        process_.showQueues(step);
        dprintfx(D_QUEUE_DUMP, 0, "\n");
    }
}

namespace {

// The state a schedd's report stands for.
int normalise_reported(int state) {
    // Maps passing states to those the comparison works with: a schedd that reports PENDING for a
    // step known as STARTING agrees with it, and nothing is changed. A step about to complete or
    // be rejected still counts as RUNNING.
    switch (state) {
    case Step::UNEXPANDED: return Step::IDLE;
    case Step::REMOVE_PENDING: return Step::REMOVED;
    case Step::COMPLETE_PENDING:
    case Step::REJECT_PENDING: return Step::RUNNING;
    case Step::PENDING: return Step::STARTING;
    default: return state;
    }
}

// None keeps the known state silently, Log keeps it and writes the difference, and Apply takes
// over the reported state.
enum class Reconcile { None, Log, Apply };

// Called only when the two states differ. A report cannot move an idle or finished step, nor set a
// RUNNING one back to IDLE or STARTING, but a RUNNING step reported COMPLETED is applied.
Reconcile reconcile(int known, int reported) {
    switch (known) {
    case Step::IDLE:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOTRUN: return Reconcile::Log;
    case Step::PENDING: return reported == Step::IDLE ? Reconcile::None : Reconcile::Apply;
    case Step::STARTING: return reported == Step::IDLE ? Reconcile::Log : Reconcile::Apply;
    case Step::RUNNING:
        return (reported == Step::IDLE || reported == Step::STARTING) ? Reconcile::Log : Reconcile::Apply;
    case Step::HOLD:
    case Step::DEFERRED:
    case Step::NOTQUEUED: return reported == Step::IDLE ? Reconcile::None : Reconcile::Log;
    default: return Reconcile::None;
    }
}

}  // namespace

void StepQueues::update_step_queue(cmStep* known, cmStep* received, bool resent) {
    static const char* const fn = "void cm::update_step_queue(cmStep*, cmStep*)";
    StepWriteGuard g(known, fn, __LINE__);
    const char* id = known->id.c_str();
    bool schedd_down = (known->flags & Step::SCHEDD_DOWN) != 0;
    if (schedd_down && known->state == Step::IDLE) QX_QUEUES_FATAL("Step %s schedd is down but step is IDLE.", id);
    if (schedd_down && known->state == Step::NOTQUEUED) {
        // Leaves the step IDLE and out of the class's not queued queue; the user and group trees
        // are separate and are cleared by the next call.
        dequeue_step(known);
        cm_remove_from_not_queued_trees(known);
        known->flags &= ~cmStep::HELD_MASK;
        dprintfx(D_QUEUES, 0, "Moving step %s to queued queue.\n", id);
        // Has to be cleared before enqueue_step: with the flag still set, enqueue_step_idle would
        // send the step straight back to the not queued side.
        known->flags &= ~Step::SCHEDD_DOWN;
        add_to_user(known);
        enqueue_step(known);
        process_.requestNegotiation();
    } else {
        known->flags &= ~Step::SCHEDD_DOWN;
    }
    known->step_flags &= ~cmStep::STEP_VERIFY;
    // A removal under way is not undone by a report, whatever state the schedd gives.
    if (known->state == Step::REMOVE_PENDING) return;

    int reported = normalise_reported(received->state);
    if (reported != received->state) cmStep::change_state(received, reported);
    // The known state is read afresh, since the enqueue above may have changed it.
    if (reported == known->state) return;
    switch (reconcile(known->state, reported)) {
    case Reconcile::None: return;
    case Reconcile::Log:
        dprintfx(D_ALWAYS, 0, "Central Manager status (%d) for step %s differs from Schedd status (%d)\n",
                 known->state.load(), id, reported);
        // A resend answers on the schedd's order queue, after every start
        // order before it: a step Idle there under another dispatch time is
        // no longer starting (the schedd lost the start in a restart, or the
        // report of its rejection). Waiting would wait for good. One the
        // schedd holds is not made startable here: its hold report decides.
        if (resent && known->state == Step::STARTING && reported == Step::IDLE &&
            received->dispatch_time != known->dispatch_time && (received->flags & Step::USER_HOLD) == 0) {
            dprintfx(D_ALWAYS, 0, "Step %s: its schedd holds no start of it dispatched at %d; the start is given up\n",
                     id, known->dispatch_time);
            // Left in the step for the rejection's work to pick up, so it is set before the update
            // is posted and while the lock is still held.
            known->reported_state = Step::IDLE;
            g.unlock();   // the update reads the step's lock
            process_.pendingStatusUpdate(Ref<cmStep>(known, "StepQueues::update_step_queue"), kJobRejected);
        }
        return;
    case Reconcile::Apply: break;
    }
    if (reported == Step::COMPLETED) {
        // Copied before the step is filed as completed, so that the code is in place when the
        // enqueue runs. For other states the received code is ignored.
        known->completion_code = received->completion_code;
        known->setExitCodeForDstgSteps();
    }
    dprintfx(D_QUEUES, 0, "Changing status of step %s from %d to %d.\n", id, known->state.load(), reported);
    // The order matters: the step leaves the queue of its old state, takes the new state, has its
    // wallclock entry adjusted to it, and only then is filed again.
    dequeue_step(known);
    cmStep::change_state(known, reported);
    process_.manageWallclockQueue(known);
    enqueue_step(known);
    process_.requestNegotiation();
}

// Gives the step the caller's queue number and the next position, then advances the counter.
// Starting from 1, three calls hand out 1, 2 and 3 and leave the counter at 4. Both pointers must
// refer to ints, and a null argument ends the process.
void StepQueues::set_queue_info(cmStep* step, void* number, void* counter) {
    if (step == nullptr || number == nullptr || counter == nullptr)
        QX_QUEUES_FATAL("Invalid entry to set_queue_info(%p %p %p).", static_cast<void*>(step), number, counter);
    int* c = static_cast<int*>(counter);
    setWaitingQueue(step, *static_cast<int*>(number), *c);
    *c = *c + 1;
}
