// PreemptResourcesTracker: requirement and apply phases for one step, the extra needs of waiting starts, reservations' occupancy, machine marks and locks.
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <set>

#include "cm/base/ProcessView.h"
#include "cm/base/Services.h"
#include "cm/base/QueueGuards.h"
#include "cm/limits/AuxClassRec.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/limits/UserRec.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMcmManager.h"
#include "cm/machines/cmPCoreManager.h"
#include "thread/LockGuard.h"
#include "cm/scheduler/TorrixSupport.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/preempt/CollectionHolds.h"
#include "cm/scheduler/preempt/MachineLockSet.h"
#include "cm/scheduler/preempt/PreemptCollection.h"
#include "cm/scheduler/preempt/StepResources.h"
#include "cm/steps/StepUsages.h"
#include "cm/steps/cmStep.h"
#include "job/NodeMachineUsage.h"
#include "job/step/Node.h"
#include "log/Log.h"
#include "util/ResourceAmount.h"
#include "util/SeenSet.h"

namespace {
constexpr unsigned kTrace = D_NEGOTIATE;

// Step counters of user, group, class and schedd machine count the step
// under the two plain methods only.
bool countsStep(int method) { return method == BF_SUSPEND || method == BF_TERMINATE; }

bool dstgClass(cmStep* s) { return s->class_rec && s->class_rec->isDataStage(); }

bool dstgStep(cmStep* s) {
    return s->stepVars() && (s->stepVars()->flags & (cmStep::VARS_DSTG_IN | cmStep::VARS_DSTG_OUT)) != 0;
}

bool exclusive(cmStep* s) { return s->node_usage == 3 || s->node_usage == 4; }

StepResources::Machines machineList(cmStep* s) {
    StepResources::Machines out;
    for (const PreemptResourcesTracker::MachineTasks& mt : PreemptResourcesTracker::machinesOf(s)) out.push_back(mt.machine);
    return out;
}

// The step's consumables, under its machines' locks unless the caller
// holds them.
template <class F>
void withResources(cmStep* s, bool lock, const char* fn, F body) {
    // A step that asks for no consumables leaves here, so it costs neither a machine list nor a
    // lock.
    if (!StepResources::asksForAny(s)) return;
    const StepResources::Machines machines = machineList(s);
    // The lock set lives until the function returns, so the locks cover the whole of body. With
    // lock false it stays empty and body relies on the locks the caller holds.
    MachineLockSet held(fn);
    if (lock) PreemptResourcesTracker::lockMachinesOf(held, machines);
    body(machines);
}

// Sums node tasks times usage count over the step's usages on the machine, from the usage index if
// there is one and otherwise by walking the nodes. A node of 4 tasks used twice plus a node of 1
// task used three times gives 4*2 + 1*3 = 11. The sum is 64 bits wide and clamped to 1..INT_MAX,
// so large products do not wrap and a machine without matching usage still counts one task.
int tasksOn(cmStep* s, cmMachine* m) {
    int64_t tasks = 0;
    if (const StepUsages* ix = StepUsages::of(s)) {
        for (const StepUsages::Entry& e : ix->on(m->name().c_str(), m->name().length()))
            tasks += int64_t{e.node->totalTasks()} * e.usage->count();
        return static_cast<int>(std::clamp<int64_t>(tasks, 1, INT_MAX));
    }
    UiLink<Node>* nc = nullptr;
    for (Node* n = s->nodes.next(nc); n; n = s->nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc))
            if (u->machine_name == m->name()) tasks += int64_t{n->totalTasks()} * u->count();
    }
    // A run machine holds the step even before its usage records are filled.
    return static_cast<int>(std::clamp<int64_t>(tasks, 1, INT_MAX));
}

// Calls fn(usage) for every CPU usage the step's nodes carry on the machine.
template <class F>
void eachCpuUsage(cmStep* s, cmMachine* m, F fn) {
    if (const StepUsages* ix = StepUsages::of(s)) {
        for (const StepUsages::Entry& e : ix->on(m->name().c_str(), m->name().length()))
            for (CpuUsage* c : e.usage->cpuUsages()) fn(c);
        return;
    }
    UiLink<Node>* nc = nullptr;
    for (Node* n = s->nodes.next(nc); n; n = s->nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc))
            if (u->machine_name == m->name())
                for (CpuUsage* c : u->cpuUsages()) fn(c);
    }
}

// Most steps hold no CPU usage: their machines' CPU managers are left alone,
// which keeps the plain backfill cycle's cost where it was.
bool holdsCpus(cmStep* s, cmMachine* m) {
    if (const StepUsages* ix = StepUsages::of(s)) {
        // The index answers for the whole step first, so the lookup by machine name is left to
        // steps that have some CPU usage.
        if (!ix->anyCpuUsage()) return false;
        for (const StepUsages::Entry& e : ix->on(m->name().c_str(), m->name().length()))
            if (!e.usage->cpuUsages().empty()) return true;
        return false;
    }
    // Most steps hold none at all: that is seen without comparing names.
    bool held = false;
    // This pass stops at the first CPU usage on whatever machine. It can prove that there is none,
    // but a hit says nothing about m, so eachCpuUsage below repeats the walk with the name
    // compared.
    UiLink<Node>* nc = nullptr;
    for (Node* n = s->nodes.next(nc); n && !held; n = s->nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u && !held; u = n->machines.next(uc))
            held = !u->cpuUsages().empty();
    }
    if (!held) return false;
    bool any = false;
    eachCpuUsage(s, m, [&](CpuUsage*) { any = true; });
    return any;
}

// The requirement change of the step's CPU usages on the machine, in the
// order MCM, processor cores, CPUs.
void changeCpuRequirements(cmStep* s, cmMachine* m, int sign) {
    if (!holdsCpus(s, m)) return;
    cmCpuManager* cpus = m->cmCpuMgr();
    cmMcmManager* mcms = m->cmMcmMgr();
    cmPCoreManager* cores = m->cmPCoreMgr();
    // The core request depends on the step alone, so it is built once and passed with each usage,
    // for raising and lowering alike.
    const PCoreRequest req = PCoreRequest::of(*s);
    eachCpuUsage(s, m, [&](CpuUsage* u) {
        if (sign > 0) {
            if (mcms) mcms->increaseRequirementsOnResources(u);
            if (cores) cores->increaseRequirementsOnResources(u, req);
            if (cpus) cpus->increaseRequirementsOnResources(u);
        } else {
            if (mcms) mcms->decreaseRequirementsOnResources(u);
            if (cores) cores->decreaseRequirementsOnResources(u, req);
            if (cpus) cpus->decreaseRequirementsOnResources(u);
        }
    });
}

// Moves whatever requirement the managers carry at this moment, not one step's share. The
// requirement must therefore be reset and raised beforehand, and this must run once per machine
// for each apply. A machine may lack some of the managers, hence the null tests.
void applyCpus(cmMachine* m, bool give_back) {
    cmCpuManager* cpus = m->cmCpuMgr();
    cmMcmManager* mcms = m->cmMcmMgr();
    cmPCoreManager* cores = m->cmPCoreMgr();
    if (give_back) {
        if (mcms) mcms->increaseVirtualResourcesByRequirements();
        if (cores) cores->increaseVirtualResourcesByRequirements();
        if (cpus) cpus->increaseVirtualResourcesByRequirements();
    } else {
        if (mcms) mcms->decreaseVirtualResourcesByRequirements();
        if (cores) cores->decreaseVirtualResourcesByRequirements();
        if (cpus) cpus->decreaseVirtualResourcesByRequirements();
    }
}

template <class F>
void eachOwnerAmount(cmStep* s, F fn) {
    if (s->user_rec) {
        fn(s->user_rec->steps_running);
        fn(s->user_rec->cur_total_tasks);
    }
    if (s->group_rec) {
        fn(s->group_rec->steps_running);
        fn(s->group_rec->cur_total_tasks);
    }
    if (s->class_user_rec) {
        fn(s->class_user_rec->steps_running);
        fn(s->class_user_rec->cur_total_tasks);
    }
    if (s->class_rec) {
        fn(s->class_rec->steps_running);
        fn(s->class_rec->cur_total_tasks);
        fn(s->class_rec->num_init_avail);
        fn(s->class_rec->num_node_avail);
    }
}

// What a caller that says it holds the step's machines must hold.
void requireHeld(cmStep* s, const char* fn) {
    for (const PreemptResourcesTracker::MachineTasks& mt : PreemptResourcesTracker::machinesOf(s))
        QX_REQUIRE_WRITE(mt.machine->lock(), fn);
    // The schedd machine need not be among the machines the step runs on, so its lock is required
    // separately.
    if (cmMachine* sm = s->schedd_machine.get()) QX_REQUIRE_WRITE(sm->lock(), fn);
}

// The requirement change of one step; sign +1 raises, -1 lowers. Without
// `lock` the caller holds the machines' locks.
void changeRequirements(cmStep* s, int method, int sign, bool lock = true) {
    ProcessView::requireQueues(sign > 0 ? "PreemptResourcesTracker::increaseRequirementsOnResourcesBy"
                               : "PreemptResourcesTracker::decreaseRequirementsOnResourcesBy");
    // The counter is 1 for BF_SUSPEND and BF_TERMINATE and 0 for the assign methods. Tasks are
    // counted in either case; what depends on it is the step counts further down.
    const int counter = countsStep(method) ? 1 : 0;
    int total = 0;
    for (const PreemptResourcesTracker::MachineTasks& mt : PreemptResourcesTracker::machinesOf(s)) {
        cmMachine* m = mt.machine;
        total += mt.tasks;
        std::optional<MachineWriteGuard> g;
        // The guard ends with each pass of the loop, so this loop holds one machine's lock at a
        // time. The schedd machine's guard and the consumables' lock set below are taken after
        // these have gone.
        if (lock) g.emplace(m, "PreemptResourcesTracker::changeRequirements");
        if (sign > 0) {
            m->steps_running.increaseRequirement(1);
            (dstgClass(s) ? m->dstg_tasks_running : m->tasks_running).increaseRequirement(mt.tasks);
            // Exclusive use is a yes or no for the machine, not a sum. Two exclusive steps of one
            // coscheduled group on the same machine leave the requirement at 1 because the second
            // finds it already positive.
            if (exclusive(s) && m->exclusive_use.getAmountRequirement() <= 0) m->exclusive_use.increaseRequirement(1);
            // A step of a data stage class that does not itself carry a stage flag adds 0 to the
            // run class count, though its tasks were added to dstg_tasks_running above.
            if (RunClassRec* rc = s->class_rec ? m->get_runclass(s->class_rec) : nullptr)
                rc->count.increaseRequirement(dstgClass(s) && !dstgStep(s) ? 0 : mt.tasks);
        } else {
            // The tasks go into one of two arguments and the other is 0: 4 tasks are passed as 0
            // and 4 for a data stage class, and as 4 and 0 for other classes.
            const int dstg = dstgClass(s) ? mt.tasks : 0;
            m->decreaseRequirementsOnResources(cmMachine::CM_EXEC_MACHINE, s, dstg ? 0 : mt.tasks, exclusive(s), s,
                                               dstg);
        }
        // CPUs come back under every method: a suspended step's processes
        // no longer run on them.
        changeCpuRequirements(s, m, sign);
    }
    auto step = [&](ResourceAmount<int>& a, int n) {
        if (sign > 0)
            a.increaseRequirement(n);
        else
            a.decreaseRequirement(n);
    };
    // The decrease lowers every step count by one whatever the method.
    const int steps = sign > 0 ? counter : 1;
    if (UserRec* u = s->user_rec) {
        step(u->steps_running, steps);
        step(u->cur_total_tasks, total);
    }
    if (GroupRec* g = s->group_rec) {
        step(g->steps_running, steps);
        step(g->cur_total_tasks, total);
    }
    // This record moves by one step under every method, unlike the user, group and class records,
    // whose step count does not rise under the assign methods.
    if (AuxClassRec* a = s->class_user_rec) {
        step(a->steps_running, 1);
        step(a->cur_total_tasks, total);
    }
    if (ClassRec* c = s->class_rec) {
        step(c->steps_running, steps);
        step(c->cur_total_tasks, total);
    }
    // Lowering is handed to the machine whatever the method, while raising adds a scheduled step
    // under the two plain methods. Both pass through the schedd machine's own lock unless the
    // caller holds it.
    if (cmMachine* sm = s->schedd_machine.get()) {
        std::optional<MachineWriteGuard> g;
        if (lock) g.emplace(sm, "PreemptResourcesTracker::changeRequirements");
        if (sign < 0)
            sm->decreaseRequirementsOnResources(cmMachine::CM_SCHEDD_MACHINE, s, 0, 0, s, 0);
        else if (counter == 1)
            sm->steps_scheduled.increaseRequirement(1);
    }
    // Consumables come last because they take the locks of all the step's machines together. By
    // now the single guards above have been released.
    withResources(s, lock, "PreemptResourcesTracker::changeRequirements", [&](const StepResources::Machines& ms) {
        StepResources::changeRequirements(s, ms, method, sign);
    });
}

// Applies the requirements already gathered to the virtual amounts, for one step or its whole
// coscheduled group. A requirement sits in the shared machine, user, group or class record and
// already holds the group's sum, so each record is applied once. Two steps of one user with 4
// tasks each leave 8 on the user record; applying it per step would move 16.
void applyVirtual(cmStep* step, int countFromV0, bool coscheduled, bool give_back) {
    ProcessView::requireQueues(give_back ? "PreemptResourcesTracker::increaseVirtualResourcesByRequirements"
                                : "PreemptResourcesTracker::decreaseVirtualResourcesByRequirements");
    std::set<std::string> machines, users, groups, classUsers, classes, schedds;
    auto apply = [give_back](ResourceAmount<int>& a) {
        if (give_back)
            a.increaseVirtualResourcesByRequirements();
        else
            a.decreaseVirtualResourcesByRequirements();
    };
    for (cmStep* s : PreemptResourcesTracker::coscheduledOrSelf(step, coscheduled)) {
        for (const PreemptResourcesTracker::MachineTasks& mt : PreemptResourcesTracker::machinesOf(s)) {
            cmMachine* m = mt.machine;
            // A machine shared by several steps of the group is handled at its first appearance,
            // which also keeps virtuallyPreemptedStepCount from moving more than once per call.
            if (!machines.insert(m->name().c_str()).second) continue;
            MachineWriteGuard g(m, "PreemptResourcesTracker::applyVirtual");
            if (give_back) {
                m->increaseVirtualResourcesByRequirements(cmMachine::CM_EXEC_MACHINE);
                // Giving back raises the count of virtually preempted steps by countFromV0 and
                // taking lowers it by the same, so a matched pair of calls leaves it as it was.
                // Callers pass 0 to leave it alone.
                m->virtuallyPreemptedStepCount += countFromV0;
            } else {
                m->decreaseVirtualResourcesByRequirements(cmMachine::CM_EXEC_MACHINE);
                m->virtuallyPreemptedStepCount -= countFromV0;
            }
            if (holdsCpus(s, m)) applyCpus(m, give_back);
        }
        if (UserRec* u = s->user_rec; u && users.insert(u->name).second) {
            apply(u->steps_running);
            apply(u->cur_total_tasks);
        }
        if (GroupRec* g = s->group_rec; g && groups.insert(g->name).second) {
            apply(g->steps_running);
            apply(g->cur_total_tasks);
        }
        // The record belongs to a user within a class, so the key joins both names. With the user
        // name alone, one user's records in two classes would be taken for the same one and the
        // second would be skipped.
        if (AuxClassRec* a = s->class_user_rec;
            a && classUsers.insert(std::string(s->class_rec ? s->class_rec->className() : "") + ":" +
                                   (s->user_rec ? s->user_rec->name : ""))
                     .second) {
            apply(a->steps_running);
            apply(a->cur_total_tasks);
        }
        if (ClassRec* c = s->class_rec; c && classes.insert(c->className()).second) {
            apply(c->steps_running);
            apply(c->cur_total_tasks);
        }
        if (cmMachine* sm = s->schedd_machine.get(); sm && schedds.insert(sm->name().c_str()).second) {
            MachineWriteGuard g(sm, "PreemptResourcesTracker::applyVirtual");
            if (give_back)
                sm->increaseVirtualResourcesByRequirements(cmMachine::CM_SCHEDD_MACHINE);
            else
                sm->decreaseVirtualResourcesByRequirements(cmMachine::CM_SCHEDD_MACHINE);
        }
        // Consumables are handed over for each step of the group, outside the name sets used
        // above.
        withResources(s, true, "PreemptResourcesTracker::applyVirtual",
                      [&](const StepResources::Machines& ms) { StepResources::applyVirtual(s, ms, give_back); });
    }
}

// Gathers the requirement of a step and its coscheduled partners. All resets must come before the
// first raise, because the steps may share machines and owner records. With 4 and 2 tasks on one
// machine the result is 6; resetting and raising step by step would wipe the first step's 4 and
// leave 2.
void requirementsOfStart(cmStep* step, int method) {
    const StepGroup all = PreemptResourcesTracker::coscheduledOrSelf(step, true);
    for (cmStep* s : all) PreemptResourcesTracker::initializeRequirementsOnResources(s, method);
    for (cmStep* s : all) PreemptResourcesTracker::increaseRequirementsOnResourcesBy(s, method);
}

// Moves the net need of a waiting start: its group's requirement less what its direct dependencies
// free. If the start puts 8 tasks on a machine and a dependency frees 5 there, a requirement of 3
// is applied.
void extra(StartingCMStepContainer* start, int method, bool give_back) {
    holds::collection(false, give_back ? "PreemptResourcesTracker::increaseVirtualResourcesByExtra"
                                       : "PreemptResourcesTracker::decreaseVirtualResourcesByExtra");
    const VirtualSpaces& vs = virtual_spaces();
    cmStep* step = start->step;
    dprintfx(kTrace, 0, give_back ? "BF PR: VR +eV%d..%d(%s by %s)\n" : "BF PR: VR -eV%d..%d(%s by %s)\n",
             vs.currentSpace, vs.lastSpace, step->id.c_str(), PreemptResourcesTracker::toString(method));
    // A last space below the current one is an empty range, for example 2..1. Returning here
    // leaves the requirements untouched as well.
    if (vs.lastSpace < vs.currentSpace) return;
    requirementsOfStart(step, method);
    // Each dependency is lowered by its own preempt method, not by the start's. This has to follow
    // requirementsOfStart, whose reset would otherwise discard it.
    for (PreemptPendingCMStepContainer* p : start->directDependencies)
        PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(p->step, p->getPreemptMethod());
    // The count argument is 0 because the steps freed here are not newly preempted by this call;
    // just the resource amounts move.
    if (give_back)
        PreemptResourcesTracker::increaseVirtualResourcesByRequirements(step, method, 0, true);
    else
        PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(step, method, 0, true);
}
}  // namespace

const char* PreemptResourcesTracker::toString(int method) {
    switch (method) {
    case BF_SUSPEND: return "SUSPEND";
    case BF_TERMINATE: return "TERMINATE";
    case BF_ASSIGN_STEP: return "ASSIGN_STEP";
    case BF_ASSIGN_SUSPENDED_STEP: return "ASSIGN_SUSPENDED_STEP";
    default: return "UNDEFINED";
    }
}

bool PreemptResourcesTracker::isCoscheduled(cmStep* step) { return BackfillPlan::isCoscheduled(step); }

// Falls back to a group of one when coscheduling is not asked for or the step has no partners, so
// callers can loop over the result in either case.
StepGroup PreemptResourcesTracker::coscheduledOrSelf(cmStep* step, bool coscheduled) {
    if (coscheduled && isCoscheduled(step)) return BackfillPlan::coscheduleSteps(step);
    return StepGroup(step);
}

namespace {
// Head of this thread's chain of kept machine lists, linked through outer_. Being thread local, it
// needs no lock, and a list kept by one thread is not seen by another.
thread_local PreemptResourcesTracker::MachinesKept* t_kept = nullptr;
}  // namespace

// Looks up the step's machines once and puts the list at the head of the chain, where machinesOf
// finds it. The list is a snapshot: a change to the step's run machines or usages during this
// object's life does not show in it.
PreemptResourcesTracker::MachinesKept::MachinesKept(cmStep* step)
    : step_(step), usages_(step), machines_(find(step)), outer_(t_kept) {
    t_kept = this;
}

// Restores the head that was current at construction without a search. Objects of this kind must
// therefore end in the reverse order of their creation and on the same thread, as nested scopes
// do.
PreemptResourcesTracker::MachinesKept::~MachinesKept() { t_kept = outer_; }

// Searches the chain from the innermost kept list outwards and looks the machines up afresh if the
// step has none. A list returned from the chain points into the MachinesKept object and must not
// be used after that object is gone.
PreemptResourcesTracker::MachineList PreemptResourcesTracker::machinesOf(cmStep* step) {
    // The kept list is read in place: a start's booking asks for it often
    // enough that a copy each time was a good part of its allocations.
    for (const MachinesKept* k = t_kept; k; k = k->outer_)
        if (k->step_ == step) return MachineList(&k->machines_);
    return MachineList(MachinesKept::find(step));
}

// Builds the list with one entry per machine, each with its full task count, from the run machines
// or, failing those, from the node usages. The order of first appearance is kept.
std::vector<PreemptResourcesTracker::MachineTasks> PreemptResourcesTracker::MachinesKept::find(cmStep* step) {
    const StepUsages::Scope usages(step);
    std::vector<MachineTasks> out;
    SeenSet<const cmMachine*> seen;
    // Duplicates must be dropped because tasksOn already sums all usages on a machine. With run
    // machines m1, m1, m2 a second entry for m1 would book its tasks twice. Null entries are
    // passed over.
    auto add = [&](cmMachine* m) {
        if (m != nullptr && seen.insert(m)) out.push_back({m, tasksOn(step, m)});
    };
    for (int i = 0; i < step->run_mach_count; ++i) add(step->run_mach[i]);
    // The usages are consulted when no run machine was found at all; the two sources are not
    // mixed.
    if (!out.empty()) return out;
    // A step whose run machines were let go (a preempted one) still names
    // them in its nodes' usages. Machines live as long as the process: the
    // lookup's reference is given back at once.
    UiLink<Node>* nc = nullptr;
    for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc)) {
            Ref<Machine> found = cmMachine::find(u->machine_name, "PreemptResourcesTracker::machinesOf");
            // A found machine of another type gives a null from the cast, which add ignores.
            if (found) add(dynamic_cast<cmMachine*>(found.get()));
        }
    }
    return out;
}

// Adds in 64 bits and caps the result: two machines of 2000000000 tasks each give 4000000000,
// returned as INT_MAX instead of a wrapped negative number.
int PreemptResourcesTracker::taskTotal(cmStep* step) {
    int64_t t = 0;
    for (const MachineTasks& mt : machinesOf(step)) t += mt.tasks;
    return static_cast<int>(std::min<int64_t>(t, INT_MAX));
}

namespace {
// Without `lock` the caller holds the machines' locks.
void initializeRequirements(cmStep* step, bool lock) {
    // Requirements are scratch values kept in the shared records, so this clears what any step has
    // left there, not just this step's part. A raise that has not yet been applied is lost, hence
    // reset, raise and apply must run as one sequence for one step or group.
    for (const PreemptResourcesTracker::MachineTasks& mt : PreemptResourcesTracker::machinesOf(step)) {
        cmMachine* m = mt.machine;
        std::optional<MachineWriteGuard> g;
        if (lock) g.emplace(m, "initializeRequirementsOnResources");
        for (ResourceAmount<int>* a : {&m->steps_running, &m->tasks_running, &m->dstg_tasks_running, &m->exclusive_use})
            a->resetRequirement();
        // Every run class: the machine's apply moves all their requirements.
        m->run_classes.do_each([](RunClassRec* r) { r->count.resetRequirement(); });
        // The same holdsCpus test guards the raise and the virtual apply, so for a single step the
        // managers passed over here are passed over there too.
        if (holdsCpus(step, m)) {
            if (cmMcmManager* mcms = m->cmMcmMgr()) mcms->initializeRequirementsOnResources();
            if (cmPCoreManager* cores = m->cmPCoreMgr()) cores->initializeRequirementsOnResources();
            if (cmCpuManager* cpus = m->cmCpuMgr()) cpus->initializeRequirementsOnResources();
        }
    }
    // The owner records are not covered by the machine locks; the public entry points require the
    // queues before coming here.
    eachOwnerAmount(step, [](ResourceAmount<int>& a) { a.resetRequirement(); });
    if (cmMachine* sm = step->schedd_machine.get()) {
        std::optional<MachineWriteGuard> g;
        if (lock) g.emplace(sm, "initializeRequirementsOnResources");
        sm->steps_scheduled.resetRequirement();
    }
    withResources(step, lock, "initializeRequirementsOnResources",
                  [&](const StepResources::Machines& ms) { StepResources::initializeRequirements(step, ms); });
}
}  // namespace

// The method parameter is unnamed because the reset is the same for all of them. Takes each
// machine's lock itself; a caller that holds them uses the variant below.
void PreemptResourcesTracker::initializeRequirementsOnResources(cmStep* step, int) {
    ProcessView::requireQueues("PreemptResourcesTracker::initializeRequirementsOnResources");
    dprintfx(0, D2_NEWJOBS, "initializeRequirementsOnResources: Entered\n");
    initializeRequirements(step, true);
    dprintfx(0, D2_NEWJOBS, "initializeRequirementsOnResources: Exiting\n");
}

// Checks that the locks of the step's machines and its schedd machine are write held, then resets
// without taking them again.
void PreemptResourcesTracker::initializeRequirementsOnHeldResources(cmStep* step, int) {
    const char* fn = "PreemptResourcesTracker::initializeRequirementsOnHeldResources";
    ProcessView::requireQueues(fn);
    requireHeld(step, fn);
    dprintfx(0, D2_NEWJOBS, "initializeRequirementsOnResources: Entered\n");
    initializeRequirements(step, false);
    dprintfx(0, D2_NEWJOBS, "initializeRequirementsOnResources: Exiting\n");
}

// The requirement on the queues is not repeated here because changeRequirements makes it.
void PreemptResourcesTracker::increaseRequirementsOnHeldResourcesBy(cmStep* step, int method) {
    requireHeld(step, "PreemptResourcesTracker::increaseRequirementsOnHeldResourcesBy");
    dprintfx(0, D2_NEWJOBS, "increaseRequirementsOnResourcesBy: Entered\n");
    changeRequirements(step, method, +1, false);
    dprintfx(0, D2_NEWJOBS, "increaseRequirementsOnResourcesBy: Exiting\n");
}

void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep* step, int method) {
    dprintfx(0, D2_NEWJOBS, "increaseRequirementsOnResourcesBy: Entered\n");
    changeRequirements(step, method, +1);
    dprintfx(0, D2_NEWJOBS, "increaseRequirementsOnResourcesBy: Exiting\n");
}

// Counterpart of the raise, taking the machine locks itself. It lowers a requirement gathered
// earlier, as extra does for dependencies, and does not move any virtual or real amount.
void PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(cmStep* step, int method) {
    dprintfx(0, D2_NEWJOBS, "decreaseRequirementsOnResourcesBy: Entered\n");
    changeRequirements(step, method, -1);
    dprintfx(0, D2_NEWJOBS, "decreaseRequirementsOnResourcesBy: Exiting\n");
}

// Applies what the requirements hold now; the caller must have reset and raised them first. The
// method is unnamed because its effect is already contained in them.
void PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(cmStep* step, int, int countFromV0,
                                                                     bool coscheduled) {
    applyVirtual(step, countFromV0, coscheduled, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesByRequirements(cmStep* step, int, int countFromV0,
                                                                     bool coscheduled) {
    applyVirtual(step, countFromV0, coscheduled, true);
}

namespace {
// The step's requirements by `method` taken from (or given back to) the
// virtual amounts of the current spaces.
void virtualResourcesBy(cmStep* step, int method, bool coscheduled, bool give_back) {
    const VirtualSpaces& vs = virtual_spaces();
    dprintfx(kTrace, 0, "BF PR: VR %sV%d..%d(%s by %s)\n", give_back ? "+" : "-", vs.currentSpace, vs.lastSpace,
             step->id.c_str(), PreemptResourcesTracker::toString(method));
    if (vs.lastSpace < vs.currentSpace) return;
    // With coscheduled false just this step is gathered, even if it has partners, and the apply
    // below gets the same flag so that both phases cover the same steps.
    if (coscheduled) {
        requirementsOfStart(step, method);
    } else {
        PreemptResourcesTracker::initializeRequirementsOnResources(step, method);
        PreemptResourcesTracker::increaseRequirementsOnResourcesBy(step, method);
    }
    // The preempted step count moves only if the range starts at space 0: for spaces 0..3 it
    // changes by 1, for 2..3 by 0.
    applyVirtual(step, vs.currentSpace == 0 ? 1 : 0, coscheduled, give_back);
}
}  // namespace

void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep* step, int method, bool coscheduled) {
    virtualResourcesBy(step, method, coscheduled, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep* step, int method, bool coscheduled) {
    virtualResourcesBy(step, method, coscheduled, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* start, int method) {
    extra(start, method, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* start, int method) {
    extra(start, method, true);
}

// Same as the overload above, with the preempt method stored in the start itself.
void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* start) {
    extra(start, start->preemptMethod, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* start) {
    extra(start, start->preemptMethod, true);
}

namespace {
// A reservation holds each of its machines once, however often it was
// applied before: the requirement is set to exactly 1.
ResourceAmount<int>& reservationUse(cmMachine* m) {
    m->reservation_use.resetRequirement();
    m->reservation_use.increaseRequirement(1);
    return m->reservation_use;
}

// Expects the machine's write lock to be held, since it rewrites the requirement before applying
// it. The reset inside reservationUse makes repeated calls move 1 each time rather than 1, 2, 3.
void reserveVirtual(cmMachine* m, bool give_back) {
    reservationUse(m);
    if (give_back)
        m->increaseVirtualResourcesByRequirements(cmMachine::CM_RESERVED_MACHINE);
    else
        m->decreaseVirtualResourcesByRequirements(cmMachine::CM_RESERVED_MACHINE);
}

// A null locker means the caller already holds the machines' locks; otherwise it is the name under
// which each lock is taken, one machine at a time.
void reservedMachinesVirtual(const std::vector<cmMachine*>& machines, bool give_back, const char* locker) {
    const VirtualSpaces& vs = virtual_spaces();
    if (vs.lastSpace < vs.currentSpace) return;
    for (cmMachine* m : machines) {
        if (!m) continue;
        std::optional<MachineWriteGuard> g;
        if (locker) g.emplace(m, locker);
        reserveVirtual(m, give_back);
    }
}

void reservationReal(cmReservation* r, bool give_back) {
    const VirtualSpaces& vs = virtual_spaces();
    // Real booking is not tied to the current space: with a current space of 2 and a last space of
    // 1 the virtual calls do nothing, while this one proceeds. It stops when the last space is
    // below 0.
    if (!r || vs.lastSpace < 0) return;
    services::Reservations& rs = *Services::current().reservations;
    const std::vector<cmMachine*> machines = rs.machines_in_tree_order(r);
    dprintfx(kTrace, 0, give_back ? "BF PR: VR +R..V%d(%s)\n" : "BF PR: VR -R..V%d(%s)\n", vs.lastSpace,
             rs.id(r).c_str());
    // A reservation with a partition is booked through that partition, and its machines are then
    // not touched one by one. Doing both would book the same reservation twice. The second
    // argument is true here for real amounts and false in the virtual calls.
    if (ZbPartition* zp = rs.torrix_partition(r)) {
        torrix::bookReserved(zp, true, give_back);
        return;
    }
    for (cmMachine* m : machines) {
        if (!m) continue;
        MachineWriteGuard g(m, give_back ? "PreemptResourcesTracker::increaseRealResourcesWithLockingBy"
                                         : "PreemptResourcesTracker::decreaseRealResourcesWithLockingBy");
        // Applies reservation_use directly, so the machine's other amounts keep their values
        // whatever requirements they carry.
        ResourceAmount<int>& use = reservationUse(m);
        if (give_back)
            use.increaseRealResourcesByRequirements();
        else
            use.decreaseRealResourcesByRequirements();
    }
}

void allocationVirtual(ReservationAllocation* a, bool give_back) {
    if (!a) return;
    const VirtualSpaces& vs = virtual_spaces();
    dprintfx(kTrace, 0, give_back ? "BF PR: VR +V%d..%d(%s)\n" : "BF PR: VR -V%d..%d(%s)\n", vs.currentSpace,
             vs.lastSpace, a->reservation_id.c_str());
    if (ZbPartition* zp = a->partition()) {
        // The partition path has to test for an empty range itself; for plain machines
        // reservedMachinesVirtual does it.
        if (vs.lastSpace >= vs.currentSpace) torrix::bookReserved(zp, false, give_back);
        return;
    }
    reservedMachinesVirtual(a->machines, give_back,
                            give_back ? "PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy"
                                      : "PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy");
}
}  // namespace

void PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(cmReservation* reservation) {
    reservationReal(reservation, false);
}

void PreemptResourcesTracker::increaseRealResourcesWithLockingBy(cmReservation* reservation) {
    reservationReal(reservation, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmReservation* reservation) {
    if (!reservation) return;
    const VirtualSpaces& vs = virtual_spaces();
    services::Reservations& rs = *Services::current().reservations;
    dprintfx(kTrace, 0, "BF PR: VR -V%d..%d(%s)\n", vs.currentSpace, vs.lastSpace, rs.id(reservation).c_str());
    if (ZbPartition* zp = rs.torrix_partition(reservation)) {
        if (vs.lastSpace >= vs.currentSpace) torrix::bookReserved(zp, false, false);
        return;
    }
    reservedMachinesVirtual(rs.machines_in_tree_order(reservation), false,
                            "PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy");
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(ReservationAllocation* allocation) {
    allocationVirtual(allocation, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(ReservationAllocation* allocation) {
    allocationVirtual(allocation, true);
}

// No locker name is passed, so the caller must hold the write locks of these machines.
void PreemptResourcesTracker::decreaseVirtualResourcesBy(const std::vector<cmMachine*>& machines) {
    reservedMachinesVirtual(machines, false, nullptr);
}

void PreemptResourcesTracker::increaseVirtualResourcesBy(const std::vector<cmMachine*>& machines) {
    reservedMachinesVirtual(machines, true, nullptr);
}

// The mark is a single flag on the machine, not a count per step. Marking for a second step adds
// nothing, and unmarking one step also clears the flag on machines it shares with another.
void PreemptResourcesTracker::markMachinesOf(cmStep* step) {
    for (const MachineTasks& mt : machinesOf(step)) mt.machine->preempt_mark = 1;
}

void PreemptResourcesTracker::unmarkMachinesOf(cmStep* step) {
    for (const MachineTasks& mt : machinesOf(step)) mt.machine->preempt_mark = 0;
}

// Tells whether two steps have a machine in common by marking one step's machines and reading the
// marks on the other's, which avoids comparing every pair. With a on m1, m2 and b on m2, m3 the
// mark on m2 gives true. Marks set earlier on machines of either step are gone afterwards.
bool PreemptResourcesTracker::sharesMachines(cmStep* a, cmStep* b) {
    // Clears marks left on b's machines, which would otherwise read as shared even if a does not
    // run there.
    unmarkMachinesOf(b);
    markMachinesOf(a);
    bool shared = false;
    for (const MachineTasks& mt : machinesOf(b)) shared = shared || mt.machine->preempt_mark == 1;
    unmarkMachinesOf(a);
    return shared;
}

// Books the step's gathered requirements against the real amounts. It takes no locks, so the
// caller holds those of the step's machines and schedd machine, and the requirements must have
// been reset and raised by the same method just before.
void PreemptResourcesTracker::decreaseRealResourcesByRequirements(cmStep* step, int method) {
    const char* fn = "PreemptResourcesTracker::decreaseRealResourcesByRequirements";
    ProcessView::requireQueues(fn);
    const bool consumables = StepResources::countedBy(method);
    for (const MachineTasks& mt : machinesOf(step)) {
        mt.machine->decreaseRealResourcesByRequirements(cmMachine::CM_EXEC_MACHINE);
        // Each resource holds the step as its consumer, and each window
        // booking names its adapter, so that the step's end (or its
        // suspension) gives back exactly what it took.
        if (consumables) {
            step->book_resources_on(mt.machine);
            step->book_windows_on(mt.machine, mt.tasks);
        }
    }
    // Passes lock as false because the caller's locks already cover these machines.
    withResources(step, false, fn, [&](const StepResources::Machines& ms) { StepResources::applyReal(step, ms); });
    auto take = [](ResourceAmount<int>& a) { a.decreaseRealResourcesByRequirements(); };
    if (UserRec* u = step->user_rec) {
        take(u->steps_running);
        take(u->cur_total_tasks);
    }
    if (GroupRec* g = step->group_rec) {
        take(g->steps_running);
        take(g->cur_total_tasks);
    }
    if (AuxClassRec* a = step->class_user_rec) {
        take(a->steps_running);
        take(a->cur_total_tasks);
    }
    if (ClassRec* c = step->class_rec) {
        take(c->steps_running);
        take(c->cur_total_tasks);
    }
    // The schedd machine is left alone under the assign methods, which match the raise: there they
    // add no scheduled step.
    if (cmMachine* sm = step->schedd_machine.get(); sm && countsStep(method))
        sm->decreaseRealResourcesByRequirements(cmMachine::CM_SCHEDD_MACHINE);
    // Floating resources are not tied to a machine, so they are booked once per step and outside
    // the machine loop.
    if (consumables) step->book_floating();
    // Set under every method, after all bookings above have been made.
    step->step_flags |= cmStep::STEP_REAL_BOOKED;
}

// Runs the three phases for this one step: reset, raise, apply to the real amounts. The first two
// check that the machine locks are held, so they must be taken before the call and kept until it
// returns. Coscheduled partners are not included; each needs its own call.
void PreemptResourcesTracker::decreaseRealResourcesBy(cmStep* step, int method) {
    dprintfx(kTrace, 0, "BF PR: VR -R..V%d(%s by %s)\n", virtual_spaces().lastSpace, step->id.c_str(), toString(method));
    ProcessView::requireQueues("PreemptResourcesTracker::decreaseRealResourcesBy");
    initializeRequirementsOnHeldResources(step, method);
    increaseRequirementsOnHeldResourcesBy(step, method);
    decreaseRealResourcesByRequirements(step, method);
}
