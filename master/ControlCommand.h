// The inbound requests of the master beside the checkpoint orders: control (71), protocol reset (36) and the save-log failure report (121).
#pragma once

#include "daemon/ProtocolReset.h"
#include "job/Machine.h"
#include "stream/TransAction.h"

// 71 from an administrator's command: a CtlParms; answered at once with one
// int, 0 accepted or -1 refused; then the action. Who asks is the
// connection's credential, never the record's user name or uid.
class ControlCommand : public InboundTransAction {
public:
    ControlCommand(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    Machine* peer_;
};

// 36 from a daemon of the cluster: passed on to every daemon of the table.
class MasterProtocolResetCommand : public InProtocolResetCommand {
public:
    MasterProtocolResetCommand(QxStream& s, Machine* peer) : InProtocolResetCommand(s, peer) {}
    void do_command() override;

protected:
    void reset(string& name, int value) override;
};

// 121 from a daemon that cannot write its save-log directory: the
// administrators are mailed once per master run and per reconfiguration.
// Nothing is read or answered.
class DisableSavelogCommandIn : public InboundTransAction {
public:
    DisableSavelogCommandIn(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}
    void do_command() override;
};
