// QueryReservationsInboundTransaction (transaction 127): the registered reservations for qxqres.
#pragma once

#include "cm/requests/UserCommand.h"

// Every requester may read every reservation. The selection is made under
// the registry's read lock; each selected reservation is then sent under
// its own read lock, held by a reference, so what goes out is its state at
// the moment it is sent. Under a scheduler other than backfill the count
// is -14 and nothing follows.
class QueryReservationsInboundTransaction : public UserCommand {
public:
    QueryReservationsInboundTransaction(QxStream& s, Machine* peer);

    void do_command() override;
};
