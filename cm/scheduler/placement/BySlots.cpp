// Placement by packing (fullest machines first) and by blocking (blocks of the blocking factor in sweeps).
#include <algorithm>
#include <climits>
#include <cstdint>
#include <tuple>
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/limits/ClassRec.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/cycle/Scheduler.h"
#include "cm/machines/PreemptedCount.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMcmManager.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/AdapterUsage.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/placement/PlacementMemo.h"
#include "cm/scheduler/placement/PlacementSupport.h"
#include "job/model/BitVector.h"
#include "job/step/Node.h"
#include "job/step/StepVars.h"
#include "util/ResourceAmount.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
using namespace placement;

int per_machine_tasks(cmStep* step, cmMachine* m) {
    const int i = m->machine_index;
    const int v = i >= 0 && i < step->max_machine_tasks.size() ? step->max_machine_tasks.get(i) : 0;
    return v < 0 ? 0 : v;
}

void scrub(Accumulator* acc) {
    for (int k = 0; k < acc->max_nodes; ++k) {
        UiLink<Machine_Allocation>* c = nullptr;
        for (Machine_Allocation* a = acc->run_list[k].next(c); a; a = acc->run_list[k].next(c)) a->scrubUsages();
        c = nullptr;
        for (Machine_Allocation* a = acc->non_pref_list[k].next(c); a; a = acc->non_pref_list[k].next(c)) a->scrubUsages();
    }
}

// The measuring of one machine for node record 0: the check result and its free task slots.
int measure(Hard& hard, cmStep* step, Accumulator* acc, cmMachine* m, Machine_Allocation* alloc, bool reusable_mark,
            GroupCache& cache, const char* trace, int whatfor, int& free_slots, bool& cached) {
    int rc = 0;
    free_slots = 0;
    cached = cache.pick(m, 0, alloc, rc, free_slots, trace);
    if (whatfor == 1) {
        rc = !requirements_evaluated(step, m) && requirements_check(step, m) != 0 ? -2 : 0;
        free_slots = per_machine_tasks(step, m);
    } else if (!cached) {
        rc = hard.get_free_machine_slots(step, node_at(step, 0), alloc, free_slots, reusable_mark);
    }
    if (rc == 0 || rc == 1) {
        dprintfx(D_NEGOTIATE, 0, "Machine %s is marked reusable for step %s.\n", m->name().c_str(), step->id.c_str());
        acc->reusable[0]->set(m->machine_index);
    } else if (rc == -2) {
        acc->unusable->set(m->machine_index);
    }
    return rc;
}

// What a kept walk measured on one machine: the fields of its allocation
// that a copy carries, held by value so that a replay reads them in one run
// of memory, not one record a machine.
struct WalkSample {
    cmMachine* machine = nullptr;
    int max_tasks_on_machine = 0;
    int tasks_assigned_on_machine = 0;
    int rc_rset_ins = 0;
    int pref_level = 0;
    bool plain = true;   // held no CPU usages nor adapter allocations: the copy is the whole allocation
};

// A packing walk over the machines, kept for the next step of the cycle
// that would read the same: what it measured and the marks it left. Steps
// of one shape and class ask the same of every machine, and a local cluster
// places each scale-across step of the main cluster's cycle in turn, nothing
// booked in between. Kept only when the walk read nothing of the step
// beyond the key, took every machine it walked (a refusal's reason would
// have to be given again) and changed no machine or amount.
// Dispatch thread only.
struct PackingWalk {
    bool kept = false;
    int cycle = -1;
    unsigned epoch = 0;
    uint64_t order = 0, preempted = 0;
    WalkKey key;   // its maps point at map and usable below
    BitVector map, usable;
    BitVector reusable, unusable, history;
    bool has_history = false;
    std::vector<WalkSample> found;   // as measured, in machine order
    cmMachine* first = nullptr;   // the first and last machine walked, for the step's result record
    cmMachine* last = nullptr;
    bool same(const PackingWalk& o) const {
        return cycle == o.cycle && epoch == o.epoch && order == o.order && preempted == o.preempted && key.same(o.key);
    }
};

// Never destroyed: its allocations would outlive the machines at exit.
PackingWalk& kept_walk() {
    static auto* w = new PackingWalk;
    return *w;
}

bool clear(const BitVector* v) { return v == nullptr || !v->any(); }

// What the step's result record holds: a walk that adds to it is not kept.
std::tuple<size_t, size_t, size_t> result_mark() {
    const StepScheduleRecord* r = StepScheduleResult::current();
    if (r == nullptr) return {0, 0, 0};
    return {r->global.size(), r->machines.size(), r->machines.empty() ? 0 : r->machines.back().results.size()};
}

// The key of a walk for node record 0 that may be kept; false when the walk
// would read more of the step than the key holds.
bool packing_key(const Scheduler& s, cmStep* step, Accumulator* acc, int whatfor, PackingWalk& w) {
    ProcessView* p = ProcessView::current();
    if (p == nullptr || whatfor != 0 || PlacementMemo::tracing() || p->reservationCount() > 0) return false;
    if (!PlacementMemo::readsOnlyTheKey(step, 1)) return false;
    Node* node = node_at(step, 0);
    if (acc->max_nodes < 1 || acc->unusable == nullptr || acc->reusable[0] == nullptr || !clear(acc->unusable) ||
        !clear(acc->reusable[0]) || !clear(acc->checkHistory[0]))
        return false;
    w.cycle = p->dispatchCycleNumber();
    w.epoch = Scheduler::machineEpoch();
    w.order = p->machines().tree.stamp();
    w.preempted = PreemptedCount::stamp();
    WalkKey& k = w.key;
    k.takeCycleAndShape(s, *p, step);
    k.nodes = {initiators(node), step->rset_support_type, step->mcm_affinity2};
    k.map = {step->node_machines.size() > 0 ? step->node_machines[0] : nullptr};
    return true;
}

// Keeps the walk just made for `key` over `walked` machines when it may stand for the next.
void keep_walk(const Scheduler& s, PackingWalk& key, Accumulator* acc, std::vector<WalkSample>& found, size_t walked,
               cmMachine* first, cmMachine* last, const std::tuple<size_t, size_t, size_t>& mark) {
    if (PlacementMemo::takeStepRead() || found.size() != walked || s.changeCount() != key.key.machine_changes ||
        resource_amount_changes() != key.key.amount_changes || result_mark() != mark)
        return;
    for (const WalkSample& a : found)
        if (!a.plain) return;
    PackingWalk& w = kept_walk();
    static const BitVector kNone;
    w = std::move(key);
    w.map = w.key.map[0] ? *w.key.map[0] : kNone;
    w.usable = w.key.usable ? *w.key.usable : kNone;
    w.key.map[0] = &w.map;
    w.key.usable = &w.usable;
    w.reusable = *acc->reusable[0];
    w.unusable = *acc->unusable;
    w.has_history = acc->checkHistory[0] != nullptr;
    w.history = w.has_history ? *acc->checkHistory[0] : kNone;
    w.found = std::move(found);
    w.first = first;
    w.last = last;
    w.kept = true;
}

// Puts the kept walk's findings and marks in place of a walk.
void replay(const PackingWalk& w, Accumulator* acc, std::vector<Machine_Tasks>& found, const char* fn) {
    *acc->reusable[0] = w.reusable;
    *acc->unusable = w.unusable;
    if (w.has_history) {
        if (acc->checkHistory[0] == nullptr) acc->checkHistory[0] = new BitVector(0);
        *acc->checkHistory[0] = w.history;
    }
    if (w.first) StepScheduleResult::setupMachineScheduleResult(w.first->name());
    if (w.last) StepScheduleResult::setupMachineScheduleResult(w.last->name());
    found.reserve(found.size() + w.found.size());
    for (const WalkSample& sample : w.found) {
        Ref<Machine_Allocation> a(new Machine_Allocation(), fn);
        a->machine = sample.machine;
        a->max_tasks_on_machine = sample.max_tasks_on_machine;
        a->tasks_assigned_on_machine = sample.tasks_assigned_on_machine;
        a->rc_rset_ins = sample.rc_rset_ins;
        a->pref_level = sample.pref_level;
        Machine_Tasks& e = found.emplace_back();
        e.task_slots = sample.max_tasks_on_machine;
        e.alloc = std::move(a);
    }
}

int not_placed(cmStep* step, Accumulator* acc, const char* what_line, int wanted, const char* trace) {
    StepScheduleResult::storeGlobalScheduleResult(714, what_line, "satisfied task instances", step->id.c_str(),
                                                  acc->task_count, wanted);
    if (node_count(step) == 0) return -1;
    const bool none = acc->reusable[0]->count() == 0;
    dprintfx(D_NEGOTIATE, 0, "%s: Node %d has %s reusable machines, requires 1 as minimal.\n", trace, 0,
             none ? "NO" : "some");
    if (none) {
        no_next_fabric();
        return -1;
    }
    return 1;
}
}  // namespace

int Hard::schedule_by_packing(cmStep* step, Accumulator* acc, unsigned long long, int whatfor) {
    static const char* const fn = "schedule_by_packing";
    dprintfx(0, D2_MAP, "schedule_by_packing: Entered\n");
    auto exit = [](int rc) {
        dprintfx(0, D2_MAP, "schedule_by_packing: Exiting(%d)\n", rc);
        return rc;
    };
    if (node_count(step) == 0) return exit(-1);
    // Each machine that can take tasks, with its allocation, held by value:
    // a list node per machine cost an allocation and a free per machine.
    std::vector<Machine_Tasks> found;
    // A walk of another cycle is let go: its machines may be gone.
    if (ProcessView* p = ProcessView::current(); p && kept_walk().kept && kept_walk().cycle != p->dispatchCycleNumber())
        kept_walk() = PackingWalk();
    PackingWalk key;
    const bool memo = packing_key(*this, step, acc, whatfor, key);
    const bool again = memo && kept_walk().kept && kept_walk().same(key);
    const auto mark = result_mark();
    std::vector<WalkSample> samples;
    cmMachine* first = nullptr;
    cmMachine* last = nullptr;
    size_t walked = 0;
    if (memo) (void)PlacementMemo::takeStepRead();
    {
        GroupCache cache(step, 1, "by_packing, release sampleMachAlloc, cleanup.");
        if (again) replay(kept_walk(), acc, found, fn);
        for (cmMachine* m : again ? std::vector<cmMachine*>() : machine_order(whatfor)) {
            if (!in_map(step, 0, m)) continue;
            ReadGuard ml(m->lock(), fn);
            StepScheduleResult::setupMachineScheduleResult(m->name());
            if (first == nullptr) first = m;
            last = m;
            ++walked;
            if (overlaps_reservation(step, m, whatfor, fn) || outside_reservation(step, m, fn)) continue;
            const int reuse = reuse_check(step, acc, 0, m);
            if (reuse != 0 && reuse != 1) continue;
            Ref<Machine_Allocation> alloc(new Machine_Allocation(), fn);
            alloc->machine = m;
            int free_slots = 0;
            bool cached = false;
            const int rc =
                measure(*this, step, acc, m, alloc.get(), reuse == 1, cache, "by_packing", whatfor, free_slots, cached);
            if (!cached && whatfor != 1)
                cache.save(m, 0, alloc.get(), rc, free_slots, "by_packing", "by_packing, save to mach group");
            if (rc == 0 && free_slots >= 1) {
                dprintfx(D_NEGOTIATE, D2_RESERVATION,
                         "AR: schedule_by_packing: Machine %s [%d] has %d max possible free task slots, %d max cluster "
                         "tasks, %d accumulated tasks.\n",
                         m->name().c_str(), m->machine_index, free_slots, step->max_cluster_tasks_virtual, acc->task_count);
                alloc->max_tasks_on_machine = free_slots;
                if (memo)
                    samples.push_back({m, free_slots, alloc->tasks_assigned_on_machine, alloc->rc_rset_ins,
                                       alloc->pref_level, alloc->cpu_usages.empty() && alloc->adapterAllocationCount() == 0});
                Machine_Tasks& e = found.emplace_back();
                e.task_slots = free_slots;
                e.alloc = std::move(alloc);
            }
        }
        if (memo && !again) keep_walk(*this, key, acc, samples, walked, first, last, mark);
    }
    // Descending free slots, ties in machine order: a sort, since inserting
    // one by one walks the whole list when every machine has the same slots;
    // found in that order already (the same slots everywhere), it is kept.
    const auto more_slots = [](const Machine_Tasks& a, const Machine_Tasks& b) { return a.task_slots > b.task_slots; };
    if (!std::is_sorted(found.begin(), found.end(), more_slots)) std::stable_sort(found.begin(), found.end(), more_slots);
    const int wanted = node_at(step, 0)->min_instances;
    acc->master = 0;
    acc->worker = wanted;
    int remaining = std::min(wanted, step->max_cluster_tasks_virtual);
    // The machines' records are read for the trace only: untraced, a replayed
    // walk touches none of them, and reading each was a cache miss a machine.
    const bool traced = dprintf_flag_is_set(D_NEGOTIATE, 0) != 0;
    for (auto e = found.begin(); e != found.end() && remaining > 0; ++e) {
        if (e->task_slots <= 0) continue;
        const int t = std::min(e->task_slots, remaining);
        Machine_Allocation* a = e->alloc.get();
        a->tasks_assigned_on_machine = t;
        acc->run_list[0].insert_last(std::move(e->alloc));
        acc->task_count += t;
        acc->worker -= t;
        remaining -= t;
        if (traced)
            dprintfx(D_NEGOTIATE, 0, "Machine %s[%d] assigned %d tasks, tasks remaining = %d, remaining actual = %d\n",
                     a->machine->name().c_str(), a->machine->machine_index, t, acc->worker, remaining);
    }
    found.clear();
    scrub(acc);
    dprintfx(D_QUEUES | D_NEGOTIATE, 0, "schedule_by_packing: Step %s can start %d tasks, still needed %d\n", step->id.c_str(),
             acc->task_count, acc->worker);
    if (acc->worker == 0) return exit(0);
    add_scheduling_reason("Not enough resources to run all tasks.\n");
    dprintfx(D_NEGOTIATE, 0, "Not enough resources to run all tasks.\n");
    return exit(not_placed(step, acc, "Not enough %s to start step %s completely, available = %d, needed = %d\n", wanted,
                           "by_packing"));
}

int Hard::schedule_by_blocking(cmStep* step, Accumulator* acc, unsigned long long, int whatfor) {
    static const char* const fn = "schedule_by_blocking";
    dprintfx(0, D2_MAP, "schedule_by_blocking: Entered\n");
    auto exit = [](int rc) {
        dprintfx(0, D2_MAP, "schedule_by_blocking: Exiting(%d)\n", rc);
        return rc;
    };
    StepVars* vars = step->stepVars();
    if (node_count(step) == 0 || vars == nullptr) return exit(-1);
    const int total = node_at(step, 0)->min_instances;
    const int factor = vars->blocking_factor;
    if (factor < 1) return exit(-1);
    int remainder = total % factor;
    dprintfx(D_NEGOTIATE, 0, "schedule_by_blocking: Step %s has blocking factor = %d, tasks = %d, remainder=%d\n",
             step->id.c_str(), factor, total, remainder);
    struct Measured {
        cmMachine* machine;
        Ref<Machine_Allocation> alloc;   // the per-machine allocation
        int free_slots = 0;
        int dealt = 0;
        Machine_Allocation* placed = nullptr;   // in runlist[0]
    };
    std::vector<Measured> machines;
    {
        GroupCache cache(step, 1, "by_blocking, release sampleMachAlloc, cleanup.");
        for (cmMachine* m : machine_order(whatfor)) {
            if (!in_map(step, 0, m)) continue;
            ReadGuard ml(m->lock(), fn);
            StepScheduleResult::setupMachineScheduleResult(m->name());
            Measured e{m, Ref<Machine_Allocation>(new Machine_Allocation(), "initial")};
            e.alloc->machine = m;
            const int reuse = outside_reservation(step, m, fn) ? -1 : reuse_check(step, acc, 0, m);
            if (reuse == 0 || reuse == 1) {
                int slots = 0;
                bool cached = false;
                const int rc =
                    measure(*this, step, acc, m, e.alloc.get(), reuse == 1, cache, "by_blocking", whatfor, slots, cached);
                if (rc == 0) {
                    e.free_slots = slots;
                    e.alloc->max_tasks_on_machine = slots;
                    e.alloc->tasks_assigned_on_machine = 0;
                    dprintfx(D_NEGOTIATE, D2_RESERVATION, "AR: schedule_by_blocking: Machine %s [%d] has %d free task slots\n",
                             m->name().c_str(), m->machine_index, slots);
                    if (!cached && whatfor != 1)
                        cache.save(m, 0, e.alloc.get(), rc, slots, "by_blocking", "by_blocking, save to mach group");
                }
            }
            machines.push_back(std::move(e));
        }
    }
    acc->master = 0;
    acc->worker = total;
    int block = factor;
    bool remainder_mode = false;
    bool sweep = true;
    while (sweep && acc->worker > 0) {
        int blocks = 0;
        for (Measured& e : machines) {
            if (acc->worker <= 0) break;
            if (e.free_slots <= 0) continue;
            cmMachine* m = e.machine;
            ReadGuard ml(m->lock(), fn);
            if (outside_reservation(step, m, fn) || overlaps_reservation(step, m, whatfor, fn)) continue;
            if (acc->worker < block) block = acc->worker;
            dprintfx(D_NEGOTIATE, 0,
                     "schedule_by_blocking : Consider machine %s, index = %d, max_tasks_on_machine = %d, "
                     "max_tasks_on_cluster[ideal/virtual] = %d/%d, tasks_assigned_on_machine = %d, "
                     "tasks_assigned_on_cluster = %d, blocking_factor = %d, remainder = %d\n",
                     m->name().c_str(), m->machine_index, e.free_slots, step->max_cluster_tasks,
                     step->max_cluster_tasks_virtual, e.dealt, acc->task_count, block, remainder);
            const int room = std::min(e.free_slots - e.dealt, step->max_cluster_tasks_virtual - acc->task_count);
            if (room < block) continue;
            int n = block;
            if (block == remainder) {
                dprintfx(D_NEGOTIATE, 0, "schedule_by_blocking : Assigning remainder block of %d tasks to machine %s, index = %d\n",
                         remainder, m->name().c_str(), m->machine_index);
                n = remainder;
                remainder = 0;
            }
            if (e.placed == nullptr) {
                e.placed = new Machine_Allocation();
                Ref<Machine_Allocation> placed(e.placed, fn);
                *e.placed = *e.alloc;
                e.placed->max_tasks_on_machine = e.alloc->max_tasks_on_machine;
                e.placed->swapAdpAllocations(e.alloc->adapter_allocations);
                e.placed->tasks_assigned_on_machine = n;
                acc->run_list[0].insert_last(std::move(placed));
                dprintfx(D_NEGOTIATE, 0, "schedule_by_blocking: First block assignment of %d tasks of Step %s to machine %s\n",
                         n, step->id.c_str(), m->name().c_str());
            } else {
                e.placed->tasks_assigned_on_machine += n;
                dprintfx(D_NEGOTIATE, 0,
                         "schedule_by_blocking: Subsequent block assignment of %d more tasks of Step %s to machine %s\n", n,
                         step->id.c_str(), m->name().c_str());
            }
            acc->task_count += n;
            e.dealt += n;
            acc->worker -= n;
            ++blocks;
            dprintfx(D_NEGOTIATE, 0, "Machine %s[%d] assigned %d tasks, machine_total = %d, tasks remaining = %d\n",
                     m->name().c_str(), m->machine_index, n, e.dealt, acc->worker);
            if (remainder_mode) break;
        }
        sweep = blocks > 0 && !remainder_mode;
        if (blocks == 0 && !remainder_mode && scale_across(step) && remainder > 0 && remainder < block) {
            dprintfx(D_NEGOTIATE, 0, "SA: schedule_by_blocking : could not find any block, try remainder for SA job.\n");
            remainder_mode = true;
            block = remainder;
            sweep = true;
        }
    }
    for (Measured& e : machines) e.alloc.reset();
    scrub(acc);
    dprintfx(D_QUEUES | D_NEGOTIATE, 0, "schedule_by_blocking: Step %s can start %d tasks, needed %d\n", step->id.c_str(),
             acc->task_count, total);
    if (acc->worker == 0) return exit(0);
    return exit(not_placed(step, acc, "Not enough %s to start the complete step %s, available = %d, needed = %d\n", total,
                           "by_blocking"));
}
