// The favour requests: favoured steps and users moved to the front of the queues.
#include "cm/requests/FavourRequests.h"

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/base/QueuesFatal.h"
#include "cm/limits/AuxClassRec.h"
#include "cm/limits/UserRec.h"
#include "cm/requests/StepNotifications.h"
#include "cm/steps/cmStep.h"
#include "job/cluster/CmdParms.h"
#include "log/Log.h"

namespace {

// Serves the two administrator requests that favour steps or users, or take the favour back. Both
// pass through open, which answers the requester before any queue is touched, so later outcomes
// reach only the log. changes then drops whatever already has the wanted mark. What remains is
// re-filed in a fixed order: out of the queues, mark changed, back in. For a job this is done step
// by step in process_step; for a user, all the steps leave before the user's one flag changes and
// return afterwards.
const JobListCommand::Lines kJobLines{42, "Got OrderJob command\n", "@@@ OrderJob\n",
                                      "Error found processing OrderJob command\n", "OrderJobCommand::do_command"};
const JobListCommand::Lines kUserLines{41, "Got OrderUser command\n", "@@@ OrderUser\n",
                                       "Error found processing OrderUser command\n", "OrderUserCommand::do_command"};

// The states in which a step sits in the queues that the order reads.
bool queued_state(const cmStep* s) {
    return s->state == Step::IDLE || s->state == Step::NOTQUEUED || s->state == Step::PREEMPTED ||
           s->state == Step::PREEMPT_PENDING;
}

}  // namespace

// ---- both ----------------------------------------------------------------------------

bool FavourCommand::open(const char* refusal, const char* unknown) {
    if (!begin()) return false;
    command_type = parms().command_type;
    if (!requester_is_administrator()) {
        dprintfx(D_ALWAYS, 0, "%s", refusal);
        answer(-1);
        return false;
    }
    // Sent before the type is checked, so a request with type 2, say, is answered 0 and then
    // dropped with just a log line.
    answer(0);
    if (command_type != 0 && command_type != 1) {
        dprintfx(D_ALWAYS, 0, "%s", unknown);
        return false;
    }
    return true;
}

// With type 0, a marked entry gives false and an unmarked one true; type 1 is the reverse. A false
// lets the callers skip the re-filing altogether.
bool FavourCommand::changes(bool marked, const char* kind, const char* name) const {
    if (command_type == 0 && marked) {
        dprintfx(D_ALWAYS, 0, "%s %s already ordered\n", kind, name);
        return false;
    }
    if (command_type == 1 && !marked) {
        dprintfx(D_ALWAYS, 0, "%s %s not ordered\n", kind, name);
        return false;
    }
    return true;
}

// ---- favour job ----------------------------------------------------------------------

OrderJobCommand::OrderJobCommand(QxStream& s, Machine* peer) : FavourCommand(s, peer, kJobLines, true) {}

void OrderJobCommand::do_command() {
    if (!open("Quorix administrator must issue ORDER_JOB command\n", "Unknown order step command flag\n")) return;
    copy_lists(parms());
    StepRefList steps;
    // Both scans add to the same list, so one request may name whole jobs and single steps
    // together.
    if (job_list.size() > 0) scan_cmdjoblist(&steps);
    if (step_list.size() > 0) scan_cmdsteplist(&steps);
    apply(steps, false);
}

int OrderJobCommand::check_step(cmStep* step) {
    // Set before the tests below, so a step that is finished or already marked still counts as
    // found.
    job_found = 1;
    if (completed_or_removed(step)) return 0;
    return changes((step->flags & Step::FAVORED) != 0, "Step", step->id.c_str()) ? 1 : 0;
}

void OrderJobCommand::process_step(cmStep* step) {
    static const char* const fn = "virtual void OrderJobCommand::process_step(cmStep*)";
    ProcessView::requireQueues(fn);
    if (step->state == Step::TERMINATED) return;
    StepWriteGuard g(step, fn, __LINE__);
    dump_queues(step, "Ordering step %s\n", "Queues before order step\n");
    // The trees are sorted by a comparison that depends on the mark, so the step must be out of
    // them while the mark changes; otherwise a later lookup could miss it.
    take_out(step);
    if (command_type == 0) {
        // The mark is in flags; step_flags, which the user request reads for QUEUED_STEP, is a
        // separate field.
        step->flags |= Step::FAVORED;
        dprintfx(D_QUEUES, 0, "Ordered step %s\n", step->id.c_str());
    } else {
        step->flags &= ~Step::FAVORED;
        dprintfx(D_QUEUES, 0, "Unordered step %s\n", step->id.c_str());
    }
    refile(step);
    dump_queues_after(step, "Queues after order step\n");
    notify_schedd(step, g, new JobFlagsCommand(step));
}

// ---- favour user ---------------------------------------------------------------------

OrderUserCommand::OrderUserCommand(QxStream& s, Machine* peer) : FavourCommand(s, peer, kUserLines, true) {}

void OrderUserCommand::do_command() {
    if (!open("Quorix administrator must issue ORDER_USER command\n", "Unknown order user command flag\n")) return;
    copy_lists(parms());
    // The requester already has its 0 from open, so an empty list shows up only in the log.
    if (user_list.size() == 0) {
        dprintfx(D_ALWAYS, 0, "No users in the userlist\n");
        return;
    }
    ProcessView* c = ProcessView::current();
    StepRefList steps;
    // Held over the whole loop, as order_user_dequeue and order_user_enqueue both require it.
    UpdateQueuesGuard q(kUserLines.lock_label);
    for (int i = 0; i < user_list.size(); ++i) {
        string name = user_list[i];
        if (name.empty()) continue;
        UserRec* user = c->getUser(const_cast<char*>(name.c_str()));
        // This also handles a name given twice: with type 0 the first pass sets the flag, and the
        // second finds it set, logs "already ordered" and moves on.
        if (!changes((user->flags & UserRec::ORDERED) != 0, "User", name.c_str())) continue;
        c->scanSteps(&steps, user, this);
        // One flag covers all the user's steps, so every one of them has to be out before it
        // changes.
        order_user_dequeue(&steps, user);
        if (command_type == 0)
            user->flags |= UserRec::ORDERED;
        else
            user->flags &= ~UserRec::ORDERED;
        order_user_enqueue(&steps, user);
        // Empties the list so that the next user's scan does not start with this user's steps.
        steps.clear();
        dprintfx(D_QUEUES, 0, command_type == 0 ? "Ordered user %s\n" : "Unordered user %s\n", name.c_str());
    }
}

// The references stay in the list, because order_user_enqueue needs the same steps again. The user
// serves only for the log.
int OrderUserCommand::order_user_dequeue(StepRefList* list, UserRec* user) {
    static const char* const fn = "int OrderUserCommand::order_user_dequeue(Vector<cmStep*>*)";
    ProcessView::requireQueues(fn);
    ProcessView* c = ProcessView::current();
    for (int i = 0; i < list->size(); ++i) {
        cmStep* s = (*list)[i];
        StepWriteGuard g(s, fn, __LINE__);
        if (JobListCommand::dump_wanted()) {
            dprintfx(D_ALWAYS, 0, "Ordering user %s; dequeuing step %s\n", user->name, s->id.c_str());
            dump_queues(s, nullptr, "Queues before dequeue step\n");
        }
        // A step in another state skips this, but still leaves its class-group tree below.
        if (queued_state(s)) c->dequeueStep(s);
        AuxClassRec* cg = s->class_group_rec;
        // Read after dequeueStep here and before enqueueStep on the way back, so both times the
        // flag is taken while the step is out of those queues.
        const bool queued = (s->step_flags & cmStep::QUEUED_STEP) != 0;
        // A failed dequeue means that the flag and the trees disagree about where the step is,
        // which is treated as fatal.
        if (queued ? !cg->queued_queue.dequeue(s) : !cg->not_queued_queue.dequeue(s))
            QX_QUEUES_FATAL(queued ? "Step %s not in group class queue." : "Step %s not in group class not queued queue.",
                            s->id.c_str());
        dump_queues_after(s, "Queues after dequeue step\n");
    }
    return 0;
}

int OrderUserCommand::order_user_enqueue(StepRefList* list, UserRec* user) {
    static const char* const fn = "int OrderUserCommand::order_user_enqueue(Vector<cmStep*>*)";
    ProcessView::requireQueues(fn);
    ProcessView* c = ProcessView::current();
    for (int i = 0; i < list->size(); ++i) {
        cmStep* s = (*list)[i];
        {
            // The inner block ends this lock before give_back drops the reference, since the guard
            // must not outlive the step it unlocks.
            StepWriteGuard g(s, fn, __LINE__);
            if (JobListCommand::dump_wanted()) {
                dprintfx(D_ALWAYS, 0, "Ordering user %s; enqueuing step %s\n", user->name, s->id.c_str());
                dump_queues(s, nullptr, "Queues before enqueue step\n");
            }
            AuxClassRec* cg = s->class_group_rec;
            const bool queued = (s->step_flags & cmStep::QUEUED_STEP) != 0;
            // Mirrors the dequeue in reverse: class-group tree first, then the general queues.
            if (queued ? !cg->queued_queue.enqueue(s, s) : !cg->not_queued_queue.enqueue(s, s))
                QX_QUEUES_FATAL(queued ? "Step %s already in group class queue."
                                       : "Step %s already in group class not queued queue.",
                                s->id.c_str());
            if (queued_state(s)) c->enqueueStep(s);
            // Requested per step, so a user without steps gets the flag changed but no negotiation
            // is requested here.
            c->requestNegotiation();
            dump_queues_after(s, "Queues after enqueue step\n");
        }
        list->give_back(i, fn);
    }
    return 0;
}
