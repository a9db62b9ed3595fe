// The shared pieces of step placement: machine order, reservation tests, requirement tests, group cache.
#include "cm/scheduler/placement/PlacementSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cm/base/ProcessView.h"
#include "cm/base/ReasonList.h"
#include "cm/base/Services.h"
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
#include "config/Expression.h"
#include "job/machine/RunPolicy.h"
#include "job/model/BitVector.h"
#include "job/model/ModelVariables.h"
#include "job/step/Node.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace placement {

void no_next_fabric() { dprintfx(D_NEGOTIATE, 0, "\tNo need to try next fabric.\n"); }

// Convenience form for one-off walks. A caller that walks often can use the three-argument form,
// which reuses its two buffers between calls.
std::vector<cmMachine*> machine_order(int whatfor) {
    std::vector<cmMachine*> order;
    std::vector<void*> all;
    machine_order(whatfor, order, all);
    return order;
}

// Splits the index into idle and busy machines in one pass and keeps the index order within both
// halves. With elements a, B, c, D where B and D have virtually preempted steps, the loop leaves
// a, c in `out` and B, D at the front of `all`, and the result is B, D, a, c. Without a current
// process both vectors come back empty. Afterwards `all` is scratch, no longer the index's list.
void machine_order(int whatfor, std::vector<cmMachine*>& out, std::vector<void*>& all) {
    out.clear();
    all.clear();
    ProcessView* p = ProcessView::current();
    if (p == nullptr) return;
    (whatfor == 1 ? p->machines(true) : p->machines()).tree.elements(all);
    // One read of each machine: the idle ones go out in order, the busy ones
    // are packed at the front of `all` and put ahead of them after.
    out.resize(all.size());
    // `busy` can't pass the position being read, so writing all[busy++] during the walk overwrites
    // only elements already visited. The counter is read once per machine, so a machine lands in
    // exactly one half even if the counter changes meanwhile.
    size_t idle = 0, busy = 0;
    for (void* e : all) {
        auto* m = static_cast<cmMachine*>(e);
        if (m->virtuallyPreemptedStepCount == 0)
            out[idle++] = m;
        else
            all[busy++] = m;
    }
    out.resize(idle);
    if (busy == 0) return;
    // The busy machines go in as one block of nulls that is then filled, so the idle ones shift
    // once, not once per busy machine.
    out.insert(out.begin(), busy, nullptr);
    for (size_t i = 0; i < busy; ++i) out[i] = static_cast<cmMachine*>(all[i]);
}

// A negative k gives null too, so callers may pass an index they have not checked, but must then
// test the result.
Node* node_at(cmStep* step, int k) { return k >= 0 && k < step->nodes.size() ? step->nodes.at(k) : nullptr; }
int node_count(cmStep* step) { return step->nodes.size(); }
int initiators(Node* node) { return node ? node->totalTasks() : 0; }

bool scale_across(cmStep* step) {
    StepVars* v = step->stepVars();
    return v && (v->flags & cmStep::VARS_SCALE_ACROSS) != 0;
}

bool master_first_node(cmStep* step) {
    return step->class_rec && (step->class_rec->flags & ClassRec::MASTER_REQUIRED) != 0;
}

bool master_machine(cmMachine* m) { return m->flagSet(cmMachine::MASTER_NODE_EXCLUSIVE); }

RunClassRec* runclass_of(cmMachine* m, ClassRec* c) { return m->find_runclass(c); }

bool names_machine(const string& host, cmMachine* m) {
    // By the names the machine carries: the registry cannot be asked under a machine's lock.
    if (host == m->name()) return true;
    for (int i = 0; i < m->aliases.size(); ++i)
        if (host == m->aliases[i]) return true;
    return false;
}

// An index the map does not cover reads as not in the map: a missing map, a machine without an
// index, or a map shorter than the machine's index all give false.
bool in_map(cmStep* step, int k, cmMachine* m) {
    if (k < 0 || k >= step->node_machines.size()) return false;
    BitVector* v = step->node_machines[k];
    return v && m->machine_index >= 0 && m->machine_index < v->size() && v->test(m->machine_index);
}

// Counts a machine once however many records allow it: maps holding {1, 3} and {3, 5} give 3, not
// 4. A step without maps gives 0.
int map_union_count(cmStep* step) {
    // Most steps have one node record: its map is the union.
    int maps = 0;
    BitVector* only = nullptr;
    for (int k = 0; k < step->node_machines.size(); ++k)
        if (BitVector* v = step->node_machines[k]) {
            ++maps;
            only = v;
        }
    // With exactly one map `only` is that map, and its count is the answer without building a
    // union.
    if (maps == 1) return only->count();
    BitVector all(0);
    for (int k = 0; k < step->node_machines.size(); ++k) {
        BitVector* v = step->node_machines[k];
        if (v == nullptr) continue;
        // The maps may differ in length, so the union grows to the longest seen so far before its
        // bits are set.
        if (all.size() < v->size()) all.resize(v->size());
        for (int i : v->members()) all.set(i);
    }
    return all.count();
}

namespace {
bool have_reservations() {
    ProcessView* p = ProcessView::current();
    return p && p->reservationCount() > 0;
}

// Null stands for "no binding to enforce": outside_reservation then lets the machine through.
cmReservation* bound_reservation(cmStep* step) {
    ProcessView* p = ProcessView::current();
    if (p == nullptr || step->binding_method != 4 || step->reservation_id.empty()) return nullptr;
    return p->findReservation(step->reservation_id);
}
}  // namespace

// False at once for whatfor 1 or when the process has no reservations, so the ordinary walk pays
// nothing for the test. Otherwise testVirtual stores in `failed` where the test broke, and that
// value picks the reservation named in the message.
bool overlaps_reservation(cmStep* step, cmMachine* m, int whatfor, const char* fn) {
    if (whatfor == 1 || !have_reservations()) return false;
    int failed = -1;
    if (m->reservation_use.testVirtual(1, 1, failed)) return false;
    // Muting drops the text and the log line but not the verdict, which must be the same with or
    // without reasons.
    if (SchedulingReasons::muted) return true;
    const string text = string::format("This step cannot run on machine %s because it would overlap with reservation %s\n",
                                       m->name().c_str(), m->getOverlapReservationID(failed).c_str());
    dprintfx(D_NEGOTIATE, 0, "RES(%s): Step %s: %s", fn, step->id.c_str(), text.c_str());
    add_scheduling_reason(text);
    return true;
}

// Applies only to a step bound to a reservation that was found. Such a step is refused every
// machine outside the reservation, except when the reservation has a partition, which is tested
// below.
bool outside_reservation(cmStep* step, cmMachine* m, const char* fn) {
    cmReservation* r = bound_reservation(step);
    services::Reservations& a = *Services::current().reservations;
    if (r == nullptr || !a.present() || a.has_machine_index(r, m->machine_index)) return false;
    // A Torrix reservation holds its partition, not the machines its steps run from.
    if (a.torrix_partition(r) != nullptr) return false;
    const string text = string::format("Machine %s is not in reservation %s.\n", m->name().c_str(),
                                       step->reservation_id.c_str());
    dprintfx(D_NEGOTIATE, 0, "RES(%s): %s", fn, text.c_str());
    add_scheduling_reason(text);
    return true;
}

// Either side can ask for exclusiveness: the step by its node usage, or the machine by its own
// setting.
bool exclusive_node(cmStep* step, cmMachine* m) {
    return step->node_usage == 3 || step->node_usage == 4 || m->isExclusive();
}

bool empty_machine(cmMachine* m) { return m->steps_running.testVirtual(1, 1) && m->exclusive_use.testVirtual(1, 1); }

// A set bit says that the machine was evaluated, not that it passed: requirements_check also sets
// it for a text that does not fit. An index beyond the mask counts as not evaluated.
bool requirements_evaluated(cmStep* step, cmMachine* m) {
    BitVector* v = step->usable_machines;
    return v && m->machine_index >= 0 && m->machine_index < v->size() && v->test(m->machine_index);
}

// Answers 0 for a machine already in the mask, so a 0 alone does not prove that the requirements
// were met. The outcome of a text that did not fit is kept as -9 in max_machine_tasks.
int requirements_check(cmStep* step, cmMachine* m) {
    if (requirements_evaluated(step, m)) return 0;
    PlacementMemo::noteStepRead();
    Node* first = node_at(step, 0);
    // The frame is 17 characters and the terminator needs one more, hence the >= below: a text of
    // buffer size minus 18 is the longest that still goes on to the machine's check.
    const size_t frame = strlen("REQUIREMENTS = ()");
    if (first && first->requirements.length() + frame >= static_cast<size_t>(cmStep::kExprBufferSize)) {
        // The text does not fit the buffer the expression is read from: a
        // cut expression could mean anything, so the machine does not qualify.
        if (step->usable_machines) {
            // The mask may be shorter than the machine's index, so it is grown before the bit is
            // set.
            if (m->machine_index >= step->usable_machines->size()) step->usable_machines->resize(m->machine_index + 1);
            step->usable_machines->set(m->machine_index);
        }
        step->max_machine_tasks[m->machine_index] = -9;
        step->quiet_key = 0;
        dprintfx(D_NEGOTIATE, 0, "Requirements of step %s do not fit the expression buffer; not met on machine %s\n",
                 step->id.c_str(), m->name().c_str());
        return -9;
    }
    return m->checkStepRequirements(step);
}

// Compares machine pointers over all the run lists of the placement, so its cost grows with every
// allocation made so far. The cursor starts at null for each list, which begins the walk at that
// list's head.
bool in_run_lists(Accumulator* acc, cmMachine* m) {
    for (int j = 0; j < acc->max_nodes; ++j) {
        UiLink<Machine_Allocation>* c = nullptr;
        for (Machine_Allocation* o = acc->run_list[j].next(c); o; o = acc->run_list[j].next(c))
            if (o->machine == m) return true;
    }
    return false;
}

// Goes through every record even after one is short, so the log shows the counts of them all. With
// 4 and 1 reusable machines for needs of 2 and 3, the second record makes the result true. Records
// beyond the accumulator's max_nodes are not looked at.
bool short_of_reusable(cmStep* step, Accumulator* acc, bool use_max, const char* trace) {
    bool short_of = false;
    const int records = std::min(node_count(step), acc->max_nodes);
    for (int k = 0; k < records; ++k) {
        const int reusable = acc->reusable[k]->count();
        const int needed = use_max ? node_at(step, k)->max_instances : node_at(step, k)->min_instances;
        dprintfx(D_NEGOTIATE, 0, "%s: Node %d has %d reusable machines, requires %d as minimal.\n", trace, k, reusable,
                 needed);
        if (reusable < needed) short_of = true;
    }
    if (short_of) no_next_fabric();
    return short_of;
}

// No preferences count as met, and a step with an expression error as not met. Undecided covers a
// text that does not fit the buffer, one that does not parse, and one whose evaluation fails.
int preferences_met(cmStep* step, cmMachine* m) {
    Node* first = node_at(step, 0);
    if (first == nullptr || first->preferences.empty()) return 1;
    if (!step->expression_error.empty()) return 0;
    std::vector<char> buffer(static_cast<size_t>(cmStep::kExprBufferSize));
    const int n = snprintf(buffer.data(), buffer.size(), "PREFERENCES = (%s)", first->preferences.c_str());
    int value = 0;
    // Starts as a failure, so the paths that skip the evaluation end as undecided without a test
    // of their own.
    int rc = -1;
    // snprintf returns the length the whole text would need, so a value at or above the buffer
    // size means it was cut. A cut expression is not parsed.
    if (n >= 0 && n < static_cast<int>(buffer.size())) {
        if (Expr* e = scan(buffer.data())) {
            ModelVariables sv(*step), mv(*m);
            std::unique_ptr<ModelVariables> jv;
            // The job's variables are optional: without a job the evaluation gets a null for them.
            if (step->cm_job) jv = std::make_unique<ModelVariables>(*step->cm_job);
            rc = evaluate_bool(e, &value, &mv, &sv, jv.get());
            free_expr(e);
        }
    }
    if (rc != 0) {
        dprintfx(D_NEGOTIATE, 0, "Step %s has preferences which cannot yet be determined \n", step->id.c_str());
        return -1;
    }
    return value ? 1 : 0;
}

// ---- group cache ----------------------------------------------------------------

GroupCache::GroupCache(cmStep* step, int nodes, const char* release_label) : step_(step), cleanup_label_(release_label) {
    // Gives every group of the process one empty entry per node record, at least one, so that
    // results of an earlier placement can't be picked up by this one. The registry's lock is held
    // for the whole walk.
    ProcessView* p = ProcessView::current();
    if (p == nullptr) return;
    ReadGuard g(p->machineGroupLock(), "globalMachineGroup_lock, reset byNode_isQulified flags.");
    const size_t n = static_cast<size_t>(nodes < 1 ? 1 : nodes);
    for (auto it = p->machineGroups().begin(); it != p->machineGroups().end(); ++it) {
        cmMachineGroup* mg = it.value().get();
        for (SampleAllocationRef& a : mg->sampleMachAllocs) a.reset("by_node, release sampleMachAlloc.");
        mg->sampleMachAllocs.clear();
        mg->sampleMachAllocs.resize(n);
        // -255 marks an entry with nothing saved, and pick tests for it. A result code passed to
        // save must therefore never be -255.
        mg->byNode_isQualified.assign(n, -255);
        mg->free_machine_slots = -1;
    }
}

GroupCache::~GroupCache() {
    // Only groups that received a result are cleared. They shrink back to a single empty entry,
    // which also lets go of their samples.
    for (auto& [mg, held] : used_) {
        for (SampleAllocationRef& a : mg->sampleMachAllocs) a.reset(cleanup_label_);
        mg->sampleMachAllocs.clear();
        mg->sampleMachAllocs.resize(1);
        mg->byNode_isQualified.assign(1, -255);
        mg->free_machine_slots = -1;
        // The hold goes last because the lines above still write to the group.
        held.reset();
    }
}

// Both pick and save go through these tests, so a result is neither taken from nor stored for a
// machine that does not qualify at that moment.
cmMachineGroup* GroupCache::eligible(cmMachine* m) const {
    cmMachineGroup* mg = m->getMachineGroup();
    if (mg == nullptr) return nullptr;
    // The tests without a lock first: a shared node never uses the cache,
    // and it asks twice for every machine of a placement. A top dog planned
    // on the machine makes its checks depend on the step's class.
    if (!exclusive_node(step_, m) || !m->top_dogs.empty() || !empty_machine(m)) return nullptr;
    bool pending = false;
    {
        // A startd report changes the pending marks under the group's lock.
        cmMachineGroup::Guard gl(*mg, "group cache, machine pending?", false);
        pending = mg->isPending(m);
    }
    if (pending) return nullptr;
    // What the group keeps stands for the machine's checks.
    PlacementMemo::noteStepRead();
    return mg;
}

// True says that a result was found, not that the machine fits: the saved code, which may be a
// failure, comes back in `rc`. On false the output arguments are untouched and the caller has to
// run the checks itself.
bool GroupCache::pick(cmMachine* m, int k, Machine_Allocation* into, int& rc, int& free_slots, const char* trace) {
    cmMachineGroup* mg = eligible(m);
    if (mg == nullptr || k >= static_cast<int>(mg->byNode_isQualified.size()) || mg->byNode_isQualified[k] == -255)
        return false;
    rc = mg->byNode_isQualified[k];
    // Requirements are judged per machine, so the group's result can't answer for them. A machine
    // not yet evaluated is tested here, and a failure replaces the saved code with -2.
    if (!requirements_evaluated(step_, m) && requirements_check(step_, m) != 0) rc = -2;
    Machine_Allocation* sample = mg->sampleMachAllocs[k].get();
    // save stores the code and the sample together, so a code without a sample means a broken
    // cache entry.
    if (sample == nullptr) QX_SCHEDULER_FATAL("mg->sampleMachAllocs[n] != __null");
    // Only the task counts and the preference level are copied; `into` stays the allocation of its
    // own machine.
    into->max_tasks_on_machine = sample->max_tasks_on_machine;
    into->tasks_assigned_on_machine = sample->tasks_assigned_on_machine;
    into->pref_level = sample->pref_level;
    free_slots = mg->free_machine_slots;
    dprintfx(D_NEGOTIATE, 0, "%s: pick from mg %s, sampleMachAllocs[%d] ==> %s, rc = %d, free_machine_slots = %d\n", trace,
             mg->name().c_str(), k, m->name().c_str(), rc, free_slots);
    return true;
}

// Stores the outcome of one machine for the others of its group. The code and the sample are kept
// per node record, but free_machine_slots is one value per group, so the latest save sets it for
// all records.
void GroupCache::save(cmMachine* m, int k, Machine_Allocation* sample, int rc, int free_slots, const char* trace,
                      const char* label) {
    cmMachineGroup* mg = eligible(m);
    if (mg == nullptr || k >= static_cast<int>(mg->byNode_isQualified.size())) return;
    mg->sampleMachAllocs[k].reset(label);
    mg->byNode_isQualified[k] = rc;
    mg->free_machine_slots = free_slots;
    mg->sampleMachAllocs[k] = SampleAllocationRef(sample, label);
    dprintfx(D_NEGOTIATE, 0, "%s: save to   mg %s, sampleMachAllocs[%d] <== %s, rc = %d, free_machine_slots = %d\n", trace,
             mg->name().c_str(), k, m->name().c_str(), rc, free_slots);
    // The first save for a group takes the hold that the destructor releases. Later saves find the
    // group already there and take no second hold.
    used_.try_emplace(mg, mg, "selected by_node", "finished, clean selected mg");
}

}  // namespace placement
