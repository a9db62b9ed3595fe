// Admission of idle steps against the queue limits, and the completed and terminated steps.
#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include "api/TextServices.h"
#include "cm/limits/AuxClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/queues/Queues.h"
#include "cm/queues/StepQueues.h"
#include "cm/limits/RunClassRec.h"
#include "cm/limits/UserRec.h"
#include "cm/base/CallerHolds.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/limits/ClassRec.h"
#include "cm/machines/cmMachine.h"
#include "cm/base/cmTransactions.h"
#include "config/Expression.h"
#include "config/QxClusterConfig.h"
#include "job/model/ModelVariables.h"
#include "job/model/LockForms.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {

// The found step is adopted into a temporary Ref that ends with the statement, so only the yes or
// no leaves this function.
bool tree_has(BTreeManager<cmStep, cmStep>& tree, cmStep* s) {
    return static_cast<bool>(Ref<cmStep>::adopt(tree.find(s), nullptr));
}

// The user's and the group's tree of the class are filled together, and
// cm_remove_from_not_queued_trees is the counterpart that callers use. add_to_user has already
// made sure that the step is in neither tree.
void insert_not_queued(cmStep* s) {
    s->class_user_rec->not_queued_queue.enqueue(s, s);
    s->class_group_rec->not_queued_queue.enqueue(s, s);
}

bool in_states(int state, std::initializer_list<int> states) {
    for (int x : states)
        if (x == state) return true;
    return false;
}

// Tells the step's schedd that the step will not run. A step without a schedd machine has nobody
// to tell and is passed over silently.
void queue_not_run(cmStep* s) {
    if (s->schedd_machine.get() == nullptr) return;
    s->schedd_machine->queueTransaction(DaemonKind::Schedd, new JobNotRunCommand(s));
}

// The steps just before (forward false) or after the step in a tree,
// nearest first; `most` of them at most.
std::vector<cmStep*> neighbours(BTreeManager<cmStep, cmStep>& tree, cmStep* s, bool forward,
                                size_t most = SIZE_MAX) {
    std::vector<cmStep*> out;
    BTreeManager<cmStep, cmStep>::PathVector pv(0, 5);
    ReadGuard g(tree.lock, "neighbours");
    // A step that is not in the tree has no neighbours, so the result is empty just as for a step
    // that stands alone.
    if (!tree.path.locate_value(pv, s, nullptr)) return out;
    // The walk starts at the step's own position and moves outward, which gives the nearest-first
    // order. The tree's read lock ends with the return, so the raw pointers rely on the caller's
    // "Update Queues" afterwards.
    while (out.size() < most) {
        void* e = forward ? tree.path.locate_next(pv) : tree.path.locate_previous(pv);
        if (e == nullptr) break;
        out.push_back(static_cast<cmStep*>(e));
    }
    return out;
}

}  // namespace

namespace {
// A dependent step of a completed one: the step lines inside these.
const LockTraceForm kCompletedDependent = {
    .request_write = " LOCK: Requested lock for step {id} in cm::enqueue_step_completed\n",
    .grant_write = " LOCK: Acquired lock for step {id} in cm::enqueue_step_completed\n",
    .inner = &lock_forms::kStep,
};
// There is no text for the grant: the release text reports both the acquiring and the releasing in
// one line.
const LockTraceForm kTerminatedIndex = {
    .request_write = "{fn}: Attempting to acquire lock for global_steppath\n",
    .release = "{fn}: Acquired, and released lock for global_steppath\n",
    .release_after = true,
};
}  // namespace

// ---- admission -------------------------------------------------------------------------
int StepQueues::evaluate_sysprio(cmStep* step, bool apply) {
    // The shared pointer keeps the expression alive through the evaluation, even if the
    // configuration lets go of it meanwhile. Without a cluster configuration it stays null and the
    // step takes the failure path below.
    std::shared_ptr<const Expr> e;
    if (QxClusterConfig* c = QxConfig::this_cluster) e = c->sysprio_expr();
    int value = 0;
    ModelVariables vars(*step);
    if (!e || evaluate_int(e.get(), &value, &vars) != 0) {
        dprintfx(D_ALWAYS, 0, "Cannot evaluate \"SYSPRIO\" for step %s\n", step->id.c_str());
        value = 0;
    } else {
        dprintfx(D_QUEUES, 0, "SYSPRIO for step %s is %d\n", step->id.c_str(), value);
    }
    // The evaluated value is kept in either case, also with `apply` false, and is 0 after a failed
    // evaluation.
    step->computed_sysprio = value;
    // prev_sysprio moves only on a real change. With sysprio 50 and a result of 80, prev_sysprio
    // becomes 50 and sysprio 80; a second evaluation that gives 80 again leaves both alone, so the
    // 50 is not lost.
    if (apply && value != step->sysprio) {
        step->prev_sysprio = step->sysprio;
        step->sysprio = value;
    }
    return value;
}

// Decides where a step stands among its user's and group's steps of the class. Steps that may not
// be admitted go to the not-queued trees; an idle newcomer has to pass the limits; an admitted
// step is counted, then placed in the queued trees. Placing can exchange keys with the user's
// other steps. The method does not file `step` itself in the system queues; a caller such as
// addmax_step does that next with enqueue_step.
void StepQueues::add_to_user(cmStep* step) {
    static const char* const fn = "void cm::add_to_user(cmStep*)";
    const char* id = step->id.c_str();
    UserRec* user = step->user_rec;
    GroupRec* group = step->group_rec;
    AuxClassRec* cu = step->class_user_rec;
    AuxClassRec* cg = step->class_group_rec;
    // The mark means that the step is already in the steps_queued counts. Such a step skips the
    // limit tests and the counting below and is only placed again, or gives its count back if its
    // state forbids queueing.
    bool queued = (step->step_flags & cmStep::QUEUED_STEP) != 0;
    dprintfx(D_QUEUE_DUMP, 0, "add_to_user: %s (%s) queued: %d.\n", id, Step::stateName(step->state), queued ? 1 : 0);
    // The step must be in none of the class trees on entry. A caller that files a step again has
    // to take it out of them first, or the process stops here.
    if (tree_has(cu->queued_queue, step)) QX_QUEUES_FATAL("Step %s already in user class queue.", id);
    if (tree_has(cu->not_queued_queue, step)) QX_QUEUES_FATAL("Step %s already in user class not queued queue.", id);
    // The step must already be included in its user's and group's step_count. That count covers
    // known steps, queued or not, and falls only in enqueue_step_terminated.
    if (user->step_count == 0) QX_QUEUES_FATAL("User %s step count zero and step %s is queued.", user->name, id);
    if (tree_has(cg->queued_queue, step)) QX_QUEUES_FATAL("Step %s already in group class queue.", id);
    if (tree_has(cg->not_queued_queue, step)) QX_QUEUES_FATAL("Step %s already in group class not queued queue.", id);
    if (group->step_count == 0) QX_QUEUES_FATAL("Group %s step count zero and step %s is queued.", group->name, id);

    // 2. Steps that are not to be admitted.
    if ((step->state == Step::IDLE && (step->flags & Step::SCHEDD_DOWN) != 0) ||
        in_states(step->state, {Step::REMOVE_PENDING, Step::COMPLETED, Step::REMOVED, Step::CANCELED, Step::NOTRUN,
                                Step::HOLD, Step::DEFERRED, Step::NOTQUEUED})) {
        insert_not_queued(step);
        // An admitted step that reaches a state such as REMOVE_PENDING gives its place back here.
        // enqueue_step_completed relies on this: it removes the step from the queued trees and
        // calls add_to_user for the rest.
        if (queued) unqueue_step(step);
        return;
    }
    // 3. Data staging.
    if (process_.stagingDependency(step) == 0) return;
    // 4. Dependency.
    bool dependent = false;
    // There are three outcomes: true clears the flag and admission goes on, false ends the step as
    // NOTRUN, and undecided leaves the flag set and admits the step as a dependent one.
    if ((step->flags & cmStep::HAS_DEPENDENCY) != 0) {
        // A step with an open dependency is admitted below without QUEUED_STEP, so the flag and
        // the mark together mean that the bookkeeping is broken.
        if (queued) QX_QUEUES_FATAL("Unresolved dependent step %s was queued.", id);
        if (step->dependency.empty()) {
            step->flags &= ~cmStep::HAS_DEPENDENCY;
            dprintfx(D_QUEUES, 0, "Step %s to be queued; dependency TRUE\n", id);
        } else {
            int value = 0;
            if (!step->dependencyCanBeEvaluated(&value)) {
                dprintfx(D_QUEUES, 0, "Step %s not queued; dependency cannot yet be determined\n", id);
                // Undecided, usually because a step it names has not ended. The flag stays set,
                // and reevaluate_dependents brings the step back here when an earlier step of the
                // job completes.
                dependent = true;
            } else if (value == 0) {
                // The expression is decided and false, so the step will not run. Its "machine."
                // attribute is still set in the job, because the expressions of other steps may
                // read it.
                cmStep::change_state(step, Step::NOTRUN);
                string attr("machine.");
                attr += step->name;
                jobAttributes(step->cm_job.get()).set_text(attr.c_str(), "");
                step->flags &= ~cmStep::HAS_DEPENDENCY;
                time_t now = ::time(nullptr);
                // ctime_r needs room for 26 characters with the terminator, which 32 covers.
                char when[32] = "";
                ctime_r(&now, when);
                string text;
                dprintfToBuf(text, 0x82, 30, 19, "%s: 2544-869 Step %s was marked \"not runnable\" at %s due to dependency.\n",
                             dprintf_command(), id, when);
                step->messages(text);
                // The schedd is told first, then the step goes to the not-queued trees. No queue
                // count was raised for it in this call, so none has to be lowered.
                queue_not_run(step);
                insert_not_queued(step);
                dprintfx(D_QUEUES, 0, "Step %s not run; dependency FALSE\n", id);
                return;
            } else {
                step->flags &= ~cmStep::HAS_DEPENDENCY;
                dprintfx(D_QUEUES, 0, "Step %s to be queued; dependency TRUE\n", id);
            }
        }
    }
    if (!queued) {
        // 6. The limit tests of an idle step.
        if (step->state == Step::IDLE) {
            // Tells the limit tests whether the step would be counted as a dependent one. It is 1
            // only when the expression above could not be decided.
            int dep = (step->flags & cmStep::HAS_DEPENDENCY) != 0 ? 1 : 0;
            bool room = user->test_maxqueued(dep) && group->test_maxqueued(dep) && cu->test_maxqueued(dep);
            if (!room) {
                // The combined test stops at the first limit that fails, so each one is asked
                // again here. The step collects a held mark for every limit it hits, and the
                // records are marked so that unqueue_step knows somebody is waiting for room.
                if (!user->test_maxqueued(dep)) {
                    user->flags |= UserRec::AT_LIMIT;
                    dprintfx(D_QUEUE_DUMP, 0, "Step %s not queued; user %s at max queued.\n", id, user->name);
                    step->flags |= cmStep::HELD_BY_USER;
                    dprintfx(D_QUEUES, 0, "User %s queued %d & running %d steps, maximum %d queued & %d idle.\n",
                             user->name, user->steps_queued, user->running_steps, user->max_steps_queued,
                             user->max_steps_idle);
                    dprintfx(D_QUEUES, 0, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
                             user->sys_preempted_steps_queued, user->user_preempted_steps_queued);
                }
                if (!group->test_maxqueued(dep)) {
                    group->flags |= GroupRec::AT_LIMIT;
                    dprintfx(D_QUEUE_DUMP, 0, "Step %s not queued; group %s at max queued.\n", id, group->name);
                    step->flags |= cmStep::HELD_BY_GROUP;
                    dprintfx(D_QUEUES, 0, "Group %s queued %d & running %d steps, maximum %d queued & %d idle.\n",
                             group->name, group->steps_queued, group->running_steps, group->max_steps_queued,
                             group->max_steps_idle);
                    dprintfx(D_QUEUES, 0, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
                             group->sys_preempted_steps_queued, group->user_preempted_steps_queued);
                }
                if (!cu->test_maxqueued(dep)) {
                    dprintfx(D_QUEUE_DUMP, 0, "Step %s not queued; user %s at max queued for class %s.\n", id,
                             user->name, cu->className());
                    step->flags |= cmStep::HELD_BY_CLASS_USER;
                    cu->at_limit = 1;
                }
                // A held step is in the not-queued trees but in none of the counts. Code that
                // later takes it out looks at HELD_MASK to know that nothing has to be subtracted.
                insert_not_queued(step);
                return;
            }
        }
        // 7. Admit.
        step->flags &= ~cmStep::HELD_MASK;
        // The user, group and class-user counts rise together, and unqueue_step lowers the same
        // three. A change to one side needs the same change to the other.
        user->steps_queued++;
        dprintfx(D_QUEUE_DUMP, 0, "user %s steps_queued incremented to %d.\n", user->name, user->steps_queued);
        group->steps_queued++;
        dprintfx(D_QUEUE_DUMP, 0, "group %s steps_queued incremented to %d.\n", group->name, group->steps_queued);
        cu->incrementStepsQueued();
        // A dependent step counts twice: as queued and as dependent. A user with 2 queued and 0
        // dependent steps goes to 3 and 1. It lies in the not-queued trees without QUEUED_STEP, so
        // unqueue_step is not its way back; both counts are lowered by hand in
        // reevaluate_dependents and enqueue_step_completed.
        if (dependent) {
            insert_not_queued(step);
            user->dependent_steps_queued++;
            dprintfx(D_QUEUE_DUMP, 0, "user %s dependent_steps_queued incremented to %d.\n", user->name,
                     user->dependent_steps_queued);
            group->dependent_steps_queued++;
            dprintfx(D_QUEUE_DUMP, 0, "group %s dependent_steps_queued incremented to %d.\n", group->name,
                     group->dependent_steps_queued);
            cu->incrementDependentStepsQueued();
            return;
        }
        // 8. Admitted.
        step->step_flags |= cmStep::QUEUED_STEP;
        // Time spent waiting for a limit does not count as time in the queue. With a queue_date of
        // 1000, a release at 1600 and a process start at 400, both dates become 1600 and qdate
        // 1200. SYSPRIO is evaluated again afterwards because it may depend on these dates.
        if (step->maxqueued_release_time > step->queue_date) {
            step->queue_date = step->maxqueued_release_time;
            step->prio_date = step->maxqueued_release_time;
            step->qdate = step->maxqueued_release_time - process_.startTime();
            evaluate_sysprio(step);
            if (dprintf_flag_is_set(D_QUEUE_DUMP, 0)) {
                dprintfx(D_QUEUE_DUMP, 0, "\n");
                dprintfx(D_QUEUE_DUMP, 0, "Queues when setting sysprio in add_to_user:\n");
                process_.showQueues(step);
                dprintfx(D_QUEUE_DUMP, 0, "\n");
            }
        }
    }
    // 9. The step's place among the user's own steps of the class.
    cu->queued_queue.enqueue(step, step);
    dprintfx(D_QUEUES, 0, "New step id - %s, New StepCnt %d\n", id, step->global_seq);
    // refile and take_out are a pair around a key exchange. The trees are ordered by what swap_key
    // changes, so a step has to be out of them meanwhile. Only idle, preempted and preempt-pending
    // steps are moved in the system queues; a running one changes just its place in the group
    // queue.
    auto refile = [&](cmStep* s) {
        if (!cg->queued_queue.enqueue(s, s)) QX_QUEUES_FATAL("Step %s already in group class queue.", s->id.c_str());
        if (in_states(s->state, {Step::IDLE, Step::PREEMPTED, Step::PREEMPT_PENDING})) enqueue_step(s);
    };
    auto take_out = [&](cmStep* s) {
        if (!cg->queued_queue.dequeue(s)) QX_QUEUES_FATAL("Step %s not in group class queue.", s->id.c_str());
        if (in_states(s->state, {Step::IDLE, Step::PREEMPTED, Step::PREEMPT_PENDING})) dequeue_step(s);
    };

    // Only the nearest neighbour is read unless the step moves: a step that
    // comes last would otherwise list the user's whole queue before it.
    std::vector<cmStep*> before = neighbours(cu->queued_queue, step, false, 1);
    if (!before.empty()) {
        cmStep* prev = before.front();
        dprintfx(D_QUEUES, 0, "Previous step id - %s, Previous StepCnt %d\n", prev->id.c_str(), prev->global_seq);
        // The user's class queue puts prev before the step, yet prev sorts after it by priority.
        // The keys are then exchanged so that the priority order follows the user's own order. The
        // user's queue itself is not touched.
        if (step_prio_compare(prev, step) > 0) {
            dprintfx(D_QUEUES, 0, "Reposition previous steps on system queues\n");
            before = neighbours(cu->queued_queue, step, false);
            cmStep* current = step;
            std::unique_ptr<StepWriteGuard> current_lock;
            // Carries the smallest key to the front. With A at 5, B at 7 and the new step S at 4,
            // B and S swap to give B 4 and S 7, then A and B swap to give A 4 and B 5. The result
            // is A 4, B 5, S 7. The condition compares with `current`, which holds the carried key
            // after each swap.
            for (size_t i = 0; i < before.size() && step_prio_compare(before[i], current) > 0; ++i) {
                prev = before[i];
                // The neighbour is locked before it leaves its queues and stays locked until it is
                // filed again, one round later. `step` is not locked here because the caller
                // already holds its lock.
                auto prev_lock = std::make_unique<StepWriteGuard>(prev, fn, __LINE__);
                take_out(prev);
                swap_key(current, prev);
                // `step` is left out on purpose: it enters the group queue at the end, once its
                // key is final.
                if (current != step) {
                    refile(current);
                    current_lock.reset();
                }
                current = prev;
                current_lock = std::move(prev_lock);
            }
            // The last step that was exchanged is still outside its queues and has to go back now.
            if (current != step) {
                refile(current);
                current_lock.reset();
            }
        }
    }
    std::vector<cmStep*> after = neighbours(cu->queued_queue, step, true, 1);
    if (!after.empty()) {
        cmStep* next = after.front();
        dprintfx(D_QUEUES, 0, "Next step id - %s, Next StepCnt %d\n", next->id.c_str(), next->global_seq);
        // The mirror case: a step behind this one in the user's queue would be served before it,
        // so the larger key is carried backwards.
        if (step_prio_compare(next, step) < 0) {
            dprintfx(D_QUEUES, 0, "Reposition following steps on system queues\n");
            after = neighbours(cu->queued_queue, step, true);
            cmStep* current = step;
            std::unique_ptr<StepWriteGuard> current_lock;
            for (size_t i = 0; i < after.size() && step_prio_compare(after[i], current) < 0; ++i) {
                next = after[i];
                // Steps that are not idle keep their keys and are stepped over without ending the
                // walk. With S at 9 followed by A at 5, a running R at 6 and B at 7, the result is
                // S 5, A 7, R 6, B 9.
                if (next->state != Step::IDLE) continue;
                auto next_lock = std::make_unique<StepWriteGuard>(next, fn, __LINE__);
                take_out(next);
                swap_key(current, next);
                if (current != step) {
                    refile(current);
                    current_lock.reset();
                }
                current = next;
                current_lock = std::move(next_lock);
            }
            if (current != step) {
                refile(current);
                current_lock.reset();
            }
        }
    }
    // The step enters the group queue last, because the exchanges above may have changed its key.
    if (!cg->queued_queue.enqueue(step, step)) QX_QUEUES_FATAL("Step %s already in group class queue.", id);
}

// Takes back the admission counts but leaves the trees alone; callers handle those themselves. It
// suits only steps with QUEUED_STEP, as the dependent counts are not lowered.
void StepQueues::unqueue_step(cmStep* step) {
    step->step_flags &= ~cmStep::QUEUED_STEP;
    UserRec* user = step->user_rec;
    GroupRec* group = step->group_rec;
    user->steps_queued--;
    dprintfx(D_QUEUE_DUMP, 0, "user %s steps_queued decremented to %d.\n", user->name, user->steps_queued);
    group->steps_queued--;
    dprintfx(D_QUEUE_DUMP, 0, "group %s steps_queued decremented to %d.\n", group->name, group->steps_queued);
    step->class_user_rec->decrementStepsQueued();
    // The checks come after all the counts are lowered, so that they see the freed place. They run
    // only for a record marked at its limit, that is, one that has turned a step away.
    if ((user->flags & UserRec::AT_LIMIT) != 0) user->check_maxqueued_user();
    if ((group->flags & GroupRec::AT_LIMIT) != 0) group->check_maxqueued_group();
    if (step->class_user_rec->at_limit) step->class_user_rec->check_maxqueued();
}

// Gives a step held at a queue limit another try. It is taken out of the queues, dated as of now
// and sent through add_to_user, where it meets the limits again and may be held once more.
void StepQueues::addmax_step(cmStep* step) {
    static const char* const fn = "void cm::addmax_step(cmStep*)";
    StepWriteGuard g(step, fn, __LINE__);
    bool dump = dprintf_flag_is_set(D_QUEUE_DUMP, 0);
    if (dump) {
        dprintfx(D_QUEUE_DUMP, 0, "Adding maxqueued step %s to system queues\n", step->id.c_str());
        dprintfx(D_QUEUE_DUMP, 0, "\n");
        dprintfx(D_QUEUE_DUMP, 0, "Queues before adding maxqueued step\n");
        process_.showQueues(step);
    }
    // The step leaves the queues before its dates and sysprio change. The waiting trees compare
    // the steps themselves, so after the change it could no longer be found at its old position.
    dequeue_step(step);
    if (step->state != Step::IDLE) QX_QUEUES_FATAL("Step %s at max queued and not idle.", step->id.c_str());
    // add_to_user stops the process when it finds the step still in a not-queued tree, so it has
    // to come out of them first.
    cm_remove_from_not_queued_trees(step);
    step->flags &= ~cmStep::HELD_MASK;
    int now = static_cast<int>(::time(nullptr));
    // queue_date and maxqueued_release_time get the same value, so add_to_user does not date the
    // step and evaluate it a second time.
    step->queue_date = now;
    step->prio_date = now;
    step->maxqueued_release_time = now;
    step->qdate = now - process_.startTime();
    // Has to follow the new dates and precede add_to_user, which compares the step's priority with
    // that of its neighbours.
    evaluate_sysprio(step);
    add_to_user(step);
    enqueue_step(step);
    if (dump) {
        dprintfx(D_QUEUE_DUMP, 0, "\n");
        dprintfx(D_QUEUE_DUMP, 0, "Queues after adding maxqueued step\n");
        process_.showQueues(step);
        dprintfx(D_QUEUE_DUMP, 0, "\n");
    }
}

void StepQueues::set_rescan_on(cmStep* step, void* leaving, void* third) {
    if (step == nullptr || third != nullptr)
        QX_QUEUES_FATAL("Invalid entry to set_rescan_on (%p %p %p).", static_cast<void*>(step), leaving, third);
    // Tested before the lock is taken: check_maxrunning passes the step whose write lock its
    // caller already holds, and that step must not be locked again here.
    if (step == leaving) return;
    StepWriteGuard g(step, "static void cm::set_rescan_on(cmStep*, void*, void*)", __LINE__);
    // Only an idle step is waiting to be started, so a rescan means nothing for the others.
    if (step->state == Step::IDLE) {
        dprintfx(D_NEGOTIATE, 0, "Rescan needed for step %s\n", step->id.c_str());
        const ProcessView* view = ProcessView::current();
        mark_rescan(step, view != nullptr ? view->startTime() : 0);
    }
}

// Looks for steps that may have been kept waiting by the one now leaving, and marks them for a
// rescan. It starts nothing itself.
void StepQueues::check_maxrunning(cmStep* step) {
    // The state at the last enqueue tells whether the step was taking up a running place. If not,
    // its end frees none.
    if (!in_states(step->last_enqueue_state, {Step::PENDING, Step::STARTING, Step::RUNNING, Step::VACATE_PENDING}))
        return;
    // The count must already be lowered at this point. With a maximum of 10, a count of 9 means
    // the machine was full until now and steps may be waiting; at 8 there was room before, so
    // nobody needs a rescan. The user and group tests below work the same way.
    if (cmMachine* m = step->schedd_machine.get())
        if (m->steps_scheduled.getReal() == m->max_steps_scheduled - 1)
            m->schedd_steppath.scan(&StepQueues::set_rescan_on, step, nullptr);
    // The records are collected first and their queues scanned afterwards, so no step is locked
    // while the tree of records is being walked.
    auto rescan_records = [step](BTreeManager<AuxClassRec, char>& records) {
        std::vector<AuxClassRec*> recs;
        records.scan([](AuxClassRec* r, void* v, void*) { static_cast<std::vector<AuxClassRec*>*>(v)->push_back(r); },
                     &recs, nullptr);
        for (AuxClassRec* r : recs) r->queued_queue.scan(&StepQueues::set_rescan_on, step, nullptr);
    };
    if (UserRec* u = step->user_rec)
        if (u->steps_running.getReal() == u->maxjobs - 1) rescan_records(u->uclass_tree);
    if (GroupRec* g = step->group_rec)
        if (g->steps_running.getReal() == g->maxjobs - 1) rescan_records(g->gclass_tree);
    // The tasks given back may let a step held back by a task maximum start.
    if (UserRec* u = step->user_rec; u && u->max_total_tasks >= 0) rescan_records(u->uclass_tree);
    if (GroupRec* g = step->group_rec; g && g->max_total_tasks >= 0) rescan_records(g->gclass_tree);
    // This maximum concerns one user in one class, so just that queue is scanned, while a class
    // maximum concerns the class's whole waiting queue. A negative maximum skips the scan.
    if (AuxClassRec* cu = step->class_user_rec; cu && cu->max_total_tasks >= 0)
        cu->queued_queue.scan(&StepQueues::set_rescan_on, step, nullptr);
    if (ClassRec* c = step->class_rec; c && c->max_total_tasks >= 0)
        c->waiting_queue.scan(&StepQueues::set_rescan_on, step, nullptr);
}

// ---- completed steps -------------------------------------------------------------------
int StepQueues::enqueue_step_completed(cmStep* step, int dependents_done) {
    static const char* const fn = "int cm::enqueue_step_completed(cmStep*, int)";
    holds::queues_and_step(step, fn);
    const char* id = step->id.c_str();
    // Steps that were removed or canceled get code 1001 and those never run get 1002. The rest
    // keep the code they came with.
    switch (step->state) {
    case Step::REMOVE_PENDING:
        dprintfx(D_QUEUES, 0, "Step %s enqueued REMOVE_PENDING\n", id);
        step->completion_code = 1001;
        step->setExitCodeForDstgSteps();
        break;
    case Step::REMOVED:
        dprintfx(D_QUEUES, 0, "Step %s enqueued REMOVED\n", id);
        step->completion_code = 1001;
        step->setExitCodeForDstgSteps();
        break;
    case Step::CANCELED:
        dprintfx(D_QUEUES, 0, "Step %s enqueued CANCELED\n", id);
        step->completion_code = 1001;
        step->setExitCodeForDstgSteps();
        break;
    case Step::NOTRUN:
        dprintfx(D_QUEUES, 0, "Step %s enqueued NOTRUN\n", id);
        step->completion_code = 1002;
        step->setExitCodeForDstgSteps();
        break;
    default:
        dprintfx(D_QUEUES, 0, "Step %s enqueued COMPLETED; completion code %d\n", id, step->completion_code);
        // The step completed before. It is put back in the completed tree and the call ends with
        // 1, so that no count is lowered and no dependent examined twice.
        if (step->last_enqueue_state == Step::COMPLETED) {
            dprintfx(D_ALWAYS, 0, "Step %s already COMPLETED\n", id);
            if (!enqueue_completed(step)) QX_QUEUES_FATAL("Step %s already in completed queue.", id);
            return 1;
        }
        break;
    }
    // Read now, along with `counted`, because the machines are detached further down and the
    // answer would be different by then.
    bool has_machines = cm_any_node_has_machines(step);
    bool counted = process_.schedulerType() == ProcessView::kBackfill &&
                   (step->step_flags & cmStep::STEP_REAL_BOOKED) != 0 &&
                   cm_first_run_machine(step) != nullptr && has_machines && step->prev_state != Step::PREEMPTED &&
                   !step->preempted_resources_released;
    bool queued = (step->step_flags & cmStep::QUEUED_STEP) != 0;
    // Removal has been asked for but is not finished. The step gives up its queue place, yet keeps
    // its machines and its active mark until it comes through here again in a final state.
    if (step->state == Step::REMOVE_PENDING) {
        if (!enqueue_completed(step)) QX_QUEUES_FATAL("Step %s already in completed queue.", id);
        if (queued) {
            cm_remove_from_queued_trees(step);
            add_to_user(step);
        } else if ((step->flags & cmStep::HAS_DEPENDENCY) != 0 && (step->flags & cmStep::HELD_MASK) == 0) {
            // A dependent step that is not held was counted both as queued and as dependent,
            // without QUEUED_STEP. Both counts are therefore lowered here for the user, the group
            // and the class-user record.
            UserRec* u = step->user_rec;
            GroupRec* g = step->group_rec;
            u->steps_queued--;
            dprintfx(D_QUEUE_DUMP, 0, "user %s steps_queued decremented to %d.\n", u->name, u->steps_queued);
            u->dependent_steps_queued--;
            dprintfx(D_QUEUE_DUMP, 0, "user %s dependent_steps_queued decremented to %d.\n", u->name,
                     u->dependent_steps_queued);
            g->steps_queued--;
            dprintfx(D_QUEUE_DUMP, 0, "group %s steps_queued decremented to %d.\n", g->name, g->steps_queued);
            g->dependent_steps_queued--;
            dprintfx(D_QUEUE_DUMP, 0, "group %s dependent_steps_queued decremented to %d.\n", g->name,
                     g->dependent_steps_queued);
            step->class_user_rec->decrementStepsQueued();
            step->class_user_rec->decrementDependentStepsQueued();
        } else {
            step->flags &= ~cmStep::HELD_MASK;
        }
        // Keeps the step in the running counts while its removal is pending; the -1 below takes
        // this back when the step returns with REMOVE_PENDING as its previous state.
        if (counted) cm_running_counts(step, +1);
        return 0;
    }
    // 8, 10, 12, 13.
    if (cm_first_run_machine(step) != nullptr && has_machines) {
        if (process_.schedulerType() == ProcessView::kHoldAndDefer && step->run_mach_count > 0) {
            // Bounded by both the count and the size of the array, and empty entries are skipped.
            // Each machine's lock is released before the next one is taken.
            for (int i = 0; i < step->run_mach_count && i < step->run_mach.size(); ++i) {
                cmMachine* m = step->run_mach[i];
                if (m == nullptr) continue;
                MachineWriteGuard g(m, fn);
                dprintfx(D_QUEUES, 0, "set machine rescan in machine %s \n", m->name().c_str());
                m->run_classes.do_scan(
                    [](RunClassRec* r, void*, void*) {
                        // The machine is about to be given back, so the record of earlier
                        // deferrals no longer applies and its run classes are considered afresh.
                        r->flags &= ~RunClassRec::DEFERRED;
                        r->run_stamp = 0.0;
                        r->defer_stamp = 0;
                        r->defer_count = 0;
                    },
                    nullptr, nullptr);
            }
        }
        if (counted && step->prev_state == Step::REMOVE_PENDING) cm_running_counts(step, -1);
        // The counts are lowered while the machines are still attached to the step, and only then
        // are the machines removed.
        step->decrement_count();
        step->removeMachines();
    }
    step->run_mach_count = 0;
    if (queued) cm_remove_from_queued_trees(step);
    // Only a name that begins with a character above 64, in ASCII "A" or later, becomes an
    // attribute. "prep" qualifies with 112, while "0" is 48 and is passed over.
    if (!step->name.empty() && static_cast<unsigned char>(step->name[0]) > 64) {
        int code = step->completion_code;
        int value = code;
        // The code is a wait status. When its low seven bits are 0 the process ended by itself and
        // the exit value is in the next byte: 768 gives 3. A step ended by signal 9 keeps the 9,
        // and 1001 and 1002 pass through unchanged as they are no wait statuses.
        if (code != 1001 && code != 1002 && (code & 0x7f) == 0) value = (code >> 8) & 0xff;
        jobAttributes(step->cm_job.get()).set_int(step->name.c_str(), value);
        dprintfx(D_NEGOTIATE, 0, "step %s is COMPLETED, step name is %s, wait status is %x (hex), rc is %d\n", id,
                 step->name.c_str(), code, value);
        // The attribute has to be set before this, because the dependents' expressions read it.
        // reevaluate_dependents passes 1 when it completes a step itself, as its own list already
        // covers the later steps; this stops the recursion.
        if (dependents_done == 0) reevaluate_dependents(step);
    }
    if (!enqueue_completed(step)) QX_QUEUES_FATAL("Step %s already in completed queue.", id);
    if (queued)
        add_to_user(step);
    else
        step->flags &= ~cmStep::HELD_MASK;
    // Comes after the machines and counts have been given back, since its tests look for counts
    // that are one below their maximum.
    check_maxrunning(step);
    // A completion date that is already known is kept.
    if (step->completion_date == 0) step->completion_date = static_cast<int>(::time(nullptr));
    // The mark makes sure that the job is told once for each step. It is cleared together with the
    // call to job_completed, and enqueue_step_terminated tests it before making the same call.
    if ((step->step_flags & kActiveInJob) == 0) QX_QUEUES_FATAL("Step %s not active in job.", id);
    step->step_flags &= ~kActiveInJob;
    if (step->cm_job) step->cm_job->job_completed();
    return 0;
}

void StepQueues::reevaluate_dependents(cmStep* step) {
    static const char* const fn = "int cm::enqueue_step_completed(cmStep*, int)";
    cmJob* job = step->cm_job.get();
    if (job == nullptr) return;
    std::vector<Ref<cmStep>> later;
    bool found = false;
    {
        // The job's list is locked only while the steps are gathered. The references keep them
        // alive afterwards, when each is locked in turn without the list lock.
        ReadGuard g(job->stepListLock(), fn);
        UiLink<Step>* c = nullptr;
        for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c)) {
            if (!found) {
                // Steps up to and including the completed one are passed over; only those behind
                // it in the job's list are collected.
                found = s->id == step->id;
                continue;
            }
            later.emplace_back(static_cast<cmStep*>(s), fn);
        }
    }
    if (!found) QX_QUEUES_FATAL("Sustaining step %s cannot be found.", step->id.c_str());
    // The work is done in two passes. All the waiting dependents leave their counts and trees
    // first and are admitted again afterwards, so the first of them is not measured against places
    // still taken by the others.
    std::vector<Ref<cmStep>> remembered;
    for (Ref<cmStep>& held : later) {
        cmStep* s = held.get();
        {
            WriteGuard g(s->stepLock(), fn, kCompletedDependent, s->id.c_str(), __LINE__);
            if ((s->flags & cmStep::HAS_DEPENDENCY) != 0) {
                // A restarted negotiator hears the schedd's copy of a step it
                // had released already: nothing is left to release.
                if (s->state == Step::IDLE)
                    dprintfx(D_ALWAYS, 0, "Dependent step %s is IDLE and should be NOTQUEUED.\n", s->id.c_str());
                if (s->state == Step::NOTQUEUED) {
                    // A held dependent was not counted, so nothing is subtracted. The release time
                    // lets add_to_user date it from now and not from its arrival.
                    if ((s->flags & cmStep::HELD_MASK) != 0) {
                        s->maxqueued_release_time = static_cast<int>(::time(nullptr));
                    } else {
                        // The step was admitted as a dependent, so it is in both counts. If it is
                        // admitted again, add_to_user raises steps_queued once more, and the
                        // dependent count only if the expression still cannot be decided.
                        UserRec* u = s->user_rec;
                        GroupRec* gr = s->group_rec;
                        u->steps_queued--;
                        dprintfx(D_QUEUE_DUMP, 0, "user %s steps_queued decremented to %d.\n", u->name, u->steps_queued);
                        u->dependent_steps_queued--;
                        dprintfx(D_QUEUE_DUMP, 0, "user %s dependent_steps_queued decremented to %d.\n", u->name,
                                 u->dependent_steps_queued);
                        gr->steps_queued--;
                        dprintfx(D_QUEUE_DUMP, 0, "group %s steps_queued decremented to %d.\n", gr->name,
                                 gr->steps_queued);
                        gr->dependent_steps_queued--;
                        dprintfx(D_QUEUE_DUMP, 0, "group %s dependent_steps_queued decremented to %d.\n", gr->name,
                                 gr->dependent_steps_queued);
                        s->class_user_rec->decrementStepsQueued();
                        s->class_user_rec->decrementDependentStepsQueued();
                    }
                    dequeue_step(s);
                    // Clears the way for add_to_user in the second pass, which accepts no step
                    // that is still in one of these trees.
                    cm_remove_from_not_queued_trees(s);
                    s->flags &= ~cmStep::HELD_MASK;
                    remembered.emplace_back(s, fn);
                }
            }
        }
        held.reset();
    }
    for (Ref<cmStep>& held : remembered) {
        cmStep* s = held.get();
        {
            StepWriteGuard g(s, fn, __LINE__);
            add_to_user(s);
            // add_to_user may have found the dependency false and set NOTRUN. Such a step is
            // completed at once, which sets its own attribute before the next step in the list is
            // evaluated.
            if (in_states(s->state, {Step::REMOVE_PENDING, Step::COMPLETED, Step::REMOVED, Step::NOTRUN}))
                enqueue_step_completed(s, 1);
            else
                enqueue_step(s);
        }
        held.reset();
    }
}

// ---- terminated steps ------------------------------------------------------------------
void StepQueues::enqueue_step_terminated(cmStep* step) {
    static const char* const fn = "void cm::enqueue_step_terminated(cmStep*)";
    holds::queues_and_step(step, fn);
    const char* id = step->id.c_str();
    dprintfx(D_QUEUES | D_TREES, 0, "Step %s enqueued TERMINATED\n", id);
    dprintfx(D_TREES, 0, "enqueue_step_terminated(%s): removing step from global_steppath.\n", id);
    {
        // Taken under the caller's step lock, out of the index's place:
        // "Update Queues", held for write, keeps every other taker out.
        int removed;
        {
            WriteGuard g(global_steppath.lock, fn, kTerminatedIndex);
            removed = global_steppath.do_dequeue(&step->id);
        }
        if (!removed) QX_QUEUES_FATAL("Step %s to be terminated is not in global_steppath.", id);
    }
    // A step that ended without passing through enqueue_step_completed may still hold machines;
    // they are given back here. The completed path leaves the count at 0.
    if (step->run_mach_count > 0) {
        step->decrement_count();
        step->removeMachines();
    } else {
        step->run_mach_count = 1;
    }
    // The mark is already gone for a step that completed in the normal way, so its job does not
    // hear of it a second time.
    if ((step->step_flags & kActiveInJob) != 0) {
        step->step_flags &= ~kActiveInJob;
        if (step->cm_job) step->cm_job->job_completed();
    }
    dprintfx(D_TREES, 0, "enqueue_step_terminated(%s): purging step transactions.\n", id);
    step->purgeTransActions();
    // The counts and trees are cleared according to where the step stood. The counts go down only
    // for a queued step, and unlike the completed path nothing files the step again.
    if ((step->step_flags & cmStep::QUEUED_STEP) != 0) {
        dprintfx(D_TREES, 0, "enqueue_step_terminated(%s): removing step from user and group queues.\n", id);
        cm_remove_from_queued_trees(step);
        unqueue_step(step);
    } else {
        dprintfx(D_TREES, 0, "enqueue_step_terminated(%s): removing step from user and group notqueued queues.\n",
                 id);
        cm_remove_from_not_queued_trees(step);
        step->flags &= ~cmStep::HELD_MASK;
    }
    // Lowered only now, after the step has left the queues: add_to_user treats a zero count with a
    // step in hand as fatal.
    if (step->user_rec) step->user_rec->step_count--;
    if (step->group_rec) step->group_rec->step_count--;
    dprintfx(D_TREES, 0, "enqueue_step_terminated(%s): removing step from schedd_steppath.\n", id);
    // The step is expected to have a schedd machine and to be in its tree; if either is missing,
    // the process stops.
    if (step->schedd_machine.get() == nullptr || !step->schedd_machine->schedd_steppath.dequeue(step))
        QX_QUEUES_FATAL("Step %s not in schedd queue.", id);
    // The orphan path is searched only for a step with an open request, and not being found there
    // is no error.
    if (!step->requested_reservation_id.empty() && orphanpath.dequeue(step))
        dprintfx(0, D2_RESERVATION,
                 "RES: enqueue_step_terminated: Step %s(requested_reservation_id=%s) has been removed from the "
                 "orphanpath.\n",
                 id, step->requested_reservation_id.c_str());
    setWaitingQueue(step, 0, 0);
    if (step->cm_job) {
        // The reference keeps the job alive through job_terminated and the lines below, even if
        // the job leaves "jobpath" meanwhile.
        Ref<cmJob> job(step->cm_job.get(), fn);
        job->job_terminated();
        // A job that can no longer be found by its id has ended. Its attributes are dropped and
        // the process takes charge of the job; while it is still listed, other steps may need
        // those attributes.
        if (!Ref<cmJob>::adopt(jobpath.find(&job->id), fn)) {
            dropJobAttributes(job.get());
            process_.holdEndedJob(job.get());
        }
    }
}

// ---- job attributes ------------------------------------------------------------------
VariableTable& StepQueues::jobAttributes(cmJob* job) {
    ProcessView::requireQueues("VariableTable& cm::jobAttributes(cmJob*)");
    // Makes an empty table on the first request. The reference stays valid while other jobs are
    // added, and ends when this job's entry is dropped.
    return job_attributes_[job];
}

// The table is keyed by the job's address, so the entry has to go before the job does, or a later
// job at the same address would inherit it. Dropping a job without an entry does nothing.
void StepQueues::dropJobAttributes(cmJob* job) { job_attributes_.erase(job); }
