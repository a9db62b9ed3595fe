// The reservation registry: a reservation registered and queued by its state, its orphans re-queued, and its removal.
#include "cm/cycle/ReservationRegistry.h"

#include <ctime>
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/queues/Queues.h"
#include "cm/reservation/ReservationOccurrences.h"
#include "cm/reservation/ReservationTimeIndex.h"
#include "cm/reservation/cmReservation.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "thread/TimeDelayQueue.h"

namespace {

// Puts a reservation into the registry and the timer queue that fits its state, and takes it out
// again. enqueue_reservation makes the object to queue, registers the reservation under its id,
// lets queue_by_state file the queued object, and last moves matching steps from the orphan path
// back to the step queues, so that their reservation is already registered by then.
// removeReservationFromQueue clears the time index and the registry, not the timer queues. Both
// call requireQueues before they touch anything.
const char* const kEnqueueFn = "bool enqueue_reservation(cmReservation*, bool)";

// Without a default printer there is nowhere to dump to, so the answer is false.
bool queue_dumps() {
    Printer* p = Printer::defPrinter();
    return p != nullptr && (p->flags() & D_QUEUE_DUMP) != 0;
}

// Logs "has been added to <where>" or "is already on <where>".
void log_added(int rc, const char* id, const char* where) {
    // A nonzero result means the entry is new in the queue; zero means it was there already, which
    // is logged but not treated as an error.
    if (rc)
        dprintfx(0, D2_RESERVATION, "RES:%s: Reservation %s has been added to %s.\n", kEnqueueFn, id, where);
    else
        dprintfx(0, D2_RESERVATION, "RES:%s: Reservation %s is already on %s.\n", kEnqueueFn, id, where);
}

void clear_modes(cmReservation* r) {
    r->setModeRemoveOnIdle(false);
    r->setModeShared(false);
}

// Queues the object by its state; resets the modes a schedd's copy may no
// longer hold. True when a mode was reset.
bool queue_by_state(ProcessView& p, cmReservation* reservation, cmReservation* queued, bool fromSchedd) {
    const char* id = queued->reservation_id.c_str();
    int mode;
    Reservation_State_t state;
    time_t setup;
    {
        // Mode, state and setup time are copied under one read lock, so the decisions below rest
        // on values that belong together, and the lock is free again before the queues and mode
        // setters are called.
        ReadGuard g(queued->lock(), kEnqueueFn);
        mode = queued->mode;
        state = queued->state;
        setup = queued->setup_time;
    }
    const time_t now = ::time(nullptr);
    const int either = Reservation::SHARED | Reservation::REMOVE_ON_IDLE;
    bool reset = false;
    switch (state) {
        case RESERVATION_WAITING:
            log_added(p.reservationSetupQueue().enqueue(queued), id, "reservationsetupqueue");
            // A setup time equal to now counts as passed: with now at 1000, a setup time of 1000
            // resets the mode and 1001 keeps it. Only a copy from a schedd is checked.
            if (fromSchedd && setup <= now && (mode & either) != 0) {
                dprintfx(0, D2_RESERVATION,
                         "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state whose setup "
                         "time has already passed.\n",
                         kEnqueueFn, id, reservation_state(state));
                clear_modes(queued);
                reset = true;
            }
            break;
        case RESERVATION_SETUP:
            log_added(p.reservationStartQueue().enqueue(queued), id, "reservationstartqueue");
            // The state itself says that setup has begun, so unlike WAITING no time is compared.
            if (fromSchedd && (mode & either) != 0) {
                dprintfx(0, D2_RESERVATION,
                         "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state.\n", kEnqueueFn,
                         id, reservation_state(state));
                clear_modes(queued);
                reset = true;
            }
            break;
        case RESERVATION_ACTIVE:
        case RESERVATION_ACTIVE_SHARED:
            (void)reservation->preemptInvadingSteps();
            // The object is passed as both entry and key here, while the registry is keyed by the
            // id string.
            log_added(p.activeReservations().enqueue(queued, queued), id, "active_reservation_path");
            log_added(p.reservationEndQueue().enqueue(queued), id, "reservationendqueue");
            if (fromSchedd && (mode & Reservation::REMOVE_ON_IDLE) != 0) {
                dprintfx(0, D2_RESERVATION, "RES:%s: Disabling REMOVE_ON_IDLE mode for reservation %s in %s state.\n",
                         kEnqueueFn, id, reservation_state(state));
                queued->setModeRemoveOnIdle(false);
                reset = true;
            }
            // ACTIVE_SHARED keeps its SHARED mode; only plain ACTIVE loses it. REMOVE_ON_IDLE is
            // dropped in both states by the test above.
            if (fromSchedd && state == RESERVATION_ACTIVE && (mode & Reservation::SHARED) != 0) {
                dprintfx(0, D2_RESERVATION, "RES:%s: Disabling SHARED mode for reservation %s in %s state.\n",
                         kEnqueueFn, id, reservation_state(state));
                queued->setModeShared(false);
                reset = true;
            }
            break;
        // Ended reservations enter no timer queue here, though enqueue_reservation has already put
        // them in the registry.
        case RESERVATION_CANCEL:
        case RESERVATION_COMPLETE: break;
    }
    int now_mode;
    {
        // The mode is read again because the setters may have changed it. For a SETUP copy that
        // arrives as SHARED, the bit is cleared, the two values differ, and modeResetMail gets the
        // old mode.
        ReadGuard g(queued->lock(), kEnqueueFn);
        now_mode = queued->mode;
    }
    if (now_mode != mode) queued->modeResetMail(mode);
    return reset;
}

// Carries the wanted id and the result list through the scan's single void pointer. Both are
// borrowed from orphans_of, so the struct must not outlive that call.
struct OrphanScan {
    const string* id;
    std::vector<Ref<cmStep>>* found;
};

// The orphans asking for or bound to the reservation `id`, each held.
std::vector<Ref<cmStep>> orphans_of(ProcessView& p, const string& id) {
    // The matches are collected first and re-queued by the caller later, because re-queuing
    // removes steps from the very path being scanned.
    std::vector<Ref<cmStep>> found;
    OrphanScan scan{&id, &found};
    p.orphanSteps().scan(
        [](cmStep* s, void* a, void*) {
            auto* sc = static_cast<OrphanScan*>(a);
            const string& id = *sc->id;
            // The step's ids are cut to the reservation's own id before comparing, so a step that
            // names one occurrence matches too. Either the requested or the bound reservation is
            // enough.
            if (cut_occurrence_id(s->requested_reservation_id, nullptr) == id ||
                cut_occurrence_id(s->reservation_id, nullptr) == id)
                sc->found->emplace_back(s, kEnqueueFn);
        },
        &scan, nullptr);
    return found;
}

// Takes the orphan off the orphan path and queues it again, which binds it
// to the reservation now registered.
void requeue_orphan(ProcessView& p, cmStep* step) {
    // The write lock covers the whole move, from leaving the orphan path to entering the step
    // queues, and is released on return, before the caller gives up its reference.
    StepWriteGuard g(step, kEnqueueFn, __LINE__);
    p.orphanSteps().dequeue(step);
    dprintfx(0, D2_RESERVATION, "RES:%s: Step %s has been removed from the orphanpath.\n", kEnqueueFn,
             step->id.c_str());
    if (queue_dumps()) {
        dprintfx(D_ALWAYS, 0, "\tQueues before dequeue step:\n");
        p.showQueues(step);
    }
    p.dequeueStep(step);
    // The flag tells which set of trees the step is in. Only a step from the not-queued trees
    // loses its held bits; a queued one keeps them.
    if ((step->step_flags & cmStep::QUEUED_STEP) != 0) {
        cm_remove_from_queued_trees(step);
    } else {
        cm_remove_from_not_queued_trees(step);
        step->flags &= ~cmStep::HELD_MASK;
    }
    // Parking made an idle step Not Queued; it waits for its reservation again.
    if (step->state == Step::NOTQUEUED && (step->flags & Step::SCHEDD_DOWN) == 0)
        cmStep::change_state(step, Step::IDLE);
    // Flags and state are settled before this point, so addToUser and enqueueStep see the step as
    // it will stay, not as it was parked.
    p.addToUser(step);
    p.enqueueStep(step);
    if (queue_dumps()) {
        dprintfx(D_ALWAYS, 0, "\tQueues after enqueue step:\n");
        p.showQueues(step);
    }
}

}  // namespace

bool enqueue_reservation(cmReservation* reservation, bool fromSchedd) {
    ProcessView::requireQueues(kEnqueueFn);
    ProcessView* view = ProcessView::current();
    // Leaves before anything is created or registered, so false here means that nothing changed.
    if (reservation == nullptr || view == nullptr) return false;
    ProcessView& p = *view;
    const string id = reservation->reservation_id;
    // The result may be the reservation itself or an occurrence of it. The registry and time index
    // below get the reservation, the timer queues get this object. It is made first so that a
    // failure leaves the registry untouched.
    cmReservation* queued = create_first_occurrence(reservation, fromSchedd);
    if (queued == nullptr) {
        dprintfx(D_ALWAYS, 0, "RES:%s: Error in create Reservation %s first occurrence.\n", kEnqueueFn, id.c_str());
        return false;
    }
    // A separate copy, since the registry takes a pointer to a key that is not const and id is
    // const.
    string key = id;
    log_added(p.reservations().enqueue(reservation, &key), id.c_str(), "global_reservation_path");
    p.reservationTimes().entered(reservation);
    const bool reset = queue_by_state(p, reservation, queued, fromSchedd);
    for (Ref<cmStep>& step : orphans_of(p, id)) {
        requeue_orphan(p, step.get());
        // The step's lock was released when requeue_orphan returned, so giving up this reference
        // cannot destroy a step whose lock is still held here.
        step.reset(kEnqueueFn);
    }
    return reset;
}

void removeReservationFromQueue(Reservation* reservation) {
    static const char* const fn = "void removeReservationFromQueue(Reservation*)";
    // The placement's lookups rely on the registry changing only under it.
    ProcessView::requireQueues(fn);
    // Occurrences are turned away here because their parent alone is registered.
    if (reservation == nullptr || reservation->occurrence) return;
    ProcessView* p = ProcessView::current();
    if (p == nullptr) return;
    {
        // The lock ends with this block, so it is not held when the references are released
        // further down.
        ReservationWriteGuard g(*reservation, fn);
        // With two occurrences pending, this call only empties the list and the reservation stays
        // registered; a later call that finds the list still empty removes it.
        if (reservation->HistoryPendingOccurrences.size() > 0) {
            reservation->HistoryPendingOccurrences.clear();
            g.unlock();
            dprintfx(0, D2_RESERVATION, "RES: %s: Reservation %s has removed some occurrence.\n", fn,
                     reservation->reservation_id.c_str());
            return;
        }
    }
    // A copy, because the key is still needed for the log line after the reservation may be gone.
    string key = reservation->reservation_id;
    // Held across the removal, which may drop the last other reference.
    reservation->get_ref(fn);
    p->reservationTimes().left(dynamic_cast<cmReservation*>(reservation));
    const int removed = p->reservations().dequeue(&key);
    // The object may be deleted by this call, so what follows uses only key and the returned
    // count.
    const int left = reservation->rel_ref(fn);
    if (removed)
        dprintfx(0, D2_RESERVATION, "RES: %s: Reservation %s has been removed from global_reservation_path. ref_count=%d\n",
                 fn, key.c_str(), left);
}
