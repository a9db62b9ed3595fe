// JobBindInboundTransaction (transaction 126): qxbind's binding of job steps to a reservation, or their unbinding.
#pragma once

#include "cm/base/ReservationRef.h"
#include "cm/requests/UserCommand.h"

// The request and the reservation are checked and answered first (0, or
// -14, -5, -17, -19, -21); each step is then rebound under "Update Queues"
// and its schedd told, per-step refusals only logged. The requester and
// whether it is an administrator come from the connection's authenticated
// identity. Its end taps the negotiator thread for a cycle.
class JobBindInboundTransaction : public UserCommand {
public:
    JobBindInboundTransaction(QxStream& s, Machine* peer);
    ~JobBindInboundTransaction() override;

    void do_command() override;
    int check_step(cmStep* step) override;
    // Caller holds "Update Queues".
    void process_step(cmStep* step) override;

private:
    // 0, or the answer that refuses the bind to reservation_id_.
    int check_reservation();

    int unbind_ = 0;
    string reservation_id_;
    bool admin_ = false;
    ReservationRef reservation_;
    int binding_method_ = 0;
};
