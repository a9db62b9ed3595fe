// Placement by task geometry: sequence positions filled from the top row down, later positions held back.
#include <climits>

#include "cm/cycle/Scheduler.h"
#include "cm/process/cm.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/AdapterUsage.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/placement/PlacementSupport.h"
#include "job/model/BitVector.h"
#include "job/step/Node.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
using namespace placement;

const char* const kFn = "schedule_by_task_geometry";

// Node record of sequence position s.
int record_of(cmStep* step, int s) {
    return s < step->row_node.size() && step->row_node[s] >= 0 ? step->row_node[s] : s;
}

bool full(cmStep* step, Accumulator* acc, int n) { return acc->run_list[n].count >= node_at(step, n)->max_instances; }

int first_position(cmStep* step, cmMachine* m) {
    const int i = m->machine_index;
    return i >= 0 && i < step->node_qualified.size() ? step->node_qualified[i] : 0;
}

void forget_held(Accumulator* acc, cmMachine* m) {
    for (Slot*& head : acc->slots) Slot::find_delete(&head, m);
}

void take(cmStep* step, Accumulator* acc, int n, Machine_Allocation* a, int& records_left) {
    --records_left;
    if (master_machine(a->machine)) {
        acc->run_list[n].insert_first(a);
        --acc->master;
    } else {
        acc->run_list[n].insert_last(a);
        acc->task_count += initiators(node_at(step, n));
        --acc->worker;
    }
    forget_held(acc, a->machine);
}

// Fills the positions below the top row from the machines held back for them.
int move_top_row_down(cmStep* step, Accumulator* acc, int& records_left) {
    const int records = std::min(node_count(step), acc->max_nodes);
    while (acc->top_row < records) {
        const int n = record_of(step, acc->top_row);
        if (full(step, acc, n)) {
            ++acc->top_row;
            continue;
        }
        Slot* held = acc->slots[static_cast<size_t>(n)];
        while (held && in_run_lists(acc, held->machine)) held = held->next;
        if (held == nullptr) break;
        Machine_Allocation* a = held->alloc;
        a->get_ref("move_top_row_down");
        take(step, acc, n, a, records_left);
        ++acc->top_row;
    }
    return records_left == 0 && acc->master == 0 ? 1 : 0;
}
}  // namespace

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
        if (master ? n != 0 : (n == 0 && master_first_node(step))) continue;
        dprintfx(D_NEGOTIATE, 0, "Check_all_nodes: Machine %d is in [%d] bit map for step %s and index is %d\n",
                 m->machine_index, n, id, s);
        if (s < first_position(step, m)) continue;
        const int reuse = reuse_check(step, acc, n, m);
        if (reuse == -2) return 0;
        if (reuse == -1) continue;
        dprintfx(D_NEGOTIATE, 0, "Check_all_nodes: Machine %s, step %s, node qualified %d, seq %d \n", mname, id,
                 first_position(step, m), s);
        Ref<Machine_Allocation> a(new Machine_Allocation(),
                                  "int Hard::check_all_nodes(cmStep*, Accumulator*, cmMachine*, int&, int)",
                                  "check_all_nodes");
        a->machine = m;
        int rc = 0;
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
        if (rc == 1) continue;
        alloc = std::move(a);
        break;
    }
    if (!alloc) return 0;
    dprintfx(D_NEGOTIATE, 0, "Check_all_nodes: Machine %d is reserved for step %s node %d, master %d, worker %d, seq %d\n",
             m->machine_index, id, n, acc->master, acc->worker, s);
    if (s == acc->top_row || master) {
        if (!has_prefs || master || prefer == 1) {
            take(step, acc, n, alloc.release(), records_left);
            if (!master) acc->top_row = s + 1;
            if (acc->master == 0 && records_left == 0) return 1;
            return master ? 0 : move_top_row_down(step, acc, records_left);
        }
        acc->non_pref_list[0].insert_last(alloc.release());
        acc->non_pref_seq[m->machine_index] = s;
        dprintfx(D_NEGOTIATE, 0,
                 "Check_all_nodes: Step %s has preference - machine %s is saved in non pref. list, seq %d, list size %d\n",
                 id, mname, s, acc->non_pref_list[0].count);
        return 0;
    }
    auto* held = new Slot();
    held->machine_index = m->machine_index;
    held->machine = m;
    held->slot_key = s;
    held->prefer = static_cast<unsigned>(prefer);
    held->alloc = alloc.release();
    held->order_insert(&acc->slots[static_cast<size_t>(n)]);
    ++acc->num_slot[static_cast<size_t>(n)];
    return 0;
}

int Hard::schedule_by_task_geometry(cmStep* step, Accumulator* acc, unsigned long long, int whatfor) {
    dprintfx(0, D2_MAP, "schedule_by_task_geometry: Entered\n");
    const int records = std::min(node_count(step), acc->max_nodes);
    acc->master = master_first_node(step) ? 1 : 0;
    acc->worker = records - acc->master;
    acc->top_row = acc->master == 1 && record_of(step, 0) == 0 ? 1 : 0;
    int records_left = records;
    int rc = 0;
    for (cmMachine* m : machine_order(whatfor)) {
        if (rc != 0) break;
        if (!in_map(step, 0, m)) continue;
        ReadGuard ml(m->lock(), kFn);
        dprintfx(D_NEGOTIATE, 0,
                 "schedule_by_task_geometry:Step %s is looking at Machine %s, master %d, workers %d, virt preempt cnt=%d\n",
                 step->id.c_str(), m->name().c_str(), acc->master, acc->worker, m->virtuallyPreemptedStepCount);
        if (overlaps_reservation(step, m, whatfor, kFn)) continue;
        const bool master = master_machine(m);
        if ((master && acc->master == 0) || (!master && acc->worker == 0)) continue;
        if (outside_reservation(step, m, kFn)) continue;
        rc = check_all_nodes(step, acc, m, records_left, whatfor);
    }
    Node* first = node_at(step, 0);
    if (rc != 1 && acc->master == 0 && first && !first->preferences.empty()) {
        // Positions still open take the machines that miss the preferences, in the order they were found.
        while (acc->non_pref_list[0].count > 0 && records_left > 0) {
            Ref<Machine_Allocation> a =
                Ref<Machine_Allocation>::adopt(acc->non_pref_list[0].delete_first(), "by_task_geo, unused");
            int pos = acc->top_row;
            while (pos < records && full(step, acc, record_of(step, pos))) ++pos;
            if (pos >= records || in_run_lists(acc, a->machine)) continue;
            take(step, acc, record_of(step, pos), a.release(), records_left);
            acc->top_row = pos + 1;
            move_top_row_down(step, acc, records_left);
        }
        if (records_left == 0) rc = 1;
    }
    if (rc == 1) {
        dprintfx(0, D2_MAP, "schedule_by_task_geometry: Exiting(%d)\n", 0);
        return 0;
    }
    const int result = short_of_reusable(step, acc, true, "by_task_geo") ? -1 : 1;
    dprintfx(0, D2_MAP, "schedule_by_task_geometry: Exiting(%d)\n", result);
    return result;
}
