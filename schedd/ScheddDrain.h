// The master's drain and resume of the schedd (45, 46).
#pragma once

#include "job/Machine.h"
#include "stream/TransAction.h"

// 45 Drain and 46 Resume from the master of this machine: an empty record,
// no answer. A drained schedd takes no new job and reports itself drained
// (draining while steps of it run), so that the negotiator starts none of
// its waiting steps; a resume undoes both. Refused, and logged, from any
// other sender.
class DrainScheddInbound : public InboundTransAction {
public:
    DrainScheddInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    Machine* peer_;
};
