// RemoveReservationInboundTransaction (transaction 125): qxrmres's cancel of reservations and occurrences.
#pragma once

#include <vector>

#include "cm/base/ReservationRef.h"
#include "cm/requests/UserCommand.h"

class cmReservation;

// Answers 0 as soon as the request is read (-14 without reading it under a
// scheduler other than backfill); what is cancelled is only logged. The
// requester and whether it is an administrator come from the connection's
// authenticated identity, never from the request. The selection is made
// under the registry's read lock, the cancelling under "Update Queues" for
// write, so the timer queues cannot fire in between. Its end taps the
// negotiator thread for a cycle.
class RemoveReservationInboundTransaction : public UserCommand {
public:
    RemoveReservationInboundTransaction(QxStream& s, Machine* peer);
    ~RemoveReservationInboundTransaction() override;

    void do_command() override;

private:
    // The reservations the ids (or the lists) name, each held once per entry.
    void select(const Vector<string>& ids, const Vector<string>& groups);
    void select_by_id(const string& id);
    // Caller holds "Update Queues" for write.
    void remove(cmReservation* r);
    void cancel_one_time(cmReservation* r);
    void cancel_recurring(cmReservation* r);
    // Out of the setup, start and end queues and the active index, logged.
    void dequeue(cmReservation* r);

    std::vector<ReservationRef> selected_;
    int begin_ = 0;
    int end_ = 0;
    bool admin_ = false;
};
