// The schedd's transactions: orders from the negotiator, submissions, startd reports, and what it sends.
#pragma once

#include <string>
#include <vector>

#include "job/Machine.h"
#include "stream/QxStream.h"
#include "stream/TransAction.h"
#include "stream/TransactionNumbers.h"

class Job;
class QxMachine;

using ScheddNumber = AllCommands;

// One inbound order of the negotiator, told apart by the number on its
// stream. Only a central manager may send one; orders from elsewhere are
// read, answered 0 and ignored.
class NegotiatorOrderInbound : public InboundTransAction {
public:
    NegotiatorOrderInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    Machine* peer_;
};

// 303 SubmitJob from a user (docs/wire.md).
class SubmitJobInbound : public InboundTransAction {
public:
    SubmitJobInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}
    void do_command() override;
};

// 147 QueryJobSchedd from any user: a job query (QueryParms: flags 1 all
// jobs, 2 the listed job ids, 4 the listed step ids) answered from the
// schedd's jobs, each whole, then the ending integer (docs/wire.md).
class QueryJobScheddInbound : public InboundTransAction {
public:
    QueryJobScheddInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}
    void do_command() override;
};

// 148 QueryMClusterSchedd from any user: one multicluster configuration
// record (QxMClusterConfig) per cluster stanza of the schedd's
// configuration, then the ending integer; none outside a multicluster.
// The negotiator's RemoveDuplicateRemoteJob shares the number: its record
// opens with a string (the job id), the query's with a context element.
class QueryMClusterScheddInbound : public InboundTransAction {
public:
    QueryMClusterScheddInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    void remove_duplicate(int id_length);
    Machine* peer_;
};

// 302 StepStatus from a startd.
class StepStatusInbound : public InboundTransAction {
public:
    StepStatusInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    Machine* peer_;
};

// An order for the central manager. Those kept until taken are kept only
// while the manager they were queued to still serves: once another took
// over, the schedd sends that one every job again, so what they carry is
// had there without them.
class ManagerOrder : public OutboundTransAction {
public:
    using OutboundTransAction::OutboundTransAction;
    void enqueued(MachineQueue* q) override;

protected:
    // False, logged, once another central manager serves.
    bool managerServes(const std::string& subject) const;

private:
    std::string manager_;
};

// A record with no fields (22 ScheddReset, 180 RemoteScheddReset, 24
// ScheddShutdown) or the schedd's machine record (23 ScheddInfo); no answer.
class ScheddInfoOutbound : public ManagerOrder {
public:
    ScheddInfoOutbound(int number, QxMachine* record);   // takes a reference on the record
    ~ScheddInfoOutbound() override;
    void do_command() override;
    // A reset is what makes the negotiator take every job: it is kept until
    // taken. A queue report or a shutdown is worth three tries; the next
    // report says the same.
    int reInit(int failures) override;

private:
    QxMachine* record_;
};

// 7 JobNew: the job's element and the end marker; the negotiator answers 1.
class JobNewOutbound : public ManagerOrder {
public:
    explicit JobNewOutbound(Job* job);   // takes a reference on the job
    ~JobNewOutbound() override;
    void do_command() override;
    // Kept and retried in order until the negotiator takes it.
    int reInit(int failures) override;

private:
    Job* job_;
};

// A step state report: 114, 9, 10, 8, 11 or 12 with the fields each carries.
class StepReportOutbound : public ManagerOrder {
public:
    // An end (10, 8) is owed from here until the report is gone (UnreportedEnds.h).
    StepReportOutbound(int number, std::string step, int dispatch_time, int value = 0, std::string text = "");
    ~StepReportOutbound() override;
    void do_command() override;
    // Kept and retried in order until the negotiator takes it: a step's
    // reports are never lost, nor taken out of their order.
    int reInit(int failures) override;

private:
    std::string step_;
    int dispatch_;
    int value_;         // 10: completion code; 12: hold flag
    std::string text_;  // 11: the rejecting machine; 12 with the hold flag: why the step is held
};

// 300 StartStep to a startd: step id, machine, the job element; the startd
// answers an int (1 started, 0 refused, 2 refused for the job's own reason)
// and a reason. The schedd hears of the outcome exactly once.
class StartStepOutbound : public OutboundTransAction {
public:
    StartStepOutbound(Job* job, std::string step, int dispatch_time, std::string machine);   // references the job
    ~StartStepOutbound() override;
    void do_command() override;
    int reInit(int failures) override;
    void dequeued() override;

private:
    void finish(int result, const std::string& reason);
    Job* job_;
    std::string step_;
    int dispatch_;
    std::string machine_;
    bool finished_ = false;
    std::string last_error_ = "the startd cannot be reached";
};

// 301 KillStep to a startd: step id, machine; the startd answers an int.
class KillStepOutbound : public OutboundTransAction {
public:
    KillStepOutbound(std::string step, std::string machine)
        : OutboundTransAction(kKillStepOrder, 1), step_(std::move(step)), machine_(std::move(machine)) {}
    void do_command() override;
    // The schedd hears of the outcome once: an answer, or giving up.
    int reInit(int failures) override;
    void dequeued() override;

private:
    void finish(bool stopping);
    std::string step_, machine_;
    bool finished_ = false;
};
