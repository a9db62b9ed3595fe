// The remove request: reservations, single occurrences or a time window of occurrences cancelled.
#include "cm/requests/RemoveReservation.h"

#include <ctime>

#include "api/QxReservation.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/requests/ReservationSelection.h"
#include "cm/reservation/ReservationOccurrences.h"
#include "cm/reservation/ReservationOrders.h"
#include "cm/reservation/cmReservation.h"
#include "job/reservation/ReservationRequests.h"
#include "log/Log.h"
#include "stream/QxStream.h"
#include "thread/LockGuard.h"
#include "thread/TimeDelayQueue.h"
#include "util/CString.h"

namespace {

// Cancels whole reservations or single occurrences of recurring ones. do_command answers as soon
// as the parameters are decoded, so later refusals show only in the log. select then fills
// selected_, and for occurrences named by id it marks the numbers in the reservation's
// HistoryPendingOccurrences, the list cancel_recurring later reads to learn what to cancel. With
// the update-queues guard held, remove checks state and owner and passes each reservation to
// cancel_one_time or cancel_recurring, which change the state, queue the removal and send the
// order.
constexpr const char* kFn = "RES: RemoveReservationInboundTransaction::do_command";

const char* ok(int rc) { return rc ? "OK" : "NOTOK"; }

bool has(const Vector<int>& v, int n) {
    for (int i = 0; i < v.size(); ++i)
        if (v[i] == n) return true;
    return false;
}

// Both lists take `n`: the schedd records it, and it will not run.
void interrupt(Reservation& r, int n) {
    ReservationWriteGuard g(r, kFn);
    // Test and insert share one write lock, so a number that is asked for twice is still entered
    // once.
    if (!has(r.HistoryPendingOccurrences, n)) r.HistoryPendingOccurrences.insert(n);
    if (!has(r.interrupted_occurrences, n)) r.interrupted_occurrences.insert(n);
}

// An empty pending list stands for the whole reservation, so clearing it widens the request from
// some occurrences to all. interrupted_occurrences is left as it is.
void clear_pending(Reservation& r) {
    ReservationWriteGuard g(r, kFn);
    r.HistoryPendingOccurrences.clear();
}

// Leaves exactly one number in the list, whatever was there before, so the order sent for an
// occurrence names that occurrence alone.
void only_pending(Reservation& r, int n) {
    ReservationWriteGuard g(r, kFn);
    r.HistoryPendingOccurrences.clear();
    r.HistoryPendingOccurrences.insert(n);
}

void log_cancel(const Reservation& r) {
    dprintfx(0, D2_RESERVATION, "RES: RemoveReservationCmd: the state of Reservation %s has been changed to CANCEL.\n",
             r.reservation_id.c_str());
}

}  // namespace

RemoveReservationInboundTransaction::RemoveReservationInboundTransaction(QxStream& s, Machine* peer)
    : UserCommand(s, peer) {}

// Runs after refused and failed requests too, so the negotiator thread is tapped whatever came of
// the request. The references are given up first.
RemoveReservationInboundTransaction::~RemoveReservationInboundTransaction() {
    selected_.clear();
    if (ProcessView* p = ProcessView::current()) p->tapNegotiatorThread();
}

void RemoveReservationInboundTransaction::do_command() {
    dprintfx(D_QUEUES, D2_RESERVATION, "RES: Got RemoveReservationCmd from API\n");
    dprintfx(0, D2_TRANSACTION, "@@@ RemoveReservation\n");
    ProcessView* p = open_reservation_request("RemoveReservationCmd");
    if (p == nullptr) return;
    QxRemoveReservationParms parms;
    if (!decode_parms(parms)) {
        dprintfx(D_ALWAYS, 0, "Error found processing RemoveReservationCmd.\n");
        status = 0;
        return;
    }
    answer(0);
    // Who asks is the connection's authenticated user, whatever the record says.
    identify_requester(nullptr);
    admin_ = requester_is_administrator();
    dprintfx(0, D2_RESERVATION, "RES: RemoveReservationCmd: requestor=%s, isQXadmin=%d, securityId=%s\n",
             user_name.c_str(), admin_ ? 1 : 0, user_name.c_str());
    user_list = parms.users;
    group_list = parms.groups;
    host_list = parms.hosts;
    bp_list = parms.base_partitions;
    begin_ = parms.begin_time;
    end_ = parms.end_time;
    select(parms.reservation_ids, parms.groups);
    dprintfx(0, D2_RESERVATION, "RES: RemoveReservationCmd: # of reservations to be removed=%d.\n",
             static_cast<int>(selected_.size()));
    // One guard covers all the removals, so the queues are not seen by others with the request
    // half done.
    UpdateQueuesGuard q(kFn);
    for (ReservationRef& r : selected_) {
        remove(r.get());
        // Gives up the reference as soon as its reservation is dealt with, not at the end of the
        // loop.
        r = ReservationRef();
    }
    selected_.clear();
}

void RemoveReservationInboundTransaction::select(const Vector<string>& ids, const Vector<string>& groups) {
    // "all" counts only when it stands alone. In a list of two ids it is looked up like any other
    // id. No ids at all means the user, group, host and base partition lists decide.
    const bool all = ids.size() == 1 && strcmpx(ids[0].c_str(), "all") == 0;
    if (ids.size() == 0 || all) {
        for (ReservationRef& r : registered_reservations(kFn)) {
            bool take = all;
            if (!take) {
                ReadGuard g(r->lock(), kFn);
                take = reservation_selected(*r, user_list, groups, host_list, bp_list);
            }
            if (take) selected_.push_back(std::move(r));
        }
        return;
    }
    for (int i = 0; i < ids.size(); ++i) select_by_id(ids[i]);
}

// Accepts a reservation id with or without an occurrence number; n stays negative without one and
// then means the whole reservation. Ids that name nothing usable are logged or passed over, and
// the rest of the list still goes on.
void RemoveReservationInboundTransaction::select_by_id(const string& id) {
    ProcessView* p = ProcessView::current();
    int n = -1;
    const string base = cut_occurrence_id(id, &n);
    ReservationRef r = p->findReservation(base, kFn);
    if (!r) {
        dprintfx(0, D2_RESERVATION, "RES: RemoveReservationCmd: Reservation %s does not exist.\n", id.c_str());
        return;
    }
    if (!r->recurring) {
        // An occurrence of a one-time reservation names nothing: the reservation stays.
        if (n >= 0) {
            dprintfx(0, D2_RESERVATION, "RES: RemoveReservationCmd: Reservation %s is not recurring reservation.\n",
                     id.c_str());
            return;
        }
        selected_.push_back(std::move(r));
        return;
    }
    int first = -1;
    time_t expiration = -1;
    {
        // Both values are read under one lock so that they belong together; the tests below then
        // work on the copies.
        ReadGuard g(r->lock(), kFn);
        if (r->first_occurrence) first = r->first_occurrence->occurrence_id;
        expiration = r->expiration;
    }
    // Occurrences before the current first one are past. With first at 3, a request for occurrence
    // 2 is dropped; without a first occurrence, first is -1 and nothing is dropped here.
    if (n >= 0 && n < first) return;
    // An expiration of 0 or less sets no limit. An occurrence that starts exactly at the
    // expiration is still accepted.
    if (n >= 0 && expiration > 0 && r->schedule.timeAtIndex(n) > expiration) {
        dprintfx(0, D2_RESERVATION, "RES: RemoveReservationCmd: Reservation %s has expire. It doesn't in the system.\n",
                 id.c_str());
        return;
    }
    bool already = false;
    // A reservation goes into selected_ once, however many of its occurrences are named. Ids for
    // occurrences 4 and 6 give one entry: the first id adds the entry and marks 4, the second
    // finds it and marks 6.
    for (const ReservationRef& s : selected_) already = already || s.get() == r.get();
    if (!already) {
        if (n < 0) {
            clear_pending(*r);
        } else if (r->isInterrupted(n)) {
            dprintfx(0, D2_RESERVATION, "RES: RemoveReservationCmd: Reservation %s has been removed.\n", id.c_str());
            return;
        } else {
            interrupt(*r, n);
        }
        selected_.push_back(std::move(r));
        return;
    }
    // For a reservation already selected, an empty list means all of it is going, so a further
    // occurrence adds nothing. If the list has numbers, an id without an occurrence clears it and
    // turns the request into a full cancel.
    if (r->HistoryPendingOccurrences.size() > 0) {
        if (n < 0)
            clear_pending(*r);
        else if (!has(r->HistoryPendingOccurrences, n) && !r->isInterrupted(n))
            interrupt(*r, n);
    }
}

// The state is tested before the owner, so a reservation already cancelled or complete is logged
// as ignored even for a user who has no right to it.
void RemoveReservationInboundTransaction::remove(cmReservation* r) {
    const int state = reservation_state_of(*r, kFn);
    if (state == RESERVATION_CANCEL || state == RESERVATION_COMPLETE) {
        dprintfx(0, D2_RESERVATION,
                 "RES: RemoveReservationCmd: Reservation %s is in the %s state. Remove request is ignored.\n",
                 r->reservation_id.c_str(), reservation_state(state));
        return;
    }
    if (!admin_ && strcmpx(user_name.c_str(), r->owner.c_str()) != 0) {
        dprintfx(0, D2_RESERVATION, "RES: RemoveReservationCmd: %s has no permission to remove reservation %s.\n",
                 user_name.c_str(), r->reservation_id.c_str());
        return;
    }
    if (r->recurring)
        cancel_recurring(r);
    else
        cancel_one_time(r);
}

// Tries all four queues, since a reservation may be on only some of them; a miss is logged as
// NOTOK and changes nothing else.
void RemoveReservationInboundTransaction::dequeue(cmReservation* r) {
    ProcessView* p = ProcessView::current();
    const int setup = p->reservationSetupQueue().dequeue(r);
    const int start = p->reservationStartQueue().dequeue(r);
    const int end = p->reservationEndQueue().dequeue(r);
    const int active = p->activeReservations().dequeue(r);
    dprintfx(0, D2_RESERVATION,
             "RES: RemoveReservationCmd: Reservation %s has been removed from the setup(%s), start(%s), and end "
             "queues(%s) and active_reservation_path(%s).\n",
             r->reservation_id.c_str(), ok(setup), ok(start), ok(end), ok(active));
}

void RemoveReservationInboundTransaction::cancel_one_time(cmReservation* r) {
    // Taken off the queues before the state changes, so no setup, start or end is left waiting for
    // a cancelled reservation.
    dequeue(r);
    r->setReservationStatus(RESERVATION_CANCEL);
    r->incrementReservationUpdateCount();
    log_cancel(*r);
    ProcessView::current()->reservationRemoveQueue().enqueue(r);
    sendReservationRemoveOrder(r);
}

void RemoveReservationInboundTransaction::cancel_recurring(cmReservation* r) {
    ProcessView* p = ProcessView::current();
    auto* o = static_cast<cmReservation*>(r->first_occurrence);
    const int f = o ? o->occurrence_id : -1;
    const bool window = begin_ >= 1 || end_ > 0;
    if (end_ > 0) {
        int c = -1, l = -1;
        const time_t from = begin_ >= 1 ? begin_ : 0;
        // Sets c and l to the first and last occurrence numbers in the window; if it finds no
        // range, the request ends here.
        if (!occurrence_range(r, from, end_, c, l)) return;
        if (begin_ < 1) c = f;
        // Starts no earlier than the current first occurrence. With f at 3 and a range of 1 to 5,
        // occurrences 3, 4 and 5 are marked, less those already interrupted. A window without a
        // begin time starts at f.
        for (int n = c > f ? c : f; n <= l; ++n)
            if (!r->isInterrupted(n)) interrupt(*r, n);
    }
    if (o == nullptr) {
        // A recurring reservation without its occurrence cannot be cancelled by parts.
        dprintfx(D_ALWAYS, 0, "Reservation %s no first occurrence.\n", r->reservation_id.c_str());
        return;
    }
    // An empty list has two meanings from here on: with a window, nothing in it was left to
    // cancel; without one, the whole reservation goes.
    const int pending = r->HistoryPendingOccurrences.size();
    if (window && pending == 0) {
        dprintfx(0, D2_RESERVATION, "RES: RemoveReservationCmd: Reservation %s's requested occurrence has been cancelled\n",
                 o->reservation_id.c_str());
        return;
    }
    if (pending == 0) {
        // A full cancel handles the first occurrence and then the recurring reservation, each with
        // its own removal entry and its own order.
        dequeue(o);
        log_cancel(*o);
        only_pending(*o, f);
        o->setReservationStatus(RESERVATION_CANCEL);
        r->setReservationStatus(RESERVATION_CANCEL);
        p->reservationRemoveQueue().enqueue(o);
        sendReservationRemoveOrder(o);
        r->incrementReservationUpdateCount();
        log_cancel(*r);
        p->reservationRemoveQueue().enqueue(r);
        sendReservationRemoveOrder(r);
        return;
    }
    // The current first occurrence is among those to cancel. It is a reservation object of its
    // own, so it is dequeued, marked and ordered away separately before the recurring one is
    // looked at.
    if (has(r->HistoryPendingOccurrences, f)) {
        if (!admin_ && strcmpx(user_name.c_str(), o->owner.c_str()) != 0) {
            dprintfx(0, D2_RESERVATION, "RES: RemoveReservationCmd: %s has no permission to remove reservation %s.\n",
                     user_name.c_str(), o->reservation_id.c_str());
            return;
        }
        dequeue(o);
        only_pending(*o, f);
        o->setReservationStatus(RESERVATION_CANCEL);
        r->setReservationStatus(RESERVATION_CANCEL);
        // Queued for removal first: that sets the end time the order reports.
        p->reservationRemoveQueue().enqueue(o);
        sendReservationRemoveOrder(o);
        processRecurringReservation(o->reservation_id, false);
        // With only one number in the list, the order just sent for the first occurrence covers
        // it. A list of {3, 5} with f at 3 goes on, so that an order for r carries the later
        // occurrence as well.
        if (r->HistoryPendingOccurrences.size() < 2) return;
        r->incrementReservationUpdateCount();
        log_cancel(*r);
        sendReservationRemoveOrder(r);
        p->reservationRemoveQueue().enqueue(r);
        return;
    }
    // Only later occurrences: the reservation stays registered and waiting.
    r->setReservationStatus(RESERVATION_CANCEL);
    r->incrementReservationUpdateCount();
    // Back to WAITING before the order is sent, so CANCEL is held only while the update count goes
    // up. The first occurrence and its queue entries are not touched on this path.
    r->setReservationStatus(RESERVATION_WAITING);
    log_cancel(*r);
    sendReservationRemoveOrder(r);
    p->reservationRemoveQueue().enqueue(r);
}
