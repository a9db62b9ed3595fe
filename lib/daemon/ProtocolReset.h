// The protocol reset (36): a machine's name and a protocol version, received and sent.
#pragma once

#include "stream/TransAction.h"
#include "stream/TransactionNumbers.h"
#include "util/String.h"

// Inbound 36: the record holds a machine name and a protocol version. The
// named machine's recorded version becomes that value; a program that
// passes the reset on overrides reset().
class InProtocolResetCommand : public InboundTransAction {
public:
    InProtocolResetCommand(QxStream& s, PeerVersionSource* peer) : InboundTransAction(&s, peer) {}
    void do_command() override;

protected:
    // After a record that read whole.
    virtual void reset(string& name, int value);

    string name_;
    int value_ = 0;
};

// Outbound 36 with the name and the value; no answer.
class OutProtocolResetCommand : public OutboundTransAction {
public:
    OutProtocolResetCommand(const string& name, int value)
        : OutboundTransAction(kProtocolReset, 1), name_(name), value_(value) {}
    void do_command() override;

private:
    string name_;
    int value_;
};
