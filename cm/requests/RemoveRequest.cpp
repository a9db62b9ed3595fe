// The cancel request: steps terminated through their schedd, or ended as Not Run for the API scheduler.
#include "cm/requests/RemoveRequest.h"

#include <ctime>
#include <vector>

#include "api/TextServices.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmJob.h"
#include "cm/base/cmTransactions.h"
#include "cm/requests/ForwardedCommands.h"
#include "cm/requests/StepNotifications.h"
#include "cm/steps/cmStep.h"
#include "cm/steps/cmStepSupport.h"
#include "cm/steps/PendingRemovals.h"
#include "job/Machine.h"
#include "job/cluster/CmdParms.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
// Cancels job steps in a fixed order: collect, check, record, answer, act. do_command gathers the
// named steps, with check_step judging each one, and a single refusal leaves them all untouched.
// The orders to come are noted in PendingRemovals before the answer goes out, and the steps are
// then handed to apply; process_step is what ends one step. Two cases leave this path: kForce goes
// to force_hosts, which picks steps by machine, and an idle interactive step under scheduler type
// 2 goes to external_scheduler_drop.
const JobListCommand::Lines kLines{39, "Got Remove command.\n", "@@@ Remove\n",
                                   "Error found processing Remove command.\n", "RemoveCommand::do_command"};

// What process_step will order to the schedd, for the record of pending removals.
PendingRemovals::Entry removal_of(cmStep* step, const string& requester) {
    PendingRemovals::Entry e;
    e.step_id = step->id.c_str();
    // The schedd machine known to the step comes first and the job's schedd host is the fallback;
    // with neither, e.schedd is left unset.
    if (step->schedd_machine) e.schedd = step->schedd_machine->name().c_str();
    else if (Job* job = step->job()) e.schedd = job->schedd_host.c_str();
    e.requester = requester.c_str();
    return e;
}

// Kept before the answer: a negotiator that stops before the schedd took
// the orders gives them again after its restart instead of losing them.
void keep_removals(const StepRefList& steps, const string& requester) {
    std::vector<PendingRemovals::Entry> removals;
    for (int i = 0; i < steps.size(); ++i) {
        cmStep* s = steps[i];
        // Leaves out the same two kinds of step that process_step returns on without an order, so
        // the record holds no removal that will not be ordered.
        if (s != nullptr && s->state != Step::TERMINATED && !cmstep::is_distributed(s))
            removals.push_back(removal_of(s, requester));
    }
    // The result is dropped on purpose: the cancel goes on whatever note returns.
    if (!removals.empty()) (void)PendingRemovals::process().note(removals);
}

}  // namespace

RemoveCommand::RemoveCommand(QxStream& s, Machine* peer) : JobListCommand(s, peer, kLines, false) {}

void RemoveCommand::do_command() {
    if (!begin()) return;
    copy_lists(parms());
    command_type = parms().command_type;
    // Branches off before any collecting, so the per-step permission test in check_step plays no
    // part in the force form; force_hosts makes its own test of the requester.
    if (command_type == kForce) {
        force_hosts();
        return;
    }
    job_found = 0;
    StepRefList steps;
    collecting = true;
    if (!collect_named(steps, "Unknown remove command type.\n")) {
        status = 0;
        return;
    }
    collecting = false;
    log_refused();
    // One refused step refuses the request, wherever it stands in the list.
    const int rc = refused.empty() ? 0 : -1;
    // Distributed copies go to the main cluster, once the requester's right
    // on each was checked; a failed forward is answered as not acted on.
    if (rc == 0) forward_distributed_copies(steps, ForwardedCommand{"qxcancel", nullptr, user_name.c_str()});
    // An empty list is normal here: first and job stay null, external becomes false, and the
    // request is still answered.
    cmStep* first = steps.size() > 0 ? steps[0] : nullptr;
    cmJob* job = first ? job_of(first) : nullptr;
    ProcessView* c = ProcessView::current();
    // The external scheduler's drop acts on the first listed step alone.
    const bool external = first && first->state == Step::IDLE && c && c->schedulerType() == 2 && job &&
                          job->isInteractive();
    // An external drop is not recorded, because it queues a JobNotRunCommand and does not
    // terminate the step.
    if (rc == 0 && !external) keep_removals(steps, user_name);
    // The number answered is -1 for a refusal, 1 for an external drop however many steps were
    // listed, and otherwise the size of the list. Three plain steps give 3; three steps whose
    // first is an external drop give 1.
    answer_acted(rc < 0 ? rc : external ? 1 : steps.size(), steps);
    if (rc != 0 || steps.size() == 0) {
        release_refs(&steps);
        steps.clear();
        return;
    }
    if (external) {
        // The step is kept alive by the list's reference, so the references are released only
        // after the drop has finished with it.
        external_scheduler_drop(first);
        release_refs(&steps);
        steps.clear();
        return;
    }
    apply(steps, true);
}

void RemoveCommand::force_hosts() {
    static const char* const fn = "void RemoveCommand::force_hosts()";
    if (!requester_is_administrator()) {
        dprintfx(D_ALWAYS, 0, "User %s is not an administrator: the steps of the listed machines stay\n",
                 user_name.c_str());
        answer(-1);
        return;
    }
    StepRefList steps;
    // Works on a copy of the step tree held by references, so steps stay valid while the machines
    // are gone through one by one.
    std::vector<Ref<cmStep>> all = copy_step_tree(fn);
    for (int i = 0; i < host_list.size(); ++i) {
        Ref<Machine> m = cmMachine::find(host_list[i], fn);
        if (!m) {
            dprintfx(D_ALWAYS, 0, "Machine %s is not known: no step of it to cancel\n", host_list[i].c_str());
            // An unknown machine is only logged; the other machines on the list are still handled.
            continue;
        }
        for (const Ref<cmStep>& s : all) {
            bool there = false;
            {
                // The step lock covers just the scan of run_mach, which stops at the first match.
                // Machines are compared by address, not by name.
                ReadGuard g(s->stepLock(), fn);
                for (int k = 0; k < s->run_mach.size() && !there; ++k) there = s->run_mach[k] == m.get();
            }
            if (there && !completed_or_removed(s.get())) ScanSteps::keep(&steps, s.get(), fn);
        }
    }
    dprintfx(D_ALWAYS, 0, "Cancel of the steps of %d machine(s) by %s: %d step(s)\n", host_list.size(),
             user_name.c_str(), steps.size());
    keep_removals(steps, user_name);
    answer_acted(steps.size(), steps);
    apply(steps, false);
}

// Returns 1 to take the step and 0 to leave it out. job_found is set before the permission test,
// so a refused step still counts as found. Permission comes before completion: a finished step the
// user has no right to is noted as refused and so stops the whole request, while a finished step
// of the user's own is quietly passed over.
int RemoveCommand::check_step(cmStep* step) {
    if (host_filter && !submitted_to_listed_host(step)) return 0;
    job_found = 1;
    permission = 1;
    if (check_permission(user_name.c_str(), step) == 0) {
        permission = 0;
        note_refused(step);
        dprintfx(D_ALWAYS, 0, "User %s cannot remove step %s\n", user_name.c_str(), step->id.c_str());
        return 0;
    }
    if (completed_or_removed(step)) return 0;
    return 1;
}

void RemoveCommand::process_step(cmStep* step) {
    static const char* const fn = "virtual void RemoveCommand::process_step(cmStep*)";
    ProcessView::requireQueues(fn);
    // Checked again because no lock was held on the step since it was collected, and it may have
    // ended meanwhile.
    if (step->state == Step::TERMINATED) return;
    // Forwarded to the main cluster before the answer: the copy stays.
    if (cmstep::is_distributed(step)) return;
    {
        StepWriteGuard g(step, fn, __LINE__);
        // A coscheduled step the widening added is kept here; one kept
        // before the answer is not written again.
        (void)PendingRemovals::process().note({removal_of(step, user_name)});
        string reason = user_name;
        step->terminate(reason, 0);
    }
    dprintfx(D_QUEUES, 0, "Removed step %s, by user %s from machine %s\n", step->id.c_str(), user_name.c_str(),
             peer_machine_name());
}

void RemoveCommand::external_scheduler_drop(cmStep* step) {
    static const char* const fn = "void RemoveCommand::external_scheduler_drop(cmStep*)";
    dprintfx(D_QUEUES, 0, "Got Remove command from external Scheduler.\n");
    const string& text = parms().name;
    // Text sent with the request becomes the step's message; without it a line with the local time
    // is made up.
    if (!text.empty()) {
        step->messages(text);
        string all;
        dprintfx(D_QUEUES, 0, "API step messages = %s\n", step->getMessages(all).c_str());
    } else {
        time_t now = ::time(nullptr);
        struct tm local;
        char when[255] = "";
        localtime_r(&now, &local);
        strftime(when, sizeof when, "%c", &local);
        string line;
        dprintfToBuf(line, 0x82, 20, 47, "The job step was canceled by %s at: %s\n", "the external scheduler", when);
        step->messages(line);
    }
    queue_to_schedd(step, new JobNotRunCommand(step));
    dprintfx(D_ALWAYS, 0,
             "Sent JobNotRunCommand to Schedd on %s for immediate step %s that was not scheduled by the external "
             "scheduler.\n",
             step->schedd_machine ? step->schedd_machine->name().c_str() : "(unknown)", step->id.c_str());
    ProcessView* c = ProcessView::current();
    // Queues first, then the step: the same lock order as in process_step, whose caller already
    // holds the queues. Taking them the other way round could deadlock.
    UpdateQueuesGuard q(kLines.lock_label);
    StepWriteGuard g(step, fn, __LINE__);
    // The step is off the queues while its state changes, so enqueueStep files it as NOTRUN. c
    // needs no test, since do_command comes here only with a process view.
    c->dequeueStep(step);
    cmStep::change_state(step, Step::NOTRUN);
    c->enqueueStep(step);
}
