// The failover transactions between masters and with the daemons of their machine: timeout, notify, heartbeat, request, retiring, for each kind of manager.
#pragma once

#include "master/ManagerRole.h"
#include "stream/TransAction.h"
#include "stream/TransactionNumbers.h"
#include "util/String.h"

class Machine;
class QxStream;

// The central manager's (66-70), the resource manager's (192-196) and the
// region manager's (189, 197-200). Each handler checks its sender, then
// hands the event to the master's failover thread.
template <ManagerFamily F>
struct ManagerNumbers;
template <>
struct ManagerNumbers<ManagerFamily::Central> {
    static constexpr int timeout = kCMtimeout, notify = kCMnotify, heartbeat = kCMheartbeat, request = kCMrequest,
                         retiring = kCMretiring;
};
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

// From a schedd or startd of this machine: the manager it could not reach.
template <ManagerFamily F>
class ManagerTimeoutIn : public InboundTransAction {
public:
    static constexpr int kNumber = ManagerNumbers<F>::timeout;
    ManagerTimeoutIn(QxStream& s, Machine* peer);
    void do_command() override;
};

// From the manager's daemon of this machine (nothing read: it is up), or
// from the master of a listed manager (the active manager's name).
template <ManagerFamily F>
class ManagerNotifyIn : public InboundTransAction {
public:
    static constexpr int kNumber = ManagerNumbers<F>::notify;
    ManagerNotifyIn(QxStream& s, Machine* peer);
    void do_command() override;
};

// Heartbeats, requests and retiring notices are empty records; only the
// sender's name counts.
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

using CMtimeoutCommand = ManagerTimeoutIn<ManagerFamily::Central>;
using CMnotifyCommandIn = ManagerNotifyIn<ManagerFamily::Central>;
using CMheartbeatCommandIn = ManagerHeartbeatIn<ManagerFamily::Central>;
using CMrequestCommandIn = ManagerRequestIn<ManagerFamily::Central>;
using CMretiringCommandIn = ManagerRetiringIn<ManagerFamily::Central>;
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
    ManagerNotifyOut(int number, const char* failure, const char* reinit, const string& name)
        : OutboundTransAction(number, 1), failure_(failure), reinit_(reinit), name_(name) {}
    void do_command() override;
    int reInit(int) override;
    void set_thread_control() override;

private:
    const char* failure_;
    const char* reinit_;   // the class named in the shutdown line
    int retries_ = 1;
    string name_;
};

class CMnotifyStreamCommandOut : public ManagerNotifyOut {
public:
    explicit CMnotifyStreamCommandOut(const string& name)
        : ManagerNotifyOut(kCMnotify, "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n",
                           "virtual int CMnotifyStreamCommandOut::reInit(int)", name) {}
};

class RESDnotifyStreamCommandOut : public ManagerNotifyOut {
public:
    explicit RESDnotifyStreamCommandOut(const string& name)
        : ManagerNotifyOut(kResdNotify, "MasterResdnotifyStreamCommandOut: Cannot send Resource Manager Name.\n",
                           "virtual int RESDnotifyStreamCommandOut::reInit(int)", name) {}
};

class RegMgrnotifyStreamCommandOut : public ManagerNotifyOut {
public:
    explicit RegMgrnotifyStreamCommandOut(const string& name)
        : ManagerNotifyOut(kRegMgrNotify, "MasterRegMgrnotifyStreamCommandOut: Cannot send Region Manager Name.\n",
                           "virtual int RegMgrnotifyStreamCommandOut::reInit(int)", name) {}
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

class CMheartbeatCommandOut : public ManagerEmptyOut {
public:
    CMheartbeatCommandOut() : ManagerEmptyOut(kCMheartbeat, false) {}
};
class CMrequestCommandOut : public ManagerEmptyOut {
public:
    CMrequestCommandOut() : ManagerEmptyOut(kCMrequest, false) {}
};
class CMretiringCommandOut : public ManagerEmptyOut {
public:
    CMretiringCommandOut() : ManagerEmptyOut(kCMretiring, true) {}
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
