// PreemptFeasibility: the limit checks of a step on its assigned machines, alone or with its coscheduled siblings.
#include "cm/scheduler/preempt/PreemptFeasibility.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/cycle/Scheduler.h"
#include "cm/limits/AuxClassRec.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/limits/UserRec.h"
#include "cm/machines/cmMachine.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/scheduler/preempt/ConsumableGiveBack.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "cm/scheduler/preempt/WindowGiveBack.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/steps/cmStep.h"
#include "job/NodeMachineUsage.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/Resource.h"
#include "job/step/Node.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
// Decides whether a step could start on the machines it is assigned to, without starting it. The
// checks run from the step outwards: its preemptor, its class, the limits on steps and tasks, then
// each machine under its own lock, and last the floating resources of the cluster. Most compare a
// limit with the virtual amount in use, plus the requirement the tracker has put there, plus what
// the step needs. The first check that fails ends the test. Coscheduled siblings are tested one
// after another, each one's demand being added before the next is tested.
constexpr int kTrace = 0x100000;
constexpr int kPmpt = 0x20000;

// A preempted step waits for the end of the step that preempted it.
bool preemptorGone(cmStep* step) {
    ProcessView* v = ProcessView::current();
    // Without a process view there is nowhere to look the preemptor up, so the step is not held
    // back.
    if (step->preemptedStepStartable() || v == nullptr) return true;
    string pid = step->preempted_by_text;
    Ref<cmStep> p = Ref<cmStep>::adopt(v->steps().find_r(&pid), "PreemptFeasibility");
    // A preemptor that is no longer among the steps cannot block anything.
    if (!p) return true;
    bool ok = false;
    // Only in these states is there an expected end to compare with; a preemptor found in any
    // other state keeps the step waiting.
    if (p->state == Step::PENDING || p->state == Step::STARTING || p->state == Step::RUNNING) {
        const long space = spaceTime(virtual_spaces(), virtual_spaces().currentSpace);
        // The additions saturate so that a very late end stays at the maximum and does not wrap
        // into the past. An expected end of 1000 with 60 seconds of extra wallclock gives 1065, so
        // the step is let through in a space whose time is 1065 or later.
        const long e = saturatingAdd(saturatingAdd(p->expectedEndTime(space), p->extra_wallclock), 5);
        dprintfx(kTrace, 0,
                 "PMPT LOG: test_schedule_with_requirements() - schedule preempted step to top dog, preemptor %s expect "
                 "end time %d, current virtual sapce time %d\n",
                 p->id.c_str(), static_cast<int>(e), static_cast<int>(space));
        ok = e <= space;
    }
    return ok;
}

// What the step asks of each consumable resource where it is placed, by
// the rule the placement books with: a floating resource of the name
// first, else the machine's own.
std::map<const QxResource*, int64_t> consumableNeeds(cmStep* step,
                                                      const std::vector<PreemptResourcesTracker::MachineTasks>& machines) {
    // Keyed by the resource object and not by name: a floating resource adds up over all machines,
    // while resources of the same name on two machines stay apart.
    std::map<const QxResource*, int64_t> needs;
    QxCluster* cluster = QxCluster::thisCluster();
    UiLink<Node>* nc = nullptr;
    for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc)) {
            cmMachine* m = nullptr;
            for (const PreemptResourcesTracker::MachineTasks& mt : machines)
                if (mt.machine->name() == u->machine_name) m = mt.machine;
            // Usages on machines outside the given list are left out of the sum.
            if (m == nullptr) continue;
            for (const auto& [name, amount] : n->resourcesOnMachine(u->count())) {
                const QxResource* r = cluster ? cluster->floating_resources.find(name.c_str()) : nullptr;
                if (r == nullptr) r = m->resources.find(name.c_str());
                // A name known neither to the cluster nor to the machine has no amount to check
                // against and is skipped.
                if (r == nullptr) continue;
                int64_t& need = needs[r];
                // The comparison is made before the addition, so the sum stops at the maximum and
                // does not overflow. Requests of 4 and 6 for the same resource give 10.
                need = need > INT64_MAX - amount ? INT64_MAX : need + amount;
            }
        }
    }
    return needs;
}

// False when the step asks more of one of the resources than is free in
// the search's view (what the applied victims give back counted as free).
bool resourcesFit(const QxResourceList& list, const std::map<const QxResource*, int64_t>& needs) {
    // Walks the resources of the list and not the needs, so the same map can be tested against
    // each machine and against the cluster; needs that belong to another list are simply not met
    // here.
    UiLink<QxResource>* c = nullptr;
    for (QxResource* r = list.getFirstResource(c); r; r = list.getNextResource(c)) {
        auto it = needs.find(r);
        // An overbooked resource counts as having nothing free. With -2 available, a need of 0
        // still fits and a need of 1 does not.
        if (it != needs.end() && std::max<int64_t>(ConsumableGiveBack::available(r), 0) < it->second) return false;
    }
    return true;
}

// Every CPU usage the step's nodes carry on the machine fits beside what
// is in use there and what the tracker put on the requirements.
bool cpusFit(cmStep* step, cmMachine* m) {
    cmCpuManager* cpus = m->cmCpuMgr();
    // A machine without a CPU manager sets no limit on CPUs.
    if (cpus == nullptr) return true;
    UiLink<Node>* nc = nullptr;
    for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc)) {
            // A step can have usages on several machines; only those on this one concern its CPU
            // manager.
            if (u->machine_name != m->name()) continue;
            for (CpuUsage* c : u->cpuUsages())
                if (!cpus->test_schedule_with_requirements(c)) return false;
        }
    }
    return true;
}

// One row of a limit table. The amount is null when the step has no such record, and a negative
// limit means there is none; in both cases the row is skipped. The message is a format string
// whose arguments must match the loop that prints it.
struct CountLimit {
    int limit;
    const ResourceAmount<int>* amount;
    const char* message;
};
}  // namespace

// Runs the checks in order and returns at the first that fails. The step-wide ones come first,
// since they need no machine lock. The last parameter is unnamed because it is not used.
bool PreemptFeasibility::do_test_schedule_with_requirements(cmStep* step, int method, bool) {
    ProcessView::requireQueues("bool PreemptFeasibility::do_test_schedule_with_requirements(cmStep*, int, bool)");
    // The adapter flag only matters to adapter classes that model lent
    // windows apart; here the search's give-back stands for it.
    if (!preemptorGone(step)) return false;
    if (ProcessView* v = ProcessView::current())
        if (auto* hard = dynamic_cast<Hard*>(v->scheduler()); hard && hard->checkStartClass(step, true) != 0)
            return false;
    // Limits on the number of steps, of which this step adds one. The records are looked at
    // through the step, so each pointer is tested before its limit and amount are read.
    const CountLimit steps[] = {
        {step->schedd_machine ? step->schedd_machine->max_steps_scheduled : -1,
         step->schedd_machine ? &step->schedd_machine->steps_scheduled : nullptr,
         "PMPT LOG: test_schedule_with_requirements() - cmMachine::steps_scheduled overbooked (step needs 1 req=%d "
         "virt=%d max=%d)\n"},
        {step->user_rec ? step->user_rec->maxjobs : -1, step->user_rec ? &step->user_rec->steps_running : nullptr,
         "PMPT LOG: test_schedule_with_requirements() - UserRec::steps_running overbooked (step needs 1 req=%d virt=%d "
         "max=%d)\n"},
        {step->group_rec ? step->group_rec->maxjobs : -1, step->group_rec ? &step->group_rec->steps_running : nullptr,
         "PMPT LOG: test_schedule_with_requirements() - GroupRec::steps_running overbooked (step needs 1 req=%d virt=%d "
         "max=%d)\n"},
        {step->class_user_rec ? step->class_user_rec->maxjobs : -1,
         step->class_user_rec ? &step->class_user_rec->steps_running : nullptr,
         "PMPT LOG: test_schedule_with_requirements() - AuxClassRec::steps_running (user) overbooked (step needs 1 "
         "req=%d virt=%d max=%d)\n"},
        {step->class_rec ? step->class_rec->maxjobs : -1, step->class_rec ? &step->class_rec->steps_running : nullptr,
         "PMPT LOG: test_schedule_with_requirements() - ClassRec::steps_running overbooked (step needs 1 req=%d virt=%d "
         "max=%d)\n"},
    };
    for (const CountLimit& c : steps) {
        if (!c.amount || c.limit < 0) continue;
        const int req = c.amount->getAmountRequirement(), virt = c.amount->getVirtual();
        // The step may fill the limit but not pass it. With a limit of 5, 3 in use and a
        // requirement of 1, the sum is 5 and the step fits; with 4 in use it is 6 and it does not.
        if (c.limit < virt + req + 1) {
            dprintfx(kTrace, 0, c.message, req, virt, c.limit);
            return false;
        }
    }
    // Kept in a local so that the items stay valid for the loops below.
    const PreemptResourcesTracker::MachineList machine_list = PreemptResourcesTracker::machinesOf(step);
    const std::vector<PreemptResourcesTracker::MachineTasks>& machines = machine_list.items();
    for (const PreemptResourcesTracker::MachineTasks& mt : machines)
        dprintfx(0, kPmpt, "PMPT LOG: test_schedule_with_requirements: step %s used to run %d tasks on machine %s\n",
                 step->id.c_str(), mt.tasks, mt.machine->name().c_str());
    const int T = PreemptResourcesTracker::taskTotal(step);
    dprintfx(0, kPmpt, "PMPT LOG: test_schedule_with_requirements(): step %s used to run %d tasks.\n", step->id.c_str(),
             T);
    // The same scheme for limits on tasks, where the step adds its whole task total and not one.
    // These messages take four numbers, the need being the first, so the two tables cannot share a
    // loop.
    const CountLimit tasks[] = {
        {step->user_rec ? step->user_rec->max_total_tasks : -1,
         step->user_rec ? &step->user_rec->cur_total_tasks : nullptr,
         "PMPT LOG: test_schedule_with_requirements() - UserRec::cur_total_steps overbooked (step needs %d req=%d "
         "virt=%d max=%d)\n"},
        {step->group_rec ? step->group_rec->max_total_tasks : -1,
         step->group_rec ? &step->group_rec->cur_total_tasks : nullptr,
         "PMPT LOG: test_schedule_with_requirements() - GroupRec::cur_total_steps overbooked (step needs %d req=%d "
         "virt=%d max=%d)\n"},
        {step->class_user_rec ? step->class_user_rec->max_total_tasks : -1,
         step->class_user_rec ? &step->class_user_rec->cur_total_tasks : nullptr,
         "PMPT LOG: test_schedule_with_requirements() - AuxClassRec::cur_total_tasks (user) overbooked (step needs %d "
         "req=%d virt=%d max=%d)\n"},
        {step->class_rec ? step->class_rec->max_total_tasks : -1,
         step->class_rec ? &step->class_rec->cur_total_tasks : nullptr,
         "PMPT LOG: test_schedule_with_requirements() - ClassRec::cur_total_steps overbooked (step needs %d req=%d "
         "virt=%d max=%d)\n"},
    };
    for (const CountLimit& c : tasks) {
        if (!c.amount || c.limit < 0) continue;
        const int req = c.amount->getAmountRequirement(), virt = c.amount->getVirtual();
        // With a limit of 32, 20 in use and a requirement of 4, a step of 8 tasks just fits and
        // one of 9 does not.
        if (c.limit < virt + T + req) {
            dprintfx(kTrace, 0, c.message, T, req, virt, c.limit);
            return false;
        }
    }
    if (ClassRec* c = step->class_rec) {
        const int avail = c->num_init_avail.getVirtual(), req = c->num_init_avail.getAmountRequirement();
        // This amount counts what is free and not what is used, so the comparison is turned round:
        // with 6 available and a requirement of 2, 4 tasks fit and 5 do not. A negative amount
        // means the class sets no such limit.
        if (avail >= 0 && avail < req + T) {
            dprintfx(kTrace, 0,
                     "PMPT LOG: test_schedule_with_requirements() - ClassRec::num_init_avail overbooked (step needs %d "
                     "req=%d max=%d)\n",
                     T, req, avail);
            return false;
        }
    }
    // A suspension frees no consumable (a stopped process keeps its memory),
    // so under SUSPEND none is checked.
    const std::map<const QxResource*, int64_t> needs =
        method == BF_SUSPEND ? std::map<const QxResource*, int64_t>{} : consumableNeeds(step, machines);
    // Both of these node usage values are treated as asking for the machine alone.
    const bool step_exclusive = step->node_usage == 3 || step->node_usage == 4;
    for (const PreemptResourcesTracker::MachineTasks& mt : machines) {
        cmMachine* m = mt.machine;
        // Taken anew in each pass, so only one machine is locked at a time by this loop; the early
        // returns release it as well.
        MachineWriteGuard g(m, "do_test_schedule_with_requirements");
        const char* name = m->name().c_str();
        if (!m->flagSet(cmMachine::ON_SERVERPATH)) {
            dprintfx(kTrace, 0, "PMPT LOG: test_schedule_with_requirements() - machine %s is not on serverpath\n", name);
            return false;
        }
        const int ex_req = m->exclusive_use.getAmountRequirement(), ex_virt = m->exclusive_use.getVirtual();
        const int sr_req = m->steps_running.getAmountRequirement(), sr_virt = m->steps_running.getVirtual();
        const bool mach_exclusive = m->isExclusive();
        // Refused if someone already uses the machine exclusively, if an exclusive use is required
        // there, or if the step or the machine wants exclusivity while any step runs or is counted
        // in the requirements. With one step running, an exclusive step is refused, while a shared
        // one on a shared machine passes this check.
        if (ex_req >= 1 || ((step_exclusive || mach_exclusive) && sr_virt + sr_req > 0) || ex_virt > 0) {
            dprintfx(kTrace, 0,
                     "PMPT LOG: test_schedule_with_requirements() - machine::exclusive overbooked (mach=%s step needs "
                     "exclusive=%s mach needs exclusive=%s req=%d virt=%d step_running_req=%d "
                     "steps_running_virtual=%d)\n",
                     name, step_exclusive ? "TRUE" : "FALSE", mach_exclusive ? "TRUE" : "FALSE", ex_req, ex_virt,
                     sr_req, sr_virt);
            return false;
        }
        const int tr_req = m->tasks_running.getAmountRequirement(), tr_virt = m->tasks_running.getVirtual();
        // Here only the tasks on this machine count, not the step's total. With 8 starters, 5
        // tasks running and no requirement, 3 more fit and 4 do not.
        if (m->max_starters >= 0 && m->max_starters < tr_virt + mt.tasks + tr_req) {
            dprintfx(kTrace, 0,
                     "PMPT LOG: test_schedule_with_requirements() - machine::tasks_running overbooked (mach=%s step "
                     "needs %d req=%d virt=%d max=%d)\n",
                     name, mt.tasks, tr_req, tr_virt, m->max_starters);
            return false;
        }
        // A step without a class, a machine that has no record for the class, or a negative
        // maximum leaves this check out.
        if (RunClassRec* rc = step->class_rec ? m->get_runclass(step->class_rec) : nullptr; rc && rc->max_initiators >= 0) {
            const int req = rc->count.getAmountRequirement(), virt = rc->count.getVirtual();
            if (rc->max_initiators < virt + mt.tasks + req) {
                dprintfx(kTrace, 0,
                         "PMPT LOG: test_schedule_with_requirements() - mach->rcr::count overbooked (mach=%s rcr=%s "
                         "step needs %d req=%d virt=%d max=%d)\n",
                         name, step->class_rec->className(), mt.tasks, req, virt, rc->max_initiators);
                return false;
            }
        }
        if (!WindowGiveBack::windowsFit(step, m, mt.tasks)) {
            dprintfx(kTrace, 0, "PMPT LOG: test_schedule_with_requirements() - mach->adapters overbooked\n");
            return false;
        }
        if (!cpusFit(step, m)) {
            dprintfx(kTrace, 0, "PMPT LOG: test_schedule_with_requirements() - mach->cpus overbooked\n");
            return false;
        }
        // With an empty needs map, as under suspension, every resource passes.
        if (!resourcesFit(m->resources, needs)) {
            dprintfx(kTrace, 0, "PMPT LOG: test_schedule_with_requirements() - mach->qxres overbooked\n");
            return false;
        }
    }
    // Floating resources belong to no single machine, so they are tested once, against the sum
    // over all machines.
    if (QxCluster* cluster = QxCluster::thisCluster(); cluster && !resourcesFit(cluster->floating_resources, needs)) {
        dprintfx(kTrace, 0, "PMPT LOG: test_schedule_with_requirements() - qxres overbooked\n");
        return false;
    }
    dprintfx(kTrace, 0, "PMPT LOG: test_schedule_with_requirements(%s) - There is solution.\n", step->id.c_str());
    return true;
}

bool PreemptFeasibility::test_schedule_with_requirements(cmStep* step, int method) {
    ProcessView::requireQueues("bool PreemptFeasibility::test_schedule_with_requirements(cmStep*, int)");
    // A step that is not coscheduled is tested alone, and its demand is not added to the
    // requirements.
    if (!PreemptResourcesTracker::isCoscheduled(step)) return do_test_schedule_with_requirements(step, method, false);
    std::vector<cmStep*> siblings = PreemptResourcesTracker::coscheduledOrSelf(step, true).steps();
    const long now = spaceTime(virtual_spaces(), 0);
    // Steps that end first are tested first; the stable sort keeps the given order among equal
    // ends, so the result does not change from run to run.
    std::stable_sort(siblings.begin(), siblings.end(),
                     [now](cmStep* a, cmStep* b) { return a->expectedEndTime(now) < b->expectedEndTime(now); });
    for (cmStep* s : siblings) {
        if (!do_test_schedule_with_requirements(s, method, false)) return false;
        // Adds the demand of the sibling just tested, so the next one is measured beside it. With
        // a limit of 2 and one step running, the first sibling makes 2 and fits, the second makes
        // 3 and fails. Nothing here takes these requirements back, on success or failure, so they
        // stay until the caller initialises them again.
        PreemptResourcesTracker::increaseRequirementsOnResourcesBy(s, method);
    }
    return true;
}
