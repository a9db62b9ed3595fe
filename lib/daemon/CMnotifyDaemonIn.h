// The master's word to a schedd or startd of its machine that another central manager is active (transaction 67).
#pragma once

#include "stream/TransAction.h"
#include "stream/TransactionNumbers.h"

class Machine;
class QxStream;

// The record is the manager's name. Believed only from a daemon of this
// machine (its master) and only for a machine of CENTRAL_MANAGER_LIST.
class CMnotifyDaemonIn : public InboundTransAction {
public:
    static constexpr int kNumber = kCMnotify;
    CMnotifyDaemonIn(QxStream& s, Machine* peer);
    void do_command() override;
};
