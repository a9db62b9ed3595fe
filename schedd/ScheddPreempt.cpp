// The schedd's preempt and resume orders: the startds stop or continue the step's tasks, the negotiator is told.
#include "schedd/ScheddPreempt.h"

#include <ctime>

#include "job/step/Job.h"
#include "job/step/Step.h"
#include "log/Log.h"
#include "schedd/ScheddDaemon.h"
#include "schedd/ScheddTransactions.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

// Carries stop and continue orders for a step to its startds and gathers the outcome. preemptOrder
// and resumeOrder put the step in a pending state under mu_, then queue one transaction per
// machine of its course. A transaction ends in finish(), which calls suspendOrderDone; once the
// course's machines are all counted, the step leaves the pending state and the negotiator gets a
// report. The course's suspend field tells which order is awaited: 1 suspend, 0 resume, -1 none.
SuspendStepOutbound::SuspendStepOutbound(std::string step, std::string machine, bool suspend)
    : OutboundTransAction(kSuspendStepOrder, 1), step_(std::move(step)), machine_(std::move(machine)),
      suspend_(suspend) {}

void SuspendStepOutbound::do_command() {
    QxStream& s = *stream;
    s.encode();
    string id(step_.c_str()), machine(machine_.c_str());
    int what = suspend_ ? 1 : 0, ack = -1;
    status = s.route(id) && s.route(machine) && s.route(what) && s.endofrecord(TRUE);
    if (status) {
        s.decode();
        status = s.route(ack) && s.skiprecord();
    }
    // The value of the answer is only logged: a startd that answers at all counts as done. A
    // failed exchange skips finish(), which leaves the decision on another try to reInit.
    if (status) {
        dprintfx(D_QUEUES, 0, "SuspendStep %d for %s on %s answered %d\n", what, step_.c_str(), machine_.c_str(), ack);
        finish();
    }
}

// Failure counts up to 4 allow another try. At 5 the order is given up yet still counted as done,
// so that an unreachable machine does not hold the step in its pending state.
int SuspendStepOutbound::reInit(int failures) {
    if (failures < 5) return 1;
    finish();
    return 0;
}

void SuspendStepOutbound::dequeued() { finish(); }

void SuspendStepOutbound::finish() {
    // An order can come here by its answer, by giving up or by being dequeued; the flag lets only
    // the first of these reach the schedd.
    if (finished_) return;
    finished_ = true;
    if (ScheddDaemon* d = ScheddDaemon::theSchedd()) d->suspendOrderDone(step_, machine_, suspend_);
}

int ScheddDaemon::preemptOrder(const std::string& step_id, const std::string& reason, int option) {
    std::vector<std::string> machines;
    {
        std::lock_guard<std::mutex> g(mu_);
        Job* job = nullptr;
        Step* s = find_step(step_id, &job);
        auto c = courses_.find(step_id);
        if (s == nullptr || c == courses_.end() || c->second.rejected || c->second.termination >= 0 ||
            s->state != Step::RUNNING)
            return 0;
        dprintfx(D_ALWAYS, 0, "PREEMPT of step %s (%s, option %d)\n", step_id.c_str(), reason.c_str(), option);
        c->second.suspend = 1;
        c->second.suspend_answered.clear();
        machines = c->second.machines;
        s->prev_state = s->state;
        s->state = Step::PREEMPT_PENDING;
        s->state_change_time = static_cast<int>(std::time(nullptr));
        commit(*job);
    }
    // Queued from a copy and with mu_ released: finish() leads to suspendOrderDone, which locks
    // mu_ itself.
    for (const std::string& m : machines) queue_startd(m, new SuspendStepOutbound(step_id, m, true));
    return 1;
}

int ScheddDaemon::resumeOrder(const std::string& step_id) {
    std::vector<std::string> machines;
    {
        std::lock_guard<std::mutex> g(mu_);
        Job* job = nullptr;
        Step* s = find_step(step_id, &job);
        auto c = courses_.find(step_id);
        if (s == nullptr || c == courses_.end() || c->second.termination >= 0 ||
            (s->state != Step::PREEMPTED && s->state != Step::PREEMPT_PENDING))
            return 0;
        dprintfx(D_ALWAYS, 0, "RESUME of step %s\n", step_id.c_str());
        // A preempt that is still pending can be resumed as well; with 0 here, answers to its
        // suspend orders no longer match in suspendOrderDone.
        c->second.suspend = 0;
        c->second.suspend_answered.clear();
        machines = c->second.machines;
        s->prev_state = s->state;
        s->state = Step::RESUME_PENDING;
        s->state_change_time = static_cast<int>(std::time(nullptr));
        commit(*job);
    }
    for (const std::string& m : machines) queue_startd(m, new SuspendStepOutbound(step_id, m, false));
    return 1;
}

void ScheddDaemon::suspendOrderDone(const std::string& step_id, const std::string& machine, bool suspend) {
    OutboundTransAction* report = nullptr;
    SpoolStore::Ticket spooled = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        Job* job = nullptr;
        Step* s = find_step(step_id, &job);
        auto c = courses_.find(step_id);
        // An answer to an order that a later one replaced counts for nothing.
        if (s == nullptr || c == courses_.end() || c->second.suspend != (suspend ? 1 : 0)) return;
        StepCourse& course = c->second;
        // A set, so a repeated answer adds nothing: with machines a and b, a gives size 1 however
        // often it answers, and b makes it 2. The course must not list a machine twice, or the
        // sizes would never meet.
        course.suspend_answered.insert(machine);
        if (course.suspend_answered.size() < course.machines.size()) return;
        course.suspend = -1;
        s->prev_state = s->state;
        s->state = suspend ? Step::PREEMPTED : Step::RUNNING;
        s->state_change_time = static_cast<int>(std::time(nullptr));
        // A negotiator that starts while the step is stopped learns from
        // the job since when: its resume moves the step's end by as much.
        if (suspend) s->preempt_time = s->state_change_time;
        dprintfx(D_ALWAYS, 0, "Step %s is %s\n", step_id.c_str(), Step::stateName(s->state));
        if ((spooled = commit(*job)) == 0) return;
        report = new StepReportOutbound(suspend ? kPreemptedJob : kResumedJob, step_id, s->dispatch_time);
    }
    // The wait comes before the report is queued, so that the negotiator does not hear of a state
    // the spool may not hold after a restart.
    if (!durable(spooled)) {
        if (report->display_ref() == 0) delete report;
        return;
    }
    queue_negotiator(report);
}
