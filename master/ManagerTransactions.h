// The failover transactions between masters and with the daemons of their machine: timeout, notify, heartbeat, request, retiring, for each kind of manager.
#pragma once

#include "master/ManagerRole.h"
#include "stream/TransAction.h"
#include "stream/TransactionNumbers.h"
#include "util/String.h"

class Machine;
class QxStream;

// 66, from a schedd or startd of this machine: the manager it could not reach.
class CMtimeoutCommand : public InboundTransAction {
public:
    static constexpr int kNumber = kCMtimeout;
    CMtimeoutCommand(QxStream& s, Machine* peer);
    void do_command() override;
};

// 67: from the negotiator of this machine (empty: it is up), or from the
// master of a listed manager (the active manager's name).
class CMnotifyCommandIn : public InboundTransAction {
public:
    static constexpr int kNumber = kCMnotify;
    CMnotifyCommandIn(QxStream& s, Machine* peer);
    void do_command() override;
};

// 68, 69, 70: empty records; only the sender's name counts.
class CMheartbeatCommandIn : public InboundTransAction {
public:
    static constexpr int kNumber = kCMheartbeat;
    CMheartbeatCommandIn(QxStream& s, Machine* peer);
    void do_command() override;
};

class CMrequestCommandIn : public InboundTransAction {
public:
    static constexpr int kNumber = kCMrequest;
    CMrequestCommandIn(QxStream& s, Machine* peer);
    void do_command() override;
};

class CMretiringCommandIn : public InboundTransAction {
public:
    static constexpr int kNumber = kCMretiring;
    CMretiringCommandIn(QxStream& s, Machine* peer);
    void do_command() override;
};

// 67 to another master, or to the schedd or startd of this machine: the
// name of the active manager. Sent at most twice, not again in a shutdown.
class CMnotifyStreamCommandOut : public OutboundTransAction {
public:
    explicit CMnotifyStreamCommandOut(const string& name) : OutboundTransAction(kCMnotify, 1), name_(name) {}
    void do_command() override;
    int reInit(int) override;
    void set_thread_control() override;

private:
    int retries_ = 1;
    string name_;
};

// 68 on a stream connection: a failed one is dropped, the next beat follows.
class CMheartbeatCommandOut : public OutboundTransAction {
public:
    CMheartbeatCommandOut() : OutboundTransAction(kCMheartbeat, 1) {}
    void do_command() override;
    int reInit(int) override { return 0; }
};

// 69: never sent again; the next timeout asks anew.
class CMrequestCommandOut : public OutboundTransAction {
public:
    CMrequestCommandOut() : OutboundTransAction(kCMrequest, 1) {}
    void do_command() override;
    int reInit(int) override { return 0; }
};

// 70: sent again after every failure until it goes or the queues close.
class CMretiringCommandOut : public OutboundTransAction {
public:
    CMretiringCommandOut() : OutboundTransAction(kCMretiring, 1) {}
    void do_command() override;
};

// The resource manager's (192-196) and the region manager's (189, 197-200).
// Each handler checks its sender as the central manager's do, then hands
// the event to the master's failover thread.
template <ManagerFamily F>
struct ManagerNumbers;
template <>
struct ManagerNumbers<ManagerFamily::Resource> {
    static constexpr int timeout = kResdTimeout, notify = kResdNotify, heartbeat = kResdHeartbeat,
                         request = kResdRequest, retiring = kResdRetiring;
};
template <>
struct ManagerNumbers<ManagerFamily::Region> {
    static constexpr int timeout = kRegMgrTimeout, notify = kRegMgrNotify, heartbeat = kRegMgrHeartbeat,
                         request = kRegMgrRequest, retiring = kRegMgrRetiring;
};

template <ManagerFamily F>
class ManagerTimeoutIn : public InboundTransAction {
public:
    static constexpr int kNumber = ManagerNumbers<F>::timeout;
    ManagerTimeoutIn(QxStream& s, Machine* peer);
    void do_command() override;
};

template <ManagerFamily F>
class ManagerNotifyIn : public InboundTransAction {
public:
    static constexpr int kNumber = ManagerNumbers<F>::notify;
    ManagerNotifyIn(QxStream& s, Machine* peer);
    void do_command() override;
};

template <ManagerFamily F>
class ManagerHeartbeatIn : public InboundTransAction {
public:
    static constexpr int kNumber = ManagerNumbers<F>::heartbeat;
    ManagerHeartbeatIn(QxStream& s, Machine* peer);
    void do_command() override;
};

template <ManagerFamily F>
class ManagerRequestIn : public InboundTransAction {
public:
    static constexpr int kNumber = ManagerNumbers<F>::request;
    ManagerRequestIn(QxStream& s, Machine* peer);
    void do_command() override;
};

template <ManagerFamily F>
class ManagerRetiringIn : public InboundTransAction {
public:
    static constexpr int kNumber = ManagerNumbers<F>::retiring;
    ManagerRetiringIn(QxStream& s, Machine* peer);
    void do_command() override;
};

using RESDtimeoutCommand = ManagerTimeoutIn<ManagerFamily::Resource>;
using RESDnotifyCommandIn = ManagerNotifyIn<ManagerFamily::Resource>;
using RESDheartbeatCommandIn = ManagerHeartbeatIn<ManagerFamily::Resource>;
using RESDrequestCommandIn = ManagerRequestIn<ManagerFamily::Resource>;
using RESDretiringCommandIn = ManagerRetiringIn<ManagerFamily::Resource>;
using RegMgrtimeoutCommand = ManagerTimeoutIn<ManagerFamily::Region>;
using RegMgrnotifyCommandIn = ManagerNotifyIn<ManagerFamily::Region>;
using RegMgrheartbeatCommandIn = ManagerHeartbeatIn<ManagerFamily::Region>;
using RegMgrrequestCommandIn = ManagerRequestIn<ManagerFamily::Region>;
using RegMgrretiringCommandIn = ManagerRetiringIn<ManagerFamily::Region>;

// The manager's name, to another master or a daemon of this machine: sent at
// most twice, not again in a shutdown.
class ManagerNotifyOut : public OutboundTransAction {
public:
    ManagerNotifyOut(int number, const char* failure, const string& name)
        : OutboundTransAction(number, 1), failure_(failure), name_(name) {}
    void do_command() override;
    int reInit(int) override;
    void set_thread_control() override;

private:
    const char* failure_;
    int retries_ = 1;
    string name_;
};

class RESDnotifyStreamCommandOut : public ManagerNotifyOut {
public:
    explicit RESDnotifyStreamCommandOut(const string& name)
        : ManagerNotifyOut(kResdNotify, "MasterResdnotifyStreamCommandOut: Cannot send Resource Manager Name.\n", name) {}
};

class RegMgrnotifyStreamCommandOut : public ManagerNotifyOut {
public:
    explicit RegMgrnotifyStreamCommandOut(const string& name)
        : ManagerNotifyOut(kRegMgrNotify, "MasterRegMgrnotifyStreamCommandOut: Cannot send Region Manager Name.\n",
                           name) {}
};

// An empty record: heartbeats and requests are not sent again (the next
// beat or timeout follows), retiring notices after every failure.
class ManagerEmptyOut : public OutboundTransAction {
public:
    ManagerEmptyOut(int number, bool retried) : OutboundTransAction(number, 1), retried_(retried) {}
    void do_command() override;
    int reInit(int) override { return retried_ ? 1 : 0; }

private:
    bool retried_;
};

class RESDheartbeatCommandOut : public ManagerEmptyOut {
public:
    RESDheartbeatCommandOut() : ManagerEmptyOut(kResdHeartbeat, false) {}
};
class RESDrequestCommandOut : public ManagerEmptyOut {
public:
    RESDrequestCommandOut() : ManagerEmptyOut(kResdRequest, false) {}
};
class RESDretiringCommandOut : public ManagerEmptyOut {
public:
    RESDretiringCommandOut() : ManagerEmptyOut(kResdRetiring, true) {}
};
class RegMgrheartbeatCommandOut : public ManagerEmptyOut {
public:
    RegMgrheartbeatCommandOut() : ManagerEmptyOut(kRegMgrHeartbeat, false) {}
};
class RegMgrrequestCommandOut : public ManagerEmptyOut {
public:
    RegMgrrequestCommandOut() : ManagerEmptyOut(kRegMgrRequest, false) {}
};
class RegMgrretiringCommandOut : public ManagerEmptyOut {
public:
    RegMgrretiringCommandOut() : ManagerEmptyOut(kRegMgrRetiring, true) {}
};
