// Placement by nodes: machines in priority order go to the first node record that still wants machines.
#include <climits>
#include <cstdint>
#include <vector>

#include "cm/machines/cmCpuManager.h"
#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMachineGroup.h"
#include "cm/base/ReasonList.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/AdapterUsage.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/placement/PlacementMemo.h"
#include "cm/scheduler/placement/PlacementSupport.h"
#include "cm/scheduler/TorrixSupport.h"
#include "job/model/BitVector.h"
#include "job/step/Node.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
using namespace placement;

// Walks the machines in order and gives each to the first node record that is not full and accepts
// it, until the records reach their maximum. The counters in the accumulator (master, worker,
// task_count) and the locals unfilled and complete carry the state of a walk. A quick walk may
// come first; if it does not place the step, its traces are cleared and a full walk follows, or an
// earlier result is replayed from the memo. What the walk leaves short of the maximum can still
// succeed through the minimum or preference step at the end.
const char* const kFn = "schedule_by_nodes";

// Clears m out of the lists of the records before upto, so a machine that has been placed does not
// also wait as a non-preferred choice there. The list of record upto itself is not searched.
void drop_from_non_pref(Accumulator* acc, int upto, cmMachine* m) {
    for (int j = 0; j < upto; ++j) {
        UiLink<Machine_Allocation>* c = nullptr;
        for (Machine_Allocation* o = acc->non_pref_list[j].next(c); o; o = acc->non_pref_list[j].next(c)) {
            if (o->machine != m) continue;
            acc->non_pref_list[j].take_at(c, "by_nodes, taken").reset();
        }
    }
}

// What the starter check of check_resources refuses: no room under
// MAX_STARTERS for the node's tasks in the current range.
bool lacks_starters(cmStep* step, cmMachine* m, int tasks) {
    // Data staging steps have their own limit and their own running count. A step without StepVars
    // is held to the ordinary ones.
    StepVars* v = step->stepVars();
    const bool dstg = v && (v->flags & (cmStep::VARS_DSTG_IN | cmStep::VARS_DSTG_OUT)) != 0;
    const int limit = dstg ? m->dstg_max_starters : m->max_starters;
    const ResourceAmount<int>& used = dstg ? m->dstg_tasks_running : m->tasks_running;
    // Added in 64 bits so that a large count cannot overflow. With a limit of 4 and 2 tasks, 2
    // running still fit (4 < 4 is false), while 3 running do not.
    return int64_t{limit} < int64_t{tasks} + used.getVirtual();
}

// Puts the accumulator back as it was before a walk: no machine taken, no mark.
void forget_walk(Accumulator* acc, int records) {
    // Empties the lists instead of restoring a copy, so it is right only for an accumulator that
    // was empty when the walk began. master, worker, unfilled and complete are left to the caller.
    for (int k = 0; k < acc->max_nodes; ++k) {
        while (Ref<Machine_Allocation> a = acc->run_list[k].take_first(kFn)) a.reset();
        while (Ref<Machine_Allocation> a = acc->non_pref_list[k].take_first(kFn)) a.reset();
    }
    acc->task_count = 0;
    if (acc->unusable) acc->unusable->set_all(false);
    for (int k = 0; k < records; ++k) {
        if (acc->reusable[k]) acc->reusable[k]->set_all(false);
        if (acc->checkHistory[k]) acc->checkHistory[k]->set_all(false);
    }
}

// Machines parked in non_pref_list are not counted.
int run_list_machines(Accumulator* acc) {
    int n = 0;
    for (int k = 0; k < acc->max_nodes; ++k) n += acc->run_list[k].count;
    return n;
}
}  // namespace

// Returns 0 when placed, or the answer of torrix::placeStep for a Torrix step; otherwise 1 or -1,
// depending on short_of_reusable.
int Hard::schedule_by_nodes(cmStep* step, Accumulator* acc, unsigned long long, int whatfor) {
    dprintfx(0, D2_MAP, "schedule_by_nodes: Entered\n");
    auto exit = [](int rc) {
        dprintfx(0, D2_MAP, "schedule_by_nodes: Exiting(%d)\n", rc);
        return rc;
    };
    const char* id = step->id.c_str();
    const int records = std::min(node_count(step), acc->max_nodes);
    int wanted = 0, minimum = 0;
    for (int k = 0; k < records; ++k) {
        wanted += node_at(step, k)->max_instances;
        minimum += node_at(step, k)->min_instances;
    }
    // The master takes one of the wanted machines: maxima of 3 and 2 with a master first give
    // master 1 and worker 4.
    acc->master = master_first_node(step) ? 1 : 0;
    acc->worker = wanted - acc->master;
    const int available = map_union_count(step);
    if (available < minimum) {
        StepScheduleResult::storeGlobalScheduleResult(714, "Not enough %s to start step %s completely, available = %d, needed = %d\n",
                                                      "machines", id, available, minimum);
        const string text = string::format("Not enough %s to start step %s, available = %d, needed = %d\n", "machines",
                                           id, available, minimum);
        add_scheduling_reason(text);
        dprintfx(D_NEGOTIATE, 0, "schedule_by_nodes: %s", text.c_str());
        // A scale-across step goes on to the walk even though its maps hold fewer machines than
        // the minimum.
        if (!scale_across(step)) return exit(-1);
    }
    int unfilled = records;
    bool complete = false;
    // A walk that placed nothing is made once for the steps that would see
    // the same machines the same way.
    PlacementMemo& memo = placementMemo();
    WalkKey key;
    const bool watched = memo.beginWalk(*this, step, acc, whatfor, records, key);
    const WalkRecord* again = watched ? memo.walk(*this, key) : nullptr;
    if (again) PlacementMemo::replay(*again, acc, records);
    // Both counters are counted down during a walk, so their starting values are kept for a second
    // one.
    const int first_master = acc->master, first_worker = acc->worker;
    // One walk; a quick one (`quick`) passes over the machines that lack the
    // starters a node needs, which the checks would refuse, and gives up
    // (false) where it could not go on as the full walk would.
    const bool unlogged = dprintf_flag_is_set(D_NEGOTIATE, 0) == 0;
    // The return value says only whether the walk ran its course, not whether the step was placed;
    // that is read from complete and acc, which both walks change directly.
    auto walk_machines = [&](bool quick) -> bool {
        // Belongs to a single walk, so results saved by the quick walk are not carried over into
        // the full one.
        GroupCache cache(step, records, "by_node, release sampleMachAlloc, cleanup.");
        PlacementMemo::MachineSequence order;
        // With a replayed record the sequence is left unfilled, because the outcome has already
        // been put into acc.
        if (!again) memo.machineSequence(*this, whatfor, order);
        for (cmMachine* m = order.next(); m != nullptr; m = order.next()) {
            if (complete) break;
            bool in_any = false;
            // Machines that appear in none of the records' maps are dropped before their lock is
            // taken.
            for (int k = 0; k < records && !in_any; ++k) in_any = in_map(step, k, m);
            if (!in_any) continue;
            // A machine a reservation holds is refused before its lock: its
            // reservation use changes only under "Update Queues", held here.
            if (unlogged && overlaps_reservation(step, m, whatfor, kFn)) continue;
            // A break in the record loop only moves on to the next machine; this flag is what ends
            // the machine loop as well.
            bool end_walk = false;
            ReadGuard ml(m->lock(), kFn);
            const char* mname = m->name().c_str();
            StepScheduleResult::setupMachineScheduleResult(m->name());
            dprintfx(D_NEGOTIATE, 0, "schedule_by_nodes:Step %s is looking at Machine %s, master %d, workers %d, virt preempt cnt=%d\n",
                     id, mname, acc->master, acc->worker, static_cast<int>(m->virtuallyPreemptedStepCount));
            if (overlaps_reservation(step, m, whatfor, kFn)) continue;
            const bool master = master_machine(m);
            // Master and worker places are counted apart, so a master machine is passed over once
            // the master is placed, even if workers are still wanted.
            if ((master && acc->master == 0) || (!master && acc->worker == 0)) continue;
            for (int k = 0; k < records; ++k) {
                Node* node = node_at(step, k);
                if (acc->run_list[k].count >= node->max_instances) {
                    dprintfx(D_NEGOTIATE, 0, "schedule_by_nodes: runlist %d = max instance %d, skip\n", k, node->max_instances);
                    continue;
                }
                // A master machine can only serve record 0.
                if (master && k > 0) break;
                if (!in_map(step, k, m)) continue;
                const int reuse = reuse_check(step, acc, k, m);
                // -2 rules the machine out for the whole step, -1 for this record only.
                if (reuse == -2) break;
                if (reuse == -1) continue;
                if (outside_reservation(step, m, kFn)) continue;
                dprintfx(D_NEGOTIATE, 0, "Machine %d is in [%d] bit map for step %s\n", m->machine_index, k, id);
                const int tasks = initiators(node);
                // With a cap of 8 and 3 tasks per node, two workers bring the count to 6 and a
                // third would make 9. A quick walk gives up here. In the full walk a record with a
                // range ends it, since the minimum may already be met; with a fixed count,
                // scale-across tries the next record, whatfor 1 the next machine, and the rest
                // stop.
                if (acc->task_count + tasks > step->max_cluster_tasks_virtual) {
                    if (quick) return false;
                    if (node->min_instances != node->max_instances) {
                        end_walk = true;
                        break;
                    }
                    dprintfx(D_NEGOTIATE, 0, "Hard::schedule_by_nodes: assigned_tasks(%d) exceeded max_cluster_tasks_virtual(%d).",
                             acc->task_count + tasks, step->max_cluster_tasks_virtual);
                    if (scale_across(step)) {
                        dprintfx(D_NEGOTIATE | 0x2, 0, " Try next type of node for scale-across step.\n");
                        continue;
                    }
                    dprintfx(D_NEGOTIATE | 0x2, 0, " Break.\n");
                    if (whatfor == 1) break;
                    // A fixed node count over the task cap: the placement fails
                    // instead of stopping the process.
                    dprintfx(D_ALWAYS, 0, "schedule_by_nodes: step %s would exceed its task cap %d on machine %s; not placed\n",
                             id, step->max_cluster_tasks_virtual, mname);
                    end_walk = true;
                    break;
                }
                // Tasks differ between records, so only this record is passed over. A reuse of 1
                // is exempt and goes on to the check.
                if (quick && reuse != 1 && lacks_starters(step, m, tasks)) continue;
                Ref<Machine_Allocation> alloc(new Machine_Allocation(), kFn);
                alloc->machine = m;
                int rc = 0, free_slots = 0;
                bool cached = cache.pick(m, k, alloc.get(), rc, free_slots, "by_nodes");
                if (whatfor == 1) {
                    // whatfor 1 ignores any cached result and decides on the requirements alone.
                    if (!requirements_evaluated(step, m) && requirements_check(step, m) != 0) {
                        acc->unusable->set(m->machine_index);
                        rc = -2;
                    } else {
                        rc = 0;
                    }
                } else if (!cached) {
                    rc = check_resources(step, node, alloc.get(), reuse == 1);
                    cache.save(m, k, alloc.get(), rc, -1, "by_nodes", "by_node, save to mach group");
                }
                // A machine with rc 1 is marked reusable but not taken, and the next record is
                // tried.
                if (rc == 0 || rc == 1) {
                    dprintfx(D_NEGOTIATE, 0, "Machine %s is marked reusable for step %s.\n", mname, id);
                    acc->reusable[k]->set(m->machine_index);
                } else if (rc == -2) {
                    acc->unusable->set(m->machine_index);
                }
                if (rc != 0) {
                    if (rc == -2) break;
                    continue;
                }
                dprintfx(D_NEGOTIATE, 0, "Machine %d is reserved for step %s node %d, master %d, worker %d\n",
                         m->machine_index, id, k, acc->master, acc->worker);
                Node* first = node_at(step, 0);
                // Preferences are read from record 0 for all records, and the master is exempt. A
                // machine that does not meet them is parked without touching the counters, so it
                // may be parked for a later record too.
                if (!master && first && !first->preferences.empty()) {
                    const int pref = preferences_met(step, m);
                    dprintfx(D_NEGOTIATE, 0, "Step %s has preferences %s, i = %d \n", id, first->preferences.c_str(), pref);
                    if (pref != 1) {
                        acc->non_pref_list[k].insert_last(std::move(alloc));
                        continue;
                    }
                }
                if (master) {
                    // The master goes to the front of the list, and its tasks are not added to
                    // task_count.
                    acc->run_list[k].insert_first(std::move(alloc));
                    --acc->master;
                } else {
                    acc->run_list[k].insert_last(std::move(alloc));
                    acc->task_count += tasks;
                    --acc->worker;
                }
                drop_from_non_pref(acc, k, m);
                // Runs once per record, because a full record is skipped at the top of the loop.
                if (acc->run_list[k].count >= node->max_instances) --unfilled;
                // Full records are not enough while the master is still missing.
                if (unfilled == 0 && acc->master == 0) complete = true;
                // One machine serves one record, so the remaining records are not tried.
                break;
            }
            if (end_walk) {
                // The walk was cut short by this step's own task cap, and the memo is told so
                // before keepWalk can store the result.
                PlacementMemo::noteStepRead();
                break;
            }
        }
        return true;
    };
    // A step that will be placed is placed by the quick walk on the same
    // machines; the refusals of the machines passed over only matter to a
    // step that is not, which is walked again in full.
    bool placed_quickly = false;
    if (watched && !again) {
        // Its texts are never read: a placed step gives none, and a step
        // not placed is walked again in full from an empty list.
        SchedulingReasons::Mute mute(true);
        // Falling short of the maximum is accepted if the master is placed and minimum_nodes
        // agrees.
        placed_quickly = walk_machines(true) && (complete || (acc->master == 0 && minimum_nodes(step, acc) == 0));
        // The same accumulator is used again, so marks and counters left by the quick walk would
        // distort the full one.
        if (!placed_quickly) {
            forget_walk(acc, records);
            acc->master = first_master;
            acc->worker = first_worker;
            unfilled = records;
            complete = false;
            SchedulingReasons::reasons.clear();
        }
    }
    if (!placed_quickly) {
        (void)walk_machines(false);
        // Only a full walk made here is kept: a quick one passes over machines without recording
        // why, and a replay is already in the memo.
        if (watched && !again) memo.keepWalk(*this, key, acc, records);
    }
    // The minimum is considered only once the master is placed. Steps with preferences go through
    // preference_nodes, which can see the parked machines in acc.
    if (!complete && acc->master == 0) {
        Node* first = node_at(step, 0);
        int rc;
        if (first && !first->preferences.empty()) {
            dprintfx(D_NEGOTIATE, D2_RESERVATION, "AR: Hard::schedule_by_nodes: step %s: whatfor==%d: calling preference_nodes\n", id,
                     whatfor);
            rc = preference_nodes(step, acc, whatfor);
        } else {
            rc = minimum_nodes(step, acc);
        }
        complete = rc == 0;
    }
    // A Torrix step needs its partition as well as its machines.
    if (complete) return exit(step->mode == Step::TORRIX ? torrix::placeStep(*this, step, acc, whatfor) : 0);
    // Here "available" is the number of machines actually placed, while the early refusal reports
    // the machines in the maps.
    const int placed = run_list_machines(acc);
    StepScheduleResult::storeGlobalScheduleResult(714, "Not enough %s to start step %s, available = %d, needed = %d\n",
                                                  "machines", id, placed, minimum);
    const string text =
        string::format("Not enough %s to start step %s, available = %d, needed = %d\n", "machines", id, placed, minimum);
    add_scheduling_reason(text);
    dprintfx(D_NEGOTIATE, 0, "Hard::schedule_by_nodes: %s", text.c_str());
    // A step without records answers 1 without consulting the reusable marks.
    if (records == 0) return exit(1);
    return exit(short_of_reusable(step, acc, false, "by_nodes") ? -1 : 1);
}
