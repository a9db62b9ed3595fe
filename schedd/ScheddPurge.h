// The administrator's purge of machines that are gone: each step placed on them ends as removed at once.
#pragma once

#include "job/Machine.h"
#include "stream/TransAction.h"

// 71 with the purge code and the machines' names, from an administrator
// (the connection's credential): answers 0 when carried out, -1 refused.
class PurgeInbound : public InboundTransAction {
public:
    PurgeInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}
    void do_command() override;
};
