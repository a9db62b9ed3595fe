// The negotiator's modify request of a running step, forwarded by the schedd to the startds of its machines (35).
#pragma once

#include <string>

#include "stream/TransAction.h"

class QxModifyParms;

// 35 ModifyJob to a startd: the request as the negotiator forwarded it (a
// QxModifyParms element), for a new consumable amount or longer wall-clock
// limits of a step that runs there; the startd answers an int (1 applied).
// Tried five times: a startd that cannot be reached has nothing of the step
// running to change.
class ModifyRunOutbound : public OutboundTransAction {
public:
    // Takes `parms`.
    ModifyRunOutbound(QxModifyParms* parms, std::string machine);
    ~ModifyRunOutbound() override;
    void do_command() override;
    int reInit(int failures) override { return failures < 5; }

private:
    QxModifyParms* parms_;
    std::string machine_;
};
