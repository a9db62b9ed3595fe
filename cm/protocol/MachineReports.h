// Machine status transactions: their base, the schedd, startd, heartbeat and adapter reports, and the down-machine report.
#pragma once

#include <vector>

#include "cm/protocol/ProtocolSupport.h"
#include "stream/Ref.h"
#include "stream/TransAction.h"

class Machine;
class cmMachine;

// The base of every machine status transaction. A transaction from no
// known machine is refused at its start (logged, status 0, nothing read);
// otherwise the peer is marked as having reported (flag 0x200), except for
// the remote schedd reset 180.
class InboundColTransAction : public InboundTransAction {
public:
    InboundColTransAction(QxStream& s, Machine* peer);
    void log_trans_start() override;

    int number() const;
    bool refused() const { return refused_; }
    cmMachine* machine() const { return machine_; }
    const char* machineName() const;

protected:
    // Refuses the transaction when the peer's stanza runs no schedd (or no
    // startd); true when it may go on.
    bool require_schedd(const char* what);
    bool require_startd(const char* what);

private:
    cmMachine* machine_ = nullptr;   // the peer, not owned
    bool refused_ = false;
};

// 19: a schedd's machine report, buffered; peers of version 130 and above
// hear the fair-share interval.
class ScheddInfoInboundTransaction : public InboundColTransAction {
public:
    ScheddInfoInboundTransaction(QxStream& s, Machine* peer);
    void set_thread_control() override;
    void do_command() override;
};

// 23: a schedd's machine report, decoded at once.
class ScheddInfoCommand : public InboundColTransAction {
public:
    ScheddInfoCommand(QxStream& s, Machine* peer);
    void do_command() override;
};

// 20: a startd's machine report, for its own machine or a machine it stands
// for (the machine stanza's `startd_host`).
class StartdInfoInboundTransaction : public InboundColTransAction {
public:
    StartdInfoInboundTransaction(QxStream& s, Machine* peer);
    void set_thread_control() override;
    void do_command() override;
};

// 206: a regional manager's heartbeat states of many machines.
class HeartbeatStatusInboundTransaction : public InboundColTransAction {
public:
    HeartbeatStatusInboundTransaction(QxStream& s, Machine* peer);
    void set_thread_control() override;
    void do_command() override;
};

// 120: a startd's machine report with its full adapter list.
class SendAllAdaptersInboundTransaction : public InboundColTransAction {
public:
    SendAllAdaptersInboundTransaction(QxStream& s, Machine* peer);
    void set_thread_control() override;
    void do_command() override;
};

namespace protocol {

// The buffered reports, decoded once they have been read whole and
// answered. Each takes the locks it needs; caller holds none.
int apply_schedd_report(cmMachine* m, const ReportBuffer& buffer);
int apply_startd_report(cmMachine* peer, const ReportBuffer& buffer);
int apply_heartbeat(cmMachine* manager, const ReportBuffer& buffer);
int apply_adapter_report(cmMachine* m, const ReportBuffer& buffer);

// The steps running on `m` (on any of their machines), in id order, each
// with a reference for the caller. Takes the step index's lock.
std::vector<Ref<cmStep>> running_steps(cmMachine* m);

// Appends the machine's name to the down-machine list of every step that
// runs on it; a step whose list becomes one name long joins `notify` (with
// a reference). Caller holds "Update Queues"; takes the machine's lock.
void collect_down_steps(cmMachine* m, std::vector<Ref<cmStep>>& notify, bool log_added);

// Queues one MachineDownCommand per step of `notify` whose schedd is up,
// logging `queued_text` (step id, schedd) under `log_flags`, empties each
// step's down-machine list and releases the references. Caller holds
// "Update Queues".
void notify_down_steps(std::vector<Ref<cmStep>>& notify, unsigned log_flags, const char* queued_text);

// The down-machine report of machines found down: takes "Update Queues".
void report_down_machines(const std::vector<cmMachine*>& down, const char* tag);

}  // namespace protocol
