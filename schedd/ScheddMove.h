// 143 MoveJob from the negotiator: the schedd hands an idle job to the schedd of another cluster.
#pragma once

#include "job/Machine.h"
#include "stream/TransAction.h"

// The record is the command's move request as the negotiator passed it on
// (a QueryParms: job id, target cluster, the command's return address).
// Answered once the move is settled (0 to anyone but a central manager, who
// is ignored): the move is marked in the spool, the job goes to the target
// cluster's inbound schedd as a SubmitJob naming its id here, and its steps
// here end as removed once the target took it. A move whose answer was lost
// stays marked and is sent again, from the spool after a restart, until the
// target answers; the target knows it by that id and answers with the job
// it made the first time.
class MoveJobInbound : public InboundTransAction {
public:
    MoveJobInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    Machine* peer_;
};
