// What the master sends the negotiator about its machine: which of its daemons run here (169).
#pragma once

#include "stream/TransAction.h"
#include "stream/TransactionNumbers.h"

// 169: the machine's startd and schedd flags, two ints; no answer.
class SendCMDaemonsRunsHereOutboundTransaction : public OutboundTransAction {
public:
    SendCMDaemonsRunsHereOutboundTransaction(int startd_runs_here, int schedd_runs_here)
        : OutboundTransAction(kDaemonsRunHere, 1), startd_(startd_runs_here), schedd_(schedd_runs_here) {}
    void do_command() override;
    // Sent at start, often before the negotiator listens.
    int reInit(int failures) override { return failures < 10; }

private:
    int startd_;
    int schedd_;
};
