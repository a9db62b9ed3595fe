// The scheduler's side of a reservation's states: its machines marked, its cancellation, the preemption of invading steps.
#include <climits>
#include <ctime>
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMachine.h"
#include "cm/reservation/cmReservation.h"
#include "cm/scheduler/JobStartPreemptCollection.h"
#include "cm/scheduler/SchedulingServices.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/preempt/PreemptCollection.h"
#include "cm/steps/cmStep.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "log/Log.h"
#include "log/QxExcept.h"
#include "thread/LockGuard.h"

namespace {

const char* const kPreempt = "String cmReservation::preemptInvadingSteps()";

// The backfill scheduler's plan, once its first cycle made one.
BackfillPlan* plan() {
    // Null both when the current scheduler is not a Hard and when its assignment is not a
    // BackfillPlan. Each caller below has its own path for null, so a new caller needs one as
    // well.
    auto* hard = dynamic_cast<Hard*>(Scheduler::current());
    return hard ? dynamic_cast<BackfillPlan*>(hard->assignment()) : nullptr;
}

// The reserved machines in the tree's order; an occurrence object keeps
// only the names, whose machines are looked up. Machines live as long as
// the process.
std::vector<cmMachine*> reservedMachines(cmReservation* r) {
    std::vector<cmMachine*> out;
    r->resnodespath.scan([](cmMachine* m, void* v, void*) { static_cast<std::vector<cmMachine*>*>(v)->push_back(m); },
                         &out, nullptr);
    // The names are consulted only when the reservation's own tree is empty.
    if (!out.empty()) return out;
    SimpleVector<string> names;
    {
        ReadGuard g(r->lock(), "std::vector<cmMachine*> reservedMachines(cmReservation*)");
        // Copied under the reservation's read lock, so the lookups below run without holding it.
        names = r->reserved_nodes;
    }
    for (int i = 0; i < names.size(); ++i)
        if (Machine* m = Machine::find_machine(names[i].c_str())) {
            out.push_back(static_cast<cmMachine*>(m));
            // The reference that came with the lookup is given back at once, and the bare pointer
            // is what stays in the list. A name that finds no machine is simply left out, so the
            // result can be shorter than the list of names.
            m->rel_ref("std::vector<cmMachine*> reservedMachines(cmReservation*)");
        }
    return out;
}

// Gathers what the plan needs to know of a reservation into a plain value, with the machines
// already looked up, so the plan is handed the view and not the reservation object.
ReservationView viewOf(cmReservation* r) {
    ReservationView v;
    v.id = r->reservation_id;
    v.start = static_cast<long>(r->start_time);
    v.duration = r->duration;
    v.recurring = r->recurring != 0;
    v.occurrence = r->occurrence;
    v.current_occurrence = r->occurrence_id;
    v.machines = reservedMachines(r);
    return v;
}

bool stateRunsOrStarts(int s) {
    return s == Step::PENDING || s == Step::RUNNING || s == Step::STARTING || s == Step::RESUME_PENDING;
}

}  // namespace

// Silently ignores a null reservation, a status other than 0 or 1, and a recurring reservation
// that is not itself an occurrence. With a plan the whole change is passed to it; without one each
// machine is changed directly.
void SchedulerServices::change_reserved_machine_status(cmReservation* r, int status) {
    if (!r || (status != 0 && status != 1) || (r->recurring && !r->occurrence)) return;
    const ReservationView v = viewOf(r);
    if (BackfillPlan* p = plan()) {
        p->change_reserved_machine_status(&v, status);
        return;
    }
    // Before the first cycle no allocation exists: the machines alone change.
    dprintfx(0, D2_NEWJOBS, "change_reserved_machine_status: Entered\n");
    for (cmMachine* m : v.machines) BackfillPlan::change_reserved_machine(m, v.id, status);
    dprintfx(0, D2_NEWJOBS, "change_reserved_machine_status: Exiting(%d)\n", __LINE__);
}

// Works in two stages: the plan's allocations under this id are dropped first, whatever state the
// reservation is in, and then the machines are freed if the reservation is active right now. For a
// recurring reservation the second stage works on its first occurrence, and there is nothing more
// to do when it has none.
void SchedulerServices::cancel_reservation(cmReservation* r) {
    if (!r) return;
    dprintfx(0, D2_NEWJOBS, "cancel_reservation: Entered\n");
    if (BackfillPlan* p = plan()) p->remove_reservation_allocations(r->reservation_id);
    cmReservation* holder = r;
    if (r->recurring && !r->occurrence) {
        if (!r->first_occurrence) {
            dprintfx(0, D2_NEWJOBS, "cancel_reservation: Exiting(%d)\n", __LINE__);
            return;
        }
        holder = dynamic_cast<cmReservation*>(r->first_occurrence);
        if (!holder) {
            _qxexcept_File = "cm/Hard";
            _qxexcept_Line = __LINE__;
            _qxexcept_Exit = 1;
            qxexcept("Reservation %s no first occurrence.", r->reservation_id.c_str());
        }
    }
    const Vector<int>& pending = r->HistoryPendingOccurrences;
    // An empty list puts no restriction on the holder. When it has entries, the holder's
    // occurrence id must be among them for the machines to be freed.
    bool listed = pending.size() == 0;
    for (int i = 0; i < pending.size(); ++i) listed = listed || pending[i] == holder->occurrence_id;
    const time_t now = ::time(nullptr);
    // A setup time that was not set is derived from the start. With start_time 10000,
    // setup_interval 600 and duration 3600 the reservation counts as active from 9400 up to, but
    // not including, 13600.
    const time_t setup = holder->setup_time > 0 ? holder->setup_time : holder->start_time - holder->setup_interval;
    // Added in 64 bits so that a long duration cannot overflow the sum.
    const int64_t end = int64_t{holder->start_time} + holder->duration;
    if (listed && now >= setup && now < end) {
        dprintfx(0, D2_RESERVATION, "Hard::cancel_reservation: Reservation %s has been canceled from active status.\n",
                 r->reservation_id.c_str());
        for (cmMachine* m : reservedMachines(holder)) {
            dprintfx(0, D2_RESERVATION, "Hard::cancel_reservation: Change machine:%s status to free.\n", m->name().c_str());
            // "Update Queues" must already be held when the machine's write lock is taken. The
            // machines are locked one at a time, each only for its own change.
            ProcessView::requireQueues("void Hard::cancel_reservation(cmReservation*)");
            MachineWriteGuard g(m, "void Hard::cancel_reservation(cmReservation*)");
            m->reservation_use.setReal(0);
        }
    }
    dprintfx(0, D2_NEWJOBS, "cancel_reservation: Exiting(%d)\n", __LINE__);
}

// Finds the plan's allocation for one occurrence. The occurrence part is cut from both ids, so all
// occurrences of a recurring reservation match by name and the exact start time tells them apart.
// The first match wins; on false neither output has been touched.
bool SchedulerServices::planned_resources(cmReservation* r, time_t start, std::vector<string>& hosts,
                                          ZbPartition*& partition) {
    BackfillPlan* p = plan();
    if (!r || !p) return false;
    PlanAllocations& list = p->allocations();
    const string base = cut_occurrence_id(r->reservation_id, nullptr);
    for (int i = 0; i < list.size(); ++i) {
        auto* a = dynamic_cast<ReservationAllocation*>(list[i]);
        if (!a || a->start_time != start || !(cut_occurrence_id(a->reservation_id, nullptr) == base)) continue;
        hosts.clear();
        for (cmMachine* m : a->machines) hosts.push_back(m->name());
        partition = nullptr;
        return true;
    }
    return false;
}

string SchedulerServices::reservation_in_space(int space, const cmMachine* m) {
    BackfillPlan* p = plan();
    return p ? p->reservation_in_space(space, m) : string();
}

// Collects first and acts afterwards. Overlapping steps that are not preemptable are returned as
// ids, one per line, for the caller to deal with; preemptable ones are recorded and handed to the
// preempt collection. An empty result does not prove that nothing overlaps: it is also what comes
// back when the configuration turns preemption by reservations off.
string SchedulerServices::preempt_invading_steps(cmReservation* r) {
    string invading;
    QxClusterConfig* config = QxConfig::this_cluster;
    ProcessView* process = ProcessView::current();
    if (!r || !config || !process || !config->reservation_preempt_steps()) return invading;
    JobStartPreemptCollection* jspc = JobStartPreemptCollection::theInstance();
    PreemptCollection& pc = PreemptCollection::instance();
    const int method = config->reservation_preempt_method();
    const char* rid = r->reservation_id.c_str();

    // Running-like steps first, then the starts the collection holds.
    std::vector<Ref<cmStep>> running;
    {
        BTreeManager<cmStep, string>& steps = process->steps();
        // Locks are taken in the order step tree, preempt collection, single step. They are all
        // released at the end of this block, because the work on the collected steps needs write
        // locks on the collection and on the steps.
        ReadGuard sl(steps.lock, kPreempt);
        ReadGuard cl(jspc->lock, kPreempt);
        BTreeManager<cmStep, string>::PathVector pv(0, 5);
        for (void* x = steps.path.locate_first(pv); x; x = steps.path.locate_next(pv)) {
            auto* s = static_cast<cmStep*>(x);
            ReadGuard g(s->stepLock(), kPreempt);
            // Tested before preemptability, so a step already on that list is neither collected
            // nor reported by this pass.
            if ((s->state == Step::STARTING || s->state == Step::RESUME_PENDING) && pc.onToBePreemptedList(s)) continue;
            if (!stateRunsOrStarts(s->state)) continue;
            if (!s->preemptable) {
                if (s->overlapWith(r, 0)) {
                    invading += s->id + "\n";
                    dprintfx(0, D2_RESERVATION, "RES: Nonpreemptable step %s overlaps with reservation %s.\n",
                             s->id.c_str(), rid);
                }
            } else if ((method != 0 || s->suspendable) && s->overlapWith(r, 0)) {
                dprintfx(D_NEGOTIATE, D2_RESERVATION, "RES: Step %s in state %s will be preempted.\n", s->id.c_str(),
                         Step::stateName(s->state));
                // The reference keeps the step alive once the tree's lock is gone.
                running.emplace_back(s, kPreempt);
            }
        }
    }
    // Held until the function returns, so the containers collected next stay under the same lock
    // until they are used. The read guard on this lock ended with the block above.
    WriteGuard cl(jspc->lock, kPreempt);
    std::vector<StartingCMStepContainer*> starting;
    for (StartingCMStepContainer* sc : pc.startingSteps()) {
        ReadGuard g(sc->step->stepLock(), kPreempt);
        if (sc->step->preemptable && sc->step->overlapWith(r, 0)) {
            dprintfx(D_NEGOTIATE, D2_RESERVATION, "RES: Step %s on JobStartPreemptCollection will be preempted.\n",
                     sc->step->id.c_str());
            // Copied to a list of its own so that no preemption below takes place while the
            // collection is being walked.
            starting.push_back(sc);
        }
    }
    const int now = static_cast<int>(::time(nullptr));
    // The expected resume is the end of the reservation, computed in 64 bits and capped when
    // stored: start 2147480000 plus 7200 seconds exceeds INT_MAX, so INT_MAX is recorded.
    const int64_t resume = int64_t{r->start_time} + r->duration;
    // Writes the preemption's history into the step, so the caller must hold the step's write
    // guard. The fields are set before the log entry is generated.
    auto record = [&](cmStep* s, int source) {
        s->preempted_by_text = r->reservation_id;
        s->hist_preempt_time = now;
        s->hist_resume_time = resume > INT_MAX ? INT_MAX : static_cast<int>(resume);
        s->last_preempt_event = 0;
        s->preempt_source = source;
        (void)s->generatePreemptionLog();
    };
    for (Ref<cmStep>& held : running) {
        cmStep* s = held.get();
        {
            // Guards only the record: the block ends it before the step is passed to the preempt
            // collection.
            StepWriteGuard g(s, kPreempt, __LINE__);
            record(s, 0);
        }
        PreemptPendingCMStepContainer* p = pc.getPreemptPendingCMStepContainer(s);
        // The method is set on the container before preempt is called with it.
        p->preemptMethod = method;
        pc.preempt(p, rid, nullptr);
        held.reset();
    }
    BackfillPlan* bp = plan();
    for (StartingCMStepContainer* sc : starting) {
        // Declared before the write guard, so on leaving the loop body the guard is released first
        // and the reference after it; the step cannot go away while its lock is still held.
        Ref<cmStep> held(sc->step, kPreempt);
        cmStep* s = held.get();
        StepWriteGuard g(s, kPreempt, __LINE__);
        record(s, 2);
        pc.preemptStartingCMStep(sc, s);
        s->removeStartingPreemptingStep(nullptr);
        // Only a step that is IDLE after the calls above has its virtual assignment taken back,
        // and only if a plan exists.
        if (s->state == Step::IDLE && bp) bp->virtual_unassign_step(s);
    }
    return invading;
}
