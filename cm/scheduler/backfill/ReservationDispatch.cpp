// The backfill cycle inside reservations: the bound steps of the active ones, shared and idle reservations, the wall-clock check, the free machines they hold.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/base/ReasonList.h"
#include "cm/machines/PreemptedCount.h"
#include "cm/machines/cmMachine.h"
#include "cm/cycle/Scheduler.h"
#include "cm/reservation/ReservationOccurrences.h"
#include "cm/reservation/ReservationOrders.h"
#include "cm/reservation/cmReservation.h"
#include "cm/scheduler/TorrixSupport.h"
#include "cm/scheduler/backfill/BackfillCycle.h"
#include "cm/scheduler/backfill/ResourceUpdatingContainer.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "cm/steps/cmStep.h"
#include "log/Log.h"
#include "thread/TimeDelayQueue.h"
#include "thread/LockGuard.h"

namespace {

// Decides the steps bound to reservations in a backfill cycle, and spares unbound steps a search
// when reservations hold the free machines. dispatchReservations walks the active reservations,
// hands their waiting steps to decideBound, then removes or shares those left without work.
// decideBound and decideQueued put a FreedForBoundStep around decideLocked, so that the
// reservation's hold is given back for the decision and taken again after it. The unreserved_
// record is filled by findUnreservedFree, narrowed by onlyReservedFree and cleared by
// forgetUnreservedFree.
const char* const kDispatch = "bool Hard::do_dispatching_reservation(time_t&)";

// The sum saturates instead of wrapping, so a very long duration still compares as a late end.
long endOf(const cmReservation* r) { return saturatingAdd(static_cast<long>(r->start_time), r->duration); }

// While a bound step is placed its reservation's machines are free for it:
// the hold of a reservation that holds them now is given back to the real
// amount and V0 up to the reservation's end, and taken again afterwards.
class FreedForBoundStep {
public:
    explicit FreedForBoundStep(cmReservation* r)
        : r_(r->state == RESERVATION_SETUP || r->state == RESERVATION_ACTIVE ? r : nullptr),
          torrix_(r->_reservation_zb_partition != nullptr) {
        // A bound Torrix step is kept on the reservation's partition.
        if (torrix_) torrix::includeReservation(r);
        if (!r_) return;
        dprintfx(0, D2_NEWJOBS, "reservation_prepare_schedule_step: Entered\n");
        ScopedSpaceRange keep;
        // The destructor works this range out again from the same end, so the reservation's start
        // and duration must not change while the object lives; otherwise the hold would be taken
        // back over other spaces than it was given up in.
        keep.set(0, lastSpaceBefore(endOf(r_)));
        PreemptResourcesTracker::increaseRealResourcesWithLockingBy(r_);
        dprintfx(0, D2_NEWJOBS, "reservation_prepare_schedule_step: Exiting(%d)\n", __LINE__);
    }
    ~FreedForBoundStep() {
        if (torrix_) torrix::includeReservation(nullptr);
        if (!r_) return;
        dprintfx(0, D2_NEWJOBS, "reservation_post_schedule_step: Entered\n");
        ScopedSpaceRange keep;
        keep.set(0, lastSpaceBefore(endOf(r_)));
        PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(r_);
        dprintfx(0, D2_NEWJOBS, "reservation_post_schedule_step: Exiting(%d)\n", __LINE__);
    }
    FreedForBoundStep(const FreedForBoundStep&) = delete;
    FreedForBoundStep& operator=(const FreedForBoundStep&) = delete;

private:
    cmReservation* r_;
    bool torrix_;
};

// Whether a step might start on the machine now, as far as its starters
// and a virtual preemption tell: over what the placement could find.
bool mayStartOn(cmMachine* m) {
    const auto free = [](int limit, const ResourceAmount<int>& used) {
        // The lower of the two counts decides, which errs towards yes: with a limit of 8, 8 tasks
        // running for real and 6 in V0, 2 are free and the machine stays a candidate. The
        // placement makes the exact check.
        return limit - std::min(used.getReal(), used.getVirtual(0)) > 0;
    };
    return free(m->max_starters, m->tasks_running) || free(m->dstg_max_starters, m->dstg_tasks_running) ||
           m->virtuallyPreemptedStepCount != 0;
}

// Held in V0 by a reservation: the placement refuses it to a step bound to none.
bool heldNow(cmMachine* m) { return m->reservation_use.getVirtual(0) > 0; }

ReservationView occurrenceView(const cmReservation* r) {
    ReservationView v;
    v.id = r->reservation_id;
    v.start = static_cast<long>(r->start_time);
    v.duration = r->duration;
    v.recurring = r->recurring != 0;
    v.occurrence = r->occurrence;
    v.current_occurrence = r->occurrence_id;
    return v;
}

}  // namespace

bool BackfillCycle::dispatchReservations(long deadline) {
    dprintfx(0, D2_TRANSACTION, "do_dispatching_reservation: Entered\n");
    bool changed = false;
    std::vector<ReservationRef> idle;
    BTreeManager<cmReservation, cmReservation>& active = process_.activeReservations();
    // The active reservations in the index's order, each held: the index is
    // not held while steps are decided, whose arrivals take locks before it.
    std::vector<ReservationRef> walked;
    {
        ReadGuard g(active.lock, kDispatch);
        BTreeManager<cmReservation, cmReservation>::PathVector pv(0, 5);
        for (void* x = active.path.locate_first(pv); x; x = active.path.locate_next(pv))
            walked.emplace_back(static_cast<cmReservation*>(x), kDispatch);
    }
    {
        for (ReservationRef& held : walked) {
            // The break in the step loop below leaves just the current reservation, which still
            // goes through the idle and shared tests; this test then ends the walk.
            if (plan_.do_dispatching_time_is_up(deadline, "reservation steps")) break;
            cmReservation* r = held.get();
            // An occurrence's steps are bound to the reservation of its id.
            ReservationRef own = r->recurring ? process_.findReservation(cut_occurrence_id(r->reservation_id, nullptr),
                                                                         kDispatch)
                                              : ReservationRef(r, kDispatch);
            if (!own) continue;
            std::vector<Ref<cmStep>> waiting = stepsOf(own->reswaitpath);
            if (!waiting.empty()) {
                dprintfx(D_NEGOTIATE, D2_RESERVATION, "RES: Calling do_dispatching for reservation %s with %d steps\n",
                         r->reservation_id.c_str(), static_cast<int>(waiting.size()));
                const ReservationView view = occurrenceView(r);
                int position = 0;
                for (const Ref<cmStep>& held : waiting) {
                    cmStep* s = held.get();
                    // Counted before the tests, so a skipped step keeps its place: when the second
                    // of three has gone, the third still has position 2.
                    const int at = position++;
                    // The list is a copy, and deciding one step can change the queue, so a step
                    // that is no longer waiting is passed over. adopt takes over the reference
                    // from the lookup and drops it.
                    if (!Ref<cmStep>::adopt(own->reswaitpath.find_r(s), kDispatch)) continue;
                    if (!plan_.arrivedOccurrenceDispatchingTime(s, &view, false)) continue;
                    decideBound(s, at, r);
                    processInterrupt(s, at, r);
                    if (plan_.do_dispatching_time_is_up(deadline, "")) break;
                }
            }
            // Read from the queues after the decisions, not from the copy, so that steps which
            // left or joined in the meantime count.
            const bool none_waiting = own->reswaitpath.count() == 0;
            const bool none_running = own->resrunningstepspath.count() == 0;
            if ((r->mode & Reservation::REMOVE_ON_IDLE) && none_waiting && none_running) {
                dprintfx(D_ALWAYS, 0, "RES: Reservation %s with REMOVE_ON_IDLE mode set is now idle and will be removed.\n",
                         r->reservation_id.c_str());
                if (r->recurring && r->occurrence_id != -1) {
                    // The occurrence is noted on own here, under its lock, and on the occurrence's
                    // own object in the loop below.
                    ReservationWriteGuard w(*own, kDispatch);
                    own->interrupted_occurrences.insert(r->occurrence_id);
                }
                // Only collected here; the loop below takes it out of the index and queues. The
                // reference keeps it alive once they have let go of it.
                idle.emplace_back(r, kDispatch);
                changed = true;
            } else if ((r->mode & Reservation::SHARED) && r->state == RESERVATION_ACTIVE && none_waiting) {
                dprintfx(D_ALWAYS, 0,
                         "RES: Reservation %s with SHARED mode set has no more schedulable steps and will be shared.\n",
                         r->reservation_id.c_str());
                // ACTIVE is the one state that leads here, so a reservation that is already shared
                // is not changed and sent out again in the next cycle.
                r->setReservationStatus(RESERVATION_ACTIVE_SHARED);
                r->incrementReservationUpdateCount();
                sendReservationData(r);
                changed = true;
            }
        }
    }
    for (ReservationRef& r : idle) {
        process_.reservationEndQueue().dequeue(r.get());
        active.dequeue(r.get());
        dprintfx(D_QUEUE_DUMP, D2_RESERVATION,
                 "RES: REMOVE_ON_IDLE: Reservation %s has been removed from the reservationendqueue and "
                 "active_reservation_path.\n",
                 r->reservation_id.c_str());
        if (r->recurring && r->occurrence_id != -1) {
            ReservationWriteGuard w(*r, kDispatch);
            // Cleared first, so the set names this occurrence alone.
            r->HistoryPendingOccurrences.clear();
            r->HistoryPendingOccurrences.insert(r->occurrence_id);
            r->interrupted_occurrences.insert(r->occurrence_id);
        }
        r->setReservationStatus(RESERVATION_CANCEL);
        r->incrementReservationUpdateCount();
        dprintfx(0, D2_RESERVATION, "RES: REMOVE_ON_IDLE: the state of Reservation %s has been changed to CANCEL.\n",
                 r->reservation_id.c_str());
        process_.reservationStartQueue().dequeue(r.get());
        process_.reservationEndQueue().dequeue(r.get());
        // Queued for removal first: that sets the end time the order reports.
        process_.reservationRemoveQueue().enqueue(r.get());
        sendReservationRemoveOrder(r.get());
        if (r->recurring) processRecurringReservation(r->reservation_id, false);
    }
    dprintfx(0, D2_TRANSACTION, "do_dispatching_reservation: Exiting(%d)\n", changed ? 1 : 0);
    return changed;
}

void BackfillCycle::decideBound(cmStep* step, int position, cmReservation* r) {
    // Declared before restore and therefore destroyed after it: deciding_in_ gets its former value
    // back first, then the hold is taken again. Both happen on every way out of decideLocked.
    FreedForBoundStep freed(r);
    cmReservation* const outer = deciding_in_;
    deciding_in_ = r;
    struct Restore {
        cmReservation*& at;
        cmReservation* was;
        ~Restore() { at = was; }
    } restore{deciding_in_, outer};
    decideLocked(step, position);
}

void BackfillCycle::decideQueued(cmStep* step, int position) {
    ReservationRef r;
    // The method has to equal SOFT_BINDING; a step with another method, or whose reservation is
    // not found, is decided with the hold in place. Unlike decideBound, this leaves deciding_in_
    // as it is.
    if (step->binding_method == Reservation::SOFT_BINDING) r = step->getReservation();
    if (!r) return decideLocked(step, position);
    FreedForBoundStep freed(r.get());
    decideLocked(step, position);
}

bool BackfillCycle::endsWithinReservation(cmStep* step) {
    // Only firm binding ties a step to the end of its reservation; without it, or without a
    // current reservation, there is no end to exceed.
    if (!(step->binding_method & Reservation::FIRM_BINDING)) return true;
    ReservationRef r = step->getCurrentReservation();
    if (!r) return true;
    // The step would start now, at the time of V0.
    const int64_t ends = int64_t{spaceTime(virtual_spaces(), 0)} + step->expectedWallClockRemaining();
    if (ends <= endOf(r.get())) return true;
    string text("Step end time is beyond its reservation's end time.\n");
    dprintfx(D_NEGOTIATE, 0, "RES: Step %s: %s", step->id.c_str(), text.c_str());
    hard_.setQueryMessage(step, text, true);
    return false;
}

// Rebuilds the record in one pass over the machine index: machines that may start a step go into
// the list when no reservation holds them in V0, and otherwise only set held_free.
void BackfillCycle::findUnreservedFree() {
    UnreservedFree& u = unreserved_;
    u.made = true;
    u.held_free = false;
    u.machines.clear();
    // Taken before the scan, so that a preemption counted while it runs makes the stamps differ
    // and leads to another scan at the next question.
    u.preempted = PreemptedCount::stamp();
    // Without reservations held_free stays false, and onlyReservedFree answers from that alone.
    if (process_.reservationCount() == 0) return;
    const char* const fn = "void BackfillCycle::findUnreservedFree()";
    Vector<cmMachine*>& index = process_.machineIndex();
    for (int i = 0; i < index.size(); ++i) {
        cmMachine* m = index[i];
        if (m == nullptr) continue;
        // Machines are locked one at a time, so the list can be out of date as soon as it is made;
        // onlyReservedFree checks its entries again.
        ReadGuard g(m->lock(), fn);
        if (!mayStartOn(m)) continue;
        if (heldNow(m))
            u.held_free = true;
        else
            u.machines.push_back(m);
    }
}

void BackfillCycle::forgetUnreservedFree() {
    unreserved_.in_walk = false;
    unreserved_.made = false;
    unreserved_.held_free = false;
    unreserved_.machines.clear();
}

// True means that the free machines found are all held by reservations, so a step bound to none
// need not be placed. False only means that a search is worth while, not that it will succeed.
bool BackfillCycle::onlyReservedFree(cmStep* step) {
    UnreservedFree& u = unreserved_;
    // A step that names a reservation is left out, because the machines held for it may be open to
    // it.
    if (!u.in_walk || !step->reservation_id.empty()) return false;
    // A machine that got a virtually preempted step may have been dropped.
    if (!u.made || u.preempted != PreemptedCount::stamp()) findUnreservedFree();
    if (!u.held_free) return false;
    const char* const fn = "bool BackfillCycle::onlyReservedFree(cmStep*)";
    while (!u.machines.empty()) {
        cmMachine* m = u.machines.back();
        ReadGuard g(m->lock(), fn);
        // One machine that still qualifies settles the answer, and it stays at the back of the
        // list to be tried first next time.
        if (mayStartOn(m) && !heldNow(m)) return false;
        // Dropped until the next scan, so a machine that has filled up is looked at once and not
        // again for each step that follows.
        u.machines.pop_back();
    }
    return true;
}
