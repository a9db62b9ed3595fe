// The schedd's step courses across stops and restarts: ends of removals and vacates, recovery at start, queue counts.
#include <algorithm>
#include <ctime>

#include "job/machine/QxMachine.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "log/Log.h"
#include "schedd/ScheddDaemon.h"
#include "schedd/ScheddDistribution.h"
#include "schedd/ScheddPreempt.h"
#include "schedd/ScheddTransactions.h"

OutboundTransAction* ScheddDaemon::finish_termination(Job& job, Step& s) {
    const std::string step_id = s.id.c_str();
    auto c = courses_.find(step_id);
    if (c == courses_.end() || c->second.termination < 0) return nullptr;
    const int dispatch = c->second.dispatch_time;
    const bool remove = c->second.termination == 0;
    const int wait_status = c->second.wait_status;
    s.prev_state = s.state;
    s.state_change_time = static_cast<int>(std::time(nullptr));
    if (remove && c->second.started.size() > 0) s.wall_clock_used = c->second.run_length(s.state_change_time);
    courses_.erase(c);
    // A share with nothing left to stop has ended all the same: its main cluster waits for the word.
    if (remove) owe_share_end(job, step_id, Step::REMOVED, wait_status);
    OutboundTransAction* report = nullptr;
    if (remove) {
        s.state = Step::REMOVED;
        report = new StepReportOutbound(kJobRemoved, step_id, dispatch);
    } else {
        s.state = Step::IDLE;
        s.dispatch_time = 0;
        report = vacated_report(s, step_id, dispatch);
    }
    dprintfx(D_ALWAYS, 0, "Step %s is %s\n", step_id.c_str(), Step::stateName(s.state));
    commit(job);
    return report;
}

void ScheddDaemon::killOrderDone(const std::string& step_id, const std::string& machine, bool stopping) {
    if (stopping) return;   // the startd reports the end of the tasks
    OutboundTransAction* report = nullptr;
    {
        std::lock_guard<std::mutex> g(mu_);
        Job* job = nullptr;
        Step* s = find_step(step_id, &job);
        auto c = courses_.find(step_id);
        if (s == nullptr || c == courses_.end() || c->second.termination < 0) return;
        StepCourse& course = c->second;
        if (std::find(course.machines.begin(), course.machines.end(), machine) == course.machines.end()) return;
        // Nothing of the step runs there (any more), or its startd is gone:
        // that part has ended, so a removal does not wait for ever.
        dprintfx(D_ALWAYS, 0, "Step %s: nothing left to stop on %s\n", step_id.c_str(), machine.c_str());
        course.ended.insert(machine);
        if (course.ended.size() < course.machines.size()) return;
        report = finish_termination(*job, *s);
    }
    if (report) {
        spool_->wait_all();   // the step's end is durable before it is reported
        queue_negotiator(report);
    }
}

bool ScheddDaemon::machinesDown(const std::string& step_id, const std::vector<std::string>& machines) {
    std::vector<std::pair<std::string, OutboundTransAction*>> orders;
    {
        std::lock_guard<std::mutex> g(mu_);
        Job* job = nullptr;
        Step* s = find_step(step_id, &job);
        auto c = courses_.find(step_id);
        if (s == nullptr || c == courses_.end()) return false;
        if (s->state != Step::RUNNING || c->second.termination >= 0) return true;
        for (const std::string& m : machines) {
            if (!c->second.started.count(m) || c->second.ended.count(m)) continue;
            dprintfx(D_ALWAYS, 0, "Step %s on %s: its start is ordered again to find out whether it runs\n",
                     step_id.c_str(), m.c_str());
            orders.emplace_back(m, new StartStepOutbound(job, step_id, c->second.dispatch_time, m));
        }
    }
    for (auto& [m, t] : orders) queue_startd(m, t);
    return true;
}

void ScheddDaemon::reportTaken() {
    if (contact_.taken()) reconcileWithNegotiator("after reports could not be delivered");
}

void ScheddDaemon::reconcileWithNegotiator(const std::string& why) {
    if (contact_.want_resend(why)) queueCollector(new ScheddInfoOutbound(kScheddReset, nullptr));
}

void ScheddDaemon::recover_courses() {
    // Ended after the walk: an ended job leaves the table.
    std::vector<std::string> ending, ending_across;
    for (auto& [number, job] : jobs_) {
        UiLink<Step>* c = nullptr;
        for (Step* s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) {
            const int st = s->state;
            const bool suspended = st == Step::PREEMPTED || st == Step::PREEMPT_PENDING || st == Step::RESUME_PENDING;
            if (st != Step::STARTING && st != Step::RUNNING && st != Step::REMOVE_PENDING &&
                st != Step::VACATE_PENDING && !suspended)
                continue;
            // Its shares run on the local clusters, nothing of it on a startd here.
            if ((st == Step::RUNNING || st == Step::REMOVE_PENDING) && schedd::has_copies_elsewhere(*job)) {
                if (!recover_across(*s)) ending_across.push_back(s->id.c_str());
                continue;
            }
            StepCourse course;
            course.dispatch_time = s->dispatch_time;
            if (st == Step::RUNNING) course.start_time = s->state_change_time;
            for (int i = 0; i < s->machine_names.size(); ++i) {
                std::string m = s->machine_names[i].c_str();
                if (!m.empty() && std::find(course.machines.begin(), course.machines.end(), m) == course.machines.end())
                    course.machines.push_back(m);
            }
            const std::string id = s->id.c_str();
            if (st == Step::RUNNING || suspended) {
                // Its tasks may still run: their ends are taken as before.
                course.started.insert(course.machines.begin(), course.machines.end());
                // A suspend or resume done just before the stop may not have
                // reached the negotiator: told again (one it had is logged
                // there and changes nothing).
                if (st == Step::PREEMPTED)
                    recovered_negotiator_.push_back(new StepReportOutbound(kPreemptedJob, id, s->dispatch_time));
                else if (st == Step::RUNNING && s->prev_state == Step::RESUME_PENDING)
                    recovered_negotiator_.push_back(new StepReportOutbound(kResumedJob, id, s->dispatch_time));
                // A suspend or resume the stop interrupted is ordered again;
                // a startd that carried it out already answers it as done.
                if (st != Step::RUNNING && st != Step::PREEMPTED) {
                    const bool suspend = st == Step::PREEMPT_PENDING;
                    course.suspend = suspend ? 1 : 0;
                    for (const std::string& m : course.machines)
                        recovered_startds_.emplace_back(m, new SuspendStepOutbound(id, m, suspend));
                }
                courses_[id] = course;
                continue;
            }
            if (st == Step::STARTING && !course.machines.empty()) {
                // The start goes on: the order is sent again, and a startd
                // that took it already answers it as done, so what runs
                // is neither stopped nor started twice.
                courses_[id] = course;
                dprintfx(D_ALWAYS, 0, "Step %s was Starting when the schedd stopped; its start is ordered again\n",
                         id.c_str());
                for (const std::string& m : course.machines)
                    recovered_startds_.emplace_back(m, new StartStepOutbound(job, id, course.dispatch_time, m));
                continue;
            }
            // A removal or vacate the stop interrupted: whatever of the step
            // runs is stopped, and the step ends as it was asked to.
            course.termination = st == Step::REMOVE_PENDING ? 0 : 1;
            courses_[id] = course;
            dprintfx(D_ALWAYS, 0, "Step %s was %s when the schedd stopped\n", id.c_str(), Step::stateName(st));
            for (const std::string& m : course.machines)
                recovered_startds_.emplace_back(m, new KillStepOutbound(id, m));
            if (course.machines.empty()) ending.push_back(id);
        }
    }
    for (const std::string& id : ending) {
        Job* job = nullptr;
        if (Step* s = find_step(id, &job))
            if (OutboundTransAction* r = finish_termination(*job, *s)) recovered_negotiator_.push_back(r);
    }
    for (const std::string& id : ending_across) {
        Job* job = nullptr;
        SpoolStore::Ticket spooled = 0;
        if (Step* s = find_step(id, &job))
            if (OutboundTransAction* r = finish_across(*job, *s, spooled)) recovered_negotiator_.push_back(r);
    }
    // Shares of steps that do not run here any more.
    for (const std::string& id : ledger_->steps_with_shares()) {
        auto c = courses_.find(id);
        if (c == courses_.end() || c->second.shares.empty()) (void)ledger_->drop_shares(id);
    }
}

QxMachine* ScheddDaemon::queueRecord() {
    QxMachine* me = QxMachine::allocate();
    me->get_ref("ScheddDaemon::queueRecord");
    me->set_name(own_name_.c_str());
    me->schedd_runs_here = 1;
    me->schedd_state = 0;
    std::lock_guard<std::mutex> g(mu_);
    me->total_jobs = static_cast<int>(jobs_.size());
    for (auto& [number, job] : jobs_) {
        UiLink<Step>* c = nullptr;
        for (Step* s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) {
            const bool held = (s->flags & (Step::USER_HOLD | Step::SYSTEM_HOLD)) != 0;
            switch (s->state) {
            case Step::IDLE: ++(held ? me->schedd_held : me->schedd_idle); break;
            case Step::HOLD: ++me->schedd_held; break;
            case Step::PENDING: ++me->schedd_pending; break;
            case Step::STARTING: ++me->schedd_starting; break;
            case Step::RUNNING:
            case Step::VACATE_PENDING: ++me->schedd_running; break;
            case Step::REMOVE_PENDING: ++me->schedd_remove_pending; break;
            case Step::REMOVED: ++me->schedd_removed; break;
            case Step::COMPLETED: ++me->schedd_completed; break;
            case Step::UNEXPANDED: ++me->schedd_unexpanded; break;
            default: break;
            }
        }
    }
    // Drained once nothing of it runs any more, draining while it does.
    if (drained_) me->schedd_state = me->schedd_running + me->schedd_starting + me->schedd_pending > 0 ? 2 : 1;
    return me;
}
