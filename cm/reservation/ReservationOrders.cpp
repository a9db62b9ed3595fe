// The orders to a reservation's schedd: 124 ChangeReservation and 125 RemoveReservation.
#include "cm/reservation/ReservationOrders.h"

#include "cm/base/Services.h"
#include "cm/machines/cmMachine.h"
#include "cm/reservation/cmReservation.h"
#include "job/Machine.h"
#include "log/Log.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"
#include "thread/LockGuard.h"

namespace {

// Trace texts that both do_command methods pass to their ReadGuard, so that the wait for the
// reservation's lock, its grant and its release are each logged. The other guards in these
// functions use the plain form.
const LockTraceForm kReservationRead = {
    .request_read = "RES: {fn}: Attempting to lock Reservation {id} for read, value = {value}\n",
    .grant_read = "RES: {fn}: Got Reservation read lock, value = {value}\n",
    .release = "RES: {fn}: Releasing lock on Reservation {id} , value = {value}\n",
};

// Queues `t` on the outbound queue of the schedd machine the reservation
// names; `t` is dropped when there is none.
int queue_order(Reservation* r, OutboundTransAction* t) {
    t->set_origin(3, 2);
    string host;
    {
        // Only the host name is copied under the lock. The machine lookup and the queueing below
        // run after this lock is released, so they do not hold up writers of the reservation.
        ReadGuard g(r->lock(), "int queue_order(Reservation*, OutboundTransAction*)");
        host = r->schedd_host;
    }
    // An empty host name skips the lookup, and the cast yields null for a machine that is not a
    // cmMachine. Three cases therefore end in the branch that drops the order: no name, no such
    // machine, and a machine of another kind.
    Machine* found = host.empty() ? nullptr : Machine::get_machine(host.c_str());
    auto* m = dynamic_cast<cmMachine*>(found);
    int rc = 0;
    if (m != nullptr) {
        rc = Services::current().orders->queue_to_schedd(m, t);
    } else {
        // The message reads the transaction number, so it must come before the references are
        // given back, which frees the order. rc stays 0, the same result the two senders give for
        // a null reservation.
        dprintfx(D_ALWAYS, 0, "RES: Reservation %s: no schedd machine \"%s\" for transaction %d.\n",
                 r->reservation_id.c_str(), host.c_str(), t->transactionNumber());
        // Nobody holds it yet: the first reference given back frees it.
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
    }
    // Tests found rather than m, because a machine that failed the cast still carries the
    // reference taken by get_machine.
    if (found != nullptr) found->rel_ref("static Machine* Machine::get_machine(const char*)");
    return rc;
}

// The schedd's answer: one int, then the rest of its record. False when it
// cannot be read or is negative (the schedd refused the order).
bool read_ack(QxStream& s, int& ack) {
    // Turns the stream from sending to receiving, so the outgoing record must already be closed
    // with endofrecord.
    s.decode();
    // Preset to a refusal before the read. Zero counts as accepted: an ack of 0 or 5 passes the
    // last test, -1 does not.
    ack = -1;
    if (!s.route(ack)) return false;
    // An int that arrived does not suffice: if the rest of the record cannot be skipped the answer
    // is false, even with an ack of 0.
    if (!s.skiprecord()) return false;
    return ack >= 0;
}

}  // namespace

int sendReservationData(cmReservation* reservation) {
    if (reservation == nullptr) return 0;
    return queue_order(reservation, new ChangeReservationOutboundTransaction(reservation));
}

int sendReservationRemoveOrder(Reservation* reservation) {
    if (reservation == nullptr) return 0;
    return queue_order(reservation, new RemoveReservationOutboundTransaction(reservation));
}

ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(Reservation* reservation)
    : OutboundTransAction(kChangeReservation, 1),
      reservation_(reservation, "ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction",
                   "ChangeReservationOutboundTransaction::~ChangeReservationOutboundTransaction") {}

ChangeReservationOutboundTransaction::~ChangeReservationOutboundTransaction() = default;

void ChangeReservationOutboundTransaction::do_command() {
    static const char* const fn = "virtual void ChangeReservationOutboundTransaction::do_command()";
    // Each early return below leaves this 0 in place, so the order counts as failed until the ack
    // has been accepted.
    status = 0;
    if (stream == nullptr || !reservation_) return;
    QxStream& s = *stream;
    Reservation& r = *reservation_;
    s.encode();
    {
        // The lock is held while the reservation is encoded, so no writer can change it halfway
        // through the record. It is released before the wait for the ack, so a slow answer does
        // not block writers.
        ReadGuard g(r.lock(), fn, kReservationRead, r.reservation_id.c_str());
        dprintfx(0, D2_RESERVATION,
                 "RES: ChangeReservationOutboundTransaction::do_command: send the entire object of reservation %s to "
                 "Schedd.\n",
                 r.reservation_id.c_str());
        if (!s.route(static_cast<Element&>(r))) {
            dprintfx(D_ALWAYS, 0,
                     "RES: ChangeReservationOutboundTransaction::do_command failed to send the Reservation object to "
                     "Schedd.\n");
            return;
        }
    }
    if (!s.endofrecord(1)) {
        dprintfx(D_ALWAYS, 0, "RES: ChangeReservationOutboundTransaction::do_command: Error routing data.\n");
        return;
    }
    int ack = -1;
    if (!read_ack(s, ack)) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationOutboundTransaction::do_command: Error receiving ack from Schedd. ack=%d.\n",
                 ack);
        return;
    }
    status = 1;
}

RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(Reservation* reservation)
    : OutboundTransAction(kRemoveReservation, 1),
      reservation_(reservation, "RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction",
                   "RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction") {
    // A null reservation leaves pending_ empty, and do_command then returns before it sends
    // anything.
    if (reservation_) {
        ReadGuard g(reservation_->lock(), "RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction");
        pending_ = reservation_->HistoryPendingOccurrences;
    }
}

RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction() = default;

void RemoveReservationOutboundTransaction::do_command() {
    static const char* const fn = "virtual void RemoveReservationOutboundTransaction::do_command()";
    status = 0;
    if (stream == nullptr || !reservation_) return;
    QxStream& s = *stream;
    Reservation& r = *reservation_;
    s.encode();
    {
        ReadGuard g(r.lock(), fn, kReservationRead, r.reservation_id.c_str());
        dprintfx(0, D2_RESERVATION, "RES: %s: send reservation_id %s to Schedd.\n", fn, r.reservation_id.c_str());
        // route also fills variables when the stream decodes, as in read_ack, so it is given local
        // copies rather than the fields, which are held here for read only.
        string id = r.reservation_id;
        int end = static_cast<int>(r.actual_end_time);
        int type = r.reservation_type;
        Vector<int> pending = pending_;
        const char* failed = nullptr;
        // The order of these four is the layout of the record. The first failure ends the chain:
        // if the type cannot be sent, the pending occurrences are not tried and only the type's
        // message is logged.
        if (!s.route(id))
            failed = "RES: %s: failed to send the reservation_id to Schedd.\n";
        else if (!s.route(end))
            failed = "RES: %s: failed to send the actual end time to Schedd.\n";
        else if (!s.route(type))
            failed = "RES: %s: failed to send the reservation type to Schedd.\n";
        else if (!pending.route(s))
            failed = "RES: %s: failed to send the reservation HistoryPendingOccurrences to Schedd.\n";
        if (failed != nullptr) {
            dprintfx(D_ALWAYS, 0, failed, fn);
            return;
        }
    }
    if (!s.endofrecord(1)) {
        dprintfx(D_ALWAYS, 0, "RES: %s: Error routing endofrecord.\n", fn);
        return;
    }
    int ack = -1;
    if (!read_ack(s, ack)) {
        dprintfx(D_ALWAYS, 0, "RES: %s: Error receiving ack from Schedd.\n", fn);
        return;
    }
    status = 1;
}
