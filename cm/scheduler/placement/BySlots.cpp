// Placement by packing (fullest machines first) and by blocking (blocks of the blocking factor in sweeps).
#include <algorithm>
#include <climits>
#include <vector>

#include "cm/machines/cmCpuManager.h"
#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/AdapterUsage.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/placement/PlacementSupport.h"
#include "job/model/BitVector.h"
#include "job/step/Node.h"
#include "job/step/StepVars.h"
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
    Machine_Tasks* sorted = nullptr;
    std::vector<Machine_Tasks*> found;
    {
        GroupCache cache(step, 1, "by_packing, release sampleMachAlloc, cleanup.");
        for (cmMachine* m : machine_order(whatfor)) {
            if (!in_map(step, 0, m)) continue;
            ReadGuard ml(m->lock(), fn);
            StepScheduleResult::setupMachineScheduleResult(m->name());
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
                auto* e = new Machine_Tasks();
                e->task_slots = free_slots;
                e->alloc = std::move(alloc);
                found.push_back(e);
            }
        }
    }
    // Descending free slots, ties in machine order: a sort, since inserting
    // one by one walks the whole list when every machine has the same slots.
    std::stable_sort(found.begin(), found.end(),
                     [](const Machine_Tasks* a, const Machine_Tasks* b) { return a->task_slots > b->task_slots; });
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        (*it)->next = sorted;
        sorted = *it;
    }
    const int wanted = node_at(step, 0)->min_instances;
    acc->master = 0;
    acc->worker = wanted;
    int remaining = std::min(wanted, step->max_cluster_tasks_virtual);
    for (Machine_Tasks* e = sorted; e && remaining > 0; e = e->next) {
        if (e->task_slots <= 0) continue;
        const int t = std::min(e->task_slots, remaining);
        Machine_Allocation* a = e->alloc.get();
        a->tasks_assigned_on_machine = t;
        acc->run_list[0].insert_last(Ref<Machine_Allocation>(a, fn));
        acc->task_count += t;
        acc->worker -= t;
        remaining -= t;
        dprintfx(D_NEGOTIATE, 0, "Machine %s[%d] assigned %d tasks, tasks remaining = %d, remaining actual = %d\n",
                 a->machine->name().c_str(), a->machine->machine_index, t, acc->worker, remaining);
    }
    if (sorted) sorted->delete_list();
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
