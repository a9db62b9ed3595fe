// 143 MoveJob from the negotiator: the schedd hands an idle job to the schedd of another cluster.
#pragma once

#include "job/Machine.h"
#include "stream/TransAction.h"

// The record is the command's move request as the negotiator passed it on
// (a QueryParms: job id, target cluster, the command's return address).
// Answered 1 at once (0 to anyone but a central manager, who is ignored);
// then the job goes to the target cluster's inbound schedd as a SubmitJob,
// its steps here end as removed, and the command hears the outcome.
class MoveJobInbound : public InboundTransAction {
public:
    MoveJobInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    Machine* peer_;
};
