// Drain, resume and flush of a machine's startd and of its classes (45, 46, 47, 85, 86), and the startd orders they send.
#pragma once

#include "cm/machines/DrainMarks.h"
#include "cm/requests/UserCommand.h"
#include "stream/TransactionNumbers.h"

class cmMachine;

// The five requests act on the machine the request came from (its master
// forwards them); only an administrator, as the connection authenticated
// it, may send them. None answers on the stream, none asks for a cycle.
class MachineStateRequest : public UserCommand {
public:
    MachineStateRequest(QxStream& s, Machine* peer);

protected:
    // The requester identified; false (logged) for anyone but an
    // administrator, or when the peer is no machine of the negotiator.
    bool admitted(const char* request);
    cmMachine* machine() const { return machine_; }

private:
    Machine* peer_;
    cmMachine* machine_ = nullptr;
};

class DrainInboundTransaction : public MachineStateRequest {
public:
    using MachineStateRequest::MachineStateRequest;
    void do_command() override;
};

class ResumeInboundTransaction : public MachineStateRequest {
public:
    using MachineStateRequest::MachineStateRequest;
    void do_command() override;
};

class FlushInboundTransaction : public MachineStateRequest {
public:
    using MachineStateRequest::MachineStateRequest;
    void do_command() override;
};

// The class requests carry a QueryParms whose class list names the classes;
// "allclasses" as the first name means every class of the machine.
class ClassDrainRequest : public MachineStateRequest {
public:
    ClassDrainRequest(QxStream& s, Machine* peer, bool drain);
    void do_command() override;

private:
    bool drain_;
};

class DrainClassInboundTransaction : public ClassDrainRequest {
public:
    DrainClassInboundTransaction(QxStream& s, Machine* peer) : ClassDrainRequest(s, peer, true) {}
};

class ResumeClassInboundTransaction : public ClassDrainRequest {
public:
    ResumeClassInboundTransaction(QxStream& s, Machine* peer) : ClassDrainRequest(s, peer, false) {}
};

// 46 and 47 to the startd: an empty record, then the startd's one-int answer.
class StartdOrder : public OutboundTransAction {
public:
    explicit StartdOrder(int number) : OutboundTransAction(number, 1) {}
    void do_command() override;
};

class ResumeCommand : public StartdOrder {
public:
    ResumeCommand() : StartdOrder(kResumeStartd) {}
};

class FlushCommand : public StartdOrder {
public:
    FlushCommand() : StartdOrder(kFlushStartd) {}
};

