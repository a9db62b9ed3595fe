// The purge: the administrator check, and the steps of the machines named ended as removed.
#include "schedd/ScheddPurge.h"

#include <algorithm>
#include <ctime>
#include <memory>

#include "daemon/DaemonSettings.h"
#include "daemon/PeerIdentity.h"
#include "job/cluster/CtlParms.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "log/Log.h"
#include "schedd/ScheddDaemon.h"
#include "schedd/ScheddTransactions.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

namespace {

// Ends the steps placed on machines that an administrator names, without waiting for those
// machines to answer. PurgeInbound::do_command decodes the request through accept_ctl, checks the
// command and the user, and hands the names to ScheddDaemon::purgeMachines. That marks the steps
// removed and drops their courses under mu_, waits for the spool with the lock released, and only
// then queues the kill orders and reports.
bool accept_ctl(const Element* e) { return dynamic_cast<const CtlParms*>(e) != nullptr; }

}  // namespace

int ScheddDaemon::purgeMachines(const std::vector<std::string>& machines, const std::string& requester) {
    struct Ended {
        std::string step;
        std::vector<std::string> machines;
        std::unique_ptr<OutboundTransAction> report;
    };
    std::vector<Ended> ended;
    std::vector<SpoolStore::Ticket> tickets;
    {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<std::string> placed;
        // The ids are copied out first because the loop below erases from courses_, which would
        // invalidate the iterator of a walk over it. One named machine among a step's machines is
        // enough to select the step.
        for (const auto& [id, course] : courses_)
            if (std::any_of(course.machines.begin(), course.machines.end(), [&](const std::string& m) {
                    return std::find(machines.begin(), machines.end(), m) != machines.end();
                }))
                placed.push_back(id);
        for (const std::string& id : placed) {
            Job* job = nullptr;
            Step* s = find_step(id, &job);
            auto c = courses_.find(id);
            if (s == nullptr || c == courses_.end() || finished(s->state)) continue;
            // Made before the commit: the job is kept for a resend until the report is taken.
            ended.push_back({id, c->second.machines,
                             std::make_unique<StepReportOutbound>(kJobRemoved, id, c->second.dispatch_time)});
            s->prev_state = s->state;
            s->state = Step::REMOVED;
            s->state_change_time = static_cast<int>(std::time(nullptr));
            // What it ran until the purge, as for a cancel: the history
            // takes its start from it.
            s->wall_clock_used = c->second.run_length(s->state_change_time);
            // The commit may end the job, and with it the step and its course.
            courses_.erase(c);
            const SpoolStore::Ticket t = commit(*job);
            if (t == 0) return -1;
            tickets.push_back(t);
        }
    }
    for (SpoolStore::Ticket t : tickets)
        if (!durable(t)) return -1;
    // The kill orders go to the step's whole machine list, not just to the names purged: purging
    // n1 for a step on n1 and n2 queues two kill orders and one report.
    for (Ended& e : ended) {
        dprintfx(D_ALWAYS, 0, "PURGE of step %s by %s\n", e.step.c_str(), requester.c_str());
        // A machine that is still there stops the step's tasks.
        for (const std::string& m : e.machines) queue_startd(m, new KillStepOutbound(e.step, m));
        // release() hands the report to the queue; on an early return above, the reports are freed
        // along with the list.
        queue_negotiator(e.report.release());
    }
    return static_cast<int>(ended.size());
}

void PurgeInbound::do_command() {
    stream->decode();
    Element* e = nullptr;
    const bool ok = Element::route_decode(*stream, e, &accept_ctl) && e != nullptr && stream->skiprecord();
    CtlParms* parms = dynamic_cast<CtlParms*>(e);
    const PeerIdentity* id = static_cast<const PeerIdentity*>(argument);
    const std::string user = id ? id->user.c_str() : "";
    // Stays -1 for a request that does not decode, asks for another command or comes from a user
    // who may not purge. -2 means that the purge was tried but a commit or its spooling failed.
    int answer = -1;
    ScheddDaemon* d = ScheddDaemon::theSchedd();
    if (!ok || parms == nullptr || d == nullptr) {
        dprintfx(D_ALWAYS, 0, "Control: the request does not decode.\n");
    } else if (parms->command != CtlParms::PURGE) {
        dprintfx(D_ALWAYS, 0, "Control: request %d is not carried out by a schedd.\n", parms->command);
    } else if (user.empty() || !DaemonSettings::current()->is_administrator(user.c_str())) {
        dprintfx(D_ALWAYS, 0, "Control: purge from \"%s\" refused: only the Quorix administrator may purge.\n",
                 user.c_str());
    } else {
        std::vector<std::string> machines;
        // The machine names travel in the request's classes list.
        for (int i = 0; i < parms->classes.size(); ++i) machines.emplace_back(parms->classes[i].c_str());
        const int n = d->purgeMachines(machines, user);
        dprintfx(D_ALWAYS, 0, "Control: purge by \"%s\": %d step(s) ended as removed.\n", user.c_str(), n < 0 ? 0 : n);
        answer = n < 0 ? -2 : 0;
    }
    // parms points to the same object as e, so it is disposed of only after the last use of parms.
    if (e) Element::dispose(e);
    stream->encode();
    status = stream->route(answer) && stream->endofrecord(TRUE);
}
