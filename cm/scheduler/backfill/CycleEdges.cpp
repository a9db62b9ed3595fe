// The edges of a backfill cycle: immediate steps that did not start, reserved machines, reservation occurrences.
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "cm/cycle/Scheduler.h"
#include "cm/base/ProcessView.h"
#include "cm/base/Services.h"
#include "cm/base/QueueGuards.h"
#include "cm/machines/cmMachine.h"
#include "cm/scheduler/JobStartPreemptCollection.h"
#include "cm/steps/cmStep.h"
#include "cm/base/cmTransactions.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "job/reservation/Reservation.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

// Handles the immediate steps a cycle leaves unstarted, applies the start or end of a reservation
// to its machines, and tells whether a step's wanted occurrence has come. The post-process pass
// sends an unstarted step from its queue to NOTRUN and informs its schedd. The reservation pass
// looks for the matching planned allocation, passes each machine to change_reserved_machine, and
// then drops the allocation and its virtual space. That helper demands the queue lock from its
// caller and takes the machine's lock itself, so callers must not hold the latter.
void BackfillPlan::interactive_steps_post_process() {
    dprintfx(0, D2_NEWJOBS, "interactive_steps_post_process: Entered\n");
    JobStartPreemptCollection* jspc = JobStartPreemptCollection::theInstance();
    // The walk works on its own copy: the callees may file steps in the list meanwhile.
    std::vector<Ref<cmStep>>& list = process_.immediateSteps();
    std::vector<Ref<cmStep>> walk;
    // The swap leaves the shared list empty, so a step filed by a callee lands there and cannot
    // invalidate the iteration over walk.
    walk.swap(list);
    std::vector<Ref<cmStep>> kept;
    for (Ref<cmStep>& held : walk) {
        cmStep* s = held.get();
        if (!s) continue;
        if (s->step_flags & cmStep::STEP_JUST_ARRIVED) {
            dprintfx(D_NEGOTIATE, 0,
                     "Immediate step %s arrived during this cycle and will be considered for scheduling in the next "
                     "dispatching cycle.\n",
                     s->id.c_str());
            kept.push_back(std::move(held));
            continue;
        }
        // A step that has machines or is already starting needs nothing more; it only loses its
        // reference below.
        if (s->run_mach_count == 0 && s->starting == 0) {
            string messages;
            s->getMessages(messages);
            // The general reason is given only when the step carries no message yet, so a more
            // exact one is not buried.
            if (messages.length() == 0 && hard_) {
                string text = string::format(
                    "Step %s was not considered to be run in this scheduling cycle due to its relatively low priority "
                    "or because there are not enough free resources.\n",
                    s->id.c_str());
                hard_->setQueryMessage(s, text, false);
            }
            {
                // The collection's lock comes before the step's, and both end with this block,
                // before the transaction is queued.
                WriteGuard g(jspc->lock, "void Hard::interactive_steps_post_process()");
                StepWriteGuard sg(s, "void Hard::interactive_steps_post_process()", __LINE__);
                services::Preemption& ms = *Services::current().preemption;
                ms.post_terminate_success(s, ms.terminate_success(s));
            }
            if (s->schedd_machine) {
                s->schedd_machine->queueTransaction(DaemonKind::Schedd, new JobNotRunCommand(s));
                dprintfx(D_ALWAYS, 0,
                         "Sent JobNotRunCommand to schedd on %s for immediate step %s that was not scheduled in this "
                         "cycle\n",
                         s->schedd_machine->name().c_str(), s->id.c_str());
            }
            {
                StepWriteGuard sg(s, "void Hard::interactive_steps_post_process()", __LINE__);
                // The step leaves its queue before the state changes and is filed again
                // afterwards, all under its write lock, so no queue holds it while its state is
                // being rewritten.
                process_.dequeueStep(s);
                if (s->state != Step::NOTRUN) {
                    cmStep::change_state(s, Step::NOTRUN);
                    s->last_enqueue_state = Step::NOTRUN;
                }
                process_.enqueueStep(s);
            }
        }
        // The reference goes only after the step guards above have ended, since they still use the
        // step's lock.
        held.reset();
    }
    // Kept steps go in front of those filed during the walk, which preserves the order of arrival.
    list.insert(list.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    dprintfx(0, D2_NEWJOBS, "interactive_steps_post_process: Exiting(%d)\n", __LINE__);
}

void BackfillPlan::change_reserved_machine(cmMachine* m, const string& id, int status) {
    // The placement walk reads the reservation use without the machine's lock.
    ProcessView::requireQueues("void Hard::change_reserved_machine_status(cmReservation*, int)");
    MachineWriteGuard g(m, "void Hard::change_reserved_machine_status(cmReservation*, int)");
    // Two back-to-back reservations may overlap here. If A holds the machine and B starts first,
    // the handover mark is set and reserved_by becomes B; A's later end then clears only the mark,
    // leaving the machine in use for B. B's own end finally sets the use to 0 and empties
    // reserved_by.
    if (m->reservation_handover && status == 0) {
        m->reservation_handover = 0;
    } else if (m->reservation_use.getReal() > 0 && status == 1 && !(m->reserved_by == id)) {
        m->reservation_handover = 1;
        m->reserved_by = id;
    } else {
        m->reserved_by = status == 1 ? id : string("");
        m->reservation_use.setReal(status);
    }
}

void BackfillPlan::change_reserved_machine_status(const ReservationView* res, int status) {
    // A recurring reservation is accepted only as one of its occurrences, because the machines and
    // the start time belong to the occurrence.
    if (!res || (status != 0 && status != 1) || (res->recurring && !res->occurrence)) return;
    ScopedSpaceRange keep;
    dprintfx(0, D2_NEWJOBS, "change_reserved_machine_status: Entered\n");
    PlanAllocations& list = allocations();
    ReservationAllocation* a = nullptr;
    int at = -1;
    for (int i = 0; i < list.size() && !a; ++i) {
        auto* r = dynamic_cast<ReservationAllocation*>(list[i]);
        // Id and start must both agree, so an allocation of the same reservation at another start
        // is passed over. An empty slot fails the cast and is skipped too.
        if (r && r->reservation_id == res->id && r->start_time == res->start) {
            a = r;
            at = i;
        }
    }
    if (a) {
        keep.set(a->virtual_space, lastSpaceBefore(a->expectedEndTime()));
        for (cmMachine* m : a->machines) change_reserved_machine(m, res->id, status);
        const int space = a->virtual_space;
        for (int i = 0; i < list.size(); ++i)
            if (list[i] && list[i]->virtual_space > space) list[i]->virtual_space--;
        VirtualSpaces& vs = virtual_spaces();
        if (space > 0 && space < vs.count) {
            // The swaps move the space to the end of the map, where the smaller count hides it
            // without losing the entry. With five spaces and space 2 removed, the order becomes 0,
            // 1, 3, 4, 2 and the count 4, which matches the allocations renumbered above.
            for (int i = space; i < vs.count - 1; ++i) std::swap(vs.vsMap[i], vs.vsMap[i + 1]);
            vs.count--;
        }
        // The allocation leaves the list before it is deleted, so the list never points to freed
        // memory.
        list.remove(at);
        delete a;
    } else {
        // Without an allocation there is no space to begin from, so the range starts at 0. The
        // saturating sum keeps a very long duration from overflowing the end time.
        keep.set(0, lastSpaceBefore(saturatingAdd(res->start, res->duration)));
        for (cmMachine* m : res->machines) change_reserved_machine(m, res->id, status);
    }
    dprintfx(0, D2_NEWJOBS, "change_reserved_machine_status: Exiting(%d)\n", __LINE__);
}

int BackfillPlan::cut_occurrence_id(const string& id) {
    int occurrence = -1;
    (void)::cut_occurrence_id(id, &occurrence);
    return occurrence;
}

bool BackfillPlan::arrivedOccurrenceDispatchingTime(cmStep* step, const ReservationView* res, bool later_ok) {
    if (!res) return true;
    dprintfx(0, D2_NEWJOBS, "arrivedOccurenceDispatchingTime: Entered\n");
    bool ok = true;
    if (res->recurring) {
        const int wanted = cut_occurrence_id(step->requested_reservation_id);
        const int current = res->current_occurrence;
        // A value of -1 on either side means no occurrence to compare, and the step is not held
        // back. With 5 wanted and 3 current the step is early: it is refused when later_ok is set,
        // and otherwise only for binding method 4.
        const bool early = wanted != -1 && current != -1 && current < wanted;
        if (later_ok && early) {
            dprintfx(D_NEGOTIATE, 0,
                     "BF PR: do_dispatching does not arrival at correct occurrence(%s). Expected %d and follow, but now "
                     "is %d.\n",
                     res->id.c_str(), wanted, current);
            ok = false;
        } else if (!later_ok && step->binding_method == 4 && early) {
            dprintfx(D_NEGOTIATE, 0,
                     "BF PR: do_dispatching does not arrival at correct occurrence(%s). Expected %d, but now is %d.\n",
                     res->id.c_str(), wanted, current);
            ok = false;
        }
    }
    dprintfx(0, D2_NEWJOBS, "arrivedOccurenceDispatchingTime: Exiting(%d)\n", ok ? 1 : 0);
    return ok;
}
