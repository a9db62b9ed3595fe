// MoveJobInboundTransaction: transaction 143, an administrator moves an idle job to another cluster through its schedd.
#pragma once

#include <vector>

#include "cm/steps/cmStep.h"
#include "cm/requests/UserCommand.h"

class QueryParms;
class cmMachine;

// The record is a QueryParms: the job id first in the job list, the target
// cluster first in the cluster list, and the command's return address
// ("host:port") as its name text, where the outcome goes once known.
// Answers 0 (taken), -1 (not an administrator) or -2 (no such job).
class MoveJobInboundTransaction : public UserCommand {
public:
    MoveJobInboundTransaction(QxStream& s, Machine* peer) : UserCommand(s, peer) {}
    // Gives back the step references; asks for a cycle.
    ~MoveJobInboundTransaction() override;

    void do_command() override;
    int check_step(cmStep* step) override;
    // Caller holds "Update Queues". 0 the steps are marked, -1 or -32 refused
    // (the outcome sent to the return address).
    int process_step_list(StepRefList* steps, QueryParms* record);

    StepRefList steps;
};

// 143 to the job's schedd: the request record; the schedd answers an int.
// An unreachable schedd gets the first attempt and three retries (none once
// it is marked down); then the command hears 2512-021 and the steps lose
// their move mark.
class MoveJobOutboundTransaction : public OutboundTransAction {
public:
    // Takes a reference on the record, the machine and each step.
    MoveJobOutboundTransaction(QueryParms* record, cmMachine* schedd, StepRefList& steps);
    ~MoveJobOutboundTransaction() override;
    void do_command() override;
    int reInit(int failures) override;

private:
    Ref<QueryParms> record_;
    Ref<cmMachine> schedd_;
    int retries_ = 0;
    int retry_limit_ = 3;
    std::vector<Ref<cmStep>> steps_;   // given back first, in order
};

// Sends the outcome of a move to the command's return address, when the
// record names one; logged when it cannot be delivered.
void send_move_outcome(const QueryParms& record, int rc, const string& message);
