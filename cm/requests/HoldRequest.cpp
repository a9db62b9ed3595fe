// The hold and release request: hold bits set or cleared, the step re-queued, its schedd told.
#include "cm/requests/HoldRequest.h"

#include <ctime>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/requests/ForwardedCommands.h"
#include "cm/requests/StepNotifications.h"
#include "cm/scheduler/WaitReasons.h"
#include "cm/steps/cmStep.h"
#include "cm/steps/cmStepSupport.h"
#include "job/cluster/CmdParms.h"
#include "log/Log.h"

namespace {
// Takes a hold or release request from its record to the message for the schedd. do_command checks
// the type and the requester, collects the named steps as check_step judges them, forwards
// distributed copies, answers, and only then lets apply bring process_step to the collected steps.
// A step that check_step turns down is logged and passed over while the others go on. Since the
// answer leaves before the flags change, it counts the steps collected and not the outcome of
// process_step.
const JobListCommand::Lines kLines{40, "Got Hold command\n", "@@@ Hold\n", "Error found processing Hold command\n",
                                   "HoldCommand::do_command"};
}  // namespace

// The last argument makes the base destructor tap the negotiator at the end of the request, also
// after a refusal.
HoldCommand::HoldCommand(QxStream& s, Machine* peer) : JobListCommand(s, peer, kLines, true) {}

void HoldCommand::do_command() {
    if (!begin()) return;
    int type = parms().command_type;
    // Without this test a type of 4 would go through check_step's hold branch, match no case in
    // process_step and still be re-queued and sent to the schedd.
    if (type < 0 || type > RELEASE_MOVE_HOLD) {
        dprintfx(D_ALWAYS, 0, "Unknown hold command type\n");
        status = 0;
        return;
    }
    const bool admin = requester_is_administrator();
    // The originator code of a request cannot lift a user's permission test.
    originator = admin ? parms().int2 : 0;
    // Only the placing of a system hold is refused for the request as a whole. Whether a user may
    // lift one depends on each step's flags and is left to check_step.
    if (type == SYSTEM_HOLD && !admin) {
        dprintfx(D_ALWAYS, 0, "User %s cannot place steps in system hold\n", user_name.c_str());
        status = 0;
        return;
    }
    copy_lists(parms());
    // Set before the steps are collected, because check_step and process_step read it from the
    // object.
    command_type = type;
    StepRefList steps;
    if (!collect_named(steps, "Unknown hold command type\n")) {
        status = 0;
        return;
    }
    // Distributed copies go to the main cluster with the hold type or the
    // release; the move hold is this cluster's own and is never forwarded.
    if (type != RELEASE_MOVE_HOLD) {
        const char* option = type == SYSTEM_HOLD ? "-s" : type == RELEASE ? "-r" : nullptr;
        forward_distributed_copies(steps, ForwardedCommand{"qxhold", option, user_name.c_str()});
    }
    // Answered once collected, so that the command learns what was acted on.
    answer_acted(steps.size(), steps);
    apply(steps, true);
}

int HoldCommand::check_step(cmStep* step) {
    static const char* const fn = "virtual int HoldCommand::check_step(cmStep*)";
    // Comes before job_found is set, so a step of an unlisted host neither counts as found nor
    // logs a refusal.
    if (host_filter && !submitted_to_listed_host(step)) return 0;
    job_found = 1;
    if (originator != 2 && check_permission(user_name.c_str(), step) == 0) {
        dprintfx(D_ALWAYS, 0, "User %s cannot hold or release step %s\n", user_name.c_str(), step->id.c_str());
        return 0;
    }
    Step::readLock(step, fn, __LINE__);
    // Refusals below set result instead of returning, so that every path reaches the unlock at the
    // end.
    int result = 1;
    const char* id = step->id.c_str();
    const bool user_hold = (step->flags & Step::USER_HOLD) != 0;
    const bool system_hold = (step->flags & kSystemHoldBits) != 0;
    if (completed_or_removed(step)) {
        result = 0;
    } else if (cmstep::is_distributed(step) && command_type != RELEASE_MOVE_HOLD) {
        // A distributed copy's hold bits are the main cluster's to judge:
        // the request goes there whatever the copy shows.
    } else if (command_type == RELEASE || command_type == RELEASE_MOVE_HOLD) {
        if (!user_hold && !system_hold) {
            dprintfx(D_ALWAYS, 0, "Step %s not on hold\n", id);
            result = 0;
        }
        // A user may release a step that carries both holds, because process_step then clears just
        // the user hold and leaves the system hold in force.
        if (!user_hold && !requester_is_administrator()) {
            dprintfx(D_ALWAYS, 0, "User %s cannot release step %s from system hold\n", user_name.c_str(), id);
            result = 0;
        }
    } else {
        // Only a notice: result stays 1, and the hold bit is set now although the step is busy.
        if (step->state == Step::PENDING || step->state == Step::STARTING || step->state == Step::RUNNING ||
            step->state == Step::VACATE_PENDING)
            dprintfx(D_ALWAYS, 0, "Step %s will be held when next idle\n", id);
        // The two holds are judged apart, so a step in user hold can still be given a system hold
        // and the other way round.
        if (command_type == SYSTEM_HOLD && system_hold) {
            dprintfx(D_ALWAYS, 0, "Step %s already on system hold\n", id);
            result = 0;
        } else if (command_type == USER_HOLD && user_hold) {
            dprintfx(D_ALWAYS, 0, "Step %s already on user hold\n", id);
            result = 0;
        }
    }
    Step::unlock(step, fn, __LINE__);
    return result;
}

void HoldCommand::process_step(cmStep* step) {
    static const char* const fn = "virtual void HoldCommand::process_step(cmStep*)";
    ProcessView::requireQueues(fn);
    // The step was judged before the queue lock was taken, so it may have terminated since.
    if (step->state == Step::TERMINATED) return;
    // Forwarded to the main cluster before the answer: the copy stays.
    if (cmstep::is_distributed(step) && command_type != RELEASE_MOVE_HOLD) return;
    ProcessView* c = ProcessView::current();
    StepWriteGuard g(step, fn, __LINE__);
    dump_queues(step, "Holding step %s\n", "Queues before hold\n");
    // The step leaves its queue before its flags change and returns through enqueueStep once they
    // are final.
    c->dequeueStep(step);
    const int now = static_cast<int>(::time(nullptr));
    bool recompute = false;
    switch (command_type) {
    case USER_HOLD:
        step->flags |= Step::USER_HOLD;
        // For example, a user hold at 1000 and a system hold at 1500 leave the start at 1000; the
        // user's release at 1600 then adds 600 to user_hold_time.
        step->hold_start_time = now;
        break;
    case SYSTEM_HOLD:
        step->flags |= Step::SYSTEM_HOLD;
        // The step keeps one hold start; a running user hold keeps its own.
        if ((step->flags & Step::USER_HOLD) == 0) step->hold_start_time = now;
        break;
    case RELEASE:
        // With a system hold and a user hold on one step, an administrator's release lifts the
        // system hold and keeps the user hold with its start time. Once no system hold bit is
        // left, a further release takes the other branch.
        if (requester_is_administrator() && (step->flags & kSystemHoldBits) != 0) {
            step->flags &= ~(Step::MOVE_HOLD | Step::SYSTEM_HOLD);
            if ((step->flags & Step::USER_HOLD) == 0) step->hold_start_time = 0;
        } else {
            step->flags &= ~Step::USER_HOLD;
            wait_reasons::released(step);
            // The second test keeps a clock that was set back from lowering the total.
            if (step->hold_start_time > 0 && now > step->hold_start_time)
                step->user_hold_time += now - step->hold_start_time;
            step->hold_start_time = 0;
            recompute = true;
        }
        break;
    case RELEASE_MOVE_HOLD:
        // With another originator the flags stay as they are, yet the step is still re-queued and
        // its schedd told.
        if (originator == 2) step->flags &= ~Step::MOVE_HOLD;
        break;
    }
    const bool held = (step->flags & (Step::USER_HOLD | kSystemHoldBits)) != 0;
    // A step that still has one of the hold bits, or is not idle, goes back to its queue without
    // being added to the user's steps again.
    if (!held && step->state == Step::IDLE) {
        step->removeFromClassQueues();
        step->flags &= ~cmStep::HELD_MASK;
        // Set only where a user hold was lifted; a system hold's release keeps the old sysprio.
        if (recompute) {
            int sysprio = step->calculate_sysprio();
            if (sysprio != step->sysprio) {
                step->prev_sysprio = step->sysprio;
                step->sysprio = sysprio;
                dprintfx(D_QUEUES, 0, "Changed sysprio of step %s to %d\n", step->id.c_str(), sysprio);
            }
        }
        c->addToUser(step);
    }
    c->enqueueStep(step);
    c->requestNegotiation();
    dump_queues_after(step, "Queues after hold\n");
    // Built last, after the flags have their final values.
    queue_to_schedd(step, new JobFlagsCommand(step));
}
