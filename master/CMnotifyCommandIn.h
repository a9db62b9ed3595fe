// The negotiator's report to the master of its machine that it is up (transaction 67).
#pragma once

#include "stream/TransAction.h"
#include "util/String.h"

class Machine;
class QxStream;

// The record is empty; the master notes the reporting machine as the
// active central manager and logs it.
class CMnotifyCommandIn : public InboundTransAction {
public:
    static constexpr int kNumber = 67;
    CMnotifyCommandIn(QxStream& s, Machine* peer);
    void do_command() override;

    string central_manager;
};
