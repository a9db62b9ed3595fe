// The schedd's part of a make-reservation request: 123 from the command, numbered here and relayed to the negotiator.
#pragma once

#include "job/Machine.h"
#include "stream/TransAction.h"

// The record is a QxMakeReservationParms from a command of this machine
// (or any user's command). The schedd names the reservation (its own name
// and a number of its job numbering, so that ids never repeat across a
// restart), puts in the requester as the connection's credential tells it
// (never as the command says) and relays it to the negotiator as 123. The
// command is answered with the negotiator's code and, for 0, the new id;
// -8 when the negotiator cannot be reached or gives no answer, -5 when the
// request does not decode.
class MakeReservationInbound : public InboundTransAction {
public:
    MakeReservationInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}
    void do_command() override;
};
