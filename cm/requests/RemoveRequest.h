// RemoveCommand: transaction 39, the cancel of job steps named by users, hosts, jobs or steps.
#pragma once

#include "cm/requests/JobListCommand.h"

// Collects first and answers after: -1 when the requester may not cancel
// one of the steps found (then nothing is cancelled), else 0, also when
// nothing was found. Its end requests no dispatch cycle: cmStep::terminate
// sets the negotiation-wanted flag for the next one.
//
// Type kForce (qxcancel -f) names only machines, gone down for good: every
// step placed on one of them is cancelled, whoever owns it. Only an
// administrator may ask (else -1).
class RemoveCommand : public JobListCommand {
public:
    enum : int { kForce = 1 };

    RemoveCommand(QxStream& s, Machine* peer);

    void do_command() override;
    int check_step(cmStep* step) override;
    // Caller holds "Update Queues".
    void process_step(cmStep* step) override;

    int permission = 0;   // the last step examined was allowed

private:
    // The force form: the steps on the listed machines, cancelled.
    void force_hosts();
    // The API scheduler drops an idle interactive step it did not start:
    // the step ends as Not Run.
    void external_scheduler_drop(cmStep* step);
};
