// The schedd's step state reports: read and checked on the listener thread, applied by the dispatch thread (do_work).
#pragma once

#include "cm/protocol/ScheddTransactions.h"

class cmStep;

// What one kind of report reads and accepts; the handler classes below
// differ only in their table row and their do_work.
struct StepReportKind;

// The common listener part: reads the report, answers 1, finds the step,
// checks its schedd, dispatch time and state, records the pending status update.
class StepReportCommand : public InboundScheddTransAction {
public:
    StepReportCommand(QxStream& s, Machine* peer, const StepReportKind& kind);
    void set_thread_control() override;
    void do_command() override;

private:
    const StepReportKind& kind_;
};

#define QX_STEP_REPORT(Class)              \
    class Class : public StepReportCommand { \
    public:                                \
        Class(QxStream& s, Machine* peer); \
        static void do_work(cmStep* step); \
    };

// 114, 179: the schedd is starting the step.
QX_STEP_REPORT(JobStartingInboundTransaction)
// 9, 175: the step runs.
QX_STEP_REPORT(JobStartedCommand)
// 98: the step was preempted.
QX_STEP_REPORT(JobPreemptedInboundTransaction)
// 99: the step resumed.
QX_STEP_REPORT(JobResumedInboundTransaction)
// 10, 178: the step completed, with its completion code.
QX_STEP_REPORT(JobCompletedCommand)
// 8, 176: the step was removed.
QX_STEP_REPORT(JobRemovedCommand)
// 11, 174: a machine refused the step.
QX_STEP_REPORT(JobRejectedCommand)
// 12, 177: the step was vacated, possibly to be held.
QX_STEP_REPORT(JobVacatedCommand)

#undef QX_STEP_REPORT

namespace protocol {

// Report data the listener leaves for the dispatch thread besides the
// reported state and the completion code: the rejecting machine of a
// rejection and the hold-and-vacate mark of a vacate. Kept per step until
// its do_work takes it; guarded by a lock of its own (innermost).
void set_rejecting_machine(cmStep* step, const string& name);
string take_rejecting_machine(cmStep* step);
void set_hold_and_vacate(cmStep* step, const string& reason = string());
bool hold_and_vacate(cmStep* step);
// Why the schedd held the step (empty when it gave no reason).
string hold_reason(cmStep* step);
void clear_report_data(cmStep* step);

// Applies one report (its do_work) to the step; false for another command.
bool apply_status_work(int command, cmStep* step);

}  // namespace protocol
