// RunSchedulerInboundTransaction: transaction 134, an administrator's request for a dispatch cycle now.
#pragma once

#include "cm/requests/UserCommand.h"

// Answers 0 and posts the negotiator event, -4 while the cycle timer runs
// (a maximum cycle delay above 0), -7 to anyone but an administrator.
class RunSchedulerInboundTransaction : public UserCommand {
public:
    RunSchedulerInboundTransaction(QxStream& s, Machine* peer) : UserCommand(s, peer) {}
    void do_command() override;
};
