// Step placement: coscheduled sets, the cluster-wide checks, the network fabric rotation and the method choice.
#include <algorithm>
#include <climits>

#include "cm/cycle/Scheduler.h"
#include "cm/steps/cmJob.h"
#include "cm/machines/cmMachine.h"
#include "cm/base/ReasonList.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/AdapterUsage.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/scheduler/placement/PlacementSupport.h"
#include "cm/scheduler/preempt/PreemptFeasibility.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "job/cluster/QxCluster.h"
#include "job/model/BitVector.h"
#include "job/step/AdapterReq.h"
#include "job/step/Node.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "stream/Ref.h"
#include "thread/LockGuard.h"

namespace {
using placement::D2_MAP;

// Finds machines for a step and hands back an Accumulator describing the choice, or null when the
// step can't be placed now. schedule_step is the entry: a step outside a coscheduled set goes
// straight to do_schedule_step, while a set is placed member by member, each booked virtually so
// that the next sees what is left, and then all bookings are undone. do_schedule_step runs the
// cluster-wide checks first, then tries one or more network fabrics with the placement method that
// fits the step. Both work on the shared virtual space range, whose end schedule_step restores
// before it returns.
constexpr int kPreempted = 20;

// The flag alone isn't enough: a step without its job can't list the other members of its set, so
// it is placed on its own. Missing step variables also count as not coscheduled.
bool coscheduled(cmStep* step) {
    StepVars* v = step->stepVars();
    return v && (v->flags & 0x20) != 0 && step->cm_job.get() != nullptr;
}

// A step on a switch fabric: user-space traffic needs the fabric's windows.
bool requires_fabric(cmStep* step) {
    UiLink<AdapterReq>* c = nullptr;
    for (AdapterReq* r = step->adapter_reqs.next(c); r; r = step->adapter_reqs.next(c))
        if (r->subsystem == AdapterReq::US) return true;
    return false;
}

// False needs a non-empty list in which each requirement is named "sn_all". One other name among
// several is enough for true, and so is an empty list. do_schedule_step uses the answer to decide
// whether the fabrics are tried one at a time.
bool names_other_network(cmStep* step) {
    if (step->adapter_reqs.size() == 0) return true;
    UiLink<AdapterReq>* c = nullptr;
    for (AdapterReq* r = step->adapter_reqs.next(c); r; r = step->adapter_reqs.next(c))
        if (r->name != "sn_all") return true;
    return false;
}

int set_bits(BitVector* v) { return v ? v->count() : 0; }

}  // namespace

// Node preference is the backfill plan's own.
int Hard::reuse_check(cmStep* step, Accumulator* acc, int k, cmMachine* m) {
    return BackfillPlan::reuse_check(step, acc, k, m);
}

int Hard::minimum_nodes(cmStep* step, Accumulator* acc) { return BackfillPlan::minimum_nodes(step, acc); }

int Hard::preference_nodes(cmStep* step, Accumulator* acc, int whatfor) {
    return BackfillPlan::preference_nodes(step, acc, whatfor);
}

// The returned pointer carries a reference that the caller must adopt or release. For a
// coscheduled set it is the head of a chain linked through next, in the order in which the job
// lists the members.
Accumulator* Hard::schedule_step(cmStep* step, int whatfor) {
    dprintfx(0, D2_MAP, "schedule_step: Entered\n");
    VirtualSpaces& vs = virtual_spaces();
    // Placement may move the end of the range while it searches, so the value on entry is kept and
    // put back on both the single-step and the coscheduled path.
    const int last = vs.lastSpace;
    if (!coscheduled(step)) {
        Accumulator* acc = do_schedule_step(step, whatfor);
        vs.lastSpace = last;
        dprintfx(0, D2_MAP, "schedule_step: Exiting(%d)\n", 1);
        return acc;
    }
    const bool preempted = step->state == kPreempted;
    // The method is taken from the step passed in and used for the whole set. Booking and undoing
    // must use the same one, or the tracker's virtual amounts would not balance.
    const int method = preempted ? BF_SUSPEND : BF_TERMINATE;
    std::vector<cmStep*> set;
    UiLink<Step>* cur = nullptr;
    for (cmStep* s = step->cm_job->getFirstCoscheduleStep(cur); s; s = step->cm_job->getNextCoscheduleStep(cur))
        set.push_back(s);
    StepAssignment* plan = assignment();
    Ref<Accumulator> first;
    Accumulator* tail = nullptr;
    // Without a plan there is nothing to book the earlier members in, so the set fails before any
    // member is tried. The loop and the undo pass below then do nothing.
    bool failed = plan == nullptr;
    if (failed) dprintfx(D_ALWAYS, 0, "schedule_step: no plan to place coscheduled step %s in\n", step->id.c_str());
    for (size_t i = 0; !failed && i < set.size(); ++i) {
        cmStep* s = set[i];
        dprintfx(D_NEGOTIATE, 0, "schedule_step: looking at coschedule step %s\n", s->id.c_str());
        // do_schedule_step returns a pointer that already holds a reference. Adopting it takes
        // that reference over instead of adding a second one that nobody would drop.
        Ref<Accumulator> acc = Ref<Accumulator>::adopt(do_schedule_step(s, whatfor), "start do_schedule_step");
        if (!acc) {
            dprintfx(D_NEGOTIATE, 0, "schedule_step: coschedule step %s can not be scheduled\n", s->id.c_str());
            failed = true;
            break;
        }
        // The raw pointer stays valid after acc is moved or reset, because by then either first or
        // the previous member's next holds a reference.
        Accumulator* placed = acc.get();
        if (!first) {
            first = std::move(acc);
        } else {
            // The chain takes its own reference before the placement's is given back.
            tail->next = Ref<Accumulator>(placed, "set nextAccumulator", "remove next Accumulator");
            acc.reset();
        }
        tail = placed;
        // The later steps of the set are placed against what the earlier ones use.
        if (i + 1 < set.size()) {
            // A preempted set is not assigned in the plan here, and the undo pass skips the
            // unassign under the same condition. The two tests have to stay in step.
            if (!preempted) plan->virtual_assign_single_step(s, placed);
            ScopedSpaceRange keep;
            // The booking has to cover the virtual spaces from the saved current one to the last
            // one the step interferes with. With whatfor 1 the range is left as it stands.
            if (whatfor != 1) keep.set(keep.savedCurrent(), plan->computeLastInterferingVirtualSpace(s));
            PreemptResourcesTracker::decreaseVirtualResourcesBy(s, method, false);
        }
    }
    // Nothing of the set stays booked.
    size_t i = 0;
    // The chain holds just the members that were placed, so walking it together with set undoes
    // what was booked. If the third of three members fails, the chain has two entries and both are
    // undone.
    for (Accumulator* a = first.get(); a && i < set.size(); a = a->next.get(), ++i) {
        // The last member of the set is not booked, since nothing is placed after it, so there is
        // nothing to give back. In a fully placed set of three, entries 0 and 1 are undone and
        // entry 2 is skipped.
        if (i + 1 >= set.size()) continue;
        {
            ScopedSpaceRange keep;
            // The range is worked out again while the step is still assigned in the plan, as it
            // was when the resources were taken. This is why the unassign comes after the
            // increase.
            if (whatfor != 1) keep.set(keep.savedCurrent(), plan->computeLastInterferingVirtualSpace(set[i]));
            PreemptResourcesTracker::increaseVirtualResourcesBy(set[i], method, false);
        }
        if (!preempted) plan->virtual_unassign_single_step(set[i]);
    }
    vs.lastSpace = last;
    if (failed) {
        // Reasons collected for single members are replaced by one that speaks for the set,
        // because a set starts whole or not at all.
        SchedulingReasons::reasons.clear();
        add_scheduling_reason("Not enough resources to start all job steps in the set of coscheduled job steps.\n");
        // Dropping the head also drops its reference to the next entry, and so on down the chain.
        // Members that did fit are given up too.
        first.reset("schedule failed.");
        dprintfx(0, D2_MAP, "schedule_step: Exiting(%d)\n", 2);
        return nullptr;
    }
    dprintfx(0, D2_MAP, "schedule_step: Exiting(%d)\n", 3);
    return first.release();
}

// Places one step without regard to the rest of its set. A non-null result carries one reference
// for the caller. The number passed to exit just marks in the log which way the function was left.
Accumulator* Hard::do_schedule_step(cmStep* step, int whatfor) {
    dprintfx(0, D2_MAP, "do_schedule_step: Entered\n");
    const char* id = step->id.c_str();
    auto exit = [](Accumulator* a, int n) {
        dprintfx(0, D2_MAP, "do_schedule_step: Exiting(%d)\n", n);
        return a;
    };
    if (step->state == kPreempted) {
        // A preempted step resumes on its own machines: whether it fits now is the preemption
        // tracker's test; the top-dog search asks the same test of each later range.
        if (!step->top_dog_probe) {
            dprintfx(D_NEGOTIATE, 0, "do_schedule_step: preempted step %s is left to the preemption test\n", id);
            return exit(nullptr, 1);
        }
        if (PreemptResourcesTracker::machinesOf(step).empty()) return exit(nullptr, 1);
        // Requirements are set up for the whole coscheduled set before the test, since the test
        // that follows works from what has been initialized.
        for (cmStep* s : PreemptResourcesTracker::coscheduledOrSelf(step, true))
            PreemptResourcesTracker::initializeRequirementsOnResources(s, BF_SUSPEND);
        if (!PreemptFeasibility::do_test_schedule_with_requirements(step, BF_SUSPEND, true)) return exit(nullptr, 1);
        // Its machines are its own already: the solution names none.
        Ref<Accumulator> fits(new Accumulator(placement::node_count(step)), "start do_schedule_step");
        return exit(fits.release(), 1);
    }
    StepVars* vars = step->stepVars();
    if (vars && vars->blocks_by_factor() && vars->blocking_factor < 1) {
        // Refused at submission and on the wire; a step that got here anyway is not placeable.
        const string text = string::format("Step %s has a blocking factor of %d; it must be at least 1.\n", id,
                                           vars->blocking_factor);
        dprintfx(D_ALWAYS, 0, "do_schedule_step: %s", text.c_str());
        add_scheduling_reason(text);
        return exit(nullptr, 2);
    }
    // With whatfor 1 the idle machine count and the global resource check are both skipped, and
    // the task limit is the step's own.
    if (whatfor == 1) {
        step->max_cluster_tasks_virtual = step->max_cluster_tasks;
    } else {
        if (vars && vars->blocking_kind == StepVars::BLOCKING_NONE && step->node_usage == 3) {
            int needed = 0;
            // Adds up the smallest instance count of each node. Nodes asking for at least 2 and 3
            // machines need 5, so with 4 idle in the current virtual space the step is refused
            // before any machine is looked at.
            for (int k = 0; k < placement::node_count(step); ++k) needed += placement::node_at(step, k)->min_instances;
            const int idle = idle_machines.getVirtual(virtual_spaces().currentSpace);
            if (idle < needed && !placement::scale_across(step)) {
                StepScheduleResult::storeGlobalScheduleResult(714, "Not enough %s to start step %s, available = %d, needed = %d\n",
                                                              "idle machines", id, idle, needed);
                const string text = string::format("Not enough %s to start step %s which specified \"node_usage = "
                                                   "not_shared\", available = %d, needed = %d\n",
                                                   "idle machines", id, idle, needed);
                add_scheduling_reason(text);
                dprintfx(D_NEGOTIATE, 0, "do_schedule_step: %s", text.c_str());
                return exit(nullptr, 3);
            }
        }
        int max_nodes = INT_MAX, max_tasks = INT_MAX;
        // Besides its verdict, the check lowers max_tasks through the reference when a global
        // limit applies. INT_MAX stands for no limit.
        const bool bypass = globalResource_check(step, max_nodes, max_tasks) != 0;
        // A local cluster offers what it can run of a scale-across step; the
        // main cluster puts the step together from the offers.
        QxCluster* here = QxCluster::thisCluster();
        const bool share = placement::scale_across(step) && max_tasks >= 1 && here && !here->isScaleAcrossMain();
        if (bypass && !share) return exit(nullptr, 4);
        // The placement methods get the tighter of the two limits. With 64 tasks allowed by the
        // step and 10 by the global check, the virtual limit is 10.
        step->max_cluster_tasks_virtual = std::min(step->max_cluster_tasks, max_tasks);
    }
    Vector<unsigned long long> fabrics(0, 5);
    if (QxCluster* c = QxCluster::thisCluster()) c->get_networkid_list_copy(fabrics);
    dprintfx(D_NEGOTIATE, 0, "schedule_step:: num_fabrics = %d.\n", fabrics.size());
    // Fabrics are tried in turn when the step has a user-space requirement and names some network
    // other than "sn_all". Otherwise one attempt is made. With an empty fabric list the first case
    // gives 0 attempts, and the step is refused below.
    const int attempts = requires_fabric(step) && names_other_network(step) ? fabrics.size() : 1;
    // Counted once per placement, before the fabric index is computed, so that successive
    // placements begin with different fabrics.
    ++placement_counter;
    if (attempts == 0) return exit(nullptr, 5);
    // The per-node arrays of the accumulator are walked up to this count, so it must cover both
    // the step's maximum and the number of its nodes.
    const int slots = std::max(step->max_nodes, placement::node_count(step));
    if (step->max_nodes == 0) step->max_nodes = slots;
    // The reference the caller gets is the one taken here.
    Ref<Accumulator> old;
    Ref<Accumulator> placed;
    for (int i = 0; i < attempts && !placed; ++i) {
        Ref<Accumulator> acc(new Accumulator(slots), "start do_schedule_step");
        // The first attempt creates the bit vectors. Later ones must find the previous accumulator
        // in old, and a missing one is treated as fatal.
        if (!old) {
            if (i > 0) QX_SCHEDULER_FATAL("acc_old!=__null");
            for (int k = 0; k < slots; ++k) {
                acc->checkHistory[k] = new BitVector(NumberOfBits);
                acc->reusable[k] = new BitVector(NumberOfBits);
            }
            acc->unusable = new BitVector(NumberOfBits);
        } else {
            // Swapping hands the earlier attempt's check results to the new accumulator without
            // copying, so what was learned about the machines carries over to the next fabric. The
            // old accumulator is released only after all three kinds of vector have moved.
            for (int k = 0; k < slots; ++k) {
                std::swap(acc->checkHistory[k], old->checkHistory[k]);
                std::swap(acc->reusable[k], old->reusable[k]);
                dprintfx(D_QUEUES, 0, "%s: inherit machine resource check state for Node %d: checkHistory[%d], reusable[%d]\n",
                         "do_schedule_step", k, set_bits(acc->checkHistory[k]), set_bits(acc->reusable[k]));
            }
            std::swap(acc->unusable, old->unusable);
            dprintfx(D_QUEUES, 0, "%s: inherit machine resource check state: unusable[%d]\n", "do_schedule_step",
                     set_bits(acc->unusable));
            old.reset("after resuing old acc");
        }
        // The modulus is attempts, so several attempts visit each fabric once. With three fabrics
        // and the counter at 7, the indexes are 1, 2 and 0. With a single attempt the index is 0,
        // the first fabric listed.
        const unsigned long long fabric =
            fabrics.size() == 0 ? 0ULL : fabrics[static_cast<int>((placement_counter + static_cast<unsigned>(i)) % attempts)];
        acc->fabric = fabric;
        use_fabric = fabric;
        dprintfx(D_NEGOTIATE, 0, "Attempting fabric number %llu [%d] for step %s.\n", fabric, i, id);
        int rc;
        const char* method;
        // The order of the tests decides when a step fits several methods: blocking comes before a
        // host list, and a host list before task geometry. Placement by nodes takes what is left.
        if (vars && vars->blocks_by_factor()) {
            method = "schedule_by_blocking";
            rc = schedule_by_blocking(step, acc.get(), fabric, whatfor);
        } else if (vars && vars->blocking_kind == StepVars::BLOCKING_PACKING) {
            method = "schedule_by_packing";
            rc = schedule_by_packing(step, acc.get(), fabric, whatfor);
        } else if (step->host_list.size() > 0) {
            method = "schedule_by_hostlist";
            rc = schedule_by_hostlist(step, acc.get(), fabric, whatfor);
        } else if (step->task_geometry_indicator > 0) {
            method = "schedule_by_task_geometry";
            rc = schedule_by_task_geometry(step, acc.get(), fabric, whatfor);
        } else {
            method = "schedule_by_nodes";
            rc = schedule_by_nodes(step, acc.get(), fabric, whatfor);
        }
        dprintfx(D_QUEUES, 0, "%s: %s returns %d.\n", "do_schedule_step", method, rc);
        if (rc == 0) {
            placed = std::move(acc);
            break;
        }
        dprintfx(D_NEGOTIATE, 0, "%s: Get partial accumulator for step %s when cVS=%d, maximum tasks = %d.\n",
                 "do_schedule_step", id, virtual_spaces().currentSpace, acc->task_count);
        // A scale-across step may be answered with part of its tasks. This comes before the retry
        // test, so a partial result of at least one task ends the search even if more fabrics
        // remain.
        if (placement::scale_across(step) && acc->task_count >= 1) return exit(acc.release(), 6);
        // A return of 1 lets the next fabric be tried. Any other failure, or a failure on the last
        // fabric, ends the search.
        if (rc == 1 && i + 1 < attempts) {
            old = std::move(acc);
            continue;
        }
        acc.reset("clean up acc_old");
        return exit(nullptr, 7);
    }
    old.reset("clean up acc_old");
    if (!placed) return exit(nullptr, 8);
    const VirtualSpaces& vs = virtual_spaces();
    if (whatfor == 1) {
        dprintfx(D_NEGOTIATE, D2_RESERVATION,
                 "AR: Hard::schedule_step: Machines with enough resources to run step %s have been selected.\n", id);
    } else if (vs.currentSpace != 0) {
        dprintfx(D_NEGOTIATE, 0, "Step %s can start in FUTURE, V%d..%d\n", id, vs.currentSpace, vs.lastSpace);
    } else {
        dprintfx(D_NEGOTIATE, 0, "Step %s can start NOW, virtual space V%d..%d\n", id, vs.currentSpace, vs.lastSpace);
        // The step can start in the current space, so messages left on it from earlier are
        // dropped. A start in a future space leaves them in place.
        step->clearMessages();
    }
    return exit(placed.release(), 9);
}
