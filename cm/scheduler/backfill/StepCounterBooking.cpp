// StepCounterBooking: a step booked on, or given back to, its run machines' counters in the current range of spaces.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/limits/AuxClassRec.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/limits/UserRec.h"
#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/preempt/MachineLockSet.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "cm/scheduler/preempt/StepResources.h"
#include "cm/scheduler/TorrixSupport.h"
#include "job/NodeMachineUsage.h"
#include "job/step/Node.h"
#include "thread/LockGuard.h"

namespace {
// Past this many run machines, machines and names are found by hash: a look
// at every run machine for each of them made a wide step cost n^2 in every
// top-dog search.
constexpr int kFew = 16;

// For each of the step's run machines the index of its first entry: a
// machine named twice is booked once, at its first entry.
void firstEntries(const cmStep* s, std::vector<int>& first) {
    const int n = s->run_mach_count;
    first.resize(static_cast<size_t>(n));
    if (n <= kFew) {
        for (int i = 0; i < n; ++i) {
            int at = i;
            for (int j = 0; j < i && at == i; ++j)
                if (s->run_mach[j] == s->run_mach[i]) at = j;
            first[static_cast<size_t>(i)] = at;
        }
        return;
    }
    std::unordered_map<const cmMachine*, int> seen;
    for (int i = 0; i < n; ++i) first[static_cast<size_t>(i)] = seen.emplace(s->run_mach[i], i).first->second;
}

// The tasks the step's nodes run on each of its run machines, by index of
// the machine's first entry (a run machine holds one at least even before
// its usage records are filled). Each usage is matched to its machine once,
// the one after the last match tried first, as usages mostly follow the run
// machines' order: the top-dog search books every running step many times
// a cycle, and matching each machine against every usage was most of it.
void tasksByRunMachine(cmStep* s, const std::vector<int>& first, std::vector<int64_t>& tasks) {
    const int n = s->run_mach_count;
    tasks.assign(static_cast<size_t>(n), 0);
    std::unordered_map<std::string_view, int> by_name;   // made at the first miss of a wide step
    int next = 0;
    UiLink<Node>* nc = nullptr;
    for (Node* node = s->nodes.next(nc); node; node = s->nodes.next(nc)) {
        const int64_t per = node->totalTasks();
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = node->machines.next(uc); u; u = node->machines.next(uc)) {
            int at = -1;
            if (next < n && s->run_mach[next] && s->run_mach[next]->name() == u->machine_name) {
                at = next;
            } else if (n <= kFew) {
                for (int i = 0; i < n && at < 0; ++i)
                    if (s->run_mach[i] && s->run_mach[i]->name() == u->machine_name) at = i;
            } else {
                if (by_name.empty())
                    for (int i = 0; i < n; ++i)
                        if (s->run_mach[i]) by_name.emplace(s->run_mach[i]->name().view(), i);
                if (auto f = by_name.find(u->machine_name.view()); f != by_name.end()) at = f->second;
            }
            if (at < 0) continue;
            next = at + 1;
            tasks[static_cast<size_t>(first[static_cast<size_t>(at)])] += per * u->count();
        }
    }
}

}  // namespace

void StepCounterBooking::decreaseVirtualResourcesBy(cmStep* step, int method) {
    apply(step, false);
    consumables(step, method, false);
}

void StepCounterBooking::increaseVirtualResourcesBy(cmStep* step, int method) {
    apply(step, true);
    consumables(step, method, true);
}

void StepCounterBooking::consumables(cmStep* step, int method, bool give_back) {
    if (!StepResources::asksForAny(step)) return;
    StepResources::Machines machines;
    for (const PreemptResourcesTracker::MachineTasks& mt : PreemptResourcesTracker::machinesOf(step))
        machines.push_back(mt.machine);
    MachineLockSet held("StepCounterBooking::consumables");
    PreemptResourcesTracker::lockMachinesOf(held, machines);
    StepResources::initializeRequirements(step, machines);
    StepResources::changeRequirements(step, machines, method, +1);
    StepResources::applyVirtual(step, machines, give_back);
}

void StepCounterBooking::apply(cmStep* step, bool give_back) {
    const char* fn = "StepCounterBooking::apply";
    ProcessView::requireQueues(fn);
    const bool dstg = step->class_rec && step->class_rec->isDataStage();
    const bool exclusive = step->node_usage == 3 || step->node_usage == 4;
    firstEntries(step, first_);
    tasksByRunMachine(step, first_, tasks_);
    int64_t total = 0;
    for (int i = 0; i < step->run_mach_count; ++i) {
        cmMachine* m = step->run_mach[i];
        if (m == nullptr || first_[static_cast<size_t>(i)] != i) continue;
        MachineWriteGuard g(m, fn);
        RunClassRec* rc = step->class_rec ? m->get_runclass(step->class_rec) : nullptr;
        for (ResourceAmount<int>* a : {&m->steps_running, &m->tasks_running, &m->dstg_tasks_running, &m->exclusive_use})
            a->resetRequirement();
        // The machine's apply moves every run class by its requirement: one
        // left from another class's step would be booked again with this one.
        m->run_classes.do_each([](RunClassRec* r) { r->count.resetRequirement(); });
        const int tasks = static_cast<int>(std::clamp<int64_t>(tasks_[static_cast<size_t>(i)], 1, INT_MAX));
        total += tasks;
        m->steps_running.increaseRequirement(1);
        (dstg ? m->dstg_tasks_running : m->tasks_running).increaseRequirement(tasks);
        if (exclusive) m->exclusive_use.increaseRequirement(1);
        if (rc) rc->count.increaseRequirement(tasks);
        if (give_back)
            m->increaseVirtualResourcesByRequirements(cmMachine::CM_EXEC_MACHINE);
        else
            m->decreaseVirtualResourcesByRequirements(cmMachine::CM_EXEC_MACHINE);
    }
    // A Torrix step's partition goes with it.
    if (step->mode == Step::TORRIX) torrix::bookVirtual(step, give_back);
    // The owners' and the schedd's limits are tested in every space too: a
    // step held by its user's maxjobs waits there for that user's steps.
    const int tasks = static_cast<int>(std::min<int64_t>(total, INT_MAX));
    auto book = [give_back](ResourceAmount<int>& a, int n) {
        if (give_back)
            a.decreaseVirtual(n);
        else
            a.increaseVirtual(n);
    };
    for (LimitRec* r : {static_cast<LimitRec*>(step->user_rec), static_cast<LimitRec*>(step->group_rec),
                        static_cast<LimitRec*>(step->class_user_rec)}) {
        if (!r) continue;
        book(r->steps_running, 1);
        book(r->cur_total_tasks, tasks);
    }
    if (ClassRec* c = step->class_rec) {
        book(c->steps_running, 1);
        book(c->cur_total_tasks, tasks);
    }
    if (cmMachine* sm = step->schedd_machine.get()) {
        MachineWriteGuard g(sm, fn);
        book(sm->steps_scheduled, 1);
    }
}

void StepCounterBooking::initializeReservationUseFromVirtualSpace(int d) {
    const char* fn = "StepCounterBooking::initializeReservationUseFromVirtualSpace";
    ProcessView::requireQueues(fn);
    HeldMachines machines = cmMachine::inNameOrder(fn);
    for (cmMachine* m : machines) {
        MachineWriteGuard g(m, fn);
        m->reservation_use.resetVirtual(d);
    }
}

void StepCounterBooking::initializeVirtualResourcesFromVirtualSpace(int d) {
    const char* fn = "StepCounterBooking::initializeVirtualResourcesFromVirtualSpace";
    ProcessView::requireQueues(fn);
    HeldMachines machines = cmMachine::inNameOrder(fn);
    for (cmMachine* m : machines) {
        MachineWriteGuard g(m, fn);
        for (ResourceAmount<int>* a : {&m->steps_running, &m->steps_scheduled, &m->tasks_running,
                                       &m->dstg_tasks_running, &m->exclusive_use, &m->reservation_use})
            a->resetVirtual(d);
        m->run_classes.do_each([d](RunClassRec* r) { r->count.resetVirtual(d); });
        StepResources::initializeVirtualSpace(m, d);
    }
    StepResources::initializeFloatingVirtualSpace(d);
    machines.clear();
    if (ProcessView* p = ProcessView::current()) {
        auto from_before = [d](LimitRec* r) {
            r->steps_running.resetVirtual(d);
            r->cur_total_tasks.resetVirtual(d);
        };
        BT_Path::PathVector upv(0, 5);
        for (auto* u = static_cast<UserRec*>(p->users().locate_first(upv)); u;
             u = static_cast<UserRec*>(p->users().locate_next(upv))) {
            from_before(u);
            u->uclass_tree.do_each(from_before);
        }
        BT_Path::PathVector gpv(0, 5);
        for (auto* g = static_cast<GroupRec*>(p->groups().locate_first(gpv)); g;
             g = static_cast<GroupRec*>(p->groups().locate_next(gpv)))
            from_before(g);
        std::vector<ClassRec*> classes;
        BTreeManager<ClassRec, char>::PathVector pv(0, 5);
        ReadGuard g(p->classes().lock, fn);
        p->classes().do_scan(
            pv, [](ClassRec* c, void* v, void*) { static_cast<std::vector<ClassRec*>*>(v)->push_back(c); }, &classes,
            nullptr);
        for (ClassRec* c : classes)
            for (ResourceAmount<int>* a : {&c->steps_running, &c->num_node_avail, &c->num_init_avail, &c->cur_total_tasks})
                a->resetVirtual(d);
        if (p->scheduler()) p->scheduler()->idle_machines.resetVirtual(d);
    }
    torrix::initializeVirtualSpace(d);
}
