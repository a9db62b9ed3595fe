// Spool job moves (156): a schedd takes over a fenced schedd's job; the job and its steps move to the new schedd.
#pragma once

#include "cm/protocol/ScheddTransactions.h"

// Request: job id, old schedd host, new schedd host (strings). Answer: 1
// moved, 2 unknown job, 3 unknown new schedd, 4 old schedd not fenced, 5 new
// schedd fenced. Runs with the runtime's thread control.
class MoveSpoolJobsInboundTransaction : public InboundScheddTransAction {
public:
    MoveSpoolJobsInboundTransaction(QxStream& s, Machine* peer);
    void do_command() override;
};
