// The master's word to a daemon of its machine that another manager is active: central (67), resource (193), region (189).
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

// The same for a machine of RESOURCE_MANAGER_LIST; the daemon logs the
// switch (it sends nothing to the resource manager).
class RESDnotifyDaemonIn : public InboundTransAction {
public:
    static constexpr int kNumber = 193;
    RESDnotifyDaemonIn(QxStream& s, Machine* peer);
    void do_command() override;
};

// The same for a manager of this machine's region (REGION_MANAGER_LIST of
// its stanza's region).
class RegMgrnotifyDaemonIn : public InboundTransAction {
public:
    static constexpr int kNumber = 189;
    RegMgrnotifyDaemonIn(QxStream& s, Machine* peer);
    void do_command() override;
};
