// Node preference: which machines a placement evaluates once, and how node entries and geometry rows are completed.
#include <algorithm>

#include "cm/limits/ClassRec.h"
#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "job/model/BitVector.h"
#include "job/step/Node.h"
#include "log/Log.h"
#include "log/QxExcept.h"

namespace {
// Completes the machine lists of a placement from the candidates gathered in its Accumulator,
// which carries the state the methods share. reuse_check lets a machine be evaluated once per node
// entry. preference_nodes tops up the run lists entry by entry from the non-preferred machines,
// and minimum_nodes only checks them. The other three go by geometry row: process_secondary_nodes
// holds a machine in the slot lists of several rows, move_top_row_down turns slots into run-list
// allocations from the top row on, and preference_nodes_for_tg fills what is left from slots or
// from the non-preferred machines.
bool bit(const BitVector* b, int i) { return b && b->test(i); }

std::vector<Node*> nodesOf(cmStep* s) {
    std::vector<Node*> out;
    UiLink<Node>* c = nullptr;
    for (Node* n = s->nodes.next(c); n; n = s->nodes.next(c)) out.push_back(n);
    return out;
}

// Tasks one machine of the node entry runs.
int perMachine(Node* n) { return n ? n->totalTasks() : 0; }

// The entry count both the step and the placement know.
int entries(cmStep* s, Accumulator* acc) { return std::min(s->nodeCount(), acc->max_nodes); }

// Takes the first allocation of machine m out of the list and releases it.
void dropMachine(AllocationList& list, cmMachine* m, const char* label) {
    UiLink<Machine_Allocation>* c = nullptr;
    for (Machine_Allocation* a = list.next(c); a; a = list.next(c))
        if (a->machine == m) {
            UiLink<Machine_Allocation>* d = nullptr;
            list.take(a, d, label).reset();
            // Leaving at once matters: the cursor still refers to the element just taken out, so
            // the walk must not go on from it.
            return;
        }
}

// Moves the first non-preferred machine of entry n into its run list; the
// entries behind n no longer offer that machine.
void takeNonPreferred(Accumulator* acc, int n, int total, int tasks) {
    // The list must not be empty, since the machine is read from the allocation without a test;
    // both callers check the count first.
    Ref<Machine_Allocation> a = acc->non_pref_list[n].take_first("Hard::preference_nodes");
    // Read before the allocation is moved into the run list, because a no longer holds it
    // afterwards and the loop below still needs the machine.
    cmMachine* m = a->machine;
    acc->run_list[n].insert_last(std::move(a));
    acc->task_count += tasks;
    for (int j = n + 1; j < total; ++j) dropMachine(acc->non_pref_list[j], m, "Hard::preference_nodes");
}

bool masterRequired(cmStep* s) { return s->class_rec && (s->class_rec->flags & ClassRec::MASTER_REQUIRED); }

// The node entry of a geometry row; a row the sequence does not name is its own entry.
int rowEntry(cmStep* s, int row) { return row < s->row_node.size() && s->row_node[row] >= 0 ? s->row_node[row] : row; }

// Looks through the run lists of all entries, not just one, because a machine can wait in the
// slots of one entry after another entry has taken it.
bool placed(Accumulator* acc, cmMachine* m) {
    for (int j = 0; j < acc->max_nodes; ++j) {
        UiLink<Machine_Allocation>* c = nullptr;
        for (Machine_Allocation* a = acc->run_list[j].next(c); a; a = acc->run_list[j].next(c))
            if (a->machine == m) return true;
    }
    return false;
}

// The first slot of entry n whose machine serves no row yet. A machine is
// held back for several rows but runs one of them: once it is placed, its
// slots behind are dropped as they come up.
Slot* firstUnplaced(Accumulator* acc, int n) {
    // A reference to the accumulator's own list head, so that a deletion below changes the list
    // itself. num_slot has to go down with each deletion to stay in step with the list.
    Slot*& head = acc->slots[static_cast<size_t>(n)];
    while (head && placed(acc, head->machine)) {
        cmMachine* m = head->machine;
        Slot::find_delete(&head, m);
        acc->num_slot[static_cast<size_t>(n)]--;
    }
    return head;
}

// The slot's allocation, made when it has none, with one more reference.
Ref<Machine_Allocation> slotAllocation(Slot* slot, const char* label) {
    if (!slot->alloc) {
        auto* a = new (std::nothrow) Machine_Allocation;
        if (!a) {
            _qxexcept_File = "cm/Hard";
            _qxexcept_Line = __LINE__;
            _qxexcept_Exit = 1;
            qxexcept("No storage for a Machine_Allocation.");
        }
        slot->alloc = Ref<Machine_Allocation>(a, label);
    }
    // Set on each call, so an allocation made just above gets its machine too. The slot keeps its
    // own reference and the caller receives another, which lets the run list outlive the slot.
    slot->alloc->machine = slot->machine;
    return Ref<Machine_Allocation>(slot->alloc.get(), label);
}
}  // namespace

// Tells the caller whether machine m still has to be evaluated for entry n: -2 when it is unusable
// for the whole placement, 1 or -1 when it was checked before and is or is not reusable, 0 on the
// first look. The first look also marks the machine as checked, so a caller that gets 0 has to do
// the evaluation then; asking again gives 1 or -1.
int BackfillPlan::reuse_check(cmStep* step, Accumulator* acc, int n, cmMachine* m) {
    const int i = m->machine_index;
    BitVector*& history = acc->checkHistory[n];
    BitVector* reusable = acc->reusable[n];
    dprintfx(D_QUEUES, 0,
             "Machine %d %s bit map state: < unusable, checkHistory[%d], reusable[%d] > = [%c,%c,%c]  for step %s\n", i,
             m->name().c_str(), n, n, bit(acc->unusable, i) ? 'X' : '-', bit(history, i) ? 'X' : '-',
             bit(reusable, i) ? 'X' : '-', step->id.c_str());
    if (bit(acc->unusable, i)) return -2;
    if (bit(history, i)) return bit(reusable, i) ? 1 : -1;
    if (!history) history = new BitVector(0);
    // The map starts empty and grows to the highest index seen: machine 9 makes it 10 bits long.
    // history is a reference, so the new map belongs to the accumulator and serves the next call.
    if (history->size() <= i) history->resize(i + 1);
    history->set(i);
    dprintfx(D_NEGOTIATE, 0, "Machine %s is marked checked for step %s\n", m->name().c_str(), step->id.c_str());
    return 0;
}

// Works in two passes over the entries: the first brings each run list up to min_instances, the
// second adds machines up to max_instances. Entries go in order, so an earlier one has first
// choice of a machine that several offer. Returns 0 when the minimums are met, else -1, and what
// the first pass has moved by then stays moved.
int BackfillPlan::preference_nodes(cmStep* step, Accumulator* acc, int whatfor) {
    const int total = entries(step, acc);
    std::vector<Node*> nodes = nodesOf(step);
    const char* id = step->id.c_str();
    int nodes_to_go = total;
    dprintfx(0, D2_RESERVATION, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", id, nodes_to_go);
    auto trace = [&](int n) {
        dprintfx(0, D2_RESERVATION,
                 "AR: Hard::preference_nodes: step %s: non_pref_list[%d].size()=%d, run_list[%d].size()=%d, "
                 "cm_step->theNode(%d)->minInstances()=%d\n",
                 id, n, acc->non_pref_list[n].count, n, acc->run_list[n].count, n, nodes[n]->min_instances);
    };
    for (int n = 0; n < total; ++n) {
        trace(n);
        while (acc->run_list[n].count < nodes[n]->min_instances && acc->non_pref_list[n].count > 0)
            takeNonPreferred(acc, n, total, perMachine(nodes[n]));
        if (acc->run_list[n].count == nodes[n]->min_instances) --nodes_to_go;
        dprintfx(0, D2_RESERVATION, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", id, nodes_to_go);
    }
    // The extras wait until the minimums are settled; otherwise an early entry could use up
    // machines that a later one needs to run at all.
    if (nodes_to_go != 0) return -1;
    for (int n = 0; n < total; ++n) {
        trace(n);
        while (acc->run_list[n].count < nodes[n]->max_instances && acc->non_pref_list[n].count > 0) {
            const int tasks = perMachine(nodes[n]);
            // Only a reservation's selection is held to the task limit. With 14 tasks assigned, 4
            // per machine and a limit of 16, the next machine would make 18 and is left. The break
            // ends this entry alone, so a later entry with fewer tasks per machine may still grow.
            if (whatfor == 1 && acc->task_count + tasks > step->max_cluster_tasks_virtual) {
                dprintfx(D_NEGOTIATE, D2_RESERVATION, "AR: Hard::preference_nodes: assigned_tasks(%d) exceeded max_cluster_tasks_virtual(%d).\n",
                         acc->task_count + tasks, step->max_cluster_tasks_virtual);
                break;
            }
            takeNonPreferred(acc, n, total, tasks);
        }
    }
    return 0;
}

// Moves nothing, unlike preference_nodes: it reads the run lists as they stand and fails on the
// first entry below its minimum.
int BackfillPlan::minimum_nodes(cmStep* step, Accumulator* acc) {
    const int total = entries(step, acc);
    std::vector<Node*> nodes = nodesOf(step);
    for (int n = 0; n < total; ++n)
        if (acc->run_list[n].count < nodes[n]->min_instances) return -1;
    return 0;
}

// Offers the machine of a to the rows from seq on. It is put in the slots of the row's entry, and
// when other machines were waiting there already it is offered to the next row as well, so one
// machine may stand in several lists. firstUnplaced later sorts out which row gets it.
int BackfillPlan::process_secondary_nodes(cmStep* step, Accumulator* acc, Machine_Allocation* a, int prefer, int seq) {
    const int total = entries(step, acc);
    const char* id = step->id.c_str();
    dprintfx(D_NEGOTIATE, 0, "Process_secondary_nodes: Step %s, master %d, worker %d, seq %d, top row %d, prefer %d\n", id,
             acc->master, acc->worker, seq, acc->top_row, prefer);
    for (;;) {
        while (seq < total && masterRequired(step) && rowEntry(step, seq) == 0) ++seq;
        if (seq >= total) return 0;
        const int n = rowEntry(step, seq);
        if (n < 0 || n >= total) return 0;
        // Each slot takes a reference of its own, since the same allocation may be put in the
        // slots of several rows.
        Ref<Machine_Allocation> held(a, "int Hard::process_secondary_nodes(cmStep*, Accumulator*, Machine_Allocation*, int, int)");
        auto* slot = new Slot;
        slot->machine_index = a->machine ? a->machine->machine_index : 0;
        slot->machine = a->machine;
        slot->prefer = static_cast<unsigned>(prefer);
        slot->alloc = std::move(held);
        const bool was_empty = acc->slots[static_cast<size_t>(n)] == nullptr;
        slot->order_insert(&acc->slots[static_cast<size_t>(n)]);
        acc->num_slot[static_cast<size_t>(n)]++;
        // The list is bounded by the rows from the top row to this one: with top row 2 and seq 4
        // that is 3, as no more than three rows can still ask for a machine. The number cut comes
        // off num_slot.
        const int cut = Slot::within_bound(&acc->slots[static_cast<size_t>(n)], seq - acc->top_row + 1);
        acc->num_slot[static_cast<size_t>(n)] -= cut;
        dprintfx(D_NEGOTIATE, 0, "Process_secondary_nodes: Step %s, n %d, r %d, num_slot %d, seq %d, top row %d\n", id, n,
                 cut, acc->num_slot[static_cast<size_t>(n)], seq + 1, acc->top_row);
        // The entry had no machine before this one, so the machine is left to it and not offered
        // further down.
        if (was_empty) return 0;
        ++seq;
    }
}

// Gives machines to rows from the top row on, for as long as the slots supply them. Returns 1 when
// no master is outstanding and nodes_to_go has reached 0, else 0; top_row then tells the next call
// where to resume.
int BackfillPlan::move_top_row_down(cmStep* step, Accumulator* acc, int& nodes_to_go) {
    const int total = entries(step, acc);
    std::vector<Node*> nodes = nodesOf(step);
    const char* id = step->id.c_str();
    const char* label = "int Hard::move_top_row_down(cmStep*, Accumulator*, int&)";
    dprintfx(D_NEGOTIATE, 0, "Move_top_row_down: Step %s, master %d, worker %d, top row %d\n", id, acc->master,
             acc->worker, acc->top_row);
    for (int i = acc->top_row; i < total; ++i) {
        const int n = rowEntry(step, i);
        if (masterRequired(step) && n == 0) {
            // A master row takes nothing from the slots, so it is stepped over without touching
            // worker or nodes_to_go.
            acc->top_row = i + 1;
            continue;
        }
        if (n < 0 || n >= total) return 0;
        Slot* first = firstUnplaced(acc, n);
        if (!first) return 0;
        const bool has_preferences = nodes[0] && nodes[0]->preferences.length() > 0;
        if (has_preferences && first->prefer == 0) {
            acc->non_pref_list[0].insert_last(slotAllocation(first, label));
            // The row is recorded with the machine, so that preference_nodes_for_tg does not give
            // it to an earlier row. The top row stays where it is, as this row has not been
            // filled.
            acc->non_pref_seq[first->machine_index] = i;
            dprintfx(D_NEGOTIATE, 0,
                     "Move_top_row_down: Step %s has preference - machine %s is saved in non pref. list, list size %d, "
                     "more %d, m %d\n",
                     id, first->machine ? first->machine->name().c_str() : "", acc->non_pref_list[0].count, i, n);
            return 0;
        }
        // The slot itself stays in the list; the next firstUnplaced finds its machine in a run
        // list and removes it then.
        acc->run_list[n].insert_last(slotAllocation(first, label));
        acc->task_count += perMachine(nodes[n]);
        acc->top_row++;
        acc->worker--;
        nodes_to_go--;
        dprintfx(D_NEGOTIATE, 0,
                 "Move_top_row_down: Moving one row down  - Step %s node %d, master %d, worker %d, nodes_to_go %d, more "
                 "%d, top row %d\n",
                 id, n, acc->master, acc->worker, nodes_to_go, i, acc->top_row);
        if (acc->master == 0 && nodes_to_go == 0) return 1;
    }
    return 0;
}

// Walks the rows once and fills entries below their minimum, from the slots first and otherwise
// from non_pref_list[0]. Returns 0 when nodes_to_go reaches 0, else -1.
int BackfillPlan::preference_nodes_for_tg(cmStep* step, Accumulator* acc) {
    const int total = entries(step, acc);
    std::vector<Node*> nodes = nodesOf(step);
    const char* id = step->id.c_str();
    const char* label = "int Hard::preference_nodes_for_tg(cmStep*, Accumulator*)";
    int nodes_to_go = total;
    dprintfx(D_NEGOTIATE, 0, "preference_nodes_for_tg: - Step %s, nodes_to_go %d\n", id, nodes_to_go);
    bool use_slots = true;
    for (int seq = 0; seq < total && nodes_to_go > 0; ++seq) {
        const int n = rowEntry(step, seq);
        if (n < 0 || n >= total) return -1;
        if (acc->run_list[n].count < nodes[n]->min_instances) {
            dprintfx(D_NEGOTIATE, 0, "preference_nodes_for_tg: - Step %s, seq %d, n %d, nodes_to_go %d, non_pref_list size %d\n",
                     id, seq, n, nodes_to_go, acc->non_pref_list[0].count);
            Slot* first = firstUnplaced(acc, n);
            if (use_slots && first) {
                acc->run_list[n].insert_last(slotAllocation(first, label));
                acc->task_count += perMachine(nodes[n]);
                acc->worker--;
                if (acc->run_list[n].count == nodes[n]->min_instances) --nodes_to_go;
                dprintfx(D_NEGOTIATE, 0,
                         "preference_nodes_for_tg : get node from slot - Step %s node %d, worker %d, nodes_to_go %d\n",
                         id, n, acc->worker, nodes_to_go);
                // Skips the count at the foot of the loop, which would take the same entry off
                // nodes_to_go a second time.
                continue;
            }
            if (acc->non_pref_list[0].count == 0) return -1;
            UiLink<Machine_Allocation>* c = nullptr;
            int i = 0;
            for (Machine_Allocation* a = acc->non_pref_list[0].next(c); a; a = acc->non_pref_list[0].next(c), ++i) {
                dprintfx(D_NEGOTIATE, 0, "preference_nodes_for_tg: - Step %s, list size %d, i %d, machine %s\n", id,
                         acc->non_pref_list[0].count, i, a->machine ? a->machine->name().c_str() : "");
                const int recorded = a->machine ? acc->non_pref_seq[a->machine->machine_index] : 0;
                // A machine recorded at row 3 is passed over for row 2 and may serve row 3 or a
                // later one. One that already runs an entry is passed over too.
                if (recorded > seq || placed(acc, a->machine)) continue;
                UiLink<Machine_Allocation>* d = nullptr;
                acc->run_list[n].insert_last(acc->non_pref_list[0].take(a, d, label));
                acc->task_count += perMachine(nodes[n]);
                acc->worker--;
                break;
            }
        }
        if (acc->run_list[n].count == nodes[n]->min_instances)
            --nodes_to_go;
        else
            use_slots = false;
    }
    return nodes_to_go == 0 ? 0 : -1;
}
