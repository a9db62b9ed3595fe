// PlacementMemo: machine maps kept per step shape for one cycle, START expressions parsed once.
#include "cm/scheduler/placement/PlacementMemo.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "cm/base/ProcessView.h"
#include "cm/cycle/Scheduler.h"
#include "cm/limits/ClassRec.h"
#include "job/step/Job.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMcmManager.h"
#include "cm/scheduler/placement/PlacementSupport.h"
#include "cm/base/ReasonList.h"
#include "cm/scheduler/Placement.h"
#include "cm/steps/cmStep.h"
#include "job/step/StepVars.h"
#include "util/ResourceAmount.h"
#include "config/Expression.h"
#include "job/step/Node.h"
#include "log/Log.h"
#include "util/BTree.h"

namespace placement {

// Saves working out machine maps, machine orders and by-nodes walks again for steps that would get
// the same result. Maps and walks are dropped by refresh when the cycle, machine count or bit
// length differs, and change counters guard them within a cycle. A walk goes through beginWalk and
// walk, then either replay of a record or a real walk ended by keepWalk; g_step_read tells whether
// it read more of the step than its key. Orders follow the index by its stamp, patched by
// followRefiled and followReordered or rebuilt by machineOrder. Parsed START expressions own their
// Expr and outlive the cycle.
struct PlacementMemo::Parsed {
    Expr* expr = nullptr;
    bool names_variables = false;
    ~Parsed() { free_expr(expr); }
};

namespace {
bool g_step_read = false;   // dispatch thread only

bool namesVariables(const ExprNode* n) {
    return n && (n->op == ExprOp::Variable || namesVariables(n->left.get()) || namesVariables(n->right.get()));
}

bool clear(const BitVector* v) { return v == nullptr || !v->any(); }
}  // namespace

void PlacementMemo::noteStepRead() { g_step_read = true; }

// Taking the mark between beginWalk and keepWalk would hide a read of the step from keepWalk,
// which could then keep a walk that depends on more than its key.
bool PlacementMemo::takeStepRead() { return std::exchange(g_step_read, false); }

PlacementMemo::PlacementMemo() = default;
PlacementMemo::~PlacementMemo() = default;

bool PlacementMemo::tracing() {
    return dprintf_flag_is_set(D_NEGOTIATE | D_QUEUES, D2_RESERVATION | D2_MAP | D2_CHECKS) != 0;
}

// Fails for a step that already has maps or a task table, because a kept map stands for one built
// from nothing. `out` is written only after all tests have passed.
bool PlacementMemo::shapeOf(cmStep* step, MapShape& out) {
    for (int i = 0; i < step->node_machines.size(); ++i)
        if (step->node_machines[i]) return false;
    if (step->max_machine_tasks.size() > 0 || step->usable_machines ||
        step->vector_map_time != 0 || step->remap_wanted > 0)
        return false;
    if (step->host_list.size() > 0 || step->adapter_reqs.size() > 0 || step->task_geometry_indicator > 0 ||
        step->rset_support_type == RSetReq::RSET_USER_DEFINED || scale_across(step))
        return false;
    const int n = node_count(step);
    if (n == 0) return false;
    Job* j = step->job();
    out.cls = step->class_rec;
    out.interactive = j && j->job_type != 0;
    out.nodes.clear();
    out.asks.clear();
    for (int k = 0; k < n; ++k) {
        out.nodes.push_back(initiators(node_at(step, k)));
        out.asks.push_back(node_at(step, k)->resourcesOnMachine(1));
    }
    return true;
}

// Callers without a vector length pass bits_ itself, so it does not count as a change. Orders are
// only marked unmade, which keeps their vectors for the next build. index_sum_ checks its own key,
// and starts_ depends on the text alone.
void PlacementMemo::refresh(const Scheduler&, int machines, int bits) {
    const int cycle = ProcessView::current() ? ProcessView::current()->dispatchCycleNumber() : -1;
    if (cycle == cycle_ && machines == machines_ && bits == bits_) return;
    maps_.clear();
    walks_.clear();
    for (Order& o : orders_) o.made = false;
    cycle_ = cycle;
    machines_ = machines;
    bits_ = bits;
}

uint64_t PlacementMemo::indexSum(const Scheduler& s, cmMachine* const* index, int machines) {
    const int cycle = ProcessView::current() ? ProcessView::current()->dispatchCycleNumber() : -1;
    IndexSum& k = index_sum_;
    if (k.made && k.cycle == cycle && k.machines == machines && k.changes == s.changeCount() &&
        k.epoch == Scheduler::machineEpoch() && k.index == index)
        return k.sum;
    // The weights make the order count: addresses 16 and 32 give 16*1 + 32*3 = 112, but swapped
    // 32*1 + 16*3 = 80. Unsigned overflow just wraps.
    uint64_t sum = 0;
    for (int i = 0; i < machines; ++i)
        sum += static_cast<uint64_t>(reinterpret_cast<uintptr_t>(index[i])) * (2 * static_cast<uint64_t>(i) + 1);
    k = IndexSum{true, cycle, machines, s.changeCount(), Scheduler::machineEpoch(), index, sum};
    return sum;
}

const MapCopy* PlacementMemo::map(const Scheduler& s, const MapShape& shape, int machines, int bits) {
    refresh(s, machines, bits);
    // One map at most is kept per shape, so an outdated one ends the search with null. It stays
    // until keepMap replaces it or refresh clears all.
    for (const auto& m : maps_)
        if (m->shape == shape) return s.changeCount() == m->made ? m.get() : nullptr;
    return nullptr;
}

void PlacementMemo::keepMap(const Scheduler& s, const MapShape& shape, cmStep* step, int machines, int bits,
                            unsigned made, bool in_order) {
    refresh(s, machines, bits);
    if (s.changeCount() != made) return;
    // A code the map does not make was warned about per machine: not kept.
    for (int i = 0; i < step->max_machine_tasks.size(); ++i)
        if (step->max_machine_tasks.get(i) < -9) return;
    auto copy = std::make_unique<MapCopy>();
    copy->shape = shape;
    for (int i = 0; i < step->node_machines.size(); ++i) copy->node_machines.push_back(*step->node_machines[i]);
    copy->usable = *step->usable_machines;
    copy->max_machine_tasks = step->max_machine_tasks;
    const char* text = step->static_reason_text.c_str();
    const char* tail = strchr(text, '\n');
    // Text of a single line leaves no reasons; otherwise the copy starts just after the first
    // newline.
    copy->reasons = tail ? tail + 1 : "";
    copy->machines_with_tasks = step->machines_with_tasks;
    copy->made = made;
    copy->epoch = step->map_epoch;
    copy->in_order = in_order;
    // Replacing destroys the earlier copy, so a pointer that map() returned for this shape must
    // not be used afterwards.
    for (auto& m : maps_)
        if (m->shape == shape) {
            m = std::move(copy);
            return;
        }
    maps_.push_back(std::move(copy));
}

const std::vector<cmMachine*>& PlacementMemo::machineOrder(const Scheduler& s, int whatfor) {
    Order& o = orders_[whatfor == 1 ? 1 : 0];
    ProcessView* p = ProcessView::current();
    // Here the order is built on every call, and made stays false so that no later step takes it
    // up.
    if (p == nullptr || tracing()) {
        machine_order(whatfor, o.machines, elements_);
        o.made = false;
        return o.machines;
    }
    refresh(s, p->machineIndex().size(), bits_);
    const BTree& index = whatfor == 1 ? p->machines(true).tree : p->machines().tree;
    // Read on every placement: while no machine passed between having
    // virtually preempted steps and not, the two parts hold without a read
    // of each machine.
    if (!o.made || o.stale || o.stamp != index.stamp() || o.preempted != PreemptedCount::stamp()) {
        // Read before the machines are: a count that changes during the build leaves an older
        // stamp here, and the next call builds again.
        o.preempted = PreemptedCount::stamp();
        machine_order(whatfor, o.machines, elements_);
        o.stamp = index.stamp();
        // Counts of 2, 1, 0, 0 give busy = 2. This relies on machine_order putting the machines
        // with virtually preempted steps first.
        o.busy = 0;
        while (o.busy < o.machines.size() && o.machines[o.busy]->virtuallyPreemptedStepCount != 0) ++o.busy;
        o.made = true;
        o.stale = false;
    }
    return o.machines;
}

void PlacementMemo::machineSequence(const Scheduler& s, int whatfor, MachineSequence& out) {
    out.list_ = nullptr;
    out.path_.reset();
    out.at_ = 0;
    out.started_ = false;
    ProcessView* p = ProcessView::current();
    if (p != nullptr && whatfor != 1 && !tracing()) {
        refresh(s, p->machineIndex().size(), bits_);
        const Order& o = orders_[0];
        BTree& index = p->machines().tree;
        // stale is not tested, since it only says that the list lags and this branch reads the
        // index instead. After refresh has cleared the order the test fails, and machineOrder
        // below counts busy for later calls.
        if (o.made && o.busy == 0 && o.stamp == index.stamp() && o.preempted == PreemptedCount::stamp()) {
            out.path_ = std::make_unique<BT_Path>(&index);
            return;
        }
    }
    out.list_ = &machineOrder(s, whatfor);
}

cmMachine* PlacementMemo::MachineSequence::next() {
    if (path_) {
        void* e = started_ ? path_->locate_next(pv_) : path_->locate_first(pv_);
        started_ = true;
        return static_cast<cmMachine*>(e);
    }
    if (list_ == nullptr || at_ >= list_->size()) return nullptr;
    return (*list_)[at_++];
}

void PlacementMemo::followRefiled(cmMachine* m, uint64_t before, uint64_t after) {
    Order& o = orders_[0];
    ProcessView* p = ProcessView::current();
    // Leaving the old stamp is enough to have the order made again: machineOrder sees that it
    // differs from the index's.
    if (!o.made || o.stamp != before || p == nullptr || tracing()) return;
    // No busy part: the order is the index's, which the walks read
    // themselves; the list is made again only when asked for.
    if (o.busy == 0 && m->virtuallyPreemptedStepCount == 0 && o.preempted == PreemptedCount::stamp()) {
        o.stamp = after;
        o.stale = true;
        return;
    }
    o.made = false;   // until the machine is in place again
    std::vector<cmMachine*>& v = o.machines;
    const auto at = std::find(v.begin(), v.end(), m);
    if (at == v.end()) return;
    const bool busy = m->virtuallyPreemptedStepCount != 0;
    // A machine whose count went to or from zero belongs in the other part, which a move inside
    // one part cannot give. With busy = 2, a machine at position 1 whose count is now 0 returns
    // here, and the order stays unmade.
    if (busy != (static_cast<size_t>(at - v.begin()) < o.busy)) return;
    // Before the first machine of its part of the order that follows it in
    // the index. One move over the machines it passes: a start moves its
    // machine behind the idle ones, and an erase and insert would each move
    // the whole tail.
    const auto lo = v.begin() + static_cast<std::ptrdiff_t>(busy ? 0 : o.busy);
    const auto hi = v.begin() + static_cast<std::ptrdiff_t>(busy ? o.busy : v.size());
    BT_Path path(&p->machines().tree);
    // Once per machine of every start: a vector of its own each time would be an allocation each.
    thread_local BT_Path::PathVector pv(0, 5);
    if (path.locate_value(pv, m, nullptr) != m) return;
    auto place = hi;
    // Machines of the other part are skipped. If none of m's own part follows it in the index,
    // place stays at hi and m goes last in its part.
    for (void* e = path.locate_next(pv); e != nullptr; e = path.locate_next(pv)) {
        auto* next = static_cast<cmMachine*>(e);
        if ((next->virtuallyPreemptedStepCount != 0) != busy) continue;
        // Searches behind m first, then before it. A follower found in neither stretch means that
        // list and index disagree, so the order stays unmade.
        place = std::find(at + 1, hi, next);
        if (place == hi) {
            place = std::find(lo, at, next);
            if (place == at) return;
        }
        break;
    }
    // Forward, A m B C D with D as follower becomes A B C m D; backward, A B C m with B as
    // follower becomes A m B C. When m already stands right, place is at + 1 and nothing moves.
    if (place > at)
        std::rotate(at, at + 1, place);
    else
        std::rotate(place, at, at + 1);
    o.stamp = after;
    o.made = true;
}

void PlacementMemo::followReordered(const std::vector<cmMachine*>& moved, uint64_t before, uint64_t after) {
    Order& o = orders_[0];
    if (!o.made || o.stamp != before || ProcessView::current() == nullptr || tracing()) return;
    // Only the moved machines are tested here; the preempted stamp covers the others. An empty
    // list counts as idle.
    const bool idle = std::none_of(moved.begin(), moved.end(),
                                   [](const cmMachine* m) { return m->virtuallyPreemptedStepCount != 0; });
    if (o.busy == 0 && idle && o.preempted == PreemptedCount::stamp()) {
        o.stamp = after;
        o.stale = true;
        return;
    }
    o.made = false;
}

// The result belongs to the memo and stays good as long as it does: entries are not erased, and a
// rehash does not move what they point to.
const Expr* PlacementMemo::startExpression(const string& text) {
    auto found = starts_.find(text.c_str());
    if (found != starts_.end()) {
        // A hit marks the step as read too, because the mark concerns the walk that evaluates the
        // expression, not the parse.
        if (found->second->names_variables) noteStepRead();
        return found->second->expr;
    }
    // The parentheses keep the whole text as one right-hand side: a || b becomes START = (a || b).
    const string statement = "START = (" + text + ")";
    // A text that does not parse is not kept: each try logs its error again.
    Expr* e = scan(statement.c_str());
    if (e == nullptr) return nullptr;
    auto p = std::make_unique<Parsed>();
    p->expr = e;
    p->names_variables = namesVariables(e->root());
    if (p->names_variables) noteStepRead();
    return starts_.emplace(text.c_str(), std::move(p)).first->second->expr;
}

// Rules out inputs for which WalkKey has no field, such as host lists, consumables and
// preferences. Preferences are looked at on the first record only.
bool PlacementMemo::readsOnlyTheKey(cmStep* step, int records) {
    StepVars* v = step->stepVars();
    if (step->host_list.size() > 0 || step->adapter_reqs.size() > 0 || step->task_geometry_indicator > 0 ||
        step->rset_support_type == RSetReq::RSET_USER_DEFINED || step->rejected_machines.count > 0 ||
        (step->binding_method == 4 && !step->reservation_id.empty()) || (v && (v->flags & 0x20) != 0) ||
        step->usable_machines == nullptr || (step->class_rec && step->class_rec->start_class))
        return false;
    for (int k = 0; k < records; ++k) {
        Node* node = node_at(step, k);
        if (!node->resourcesOnMachine(1).empty() || (k == 0 && !node->preferences.empty())) return false;
    }
    return true;
}

bool PlacementMemo::beginWalk(const Scheduler& s, cmStep* step, Accumulator* acc, int whatfor, int records,
                              WalkKey& key) {
    // Cleared even when this returns false, so a mark left by an earlier walk does not count
    // against this one.
    g_step_read = false;
    ProcessView* p = ProcessView::current();
    // Reasons already collected rule out reuse: keepWalk freezes the whole list and would store
    // them as this walk's own.
    if (p == nullptr || s.type() != Scheduler::BACKFILL || whatfor != 0 || tracing() ||
        SchedulingReasons::reasons.size() != 0)
        return false;
    if (scale_across(step)) return false;
    const int n = node_count(step);
    if (n == 0 || records != n || !readsOnlyTheKey(step, n)) return false;
    // replay overwrites these marks, so bits already set would be lost. Null vectors count as
    // clear.
    if (!clear(acc->unusable)) return false;
    for (int k = 0; k < acc->max_nodes; ++k)
        if (!clear(acc->reusable[k]) || !clear(acc->checkHistory[k])) return false;
    key.takeCycleAndShape(s, *p, step);
    // A reservation's marks change amounts; whether any is held at all
    // decides whether machines are tested for them.
    key.reservations = p->reservationCount();
    key.max_tasks = step->max_cluster_tasks_virtual;
    key.nodes.clear();
    key.map.clear();
    for (int k = 0; k < n; ++k) {
        Node* node = node_at(step, k);
        // Three numbers per record: 4 tasks per machine on 1 to 2 machines adds 4, 1, 2.
        key.nodes.insert(key.nodes.end(), {initiators(node), node->min_instances, node->max_instances});
        // Only borrowed: the step's maps must stay in place until keepWalk has copied them.
        key.map.push_back(k < step->node_machines.size() ? step->node_machines[k] : nullptr);
    }
    return true;
}

void WalkKey::takeCycleAndShape(const Scheduler& s, ProcessView& p, cmStep* step) {
    const VirtualSpaces& vs = virtual_spaces();
    StepVars* v = step->stepVars();
    // The two counters tie the key to this moment. After a machine or amount change a new key
    // differs from the kept ones, so old records stop matching without being removed.
    machine_changes = s.changeCount();
    amount_changes = resource_amount_changes();
    spaces = vs.count;
    current = vs.currentSpace;
    last = vs.lastSpace;
    machines = p.machineIndex().size();
    cls = step->class_rec;
    node_usage = step->node_usage;
    image = v ? v->image_size : 0;
    large_page = v ? v->large_page : 0;
    disk = step->disk_req;
    staging = v && (v->flags & (cmStep::VARS_DSTG_IN | cmStep::VARS_DSTG_OUT)) != 0;
    usable = step->usable_machines;
}

bool WalkKey::same(const WalkKey& o) const {
    // Null equals empty. keepWalk stores a null map as an empty copy, and that record must still
    // match a step without the map.
    static const BitVector kNone;
    auto eq = [](const BitVector* a, const BitVector* b) { return (a ? *a : kNone) == (b ? *b : kNone); };
    if (machine_changes != o.machine_changes || amount_changes != o.amount_changes || spaces != o.spaces ||
        current != o.current || last != o.last || machines != o.machines || reservations != o.reservations ||
        cls != o.cls || node_usage != o.node_usage || max_tasks != o.max_tasks || image != o.image ||
        large_page != o.large_page || disk != o.disk || staging != o.staging || nodes != o.nodes ||
        map.size() != o.map.size() || !eq(usable, o.usable))
        return false;
    for (size_t k = 0; k < map.size(); ++k)
        if (!eq(map[k], o.map[k])) return false;
    return true;
}

const WalkRecord* PlacementMemo::walk(const Scheduler& s, const WalkKey& key) {
    refresh(s, key.machines, bits_);
    for (const auto& w : walks_)
        if (w->key.same(key)) return w.get();
    return nullptr;
}

void PlacementMemo::replay(const WalkRecord& w, Accumulator* acc, int records) {
    SchedulingReasons::reasons.putBack(w.reasons);
    *acc->unusable = w.unusable;
    // Equal keys have equal node lists, so the record holds marks for as many node records as this
    // step has.
    for (int k = 0; k < records; ++k) {
        *acc->reusable[k] = w.reusable[static_cast<size_t>(k)];
        *acc->checkHistory[k] = w.history[static_cast<size_t>(k)];
    }
}

void PlacementMemo::keepWalk(const Scheduler& s, const WalkKey& key, Accumulator* acc, int records) {
    // Read the step, changed on the way, or placed something: not kept.
    if (g_step_read || s.changeCount() != key.machine_changes || resource_amount_changes() != key.amount_changes ||
        acc->task_count != 0)
        return;
    // Listed machines also make the walk unfit to keep, as replay puts back no lists.
    for (int k = 0; k < acc->max_nodes; ++k)
        if (acc->run_list[k].count != 0 || acc->non_pref_list[k].count != 0) return;
    refresh(s, key.machines, bits_);
    auto w = std::make_unique<WalkRecord>();
    w->key = key;
    // A walk kept read nothing of the step beyond the key, and changed none
    // of its maps: they are as the key found them.
    static const BitVector kNone;
    for (const BitVector* m : key.map) w->map.push_back(m ? *m : kNone);
    w->usable = key.usable ? *key.usable : kNone;
    // Done only after the last push_back, because growth of w->map moves its elements and would
    // leave earlier pointers dangling. The record sits behind a unique_ptr, so these addresses
    // still hold when walks_ grows.
    for (size_t k = 0; k < w->map.size(); ++k) w->key.map[k] = &w->map[k];
    w->key.usable = &w->usable;
    // beginWalk accepted the step only with an empty list, so what is frozen here came after it.
    w->reasons = SchedulingReasons::reasons.freeze();
    w->unusable = *acc->unusable;
    for (int k = 0; k < records; ++k) {
        w->reusable.push_back(*acc->reusable[k]);
        w->history.push_back(*acc->checkHistory[k]);
    }
    // An equal record is replaced, not joined by a second, since walk() returns the first match.
    // Pointers to the replaced record end here.
    for (auto& o : walks_)
        if (o->key.same(key)) {
            o = std::move(w);
            return;
        }
    walks_.push_back(std::move(w));
}

}  // namespace placement
