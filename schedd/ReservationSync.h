// The schedd's side of the reservation synchronisation with the negotiator: 131 answered, 132 sent after a start.
#pragma once

#include "stream/TransAction.h"

class QxStream;
class ScheddReservations;

namespace schedd_reservations {

// On a stream past the order's header: every reservation held here and the
// end marker, then the negotiator's copies up to its end marker (-1), which
// are kept when newer; with `acknowledge` (132) one int answers last. 1 when
// the whole exchange went through; what was received is kept all the same
// when only the answer failed.
int exchange(QxStream& s, ScheddReservations& store, bool acknowledge);
// The same without a store (an order from a peer that may not give it):
// none is sent and what comes back is dropped.
int exchange_nothing(QxStream& s);

}  // namespace schedd_reservations

// 132 ReservationSync: the reservations of the spool go to the negotiator,
// which registers those it lacks, after it asked for every job (it started,
// or this schedd did). Retried a few times: the next ask sends it again.
class ReservationSyncOutbound : public OutboundTransAction {
public:
    explicit ReservationSyncOutbound(ScheddReservations& store);
    void do_command() override;
    int reInit(int failures) override { return failures < kTries; }

    static constexpr int kTries = 5;

private:
    ScheddReservations& store_;   // the daemon's, which outlives its queues
};
