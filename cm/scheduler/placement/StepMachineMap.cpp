// The step machine map: per machine whether and with how many tasks it could ever serve a step, and why not.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/cycle/Scheduler.h"
#include "cm/steps/cmJob.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMachineGroup.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/AdapterUsage.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/placement/PlacementMemo.h"
#include "cm/scheduler/placement/PlacementSupport.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/Resource.h"
#include "job/machine/RunPolicy.h"
#include "job/model/BitVector.h"
#include "job/step/Node.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
using placement::D2_MAP;
using placement::initiators;

// A step with task geometry uses a single step vector for all its nodes, and the node chosen on
// each machine is kept as a sequence number instead.
bool geometry(cmStep* s) { return s->task_geometry_indicator > 0; }

// A step without a job counts as batch.
bool interactive(cmStep* s) {
    Job* j = s->job();
    return j && j->job_type != 0;
}

// Tasks the machine's consumables could ever serve of the node (totals, not what is free).
int consumable_capacity(Node* node, cmMachine* m) {
    // Each resource allows total / amount whole shares, and the scarcest one decides. With a total
    // of 10, an amount of 3 and 4 initiators on the node, 3 shares fit and the result is 12 tasks.
    // The remainder of the division is lost on purpose, as part of a share serves nothing.
    QxCluster* cluster = QxCluster::thisCluster();
    int64_t fit = INT_MAX;
    for (const auto& [name, amount] : node->resourcesOnMachine(1)) {
        // The machine's own resource comes first, and the cluster's floating one is asked only
        // when the machine has none of that name. A resource found in neither place counts as a
        // total of 0, which brings the whole capacity down to 0.
        QxResource* r = m->resources.find(name.c_str());
        if (r == nullptr && cluster) r = cluster->floating_resources.find(name.c_str());
        const int64_t total = r ? std::max<int64_t>(r->total, 0) : 0;
        fit = std::min(fit, total / amount);
    }
    // INT_MAX means that no resource set a limit. It must leave before the multiplication so that
    // it stays recognisable as no limit.
    if (fit == INT_MAX) return INT_MAX;
    const int64_t tasks = fit * std::max(initiators(node), 1);
    return tasks > INT_MAX ? INT_MAX : static_cast<int>(tasks);
}

// Keeps INT_MAX usable as "no limit" through a multiplication: INT_MAX times 4 stays INT_MAX
// instead of wrapping, while 3 times 4 gives 12. A negative product is also turned into no limit.
int clamp_product(int a, int b) {
    const int64_t p = int64_t{a} * b;
    return p < 0 || p > INT_MAX ? INT_MAX : static_cast<int>(p);
}

// A missing vector or an index past its end is ignored, since a vector made for fewer machines has
// no bit to clear. The index itself must not be negative.
void clear_bit(BitVector* v, int i) {
    if (v && i < v->size()) v->clear(i);
}

// The map entry of one machine, its step-vector bits and its task-geometry node.
struct Evaluation {
    // Above 0 this is the number of tasks the machine could serve, below 0 the reason why it is
    // refused. 0 reads as not made yet, so a machine whose limits come to 0 is evaluated again at
    // the next look.
    int entry = 0;
    // One bit for each step vector: one per node, or a single one with task geometry. The caller
    // uses the bits only when the entry is positive.
    std::vector<bool> bits;
    // Index of the node the machine serves under task geometry, -1 when there is none.
    int seq = -1;
};

// Runs the checks in a fixed order and lets the first machine-wide refusal decide the code, so
// moving a check changes the reason reported. Codes made here are -1 run class, -2 mode, -3
// consumables, -5 class initiators, -6 rset and -7 adapters. The step is not written to; the
// caller stores the result, possibly for several machines. The caller holds the machine's read
// lock during the call.
Evaluation evaluate(Scheduler& sched, cmStep* step, cmMachine* m, int vectors, int per_machine) {
    Evaluation ev;
    ev.bits.assign(static_cast<size_t>(vectors), false);
    const char* mname = m->name().c_str();
    RunClassRec* rc = placement::runclass_of(m, step->class_rec);
    if (rc == nullptr) {
        ev.entry = -1;
        return ev;
    }
    dprintfx(D_NEGOTIATE, 0, "create_vector_map: pass runclass check\n");
    // A machine without a run policy is treated as batch. A mode that is neither "batch" nor
    // "interactive" passes both kinds of step.
    const string mode = m->runpolicy ? m->runpolicy->machine_mode : string("batch");
    dprintfx(D_NEGOTIATE, 0, "create_vector_map: machine %s mode is %s\n", mname, mode.c_str());
    if ((interactive(step) && mode == "batch") || (!interactive(step) && mode == "interactive")) {
        ev.entry = -2;
        return ev;
    }
    dprintfx(D_NEGOTIATE, 0, "create_vector_map: pass machine mode check\n");
    // The capacity is worked out for node 0 and compared with per_machine, which the caller takes
    // from the last node. A step without nodes has no consumable limit.
    Node* first = placement::node_at(step, 0);
    const int consumable = first ? consumable_capacity(first, m) : INT_MAX;
    if (consumable < per_machine) {
        ev.entry = -3;
        return ev;
    }
    // Data stage classes have a starter limit of their own in the run policy. Without a policy the
    // machine's own limit holds for every class.
    int starters = m->runpolicy ? (step->class_rec && step->class_rec->isDataStage() ? m->runpolicy->max_dstg_starters
                                                                                      : m->runpolicy->max_starters)
                                : m->max_starters;
    // A negative starter limit means unlimited, and as INT_MAX it drops out of the minimum below.
    if (starters < 0) starters = INT_MAX;
    if (rc->max_initiators < per_machine) {
        ev.entry = -5;
        return ev;
    }
    dprintfx(D_NEGOTIATE, D2_RESERVATION, "AR: %s: machine_max_starters = %d, initiators for job class %s = %d\n", mname, starters,
             step->class_rec ? step->class_rec->className() : "", rc->max_initiators);
    // The ceiling that holds whichever node is placed: 8 class initiators, consumables for 12 and
    // 6 starters give 6. A node that needs more initiators than this is passed over in the loop.
    const int limit = std::min({rc->max_initiators, consumable, starters});
    // Both live outside the loop because the entry is made from them after it, so they carry the
    // values of the node that was checked last. INT_MAX stands until a check gives a limit.
    int r = INT_MAX, adapters = INT_MAX;
    const int nodes = placement::node_count(step);
    for (int j = 0; j < nodes; ++j) {
        Node* node = placement::node_at(step, j);
        const int inits = initiators(node);
        // With a host list a node fits only the host its own index names. A node passed over here
        // leaves its bit false but sets no refusal code, so the entry can be positive for a
        // machine that has no bit set.
        if (step->host_list.size() > 0) {
            const int h = node->host_list_index;
            if (h < 0 || h >= step->host_list.size() || !placement::names_machine(step->host_list[h], m)) continue;
        }
        if (limit < inits) continue;
        dprintfx(D_NEGOTIATE, 0, "passed checking max count,consumable resource and MAX_STARTERS\n");
        // A scratch allocation for this node alone: the two usage checks work on it and it is
        // dropped before the next node, so nothing is reserved on the machine.
        Ref<Machine_Allocation> tmp(new Machine_Allocation(), "create_vector_map");
        tmp->machine = m;
        r = INT_MAX;
        bool skip = false, stop = false;
        // When machine and step both have rset support type 3 the check is left out and r stays
        // without a limit.
        if (!(m->get_rset_support_type() == 3 && step->rset_support_type == 3)) {
            // Code -1 rules out this node only, while -2 ends the search over the nodes.
            const int code = sched.check_rset_usage(step, node, tmp.get(), 1, r);
            if (code != 0) {
                // Only the last node writes a refusal code, so a failure of an earlier node alone
                // does not refuse the machine. With two nodes, where node 0 gets -1 and node 1
                // passes, the entry stays positive and the bits are false, true.
                if (j == nodes - 1) ev.entry = -6;
                if (code == -1) skip = true;
                if (code == -2) stop = true;
            }
        }
        if (!skip && !stop) {
            // A step without adapter requirements has no adapter limit. A count of 0 rules the
            // node out in the same way as a failed rset check.
            adapters = step->adapter_reqs.size() > 0 ? sched.check_adapter_usage(step, node, tmp.get(), SERVICE_EVER, 2) : INT_MAX;
            if (adapters == 0) {
                if (j == nodes - 1) ev.entry = -7;
                skip = true;
            } else {
                dprintfx(D_NEGOTIATE, 0, "%s AFNT: Pass MCM check, max_adapter_tasks=%d\n", mname, adapters);
                // Both counts are per set of initiators and become tasks here: 3 sets of 4
                // initiators are 12 tasks. This makes them comparable with limit, which is already
                // in tasks.
                r = clamp_product(r, inits);
                adapters = clamp_product(adapters, inits);
                dprintfx(D_NEGOTIATE, D2_RESERVATION, "AR: Pass adapter check, max_adapter_tasks=%d\n", adapters);
            }
        }
        tmp.reset();
        if (stop) break;
        if (skip) continue;
        // Task geometry takes the first node that passes. Its index goes to seq because the single
        // vector bit cannot tell which node it was, and stopping here keeps r and adapters at the
        // values of that node.
        if (geometry(step)) {
            ev.bits[0] = true;
            ev.seq = j;
            dprintfx(D_NEGOTIATE, 0, "Step %s seq = %d, n = %d, machine index = %d\n", step->id.c_str(), j, j,
                     m->machine_index);
            break;
        }
        ev.bits[static_cast<size_t>(j)] = true;
    }
    // A refusal code from the last node must survive, so the minimum is taken only without one. A
    // limit of 6, 12 tasks by rset and no adapter limit give 6.
    if (ev.entry >= 0) ev.entry = std::min({limit, r, adapters});
    return ev;
}
// What a quiet look at every machine reads: the step's entries (0 when
// one is not made yet: that look evaluates it), the machines at their
// indexes (`index_sum`, PlacementMemo::indexSum), the step's class and
// sizes and the text it would append to.
uint64_t quiet_key_of(cmStep* step, uint64_t index_sum, int machines, unsigned epoch, int per_machine,
                      int64_t minimum) {
    // Each value is folded in by xor and multiply, so the order of the mix calls is part of the
    // key. The same function makes the stored key and the one compared with it, which keeps both
    // in step.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    mix(epoch);
    mix(static_cast<uint64_t>(machines));
    mix(static_cast<uint64_t>(per_machine));
    mix(static_cast<uint64_t>(minimum));
    // The class record counts by its address, not by its contents.
    mix(reinterpret_cast<uintptr_t>(step->class_rec));
    mix(interactive(step));
    // Weighted sums: no chain from one machine to the next, and an entry
    // or machine changed at one place always changes its sum.
    TaskEntries& all = step->max_machine_tasks;
    // 0 means that no key can be made: the table is too short for the machines, or an entry is
    // still to be evaluated. The caller then walks the machines.
    if (all.size() < machines) return 0;
    const TaskEntries::WeightedSum e = all.weightedSum(machines);
    if (e.unmade) return 0;
    mix(e.sum);
    mix(index_sum);
    // The text is part of the key, so a text changed since the last look forces a new walk instead
    // of being kept as that look's result.
    for (const char* c = step->static_reason_text.c_str(); *c; ++c) mix(static_cast<unsigned char>(*c));
    // 0 is reserved for "no key", so a hash that happens to be 0 is moved to 1.
    return h == 0 ? 1 : h;
}

}  // namespace

// Maps one step, or every step the job's coschedule iteration gives when flag 0x20 is set and the
// step has a job.
void Scheduler::create_vector_map(cmStep* step) {
    StepVars* v = step->stepVars();
    if (v == nullptr || (v->flags & 0x20) == 0 || step->cm_job.get() == nullptr) {
        do_create_vector_map(step);
        return;
    }
    // Position of the iteration, handed from the first call to each following one.
    UiLink<Step>* c = nullptr;
    for (cmStep* s = step->cm_job->getFirstCoscheduleStep(c); s; s = step->cm_job->getNextCoscheduleStep(c)) {
        // The step passed in is mapped without a guard here, so the caller is relied on to hold
        // it; the other steps are write-locked one at a time while their map is made.
        if (s == step) {
            do_create_vector_map(s);
            continue;
        }
        StepWriteGuard g(s, "void Scheduler::create_vector_map(cmStep*)", __LINE__);
        do_create_vector_map(s);
    }
}

// Works in stages: size the vectors, compare the step's minimum with what the cluster could give,
// then fill the map in one of three ways. It takes a map kept for the same shape, reuses the
// step's last look when its key still matches, or walks the machines. The key and the map for the
// memo come last, because they depend on the finished entries and text.
void Scheduler::do_create_vector_map(cmStep* step) {
    QxCluster* cluster = QxCluster::thisCluster();
    if (cluster && cluster->isScaleAcrossMain()) return;
    ProcessView* p = ProcessView::current();
    if (p == nullptr) return;
    dprintfx(0, D2_MAP, "do_create_vector_map: Entered\n");
    dprintfx(D_NEGOTIATE, D2_RESERVATION, "AR: Create_vector_map is called for step %s\n", step->id.c_str());
    const int nodes = placement::node_count(step);
    // The initiators of the last node stand for what one machine must hold; 0 for a step without
    // nodes.
    const int per_machine = nodes > 0 ? initiators(placement::node_at(step, nodes - 1)) : 0;
    const int vectors = geometry(step) ? 1 : nodes;
    // Counts the slots of the index, some of which may be empty, so every use of a slot tests for
    // null.
    const int machines = p->machineIndex().size();
    // A step that never had a map takes the map of an earlier step of its
    // shape this cycle when no machine changed since: the walk below would
    // find the same.
    placement::MapShape shape;
    // Maps are shared only under BACKFILL and not while tracing, as a map taken over skips the
    // walk and its trace lines.
    const bool shaped = type() == BACKFILL && !placement::PlacementMemo::tracing() &&
                        placement::PlacementMemo::shapeOf(step, shape);

    bool grow = true;
    // Too few vectors or a wanted remap drop the old map completely, so each entry starts again at
    // 0. A map that is only too short for the machines is kept and widened, which preserves its
    // entries.
    if (step->node_machines.size() > 0 && step->node_machines[0]) {
        if (step->node_machines.size() < vectors) {
            dprintfx(D_NEGOTIATE, 0, "Step previously had %d Node objects, reallocating step_vector with %d entries\n",
                     step->node_machines.size(), vectors);
            // The step owns its vectors through plain pointers, so they are deleted before the
            // list is cleared.
            for (int i = 0; i < step->node_machines.size(); ++i) delete step->node_machines[i];
            step->node_machines.clear();
            step->max_machine_tasks.clear();
            delete step->usable_machines;
            step->usable_machines = nullptr;
        } else if (step->remap_wanted > 0) {
            dprintfx(D_QUEUES, 0, "create_vector_map: recreate_step_vector = %d\n", step->remap_wanted);
            for (int i = 0; i < step->node_machines.size(); ++i) delete step->node_machines[i];
            step->node_machines.clear();
            step->max_machine_tasks.clear();
            delete step->usable_machines;
            step->usable_machines = nullptr;
        } else if (step->node_machines[0]->size() >= machines) {
            grow = false;
        } else {
            dprintfx(D_NEGOTIATE, 0,
                     "create_vector_map: the number of machines is now %d, which is greater than the step_vector "
                     "bitmap size of %d.\n",
                     machines, step->node_machines[0]->size());
        }
    }
    if (grow) {
        // The size must stay above the machine count and grows in steps of 32: with 64 machines
        // and 64 bits it becomes 96. NumberOfBits outlives this call, so later steps start from
        // the larger size.
        dprintfx(D_QUEUES, 0, "create_vector_map: server path count:%d; MachineNumber:%d; NumberOfBits %d\n",
                 p->machines().count(), machines, NumberOfBits);
        while (NumberOfBits <= machines) NumberOfBits += 32;
        for (int i = 0; i < vectors; ++i) {
            // Vectors that exist already are resized, not replaced, so the bits of known machines
            // stay.
            if (i >= step->node_machines.size() || step->node_machines[i] == nullptr) step->node_machines[i] = new BitVector(0);
            step->node_machines[i]->resize(NumberOfBits);
        }
        if (step->usable_machines == nullptr) step->usable_machines = new BitVector(0);
        step->usable_machines->resize(NumberOfBits);
    }
    // Needed when the vectors were already large enough and the block above was passed over.
    if (step->usable_machines == nullptr) step->usable_machines = new BitVector(NumberOfBits);
    // Grown only where no map is given again: a map given again is shared.
    auto zero_grown = [&] { step->max_machine_tasks.grow(machines); };
    // New machines start at -1, which means no node of the geometry.
    if (geometry(step))
        while (step->node_qualified.size() < machines) step->node_qualified.insert(-1);
    if (step->adapter_reqs.size() > 0)
        dprintfx(D_NEGOTIATE, 0, "Step %s has adapter req't; count is %d\n", step->id.c_str(), step->adapter_reqs.size());

    // Sums min_instances times initiators over the nodes: 2 instances of 4 and 1 instance of 1
    // give 9. It is 64 bits wide so that large steps do not overflow, and is cut to INT_MAX only
    // where it is printed.
    int64_t minimum = 0;
    for (int j = 0; j < nodes; ++j) minimum += int64_t{placement::node_at(step, j)->min_instances} * initiators(placement::node_at(step, j));
    // A map given again brings its own text: this one is made only where it is kept.
    auto static_text = [&] {
        // This assigns the text, so it has to run before any reason is appended.
        step->static_reason_text = string::format("Minimum initiators needed: %d per machine, %d total.\n",
                                                  per_machine, static_cast<int>(std::min<int64_t>(minimum, INT_MAX)));
    };
    step->sched_reason_text = "";
    step->max_cluster_tasks = getMaxTasksPossibleOnCluster(step);
    step->max_cluster_tasks_virtual = step->max_cluster_tasks;
    dprintfx(D_NEGOTIATE, D2_RESERVATION, "AR: Create_vector_map: step %s: min_tasks=%d cm_step->max_cluster_tasks=%d\n",
             step->id.c_str(), static_cast<int>(minimum), step->max_cluster_tasks);
    bool any_undetermined = false;
    // Counted afresh on each call, or restored below from a kept map or the last look.
    step->machines_with_tasks = 0;
    // When even the whole cluster cannot reach the minimum, no machine is looked at. A scale
    // across step is let through as long as one task is possible. With a minimum of 9 and 5
    // possible tasks an ordinary step stops here and a scale across step goes on.
    if (step->max_cluster_tasks < minimum && !(placement::scale_across(step) && step->max_cluster_tasks >= 1)) {
        zero_grown();
        dprintfx(D_NEGOTIATE, D2_RESERVATION,
                 "AR: Create_vector_map: step %s: max_tasks_possible_on_cluster < min_tasks, vector_map will not be "
                 "created.\n",
                 step->id.c_str());
        static_text();
        step->static_reason_text += "The total resources in the cluster is not enough to run this step.\n";
        // Epoch 0 stands for a step without a full look at the machines; the test for keeping a
        // quiet key below refuses it.
        step->map_epoch = 0;
        step->clearMessages();
        step->messages(step->sched_reason_text);
        step->messages(step->static_reason_text);
        // Bits and geometry nodes of an earlier map are wiped, so that no machine still appears to
        // serve the step.
        for (int i = 0; i < step->node_machines.size(); ++i)
            if (step->node_machines[i]) step->node_machines[i]->set_all(false);
        if (geometry(step))
            for (int i = 0; i < step->node_qualified.size(); ++i) step->node_qualified[i] = -1;
    } else {
        if (placement::scale_across(step) && step->max_cluster_tasks < minimum)
            dprintfx(D_NEGOTIATE, D2_RESERVATION,
                     "AR: Create_vector_map: step %s: 0 < max_tasks_possible_on_cluster < min_tasks of step, we are "
                     "still trying to create the vector_map since it's a scale across step.\n",
                     step->id.c_str());
        placement::PlacementMemo& memo = placementMemo();
        const placement::MapCopy* kept = shaped ? memo.map(*this, shape, machines, NumberOfBits) : nullptr;
        // Read before the walk and handed to keepMap with its result, so the count belongs to the
        // state the walk started from.
        const unsigned walked = changeCount();
        const unsigned epoch = machineEpoch();
        // No machine changed since the last look at all of them: none has
        // moved its change time, so only an entry never made needs its
        // machine; the others are read from the step as the walk would.
        const bool quiet = !kept && type() == BACKFILL && step->map_epoch == epoch &&
                           step->map_machines == machines && step->remap_wanted <= 0 &&
                           !placement::PlacementMemo::tracing();
        // Quiet, with every entry made: the same entries, machines and step
        // as the last look in index order give the text and counts that
        // look left.
        const bool reused = quiet && step->max_machine_tasks.size() >= machines && machines > 0 && step->quiet_key != 0 &&
                            quiet_key_of(step, memo.indexSum(*this, &p->machineIndex()[0], machines), machines, epoch,
                                         per_machine, minimum) ==
                                step->quiet_key;
        if (reused) {
            step->machines_with_tasks = step->quiet_tasks;
            any_undetermined = step->quiet_undetermined;
            // The schedule result is left open at the last machine, as the look leaves it.
            cmMachine* const* index = &p->machineIndex()[0];
            cmMachine* const* first = std::find_if(index, index + machines, [](cmMachine* m) { return m != nullptr; });
            // The base of the reverse search points one past the last machine found, hence the
            // minus 1 below. The test on first keeps an index of empty slots from being
            // dereferenced.
            cmMachine* const* last = std::find_if(std::make_reverse_iterator(index + machines),
                                                  std::make_reverse_iterator(index),
                                                  [](cmMachine* m) { return m != nullptr; })
                                         .base();
            if (first != index + machines) {
                StepScheduleResult::setupMachineScheduleResult((*first)->name());
                StepScheduleResult::setupMachineScheduleResult((*(last - 1))->name());
            }
        } else if (kept == nullptr) {
            // When the last look is reused neither call is made: its table is already long enough
            // and its text is the one wanted.
            zero_grown();
            static_text();
        }
        if (kept) {
            // The bits are copied into the step's own vectors, which were sized above; the
            // pointers stay the step's.
            for (int i = 0; i < vectors; ++i) *step->node_machines[i] = kept->node_machines[static_cast<size_t>(i)];
            *step->usable_machines = kept->usable;
            // Shared, not copied: a copy per step grows with the machines.
            step->max_machine_tasks = kept->max_machine_tasks;
            // Steps of one shape may still need different minimums, which the first line of the
            // text names. One text is made for each pair of per_machine and minimum, and later
            // steps with the same pair copy it.
            auto& texts = kept->texts;
            auto text = std::find_if(texts.begin(), texts.end(),
                                     [&](const auto& t) { return t.first == std::make_pair(per_machine, minimum); });
            if (text == texts.end()) {
                static_text();
                step->static_reason_text += kept->reasons;
                text = texts.insert(texts.end(), {{per_machine, minimum}, step->static_reason_text});
            } else {
                step->static_reason_text = text->second;
            }
            step->machines_with_tasks = kept->machines_with_tasks;
            // Takes the epoch of the kept map, since that is when its machines were really looked
            // at.
            step->map_epoch = kept->epoch;
            step->map_machines = machines;
        }
        // A text line names the first machine read of its kind: where each
        // kind's first is its lowest index the text is the one a quiet look,
        // reading in index order, makes.
        int first_of_kind[10], lowest_of_kind[10];
        // Indexed by the negated code, so -1 to -9 use places 1 to 9. First and lowest can differ
        // because group members are read ahead of their turn: if machine 2 brings in member 7 with
        // a stored -3 and machine 3 turns out -3 later, first is 7 and lowest is 3.
        std::fill_n(first_of_kind, 10, -1);
        std::fill_n(lowest_of_kind, 10, -1);
        cmStep::static_reasons tally;
        auto refused = [&](cmMachine* m, int e) {
            // Code -8 marks a machine that could not be judged yet. It keeps the map out of the
            // memo and sets the map time back to 0.
            if (e == -8) any_undetermined = true;
            // The bound protects the two arrays of 10; lower codes still go to the tally.
            if (e >= -9) {
                const int i = m->machine_index;
                if (first_of_kind[-e] < 0) first_of_kind[-e] = i;
                if (lowest_of_kind[-e] < 0 || i < lowest_of_kind[-e]) lowest_of_kind[-e] = i;
            }
            step->add_static_reason_for_machine(m, &tally);
        };
        std::vector<bool> visited(static_cast<size_t>(kept ? 0 : machines), false);
        const int map_time = step->vector_map_time;
        // Saved before the end of the function, where the request is reset.
        const bool recreate = step->remap_wanted > 0;
        // The index holds the machine count: read without its growth test.
        cmMachine* const* index = machines > 0 ? &p->machineIndex()[0] : nullptr;
        // Read without a write access: that would give a shared map a copy of its own.
        const TaskEntries& entries = step->max_machine_tasks;
        for (int idx = 0; idx < machines && !kept && !reused; ++idx) {
            cmMachine* m = index[idx];
            if (m == nullptr || visited[static_cast<size_t>(idx)]) continue;
            // A stored entry is only counted here, without locking the machine or touching its
            // bits. An entry of 0 falls through and is evaluated even in a quiet look.
            if (quiet && entries.get(idx) != 0) {
                StepScheduleResult::setupMachineScheduleResult(m->name());
                visited[static_cast<size_t>(idx)] = true;
                const int e = entries.get(idx);
                if (e < 0) {
                    refused(m, e);
                } else {
                    ++step->machines_with_tasks;
                }
                continue;
            }
            bool evaluated = false;
            Evaluation ev;
            std::vector<cmMachine*> members;
            {
                // Held for the evaluation and released before the members are locked below, so
                // this loop never holds the locks of two machines together.
                ReadGuard ml(m->lock(), "void Scheduler::do_create_vector_map(cmStep*)");
                StepScheduleResult::setupMachineScheduleResult(m->name());
                dprintfx(D_QUEUES | D_NEGOTIATE, 0, "create_vector_map is looking at machine %s.\n", m->name().c_str());
                // Equality counts as changed, because the map time is in whole seconds and a
                // change within the same second may have come after the map. A map time of 0 makes
                // any machine with a change time of 0 or more look changed.
                const bool changed = m->changed_time >= map_time;
                if (changed) {
                    // What the old map said of a changed machine is removed before it is evaluated
                    // again.
                    if (geometry(step)) step->node_qualified[idx] = -1;
                    for (int i = 0; i < step->node_machines.size(); ++i) clear_bit(step->node_machines[i], idx);
                    clear_bit(step->usable_machines, idx);
                }
                if (changed || recreate || entries.get(idx) == 0) {
                    ev = evaluate(*this, step, m, vectors, per_machine);
                    evaluated = true;
                }
                cmMachineGroup* g = m->getMachineGroup();
                // Members of a machine group share one evaluation. A host list rules this out, as
                // it picks machines by name and members would get different results.
                if (evaluated && g && step->host_list.size() == 0) {
                    // The reference keeps the group alive until its guard is gone, which is why
                    // the guard sits in an inner block.
                    Ref<cmMachineGroup> held(g, "broadcast vector map");
                    {
                        cmMachineGroup::Guard gl(*g, "broadcast vector map", false);
                        if (!g->isPending(m)) {
                            for (cmMachine* o : g->memberList()) {
                                // Pending members are left for their own turn. Members already
                                // visited must stay out, or they would be counted twice.
                                if (o == m || g->isPending(o) || o->machine_index < 0 || o->machine_index >= machines ||
                                    visited[static_cast<size_t>(o->machine_index)])
                                    continue;
                                dprintfx(D_NEGOTIATE, 0, "broadcast map result to machine %s\n", o->name().c_str());
                                members.push_back(o);
                            }
                        }
                    }
                }
            }
            if (evaluated) {
                dprintfx(D_QUEUES, 0, "broadcast attr max_machine_tasks   = %d\n", ev.entry);
                dprintfx(D_QUEUES, 0, "broadcast attr taskGeoSeq          = %d\n", ev.seq);
            }
            // The evaluated machine goes first and always takes its result; with no members the
            // loop below handles it alone.
            members.insert(members.begin(), m);
            for (cmMachine* o : members) {
                const int oi = o->machine_index;
                visited[static_cast<size_t>(oi)] = true;
                std::unique_ptr<ReadGuard> ol;
                if (o != m) ol = std::make_unique<ReadGuard>(o->lock(), "void Scheduler::do_create_vector_map(cmStep*)");
                // A member takes the shared result only if it would have been evaluated itself.
                // Otherwise its own entry stays, but it is still counted here, because being
                // marked visited keeps it from a later turn.
                const bool take = evaluated && (o == m || o->changed_time >= map_time || recreate ||
                                                entries.get(oi) == 0);
                if (take) {
                    if (ev.entry > 0) clear_bit(step->usable_machines, oi);
                    // Indexing for a write gives a shared table a copy of its own first; entries
                    // refers to the same member and sees the new value below.
                    step->max_machine_tasks[oi] = ev.entry;
                    for (int i = 0; i < vectors; ++i) {
                        BitVector* bv = step->node_machines[i];
                        // Bits go in only with a positive entry. If node 0 passed but the last
                        // node gave -7, evaluate returns a true bit, yet both vectors are cleared
                        // for this machine.
                        if (ev.entry > 0 && ev.bits[static_cast<size_t>(i)])
                            bv->set(oi);
                        else
                            bv->clear(oi);
                    }
                    if (geometry(step)) step->node_qualified[oi] = ev.seq;
                }
                // An entry of 0 is neither counted nor reported, and the next look evaluates it
                // again.
                const int e = entries.get(oi);
                if (e < 0) {
                    refused(o, e);
                } else if (e > 0) {
                    ++step->machines_with_tasks;
                    if (o == m && evaluated)
                        dprintfx(D_NEGOTIATE, D2_RESERVATION, "AR: cm_step->max_machine_tasks[%d] = %d\n", oi, e);
                }
            }
        }
        const bool in_order = kept ? kept->in_order : std::equal(first_of_kind, first_of_kind + 10, lowest_of_kind);
        if (!kept && !reused) {
            step->map_epoch = epoch;
            step->map_machines = machines;
            // Appends what the tally gathered to the text. This must come before the memo takes
            // the map and before the key is made, as the key covers the text.
            step->summarize_static_reasons(&tally);
            if (shaped && !any_undetermined)
                memo.keepMap(*this, shape, step, machines, NumberOfBits, walked, in_order);
        }
        if (!reused) {
            // The last look may stand in for a later one only if its text came out in index order,
            // since a quiet look reads in that order.
            const bool keep = in_order && machines > 0 && step->map_machines == machines && step->map_epoch != 0 &&
                              type() == BACKFILL;
            auto key = [&] {
                return quiet_key_of(step, memo.indexSum(*this, &p->machineIndex()[0], machines), machines,
                                    step->map_epoch, per_machine, minimum);
            };
            if (!keep)
                step->quiet_key = 0;
            else if (!kept)
                step->quiet_key = key();
            else {
                // A pass over every machine once per shape and minimum, not per step.
                auto& keys = kept->quiet_keys;
                auto at = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == minimum; });
                // The key is computed from this step after it took over the kept map, then given
                // to later steps with the same minimum.
                if (at == keys.end()) at = keys.insert(keys.end(), {minimum, key()});
                step->quiet_key = at->second;
            }
            // Stored with the key, because a reused look restores these two values without reading
            // a machine.
            step->quiet_tasks = step->machines_with_tasks;
            step->quiet_undetermined = any_undetermined;
        }
    }
    // With an undetermined machine the time goes to 0, so the next walk that is not quiet treats
    // the machines as changed and evaluates them again.
    step->vector_map_time = any_undetermined ? 0 : static_cast<int>(time(nullptr));
    // The bits are formatted only for a trace that is written.
    for (int i = 0; i < step->node_machines.size() && dprintf_flag_is_set(D_NEGOTIATE, D2_RESERVATION); ++i)
        if (step->node_machines[i])
            dprintfx(D_NEGOTIATE, D2_RESERVATION, "AR: Step %s vector[%d]: %s\n", step->id.c_str(), i,
                     step->node_machines[i]->to_string().c_str());
    dprintfx(D_NEGOTIATE, 0, "step machine_usable = %d\n", step->machines_with_tasks);
    dprintfx(D_NEGOTIATE, 0, "step %s static_reasons:\n%s\n", step->id.c_str(), step->static_reason_text.c_str());
    // Reset last, since the choice to drop the old map, the quiet test and the walk all read it.
    if (step->remap_wanted > 0) {
        step->remap_wanted = 0;
        dprintfx(D_NEGOTIATE, 0, "Resetting recreate_step_vector to 0\n");
    }
    dprintfx(0, D2_MAP, "do_create_vector_map: Exiting(%d)\n", 1);
}
