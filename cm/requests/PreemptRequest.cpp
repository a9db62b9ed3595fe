// The preempt and resume request: access checks, the step filter and the preempt methods applied.
#include "cm/requests/PreemptRequest.h"

#include <ctime>
#include <optional>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/cycle/Scheduler.h"
#include "cm/scheduler/JobStartPreemptCollection.h"
#include "cm/steps/PreemptRules.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"
#include "config/ConfigValue.h"
#include "config/QxClusterConfig.h"
#include "job/cluster/CmdParms.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

using namespace preempt_rules;

namespace {
// Preempts or resumes the steps a command names, in two stages. First do_command fixes the type
// and method, which check_step and process_step both read, and collects the steps that check_step
// accepts. A single step the user has no right to refuses the whole request; otherwise the number
// accepted is answered and the steps are acted on. process_step then works under the queue lock,
// tests again what the filter may have let through, and suspends, terminates, resumes or requeues
// the step.
const JobListCommand::Lines kLines{95, "Got Preempt command\n", "@@@ PreemptJob\n",
                                   "Error found processing Preempt command\n", "PreemptCommand::do_command"};

int scheduler_kind() {
    ProcessView* c = ProcessView::current();
    // Without a process view or a scheduler the kind is 0.
    return c && c->scheduler() ? c->scheduler()->type() : 0;
}

bool data_staging(cmStep* s) {
    // A step without StepVars counts as having no flags, hence as not data staging.
    const int f = s->stepVars() ? s->stepVars()->flags : 0;
    return (f & (cmStep::VARS_DSTG_IN | cmStep::VARS_DSTG_OUT)) != 0;
}

// Termination types of the methods other than suspend.
int termination_type(int method) {
    // Suspend falls to -1, but process_step sends that method down its own branch and never passes
    // this value to terminate.
    switch (method) {
    case METHOD_VACATE: return 1;
    case METHOD_REMOVE: return 0;
    case METHOD_SYSTEM_HOLD: return 3;
    case METHOD_USER_HOLD: return 2;
    default: return -1;
    }
}
}  // namespace

PreemptJobInboundTransaction::PreemptJobInboundTransaction(QxStream& s, Machine* peer)
    : JobListCommand(s, peer, kLines, true) {}

void PreemptJobInboundTransaction::do_command() {
    if (!begin()) return;
    preempt_type = parms().command_type;
    preempt_method = parms().int1;
    // -1 is the command's "default method".
    if (preempt_method < 0) preempt_method = METHOD_SUSPEND;
    // A range test, so it relies on the valid types lying between PREEMPT and PREEMPT_NOHOLD and
    // on METHOD_USER_HOLD being the highest method. Negative methods have already become suspend
    // above.
    if (preempt_type < PREEMPT || preempt_type > PREEMPT_NOHOLD || preempt_method > METHOD_USER_HOLD) {
        dprintfx(D_ALWAYS, 0, "Unknown preempt command type.\n");
        answer(-1);
        return;
    }
    copy_lists(parms());
    StepRefList steps;
    // Collected and judged before anything changes: a refusal leaves every step as it was.
    collecting = true;
    const bool named = collect_named(steps, "Unknown preempt command type.\n");
    collecting = false;
    // One refused step is enough: if four of five steps are the user's own, the answer is -1 and
    // none of the five is changed.
    if (!refused.empty()) {
        log_refused();
        dprintfx(D_ALWAYS, 0, "User %s may not preempt or resume the steps of other users\n", user_name.c_str());
        answer_acted(-1, steps);
        // This path never reaches apply, so the collected references are given back here.
        steps.give_back_all("PreemptJobInboundTransaction::do_command");
        return;
    }
    // The count is of steps accepted, sent before any is acted on. With three collected and one of
    // them scale-across, the answer is 3 although process_step skips that one.
    answer_acted(steps.size(), steps);
    if (!named) return;
    apply(steps, true);
    ProcessView* c = ProcessView::current();
    if (c && c->negotiationWanted()) {
        dprintfx(D_ALWAYS, 0, "Tapping the negotiator thread.\n");
        c->tapNegotiator();
    }
}

int PreemptJobInboundTransaction::check_step(cmStep* step) {
    static const char* const fn = "virtual int PreemptJobInboundTransaction::check_step(cmStep*)";
    // Tested before job_found is set, so a step from an unlisted host does not count as found.
    if (host_filter && !submitted_to_listed_host(step)) return 0;
    job_found = 1;
    // Access comes before state: another user's step refuses the request even when it isn't
    // running, while a step in the wrong state is merely left out.
    if (check_permission(user_name.c_str(), step) == 0) {
        note_refused(step);
        dprintfx(D_ALWAYS, 0, "User %s cannot preempt or resume step %s\n", user_name.c_str(), step->id.c_str());
        return 0;
    }
    // The lock covers state and flags together. The tests below set ok rather than return, so that
    // the single unlock at the end is reached.
    Step::readLock(step, fn, __LINE__);
    const int st = step->state;
    const char* id = step->id.c_str();
    int ok = 1;
    if (preempt_type == RESUME) {
        if (st != Step::PREEMPTED) {
            dprintfx(D_ALWAYS, 0, "Step %s found not preempted by Resume command.\n", id);
            ok = 0;
        }
    } else if (st != Step::PENDING && st != Step::STARTING && st != Step::RUNNING && st != Step::PREEMPTED &&
               st != Step::RESUME_PENDING) {
        dprintfx(D_ALWAYS, 0,
                 "Step %s found not running, pending, resume pending, system preempted, or starting by Preempt "
                 "command, so cannot preempt this step.\n",
                 id);
        ok = 0;
    } else if (scheduler_kind() == Scheduler::BACKFILL || scheduler_kind() == Scheduler::API) {
        if (data_staging(step)) {
            dprintfx(D_ALWAYS, 0, "Step %s is data stage step, the step will not be preempted.\n", id);
            ok = 0;
        } else if (step->preemptable == 0) {
            dprintfx(D_ALWAYS, 0, "Step %s has been marked non preemptable, the step will not be preempted.\n", id);
            ok = 0;
        } else if (scheduler_kind() == Scheduler::BACKFILL && preempt_method == METHOD_SUSPEND && !step->suspendable) {
            dprintfx(D_ALWAYS, 0,
                     "Step %s is not suspendable (running on non-zvx machine?), the step will not be preempted.\n", id);
            ok = 0;
        }
    }
    Step::unlock(step, fn, __LINE__);
    return ok;
}

void PreemptJobInboundTransaction::process_step(cmStep* step) {
    static const char* const fn = "virtual void PreemptJobInboundTransaction::process_step(cmStep*)";
    ProcessView::requireQueues(fn);
    const int vflags = step->stepVars() ? step->stepVars()->flags : 0;
    if (vflags & cmStep::VARS_SCALE_ACROSS) {
        dprintfx(D_ALWAYS, 0, "Preemption is not supported for scale-across step %s. \n", step->id.c_str());
        return;
    }
    // Needed again here, since check_step looks for data staging only when preempting under the
    // BACKFILL or API scheduler.
    if (data_staging(step)) {
        dprintfx(D_ALWAYS, 0, "Preemption is not supported for data stage step %s. \n", step->id.c_str());
        return;
    }
    ProcessView* c = ProcessView::current();
    const bool backfill = scheduler_kind() == Scheduler::BACKFILL;
    // The optional lets the collection lock be taken for BACKFILL alone yet last to the end of the
    // method. It is taken before the step's lock and released after it; other code needing both
    // must keep that order.
    std::optional<WriteGuard> cg;
    if (backfill) cg.emplace(JobStartPreemptCollection::theInstance()->lock, "JobStartPreemptCollection");
    StepWriteGuard g(step, fn, __LINE__);
    const int now = static_cast<int>(::time(nullptr));
    // Writes the preemption history, then logs it, so the fields must be set before
    // generatePreemptionLog. Source is 1 when the user takes over a system preemption and 0 for a
    // fresh one.
    auto record = [&](int source) {
        step->preempted_by_text = "user";
        step->hist_preempt_time = now;
        step->hist_resume_time = -1;
        step->last_preempt_event = 0;
        step->preempt_source = source;
        step->generatePreemptionLog();
    };
    if (preempt_type == RESUME) {
        step->preempt_unhold();
        dprintfx(D_QUEUES, 0, "Step %s resumed by user %s\n", step->id.c_str(), user_name.c_str());
        return;
    }
    // The step is already stopped, so only its queue and record change, from system preempted to
    // user preempted. If it isn't in the system queue, the method returns before anything is
    // recorded.
    if (preempt_type == PREEMPT && step->state == Step::PREEMPTED) {
        if (!c->dequeueSystemPreempted(step)) {
            dprintfx(D_ALWAYS, 0, "step %s not found in system preempted queue\n", step->id.c_str());
            return;
        }
        record(1);
        step->preemption_initiator = string();
        c->enqueueUserPreempted(step);
        return;
    }
    record(0);
    // A local copy, because the switch to remove below concerns this step alone and the request's
    // other steps must keep the method asked for.
    int method = preempt_method;
    const bool interactive = step->cm_job && step->cm_job->isInteractive();
    // An interactive step asked to vacate becomes METHOD_REMOVE and is terminated with type 0;
    // suspend is left as asked.
    if (interactive && (method == METHOD_VACATE || method == METHOD_SYSTEM_HOLD || method == METHOD_USER_HOLD)) {
        dprintfx(D_ALWAYS, 0, "Interactive step %s can not be preempted by a vacate method, the step will be removed.\n",
                 step->id.c_str());
        method = METHOD_REMOVE;
    }
    if (method == METHOD_SUSPEND) {
        if (QxConfig::this_cluster && QxConfig::this_cluster->preemption_support() == 3) step->preempt_option = 0;
        // A plain PREEMPT leaves the initiator empty, while the no-hold form names "Quorix".
        step->preemption_initiator = preempt_type == PREEMPT ? string() : string("Quorix");
        step->userSuspendStep();
        if (preempt_type == PREEMPT)
            step->preempt_hold();
        else
            step->preempt_nohold();
    } else {
        string reason("preempted by user ");
        reason += user_name;
        step->terminate(reason, termination_type(method));
    }
    // Logs the method applied, which for an interactive step may differ from the one requested.
    dprintfx(D_QUEUES, 0, "Step %s preempted by method %s by user %s\n", step->id.c_str(), preempt_method_name(method),
             user_name.c_str());
}
