// The reservations' four timer queues: what each entry's time is and what happens when it falls due.
#include "cm/cycle/ReservationQueues.h"

#include <ctime>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/base/QueueOrder.h"
#include "cm/cycle/ReservationRegistry.h"
#include "cm/reservation/ReservationOccurrences.h"
#include "cm/reservation/ReservationOrders.h"
#include "cm/reservation/cmReservation.h"
#include "config/QxClusterConfig.h"
#include "log/Log.h"

namespace {

// The cast is unchecked: these queues must hold nothing but cmReservation objects, or the fields
// read through it are garbage.
cmReservation* as_reservation(Context* entry) { return static_cast<cmReservation*>(entry); }

// Takes a nonzero enqueue or dequeue result as success. In the process methods below such results
// go to the log only, so a failed enqueue does not stop the steps after it.
const char* ok(int rc) { return rc ? "OK" : "FAILED"; }

// A reservation can be cancelled or completed while it still sits in a timer queue. The setup,
// start and end queues therefore test this once the entry is due, under the "Update Queues" lock,
// before they change its state.
bool ended(const cmReservation* r) { return r->state == RESERVATION_CANCEL || r->state == RESERVATION_COMPLETE; }

// What the process queue `fn` works under: "Update Queues" for write and a
// reference on the entry, both given back in reverse order.
class DueEntry {
public:
    // The reference keeps the reservation alive for the rest of the process call, whatever dequeue
    // does with the queue's own reference. The methods below go on using the object, and the id
    // text inside it, after dequeue.
    DueEntry(Context* entry, const char* fn) : queues_(fn), r_(as_reservation(entry)), fn_(fn) {
        r_->get_ref(fn_);
    }
    // A destructor's body runs before the members are destroyed, so the reference is dropped while
    // queues_ still holds the lock.
    ~DueEntry() { r_->rel_ref(fn_); }
    cmReservation* operator->() const { return r_; }
    cmReservation* get() const { return r_; }

private:
    UpdateQueuesGuard queues_;
    cmReservation* r_;
    const char* fn_;
};

// Read from the configuration at each call, so a changed interval also counts for reservations
// that are already waiting. Without a configuration it is 0, and the removal time is the actual
// end time itself.
int remove_completed_interval() {
    Ref<QxClusterConfig> c = QxClusterConfig::hold_this_cluster("ReservationRemoveQueue");
    return c ? c->remove_completed_interval() : 0;
}

}  // namespace

// The queue's own reference on an entry, separate from the short one a DueEntry takes. Each hold
// needs its matching drop under the same label.
void ReservationQueue::hold(Context* entry) { as_reservation(entry)->get_ref("ReservationQueue"); }
void ReservationQueue::drop(Context* entry) { as_reservation(entry)->rel_ref("ReservationQueue"); }

// ---- setup -------------------------------------------------------------------------
ReservationSetupQueue::ReservationSetupQueue() : ReservationQueue(reservation_start_time_compare) {}

int ReservationSetupQueue::get_timestamp(Context* entry) {
    return static_cast<int>(as_reservation(entry)->setup_time);
}

// Moves a due reservation from this queue to the start queue and marks it SETUP on the way. With
// setup_time 1000 and start_time 1600 it is handled here at 1000 and falls due again, in the start
// queue, at 1600.
int ReservationSetupQueue::process(Context* entry) {
    static const char* const fn = "ReservationSetupQueue::process";
    const char* id = as_reservation(entry)->reservation_id.c_str();
    dprintfx(0, D2_RESERVATION, "RES: ReservationSetupQueue::process: Reservation %s has reached its setup begin time.\n",
             id);
    DueEntry r(entry, fn);
    ProcessView& p = *ProcessView::current();
    // Taken out before the state is looked at, so that an ended reservation leaves the queue too
    // instead of staying due.
    dequeue(entry);
    dprintfx(0, D2_RESERVATION, "RES: ReservationSetupQueue::process: Reservation %s has been removed from the queue.\n",
             id);
    if (ended(r.get())) {
        dprintfx(0, D2_RESERVATION,
                 "RES: ReservationSetupQueue::process: Reservation %s is in %s state. The SETUP process will not "
                 "continue.\n",
                 id, reservation_state(r->state));
        return 0;
    }
    r->setReservationStatus(RESERVATION_SETUP);
    dprintfx(0, D2_RESERVATION, "RES: ReservationSetupQueue::process: the state of Reservation %s has been changed to SETUP.\n",
             id);
    r->updateProvisionNode();
    const int rc = p.reservationStartQueue().enqueue(entry);
    dprintfx(0, D2_RESERVATION,
             "RES: ReservationSetupQueue::process: Reservation %s has been enqueued to reservationstartqueue(%s).\n", id,
             ok(rc));
    return 0;
}

// ---- start -------------------------------------------------------------------------
ReservationStartQueue::ReservationStartQueue() : ReservationQueue(reservation_start_time_compare) {}

int ReservationStartQueue::get_timestamp(Context* entry) {
    return static_cast<int>(as_reservation(entry)->start_time);
}

// Makes the reservation ACTIVE, hands it to the end queue and the active path, then asks for a
// dispatch cycle. The request is made for an ended reservation as well, since it stands after both
// branches.
int ReservationStartQueue::process(Context* entry) {
    static const char* const fn = "ReservationStartQueue::process";
    const char* id = as_reservation(entry)->reservation_id.c_str();
    dprintfx(0, D2_RESERVATION, "RES: ReservationStartQueue::process: Reservation %s has reached its start time\n", id);
    ProcessView& p = *ProcessView::current();
    {
        // The inner block ends the DueEntry, and with it the "Update Queues" lock, before the
        // cycle is requested. The dispatch thread's pending work needs that lock and would
        // otherwise wake only to wait for this thread.
        DueEntry r(entry, fn);
        const int out = dequeue(entry);
        dprintfx(0, D2_RESERVATION, "RES: ReservationStartQueue::process: Reservation %s has been removed from the queue(%s)\n",
                 id, ok(out));
        if (ended(r.get())) {
            dprintfx(0, D2_RESERVATION,
                     "RES: ReservationStartQueue::process: Reservation %s is in %s state. The reservation will not "
                     "become active.\n",
                     id, reservation_state(r->state));
        } else {
            // State, update count and actual start time are set before sendReservationData gets
            // the reservation, so that it is handed over already active.
            r->setReservationStatus(RESERVATION_ACTIVE);
            r->incrementReservationUpdateCount();
            r->setActualReservationStartTime(::time(nullptr));
            sendReservationData(r.get());
            dprintfx(0, D2_RESERVATION,
                     "RES: ReservationStartQueue::process: the state of Reservation %s has been changed to ACTIVE\n", id);
            const int end = p.reservationEndQueue().enqueue(entry);
            dprintfx(0, D2_RESERVATION,
                     "RES: ReservationStartQueue::process: Reservation %s has been enqueued to reservationendqueue(%s)\n",
                     id, ok(end));
            const int active = p.activeReservations().enqueue(r.get(), r.get());
            dprintfx(0, D2_RESERVATION,
                     "RES: ReservationStartQueue::process: Reservation %s has been enqueued to "
                     "active_reservation_path(%s). Actual start time=%d.\n",
                     id, ok(active), static_cast<int>(r->actual_start_time));
        }
    }
    dprintfx(D_NEGOTIATE, 0, "ReservationStartQueue:process requests NEGOTIATOR CYCLE\n");
    p.requestCycleFromQueue();
    return 0;
}

// ---- end ---------------------------------------------------------------------------
ReservationEndQueue::ReservationEndQueue() : ReservationQueue(reservation_end_time_compare) {}

// Counts from the planned start, not the actual one, so a late start does not move the end. With
// start_time 1000, duration 600 and an activation at 1005, the end is still 1600.
int ReservationEndQueue::get_timestamp(Context* entry) {
    const cmReservation* r = as_reservation(entry);
    return static_cast<int>(r->start_time + r->duration);
}

int ReservationEndQueue::process(Context* entry) {
    static const char* const fn = "ReservationEndQueue::process";
    const char* id = as_reservation(entry)->reservation_id.c_str();
    dprintfx(0, D2_RESERVATION, "RES: ReservationEndQueue::process: Reservation %s has reached its end time\n", id);
    DueEntry r(entry, fn);
    ProcessView& p = *ProcessView::current();
    const int out = dequeue(entry);
    dprintfx(0, D2_RESERVATION, "RES: ReservationEndQueue::process: Reservation %s has been removed from the queue(%s)\n",
             id, ok(out));
    // Leaving here skips the active path, the recurrence and the removal queue, and no remove
    // order is sent from this call.
    if (ended(r.get())) {
        dprintfx(0, D2_RESERVATION,
                 "RES: ReservationEndQueue::process: Reservation %s is in %s state. The END process will not continue.\n",
                 id, reservation_state(r->state));
        return 0;
    }
    r->setReservationStatus(RESERVATION_COMPLETE);
    r->incrementReservationUpdateCount();
    dprintfx(0, D2_RESERVATION, "RES: ReservationEndQueue::process: the state of Reservation %s has been changed to COMPLETE\n",
             id);
    const int inactive = p.activeReservations().dequeue(r.get());
    dprintfx(0, D2_RESERVATION,
             "RES: ReservationEndQueue::process: Reservation %s has been removed from active_reservation_path(%s)\n", id,
             ok(inactive));
    if (r->recurring) {
        // Narrows the pending history to the occurrence that just ended: with {3, 4} pending and
        // occurrence_id 5, the set becomes {5}. An id of -1 leaves the set as it was. The guard
        // covers only this change and is released before processRecurringReservation runs. The set
        // must be right before the removal queue is entered, because set_timestamp there tests its
        // size.
        if (r->occurrence_id != -1) {
            ReservationWriteGuard g(*r.get(), fn);
            r->HistoryPendingOccurrences.clear();
            r->HistoryPendingOccurrences.insert(r->occurrence_id);
        }
        processRecurringReservation(r->reservation_id, false);
    }
    const int removal = p.reservationRemoveQueue().enqueue(entry);
    dprintfx(0, D2_RESERVATION,
             "RES: ReservationEndQueue::process: Reservation %s has been enqueued to reservationremovequeue(%s)\n", id,
             ok(removal));
    // Only now is the order's record whole (the occurrence it reports, the
    // actual end time): the queue's thread may send it the moment it is queued.
    sendReservationRemoveOrder(r.get());
    return 0;
}

// ---- removal -----------------------------------------------------------------------
ReservationRemoveQueue::ReservationRemoveQueue() : ReservationQueue(reservation_end_time_compare) {}

// Does more than stamp the time: unless the entry is there only for reporting, it also gives up
// the reservation's steps and machines. In both cases it then asks for a cycle.
void ReservationRemoveQueue::set_timestamp(Context* entry) {
    static const char* const fn = "void ReservationRemoveQueue::set_timestamp(Context*)";
    cmReservation* r = as_reservation(entry);
    r->get_ref(fn);
    // True for a recurring reservation with no current occurrence but some history pending, for
    // example occurrence null and history {5}. Such an entry keeps its steps, machines and earlier
    // actual_end_time. With an empty history, or for a reservation that does not recur, the full
    // release below takes place.
    const bool only_reporting = r->recurring && !r->occurrence && r->HistoryPendingOccurrences.size() > 0;
    if (!only_reporting) {
        r->setActualReservationEndTime(::time(nullptr));
        dprintfx(0, D2_RESERVATION,
                 "RES: ReservationRemoveQueue::set_timestamp: Reservation %s has been enqueued to "
                 "reservationremovequeue. Actual end time = %d.\n",
                 r->reservation_id.c_str(), static_cast<int>(r->actual_end_time));
        r->unbind_all_steps();
        r->removeAllMachines();
    }
    // The enqueuer holds "Update Queues": running the pending work here, as
    // a tap does without a cycle delay, would wait for that lock forever.
    // The dispatch thread takes the request from the event instead.
    if (ProcessView* p = ProcessView::current()) {
        p->requestNegotiation();
        p->postNegotiatorEvent();
    }
    r->rel_ref(fn);
}

// Rests on the actual end time that set_timestamp records, not on the planned end. An actual end
// of 5000 and an interval of 300 make the entry due at 5300.
int ReservationRemoveQueue::get_timestamp(Context* entry) {
    return static_cast<int>(as_reservation(entry)->actual_end_time) + remove_completed_interval();
}

// There is no test for an ended state as in the other queues: the end queue passes reservations on
// as COMPLETE, so such a test would turn them away.
int ReservationRemoveQueue::process(Context* entry) {
    static const char* const fn = "ReservationRemoveQueue::process";
    const char* id = as_reservation(entry)->reservation_id.c_str();
    dprintfx(0, D2_RESERVATION, "RES: ReservationRemoveQueue::process: Reservation %s has reached its remove time\n", id);
    DueEntry r(entry, fn);
    const int out = dequeue(entry);
    dprintfx(0, D2_RESERVATION, "RES: ReservationRemoveQueue::process: Reservation %s has been removed from the queue(%s)\n",
             id, ok(out));
    // The DueEntry's reference lasts until the return, so the reservation stays valid throughout
    // this call even if other references to it are given up.
    removeReservationFromQueue(r.get());
    return 0;
}
