// PrioCommand: transaction 38, the user priority of job steps set or moved by an amount.
#pragma once

#include "cm/requests/JobListCommand.h"

class PrioCommand : public JobListCommand {
public:
    PrioCommand(QxStream& s, Machine* peer);

    // Collects the named jobs' and steps' steps, answers, then re-queues each
    // accepted step with its new priority and tells its schedd. The answer
    // is 0 only when steps were found and the requester was allowed on
    // every one of them; the steps allowed are changed either way.
    void do_command() override;
    // Refuses (with its message) a step the requester may not change and a
    // completed or removed one.
    int check_step(cmStep* step) override;
    // Caller holds "Update Queues".
    void process_step(cmStep* step) override;
    // The new user priority: the value (type 0) or old + value (type 1),
    // kept within 0 .. 100.
    int calc_new_prio(int old) const;

    int permission = 0;   // the last step examined was allowed
    int examined = 0;     // steps examined while collecting
};
