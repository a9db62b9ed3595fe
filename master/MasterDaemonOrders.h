// The orders the master sends the daemons of its machine and the negotiator: drain, resume, flush, suspend, class drains, capture, log dumps and the on/off switches.
#pragma once

#include "job/cluster/CtlParms.h"
#include "stream/Ref.h"
#include "stream/TransAction.h"
#include "stream/TransactionNumbers.h"

// An order whose record is empty: 45 Drain, 46 Resume, 47 Flush, 48 Suspend.
class EmptyOrder : public OutboundTransAction {
public:
    explicit EmptyOrder(int number) : OutboundTransAction(number, 1) {}
    void do_command() override;
};

class DrainCommand : public EmptyOrder {
public:
    DrainCommand() : EmptyOrder(kDrainStartd) {}
};

class ResumeCommand : public EmptyOrder {
public:
    ResumeCommand() : EmptyOrder(kResumeStartd) {}
};

class FlushCommand : public EmptyOrder {
public:
    FlushCommand() : EmptyOrder(kFlushStartd) {}
};

class SuspendCommand : public EmptyOrder {
public:
    SuspendCommand() : EmptyOrder(kSuspendStartd) {}
};

// 170: an empty record, never sent again after a failure.
class DumplogsCommand : public EmptyOrder {
public:
    DumplogsCommand() : EmptyOrder(kDumplogs) {}
    int reInit(int) override { return 0; }
};

// An order that carries the control request's parameters (61, 85, 86); it
// holds a reference on them until it goes.
class ParmsOrder : public OutboundTransAction {
public:
    ParmsOrder(int number, CtlParms* parms);
    void do_command() override;

private:
    Ref<CtlParms> parms_;
};

class AcctEventCommand : public ParmsOrder {
public:
    explicit AcctEventCommand(CtlParms* p) : ParmsOrder(kAcctEvent, p) {}
};

class DrainClassCommand : public ParmsOrder {
public:
    explicit DrainClassCommand(CtlParms* p) : ParmsOrder(kDrainClass, p) {}
};

class ResumeClassCommand : public ParmsOrder {
public:
    explicit ResumeClassCommand(CtlParms* p) : ParmsOrder(kResumeClass, p) {}
};

// 111, 112, 113, 145: one int (1 on, 0 off), then the recipient's one-int
// answer. Tried three more times after a failure.
class BinaryControlCommand : public OutboundTransAction {
public:
    BinaryControlCommand(int number, int on) : OutboundTransAction(number, 1), on_(on) {}
    void do_command() override;
    int reInit(int) override { return retries_-- > 0; }

private:
    int on_;
    int retries_ = 3;
};
