// A placement turned into the own cluster's allocation record, and cut down to the share the main cluster ordered.
#include <algorithm>
#include <new>

#include "cm/machines/cmMachine.h"
#include "cm/multicluster/ClusterChanges.h"
#include "cm/multicluster/MetaData.h"
#include "cm/scheduler/Placement.h"
#include "cm/steps/cmStep.h"
#include "job/cluster/QxMCluster.h"
#include "job/step/Node.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "log/QxExcept.h"

// The caller passes the reported line as a fixed number rather than __LINE__, so edits to this
// file do not change it. The three globals are set before qxexcept() runs, and the do/while
// wrapper keeps the macro a single statement, also under an unbraced if.
#define META_RESOURCES_FATAL(line, ...)        \
    do {                                       \
        _qxexcept_File = "cm/MetaResources";   \
        _qxexcept_Line = (line);               \
        _qxexcept_Exit = 1;                    \
        qxexcept(__VA_ARGS__);                 \
    } while (0)

namespace {

// Scale-across placements are by nodes, with or without blocking. A step
// with a host list or a task geometry has no such placement: it is refused
// with a trace (its user can ask for it, so this must not end the process).
bool node_placement(cmStep* step, const char* fn) {
    // Both conditions must hold: an empty host list and an indicator of zero or less. createMap()
    // and trim() both ask this before they allocate anything, so a refusal leaves nothing to
    // release.
    if (step->host_list.size() == 0 && step->task_geometry_indicator <= 0) return true;
    dprintfx(D_ALWAYS, 0, "%s: step %s asks for a host list or a task geometry, which a scale-across placement cannot divide.\n",
             fn, step->id.c_str());
    return false;
}

// A step without StepVars counts as not blocked, the same reading that
// MetaScheduler::schedule_step() uses, so the division and the cut agree on the kind of step.
bool blocking(cmStep* step) {
    StepVars* v = step->stepVars();
    return v && v->blocking_kind != StepVars::BLOCKING_NONE;
}

// Gives an empty string instead of a null pointer when the allocation or its machine is missing,
// because the result goes straight into a %s.
const char* machine_name(Machine_Allocation* a) { return a && a->machine ? a->machine->name().c_str() : ""; }

// The step's maximum machine count. Not kept in the step: its max_nodes is
// the placement's slot count.
int max_machine_count(cmStep* step) {
    // Null nodes are skipped and a negative maximum counts as 0, so one bad node cannot lower the
    // sum of the others. Maxima of 3, -1 and 2 give 5.
    int n = 0;
    for (int i = 0; i < step->nodeCount(); ++i)
        if (Node* node = step->nodes.at(i)) n += std::max(node->max_instances, 0);
    return n;
}

}  // namespace

// The walk does not stop at a match; the null test on `found` is what makes the first matching set
// win. Null means that there is no such set yet, and createMap() then makes one.
TaskNodeAllocation* MetaResourceAllocation::nodeSetWithTasks(int tasks) const {
    TaskNodeAllocation* found = nullptr;
    forEachNodeSet([&](TaskNodeAllocation* n) {
        if (found == nullptr && n->_tasks_per_node == tasks) found = n;
    });
    return found;
}

// The lookup for trim(). It goes by id and not by tasks, since an ordered set may put fewer tasks
// on a node than the set it is drawn from, while keeping that set's id.
TaskNodeAllocation* MetaResourceAllocation::nodeSetWithId(int id) const {
    TaskNodeAllocation* found = nullptr;
    forEachNodeSet([&](TaskNodeAllocation* n) {
        if (found == nullptr && n->_node_set_id == id) found = n;
    });
    return found;
}

// Groups the placed machines into one set for each distinct task count. With nodes of 4 and 2
// tasks on 3 and 2 machines, the record holds set 4 with 3 machines and set 2 with 2. Two step
// nodes with equal task counts share a set. Null is returned only for a step that node_placement()
// refuses.
MetaResourceAllocation* MetaResourceAllocation::createMap(cmStep* step, Accumulator* placement) {
    static const char* const fn =
        "static MetaResourceAllocation* MetaResourceAllocation::createMap(cmStep*, Accumulator*)";
    if (!node_placement(step, fn)) return nullptr;
    auto* record = new MetaResourceAllocation;
    // Without an own cluster the record is still built, and its cluster name keeps its initial
    // value.
    if (Ref<QxMCluster> own = multicluster::ownCluster(fn)) record->cluster_name = own->name;
    const bool blocked = blocking(step);
    // The index i is used for both the step's nodes and the placement's run lists, so the loop
    // stops at the shorter of the two.
    const int nodes = std::min(step->nodeCount(), placement->max_nodes);
    // Untraced, no machine's record is read: a cache miss a machine.
    const bool traced = dprintf_flag_is_set(D_QUEUES, 0) != 0;
    for (int i = 0; i < nodes; ++i) {
        Node* node = step->nodes.at(i);
        AllocationList& list = placement->run_list[i];
        AllocationList::cursor_t c = nullptr;
        for (Machine_Allocation* a = list.next(c); a; a = list.next(c)) {
            // With blocking, machines of one node may carry different task counts, so the count is
            // read from each machine. Otherwise the node's own total applies to all of its
            // machines; a null node falls back to the machine's count.
            const int tasks = blocked || node == nullptr ? a->tasks_assigned_on_machine : node->totalTasks();
            if (traced)
                dprintfx(D_QUEUES, 0, "%s: Node=%d, machine=\"%s\", numTasks=%d.\n", fn, i, machine_name(a), tasks);
            TaskNodeAllocation* set = record->nodeSetWithTasks(tasks);
            if (set == nullptr) {
                set = new TaskNodeAllocation;
                set->_tasks_per_node = tasks;
                // The task count doubles as the id. It is unique within the record because
                // nodeSetWithTasks() has just found no set with that count.
                set->_node_set_id = tasks;
                record->_task_allocations.insert_last(set);
            }
            set->addMachine(a, fn);
            // The count is raised with each machine added, so that _node_count states how many
            // machines the set holds; trim() compares an ordered count with the machines left in
            // the set.
            ++set->_node_count;
        }
    }
    // The placement and the caller get the same record. trim() later reaches it through the
    // placement's `meta`.
    placement->setMetaResourceAllocation(record);
    return record;
}

// Called on the ordered share, with `full` as the whole placement that createMap() worked on.
// Machines are moved out of the full placement's record into a new placement, so the record
// shrinks and a second call on it finds only what the first one left.
Accumulator* MetaResourceAllocation::trim(cmStep* step, Accumulator* full) {
    static const char* const fn = "Accumulator* MetaResourceAllocation::trim(cmStep*, Accumulator*)";
    if (!node_placement(step, fn)) return nullptr;
    MetaResourceAllocation* have = full ? full->meta : nullptr;
    if (have == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: the placement of step %s holds no allocation record.\n", fn, step->id.c_str());
        return nullptr;
    }
    // Node list 1 is the second node's when the tasks differ from the first's.
    Accumulator* out = nullptr;
    try {
        // Every machine may end up in one list, hence the maximum machine count. The floor of 2
        // keeps run_list[1] valid even for a step with one node or with maxima of 0.
        out = new Accumulator(std::max({max_machine_count(step), step->nodeCount(), 2}));
    } catch (const std::bad_alloc&) {
        META_RESOURCES_FATAL(237, "Out of memory while allocating an Accumulator.\n");
    }
    // No matching release follows in this function, so this reference goes out with the returned
    // pointer.
    out->get_ref("trim");
    out->fabric = full->fabric;
    out->setTaskCount(0);
    const bool blocked = blocking(step);
    Node* first = step->nodeCount() > 0 ? step->nodes.at(0) : nullptr;
    const int first_tasks = first ? first->totalTasks() : 0;
    forEachNodeSet([&](TaskNodeAllocation* p) {
        // Several ordered sets may carry the same id, for example 1 node with 4 tasks and 1 node
        // with 6 from one offered set. Each then takes the next machines from the front of the
        // same source.
        TaskNodeAllocation* from = have->nodeSetWithId(p->_node_set_id);
        if (from == nullptr) {
            dprintfx(D_QUEUES, 0, "SA: CONFUSED! We did not find required node_set_id!\n");
            return;
        }
        // Checked before the loop, because each round takes a machine from `from` and uses it
        // without a null test.
        if (from->machines.size() < p->_node_count) {
            dprintfx(D_QUEUES, 0,
                     "SA: CONFUSED! We did not find sufficient machine for node set id[%d], req[%d], has[%d]!\n",
                     p->_node_set_id, p->_node_count, from->machines.size());
            return;
        }
        // With first_tasks = 8, an ordered set of 8 tasks per node goes to list 0 and one of 4 to
        // list 1. Blocked steps use list 0 throughout, as their varying task counts say nothing
        // about the node.
        const int node = (blocked || p->_tasks_per_node == first_tasks) ? 0 : 1;
        for (int k = 0; k < p->_node_count; ++k) {
            Ref<Machine_Allocation> a = Ref<Machine_Allocation>::adopt(from->takeFirstMachine(), fn);
            dprintfx(D_QUEUES, 0, "SA: pick up mach_alloc, %s, from tnAlloc with node set id [%d].\n",
                     machine_name(a.get()), from->_node_set_id);
            // Blocking may give a machine fewer tasks than the full placement did, so its count is
            // set to the ordered share. This has to come before the total is raised in the next
            // step.
            if (blocked) a->tasks_assigned_on_machine = p->_tasks_per_node;
            // The count is read here because the reference is moved into the run list right after
            // and must not be used from then on.
            out->incrementTaskCount(a->tasks_assigned_on_machine);
            out->run_list[node].insert_last(std::move(a));
        }
    });
    out->setMetaResourceAllocation(this);
    return out;
}
