// 320 CkptRequest from a command: the schedd of a running step passes a checkpoint to the startd that runs it.
#pragma once

#include <string>

#include "job/Machine.h"
#include "job/cluster/CkptParms.h"
#include "stream/TransAction.h"

// The record is a CkptParms; the requester is the connection's user, who
// must own the step or be an administrator. Answered with a code (0: the
// order went to the startd, whose outcome reaches a waiting command later)
// and the reason of a refusal (docs/wire.md).
class CkptRequestInbound : public InboundTransAction {
public:
    CkptRequestInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}
    void do_command() override;
};

// 321 to the startd of the step's first machine, with a reference on the
// order. A refusal, or a startd that cannot be reached, is told to the
// waiting command.
class CkptStepOrderOutbound : public OutboundTransAction {
public:
    explicit CkptStepOrderOutbound(CalvexCkptParms* parms);
    ~CkptStepOrderOutbound() override;
    void do_command() override;
    int reInit(int failures) override;

private:
    void tell_command(const std::string& why);
    CalvexCkptParms* parms_;
};
