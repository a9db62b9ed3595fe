// The startd's transactions: orders it takes from the schedd and the negotiator, reports it sends.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "stream/PipelinedRequest.h"
#include "job/Machine.h"
#include "job/step/StepUsage.h"
#include "stream/QxStream.h"
#include "stream/TransAction.h"
#include "stream/TransactionNumbers.h"

class Job;
class QxMachine;

using StartdNumber = AllCommands;

// Events of a StepStatus report.
// kEventVacated: the step was stopped by a flush and goes back to the queue.
enum StepEvent : int { kEventRunning = 3, kEventEnded = 8, kEventRejected = 9, kEventVacated = 10 };

// 300 StartStep: step id, machine name, the job element; answered with an
// int (1 started, 0 refused by this machine, 2 refused for a reason of the
// job's own that every machine would give) and a reason text. Only the job's schedd may
// send it.
class StartStepInbound : public InboundTransAction {
public:
    StartStepInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    Machine* peer_;
};

// 301 KillStep: step id, machine name (empty: every machine); answered with
// an int (1 something was stopped, 0 nothing ran).
class KillStepInbound : public InboundTransAction {
public:
    KillStepInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}
    void do_command() override;
};

// 305 SuspendStep from the step's schedd: step id, machine name (empty:
// every machine), an int (1 suspend: SIGSTOP to the tasks' process groups,
// 0 resume: SIGCONT); answered with an int (1 done, 0 nothing of the step
// runs here for that schedd).
class SuspendStepInbound : public InboundTransAction {
public:
    SuspendStepInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    Machine* peer_;
};

// 304 QueryRqmStat from a command: step id, machine name (empty: the
// startd's own); answered with an int (0 figures follow, 2 the step is not
// running there) and, for 0, the RqmStat figures.
class QueryRqmStatInbound : public InboundTransAction {
public:
    QueryRqmStatInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}
    void do_command() override;
};

// 35 ModifyJob from the step's schedd: the modify request the negotiator
// accepted for a running step (a QxModifyParms element), forwarded to each
// machine of the step; answered with an int (1 applied, 0 nothing of the
// step runs here for that schedd).
class ModifyRunInbound : public InboundTransAction {
public:
    ModifyRunInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    Machine* peer_;
};

// 90 STEP_LIMIT from the negotiator: step id, limit type (2 hard, 3 soft);
// answered with an int (1 the step runs here, 0 not).
class StepLimitInbound : public InboundTransAction {
public:
    StepLimitInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    Machine* peer_;
};

// 50 VerifyJobs from the negotiator: an empty record, no answer; the next
// machine reports go out at once.
class VerifyJobsInbound : public InboundTransAction {
public:
    VerifyJobsInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    Machine* peer_;
};

// 45 Drain from the master of this host: an empty record, no answer.
class DrainStartdInbound : public InboundTransAction {
public:
    DrainStartdInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    Machine* peer_;
};

// 85 DrainClass and 86 ResumeClass from the master of this host: the
// request's control parameters (their class list), no answer.
class ClassDrainInbound : public InboundTransAction {
public:
    ClassDrainInbound(QxStream& s, Machine* peer, bool drain)
        : InboundTransAction(&s, peer), peer_(peer), drain_(drain) {}
    void do_command() override;

private:
    Machine* peer_;
    bool drain_;
};

class DrainClassInbound : public ClassDrainInbound {
public:
    DrainClassInbound(QxStream& s, Machine* peer) : ClassDrainInbound(s, peer, true) {}
};

class ResumeClassInbound : public ClassDrainInbound {
public:
    ResumeClassInbound(QxStream& s, Machine* peer) : ClassDrainInbound(s, peer, false) {}
};

// 85 DrainClass or 86 ResumeClass to the negotiator, for this host's
// machine: the class list, no answer.
class ClassDrainOutbound : public OutboundTransAction {
public:
    ClassDrainOutbound(int number, std::vector<std::string> classes)
        : OutboundTransAction(number, 1), classes_(std::move(classes)) {}
    void do_command() override;
    int reInit(int failures) override { return failures < 3; }

private:
    std::vector<std::string> classes_;
};

// 46 Resume and 47 Flush from the negotiator: an empty record, answered
// with an int (1 done, 0 refused: not from a central manager). The master
// of this host sends 46 too, after its drain; it gets no answer.
class ResumeStartdInbound : public InboundTransAction {
public:
    ResumeStartdInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    Machine* peer_;
};

class FlushStartdInbound : public InboundTransAction {
public:
    FlushStartdInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    Machine* peer_;
};

// 20 StartdInfo: the machine record; 27 StartdShutdown: nothing. No answer.
class StartdInfoOutbound : public OutboundTransAction {
public:
    // Takes a reference on the record.
    StartdInfoOutbound(int number, QxMachine* record);
    ~StartdInfoOutbound() override;
    void do_command() override;
    // A negotiator that is starting (or full) refuses for a moment: the
    // retries, 100 ms and doubling, span some 6 s, past its start.
    int reInit(int failures) override { return failures < 7; }

private:
    QxMachine* record_;
};

// 302 StepStatus to the step's schedd: step id, machine, event, wait
// status, limit mark, message, the usage of the step's tasks on the
// machine; the schedd answers an int.
// Sending it again is harmless (the schedd takes each machine's end once),
// so a run of them goes on a session without waiting for each answer.
class StepStatusOutbound : public OutboundTransAction, public PipelinedRequest {
public:
    StepStatusOutbound(std::string step, std::string machine, int event, int wait_status, int limit,
                       std::string message, StepUsage usage = StepUsage())
        : OutboundTransAction(kStepStatusReport, 1), step_(std::move(step)), machine_(std::move(machine)),
          event_(event), wait_status_(wait_status), limit_(limit), message_(std::move(message)), usage_(usage) {}
    void do_command() override;
    int sendRequest(QxStream* s) override;
    int readAnswer(QxStream* s) override;
    // The schedd may be restarting: the report is worth a few tries.
    int reInit(int failures) override { return failures < 10; }
    ~StepStatusOutbound() override {
        if (on_finished) on_finished();
    }
    // Called once the schedd has taken the report.
    std::function<void()> on_delivered;
    // Called when the queue is done with the report, taken or given up.
    std::function<void()> on_finished;

private:
    std::string step_, machine_;
    int event_, wait_status_, limit_;
    std::string message_;
    StepUsage usage_;
};

// 90 StepLimitCmd to the negotiator: step id, limit type (2 hard, 1 soft);
// the negotiator answers an int.
class StepLimitOutbound : public OutboundTransAction {
public:
    StepLimitOutbound(std::string step, int type) : OutboundTransAction(kStepLimit, 1), step_(std::move(step)), type_(type) {}
    void do_command() override;
    int reInit(int failures) override { return failures < 3; }

private:
    std::string step_;
    int type_;
};

// Reads one int answer and the end of its record; 0 when it cannot.
int read_int_answer(QxStream& s, int& answer);
// Writes one int and ends the record.
int write_int_answer(QxStream& s, int answer);
