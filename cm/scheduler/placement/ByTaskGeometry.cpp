// Placement by task geometry: sequence positions filled from the top row down, later positions held back.
#include <climits>

#include "cm/machines/cmCpuManager.h"
#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/AdapterUsage.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/placement/PlacementSupport.h"
#include "job/model/BitVector.h"
#include "job/step/Node.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
using namespace placement;

// Places a step whose sequence positions map to node records, offering it one machine at a time.
// schedule_by_task_geometry sets the counters in the Accumulator and walks the machines;
// check_all_nodes looks for the first position a machine can serve, then books it through take,
// saves it as non-preferred or hands it to BackfillPlan. top_row is the position that workers must
// fill next, and records_left counts down to completion. The counters have to be set before the
// first machine is checked, because check_all_nodes and take only adjust them.
const char* const kFn = "schedule_by_task_geometry";

// Node record of sequence position s.
int record_of(cmStep* step, int s) {
    // A missing or negative entry falls back to the position itself: with row_node {2, -1},
    // position 0 gives record 2, position 1 gives 1 and position 5 gives 5.
    return s < step->row_node.size() && step->row_node[s] >= 0 ? step->row_node[s] : s;
}

bool full(cmStep* step, Accumulator* acc, int n) { return acc->run_list[n].count >= node_at(step, n)->max_instances; }

// Earliest sequence position the machine may be tried at. An index outside node_qualified gives 0,
// which rules out no position.
int first_position(cmStep* step, cmMachine* m) {
    const int i = m->machine_index;
    return i >= 0 && i < step->node_qualified.size() ? step->node_qualified[i] : 0;
}

// The machine serves position n; the entries before n no longer offer it
// as a machine that misses the preferences.
void take(cmStep* step, Accumulator* acc, int n, Ref<Machine_Allocation> a, int& records_left) {
    --records_left;
    // Read before the reference moves into a run list, since the loop over the earlier entries
    // still compares against it.
    cmMachine* m = a->machine;
    if (master_machine(m)) {
        // A master machine goes to the front and adds nothing to task_count; a worker goes to the
        // back and adds its record's initiators.
        acc->run_list[n].insert_first(std::move(a));
        --acc->master;
    } else {
        acc->run_list[n].insert_last(std::move(a));
        acc->task_count += initiators(node_at(step, n));
        --acc->worker;
    }
    for (int j = 0; j < n; ++j) {
        UiLink<Machine_Allocation>* c = nullptr;
        for (Machine_Allocation* o = acc->non_pref_list[j].next(c); o; o = acc->non_pref_list[j].next(c))
            if (o->machine == m) {
                UiLink<Machine_Allocation>* d = nullptr;
                acc->non_pref_list[j].take(o, d, "check_all_nodes").reset();
                // Ends the walk at the match, so the cursor is not advanced after its entry has
                // left the list.
                break;
            }
    }
}
}  // namespace

// Returns 1 once the last record is filled and 0 when the caller should offer the next machine;
// other results come from BackfillPlan, and any nonzero one ends the caller's loop. The caller
// holds the machine's read lock.
int Hard::check_all_nodes(cmStep* step, Accumulator* acc, cmMachine* m, int& records_left, int whatfor) {
    const char* id = step->id.c_str();
    const char* mname = m->name().c_str();
    dprintfx(D_NEGOTIATE, 0, "Check_all_nodes: Machine %s, step %s, top row %d\n", mname, id, acc->top_row);
    Node* first = node_at(step, 0);
    const bool has_prefs = first && !first->preferences.empty();
    int prefer = 1;
    if (has_prefs) {
        prefer = preferences_met(step, m) == 1 ? 1 : 0;
        dprintfx(D_NEGOTIATE, 0, "Step %s has preferences %s, prefer = %d \n", id, first->preferences.c_str(), prefer);
    }
    const bool master = master_machine(m);
    const int records = std::min(node_count(step), acc->max_nodes);
    Ref<Machine_Allocation> alloc;
    int s = 0, n = 0;
    for (; s < records; ++s) {
        n = record_of(step, s);
        if (full(step, acc, n)) {
            dprintfx(D_NEGOTIATE, 0, "Check_all_nodes: Runlist for n %d = max instance %d\n", n, node_at(step, n)->max_instances);
            continue;
        }
        // Master machines serve record 0 alone, and workers stay off record 0 when the step wants
        // its master first.
        if (master ? n != 0 : (n == 0 && master_first_node(step))) continue;
        dprintfx(D_NEGOTIATE, 0, "Check_all_nodes: Machine %d is in [%d] bit map for step %s and index is %d\n",
                 m->machine_index, n, id, s);
        if (s < first_position(step, m)) continue;
        const int reuse = reuse_check(step, acc, n, m);
        // -2 drops the machine for all positions, -1 for this one only; 1 is passed on to
        // check_resources as the reusable mark.
        if (reuse == -2) return 0;
        if (reuse == -1) continue;
        dprintfx(D_NEGOTIATE, 0, "Check_all_nodes: Machine %s, step %s, node qualified %d, seq %d \n", mname, id,
                 first_position(step, m), s);
        Ref<Machine_Allocation> a(new Machine_Allocation(),
                                  "int Hard::check_all_nodes(cmStep*, Accumulator*, cmMachine*, int&, int)",
                                  "check_all_nodes");
        a->machine = m;
        int rc = 0;
        // In this mode only the requirements are tested; rc stays 0, so free resources play no
        // part.
        if (whatfor == 1) {
            if (!requirements_evaluated(step, m) && requirements_check(step, m) != 0) {
                acc->unusable->set(m->machine_index);
                return 0;
            }
        } else {
            rc = check_resources(step, node_at(step, n), a.get(), reuse == 1);
        }
        if (rc == -2) {
            acc->unusable->set(m->machine_index);
            return 0;
        }
        if (rc != 0 && rc != 1) continue;
        dprintfx(D_NEGOTIATE, 0, "Machine %s is marked reusable for step %s.\n", mname, id);
        acc->reusable[n]->set(m->machine_index);
        // Marked reusable but not placeable here now, so the next position is tried.
        if (rc == 1) continue;
        alloc = std::move(a);
        break;
    }
    if (!alloc) return 0;
    dprintfx(D_NEGOTIATE, 0, "Check_all_nodes: Machine %d is reserved for step %s node %d, master %d, worker %d, seq %d\n",
             m->machine_index, id, n, acc->master, acc->worker, s);
    // After the loop s and n still name the position and record that accepted the machine. Only
    // the top row may be filled directly; a master is exempt because it does not take part in the
    // row order.
    if (s == acc->top_row || master) {
        if (!has_prefs || master || prefer == 1) {
            take(step, acc, n, std::move(alloc), records_left);
            // With top_row 1, a worker accepted at position 1 moves it to 2, and move_top_row_down
            // then continues from there.
            if (!master) acc->top_row = s + 1;
            if (acc->master == 0 && records_left == 0) return 1;
            return master ? 0 : BackfillPlan::move_top_row_down(step, acc, records_left);
        }
        acc->non_pref_list[0].insert_last(std::move(alloc));
        // The position is remembered by machine index because the entry goes to list 0 whatever
        // its record. top_row and records_left stay as they were, so the position remains open.
        acc->non_pref_seq[m->machine_index] = s;
        dprintfx(D_NEGOTIATE, 0,
                 "Check_all_nodes: Step %s has preference - machine %s is saved in non pref. list, seq %d, list size %d\n",
                 id, mname, s, acc->non_pref_list[0].count);
        return 0;
    }
    return BackfillPlan::process_secondary_nodes(step, acc, alloc.get(), prefer, s);
}

// Returns 0 when the step is placed, -1 when short_of_reusable reports a shortage and 1 otherwise.
int Hard::schedule_by_task_geometry(cmStep* step, Accumulator* acc, unsigned long long, int whatfor) {
    dprintfx(0, D2_MAP, "schedule_by_task_geometry: Entered\n");
    const int records = std::min(node_count(step), acc->max_nodes);
    acc->master = master_first_node(step) ? 1 : 0;
    acc->worker = records - acc->master;
    // Workers skip record 0 when a master is wanted, so if position 0 maps to it their top row
    // starts at 1. Three records with a master give master 1, worker 2 and records_left 3.
    acc->top_row = acc->master == 1 && record_of(step, 0) == 0 ? 1 : 0;
    int records_left = records;
    int rc = 0;
    for (cmMachine* m : machine_order(whatfor)) {
        if (rc != 0) break;
        if (!in_map(step, 0, m)) continue;
        ReadGuard ml(m->lock(), kFn);
        StepScheduleResult::setupMachineScheduleResult(m->name());
        dprintfx(D_NEGOTIATE, 0,
                 "schedule_by_task_geometry:Step %s is looking at Machine %s, master %d, workers %d, virt preempt cnt=%d\n",
                 step->id.c_str(), m->name().c_str(), acc->master, acc->worker, static_cast<int>(m->virtuallyPreemptedStepCount));
        if (overlaps_reservation(step, m, whatfor, kFn)) continue;
        const bool master = master_machine(m);
        // No place of this machine's kind is left, so the remaining checks would be wasted.
        if ((master && acc->master == 0) || (!master && acc->worker == 0)) continue;
        if (outside_reservation(step, m, kFn)) continue;
        rc = check_all_nodes(step, acc, m, records_left, whatfor);
    }
    Node* first = node_at(step, 0);
    // Positions still open take the held-back machines and those that miss the preferences.
    if (rc != 1 && acc->master == 0 && first && !first->preferences.empty() &&
        BackfillPlan::preference_nodes_for_tg(step, acc) == 0)
        rc = 1;
    if (rc == 1) {
        dprintfx(0, D2_MAP, "schedule_by_task_geometry: Exiting(%d)\n", 0);
        return 0;
    }
    const int result = short_of_reusable(step, acc, true, "by_task_geo") ? -1 : 1;
    dprintfx(0, D2_MAP, "schedule_by_task_geometry: Exiting(%d)\n", result);
    return result;
}
