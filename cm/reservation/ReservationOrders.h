// The orders the negotiator sends a reservation's schedd: the whole reservation (124) and its removal (125).
#pragma once

#include "stream/Ref.h"
#include "stream/TransAction.h"
#include "stream/Vector.h"

class Reservation;
class cmReservation;

// Queues 124 with the whole reservation on its schedd machine's outbound
// queue; the record is built when it is sent. The queue's result (0: none
// queued, also when the reservation names no schedd).
int sendReservationData(cmReservation* reservation);
// The same with 125: the id, actual end time, type and the occurrences the
// schedd is to record as ended.
int sendReservationRemoveOrder(Reservation* reservation);

// 124: the reservation as the runtime encodes it. Holds a reference for its
// life. Its status is 1 only when the record went out and the schedd's ack
// was a non-negative int (a negative one means it did not keep the change).
class ChangeReservationOutboundTransaction : public OutboundTransAction {
public:
    explicit ChangeReservationOutboundTransaction(Reservation* reservation);
    ~ChangeReservationOutboundTransaction() override;
    void do_command() override;
    Reservation* reservation() const { return reservation_.get(); }

private:
    Ref<Reservation> reservation_;
};

// 125: reservation_id, actual end time, reservation type and
// HistoryPendingOccurrences. Reference and status as for 124.
class RemoveReservationOutboundTransaction : public OutboundTransAction {
public:
    explicit RemoveReservationOutboundTransaction(Reservation* reservation);
    ~RemoveReservationOutboundTransaction() override;
    void do_command() override;
    Reservation* reservation() const { return reservation_.get(); }

private:
    Ref<Reservation> reservation_;
    // The occurrences as the order was made: the remove queue may clear the
    // reservation's own list before the order goes out.
    Vector<int> pending_;
};
