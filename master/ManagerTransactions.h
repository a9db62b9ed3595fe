// The central-manager failover transactions between masters and with the daemons of their machine: timeout, notify, heartbeat, request, retiring.
#pragma once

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
