// PreemptJobInboundTransaction: transaction 95, job steps preempted by a method or resumed.
#pragma once

#include "cm/requests/JobListCommand.h"

// The record is the job-list requests' (command type the request kind, int1
// the preempt method). The requester may preempt and resume the steps of
// their own jobs, an administrator anyone's. A request that names a step the
// requester may not touch is refused whole (-1) and changes nothing; 0 when
// the request was taken, each step that does not qualify skipped with its
// message.
class PreemptJobInboundTransaction : public JobListCommand {
public:
    enum Kind : int { PREEMPT = 0, RESUME = 1, PREEMPT_NOHOLD = 2 };

    PreemptJobInboundTransaction(QxStream& s, Machine* peer);

    void do_command() override;
    int check_step(cmStep* step) override;
    // Caller holds "Update Queues".
    void process_step(cmStep* step) override;

    int preempt_type = PREEMPT;
    int preempt_method = 0;
};
