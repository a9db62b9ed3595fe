// Daemon lifecycle transactions: schedd reset and shutdown, startd shutdown, machine cleaning, daemons-run-here, daemon info.
#pragma once

#include "cm/protocol/MachineReports.h"

// 22 and 180: a schedd (re)started; its jobs are fetched again.
class ScheddResetCommand : public InboundColTransAction {
public:
    ScheddResetCommand(QxStream& s, Machine* peer);
    void do_command() override;
};

// 24: a schedd stops.
class ScheddShutdownCommand : public InboundColTransAction {
public:
    ScheddShutdownCommand(QxStream& s, Machine* peer);
    void do_command() override;
};

// 27: a startd stops.
class StartdShutdownCommand : public InboundColTransAction {
public:
    StartdShutdownCommand(QxStream& s, Machine* peer);
    void do_command() override;
};

// 21: the named machines are to be treated as down. Asks for a dispatch
// cycle when it ends.
class CleanMachCommand : public InboundTransAction {
public:
    CleanMachCommand(QxStream& s, Machine* peer);
    ~CleanMachCommand() override;
    void do_command() override;
};

// 169: the master says which daemons run on its machine.
class SendCMDaemonsRunsHereInboundTransaction : public InboundTransAction {
public:
    SendCMDaemonsRunsHereInboundTransaction(QxStream& s, Machine* peer);
    void do_command() override;
};

// 82: writes the start collection's state into the log; nothing is answered.
class DaemonInfoInboundTransaction : public InboundTransAction {
public:
    DaemonInfoInboundTransaction(QxStream& s, Machine* peer);
    void do_command() override;
};
