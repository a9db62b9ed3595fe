// The priority request: new user priorities, the steps re-queued in their new place, the schedd told.
#include "cm/requests/PrioRequest.h"

#include <unordered_set>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/requests/StepNotifications.h"
#include "cm/steps/cmStep.h"
#include "job/cluster/CmdParms.h"
#include "job/step/StepVars.h"
#include "log/Log.h"

namespace {
const JobListCommand::Lines kLines{38, "Got Prio command\n", "@@@ Prio\n", "Error found processing Prio command\n",
                                   "PrioCommand::do_command"};

// A step named twice (by its job and by itself, or twice over) is changed
// once: a relative change must not add up. Drops the repeats' references.
void drop_repeats(StepRefList& list) {
    std::unordered_set<cmStep*> seen;
    StepRefList kept;
    for (int i = 0; i < list.size(); ++i) {
        if (seen.insert(list[i]).second)
            kept.push(list.take(i));
        else
            list.give_back(i, "PrioCommand::do_command");
    }
    list.swap(kept);
}
}  // namespace

PrioCommand::PrioCommand(QxStream& s, Machine* peer) : JobListCommand(s, peer, kLines, true) {}

void PrioCommand::do_command() {
    if (!begin()) return;
    command_type = parms().command_type;
    if (command_type != 0 && command_type != 1) {
        dprintfx(D_ALWAYS, 0, "Unknown priority command type\n");
        status = 0;
        return;
    }
    copy_lists(parms());
    command_value = parms().int1;

    StepRefList steps;
    collecting = true;
    if (job_list.size() > 0) scan_cmdjoblist(&steps);
    if (step_list.size() > 0) scan_cmdsteplist(&steps);
    collecting = false;
    drop_repeats(steps);
    log_refused();
    // Every step examined decides, not only the last one.
    answer(examined > 0 && refused.empty() ? 0 : -1);
    apply(steps, false);
}

int PrioCommand::check_step(cmStep* step) {
    job_found = 1;
    permission = 1;
    if (collecting) ++examined;
    if (check_permission(user_name.c_str(), step) == 0) {
        permission = 0;
        note_refused(step);
        dprintfx(D_ALWAYS, 0, "User %s cannot change priority of step %s\n", user_name.c_str(), step->id.c_str());
        return 0;
    }
    if (completed_or_removed(step)) return 0;
    return 1;
}

int PrioCommand::calc_new_prio(int old) const {
    int64_t v = command_type == 0 ? int64_t(command_value) : int64_t(old) + command_value;
    if (v < 0) return 0;
    if (v > 100) return 100;
    return static_cast<int>(v);
}

void PrioCommand::process_step(cmStep* step) {
    static const char* const fn = "virtual void PrioCommand::process_step(cmStep*)";
    ProcessView::requireQueues(fn);
    if (step->state == Step::TERMINATED) return;
    StepWriteGuard g(step, fn, __LINE__);
    dump_queues(step, "Changing prioity of step %s\n", "Queues before changing priority\n");
    take_out(step);
    StepVars* vars = step->stepVars();
    int prio = calc_new_prio(vars ? vars->user_priority : 0);
    if (vars) vars->user_priority = prio;
    // Re-admission places the step among the user's own steps by the new
    // priority, trading queue places with the ones it passes.
    refile(step);
    dump_queues_after(step, "Queues after changing priority\n");
    notify_schedd(step, g, new JobPrioCommand(step));
    dprintfx(D_QUEUES, 0, "Changed priority of step %s to %d\n", step->id.c_str(), prio);
}
