// JobSortHeuristic: shortages of the step, a sorter for each, and their merge into the candidates' order.
#include "cm/scheduler/preempt/JobSortHeuristic.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>

#include "cm/limits/GroupRec.h"
#include "cm/limits/UserRec.h"
#include "cm/machines/cmMachine.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/ResourceUpdatingContainer.h"
#include "cm/scheduler/backfill/TopDog.h"
#include "cm/scheduler/preempt/PreemptionSearch.h"
#include "cm/steps/cmStep.h"
#include "job/step/Node.h"
#include "log/Log.h"

namespace {
// Reorders a list of preemption candidates so that those whose end best helps the waiting step
// come first. The JobSortHeuristic constructor wraps each container in a StepPosition, finds which
// limits hold the step back and creates a sorter for each, plus general ones. sort() lets each
// sorter order its own copy of the position pointers, then draws from these orders at random until
// each candidate is placed, and writes the result back into the caller's list. The positions are
// shared, so a candidate taken from one order is skipped in the others.
constexpr int kPmpt = 0x20000;

// Sets kind just for the three container types it knows. For any other type it returns null and
// leaves kind as the caller had it.
cmStep* stepOf(ResourceUpdatingContainer* c, int& kind) {
    switch (c->type()) {
    case 1: kind = 1; return static_cast<ResourceUpdatingCMStepContainer*>(c)->step();
    case 2: kind = 2; return static_cast<ResourceUpdatingStartingCMStepContainer*>(c)->step();
    case 3: kind = 3; return static_cast<ResourceUpdatingTopDogContainer*>(c)->top_dog->step;
    default: return nullptr;
    }
}

// Counts the machines held in the step's nodes, not the instances it asked for, so it reflects
// what ending the step would free.
int machineCount(cmStep* s) {
    int n = 0;
    UiLink<Node>* c = nullptr;
    for (Node* node = s->nodes.next(c); node; node = s->nodes.next(c)) n += node->machines.size();
    return n;
}
}  // namespace

// index must be the container's place in the original list, because sorters use it to look up
// weights after their positions have been reordered.
StepPosition::StepPosition(ResourceUpdatingContainer* c, int i) : container(c), index(i) {
    if (c->type() == 0) {
        auto* list = static_cast<ResourceUpdatingContainerList*>(c);
        // A list is represented by its first member, which must be a running or a starting step.
        // An empty list, or one led by another type, keeps step null; such a candidate still takes
        // part in the ordering.
        ResourceUpdatingContainer* first = list->members.empty() ? nullptr : list->members.front();
        if (first && (first->type() == 1 || first->type() == 2)) {
            step = stepOf(first, kind);
            return;
        }
        dprintfx(D_ALWAYS, 0, "BF PR: ERROR - StepPosition constructor received LIST with RUC of unsupported type!\n");
        return;
    }
    step = stepOf(c, kind);
    if (!step) dprintfx(D_ALWAYS, 0, "BF PR: ERROR - StepPosition constructor received RUC of unsupported type!\n");
}

// With a need of 4, the weights 1, 3, 4 and 6 are ordered 4, 6, 3, 1. Equal weights give false
// both ways, which std::sort requires and which lets callers go on to a tie-break.
bool greater_than_heuristic(int need, int x, int y) {
    if (x < need) return x > y;
    return y < need || x < y;
}

bool greater_than_heuristic(unsigned long long need, unsigned long long x, unsigned long long y) {
    if (x < need) return x > y;
    return y < need || x < y;
}

// The id makes the order repeatable when the preemption history is equal. It is compared as text,
// so an id ending in "10" comes before the same one ending in "9".
bool greater_than_heuristic(cmStep* a, cmStep* b) {
    if (a->preempt_count != b->preempt_count) return a->preempt_count < b->preempt_count;
    if (a->preempt_time != b->preempt_time) return a->preempt_time < b->preempt_time;
    return std::strcmp(a->id.c_str(), b->id.c_str()) < 0;
}

// ---- sorters --------------------------------------------------------------------------

StepSorter::StepSorter(cmStep* step, const std::vector<StepPosition*>& positions, int need)
    : step_(step), positions_(positions), need_(need), weights_(positions.size(), 0) {}

// A node with 4 instances of 8 tasks and one with 1 instance of 2 tasks give 4 * 8 + 1 * 2 = 34.
int StepSorter::initiators(cmStep* s) {
    int n = 0;
    UiLink<Node>* c = nullptr;
    for (Node* node = s->nodes.next(c); node; node = s->nodes.next(c)) n += node->max_instances * node->totalTasks();
    return n;
}

// Weights decide first, and the preemption history settles equal ones. On equal weights a position
// without a step goes last, and two such positions tie, so the history comparison is not given a
// null step.
bool StepSorter::before(const StepPosition* a, const StepPosition* b) const {
    const int wa = weightOf(a), wb = weightOf(b);
    if (wa != wb) return greater_than_heuristic(need_, wa, wb);
    if (!a->step || !b->step) return a->step != nullptr && b->step == nullptr;
    return greater_than_heuristic(a->step, b->step);
}

// The comparison goes through the virtual before(), so a derived sorter changes the order by
// overriding that alone.
void StepSorter::sort() {
    std::sort(positions_.begin(), positions_.end(),
              [this](const StepPosition* a, const StepPosition* b) { return before(a, b); });
}

// The need of 1 turns the weight rule into a yes/no test: weight 1 covers it and weight 0 does
// not.
PredicateSorter::PredicateSorter(cmStep* step, const std::vector<StepPosition*>& positions, const char* name,
                                 std::function<bool(cmStep*)> predicate)
    : StepSorter(step, positions, 1), name_(name), predicate_(std::move(predicate)) {}

void PredicateSorter::sort() {
    // The predicate is asked at sort time, not at construction. The weights must be filled before
    // the base class sorts by them.
    for (StepPosition* p : positions_) weights_[static_cast<size_t>(p->index)] = p->step && predicate_(p->step) ? 1 : 0;
    StepSorter::sort();
}

string PredicateSorter::sorterName() const { return name_ + string::format(" req=%d", need_); }

// Weights are taken once, here. Positions without a step keep weight 0.
CountSorter::CountSorter(cmStep* step, const std::vector<StepPosition*>& positions, What what, int need)
    : StepSorter(step, positions, need), what_(what) {
    for (StepPosition* p : positions_)
        if (p->step) weights_[static_cast<size_t>(p->index)] = what == NUMBER_NODES ? machineCount(p->step) : initiators(p->step);
}

// Records are compared by address, so candidates must point to the same user or group record as
// the step.
bool CountSorter::sameRecord(const StepPosition* p) const {
    if (!p->step) return false;
    if (what_ == USER_TASKS) return p->step->user_rec == step_->user_rec;
    if (what_ == GROUP_TASKS) return p->step->group_rec == step_->group_rec;
    return true;
}

bool CountSorter::before(const StepPosition* a, const StepPosition* b) const {
    if (what_ == NUMBER_NODES) return StepSorter::before(a, b);
    // Only a candidate of the step's own record frees what it lacks.
    const bool sa = sameRecord(a), sb = sameRecord(b);
    // Ownership of the record outranks weight: with 4 tasks lacking, a candidate of the same user
    // with weight 1 comes before another user's candidate with weight 4.
    if (sa != sb) return sa;
    return StepSorter::before(a, b);
}

string CountSorter::sorterName() const {
    switch (what_) {
    case USER_TASKS: return string::format("UserRec_tasksRunning_Sorter req_inits=%d", need_);
    case GROUP_TASKS: return string::format("GroupRec_tasksRunning_Sorter req_inits=%d", need_);
    default: return string::format("NumberNodes_Sorter req_nodes=%d", need_);
    }
}

// ---- the heuristic -------------------------------------------------------------------

JobSortHeuristic::JobSortHeuristic(cmStep* step, std::vector<ResourceUpdatingContainer*>* containers, Pick pick)
    : step_(step), containers_(containers), pick_(std::move(pick)) {
    // With fewer than two candidates there is nothing to order. No positions or sorters are made,
    // and sort() returns at once.
    if (!containers_ || containers_->size() < 2) return;
    for (size_t i = 0; i < containers_->size(); ++i)
        positions_.push_back(new StepPosition((*containers_)[i], static_cast<int>(i)));
    dprintfx(0, kPmpt, "BF PR: JSH for %s:\n", step->id.c_str());
    auto allScope = [step](cmStep* c) {
        // Starts at a value other than 0, so a rule counts only when the call both succeeds and
        // reports scope 0.
        int scope = 1;
        return step->getPreemptRuleForStep(c, scope) && scope == 0;
    };
    // For a coscheduled step the per-step limits below are not examined, and the one sorter
    // created here decides the whole order.
    if (BackfillPlan::isCoscheduled(step)) {
        sorters_.push_back(std::make_unique<PredicateSorter>(step, positions_, "ALL_ENOUGH_Sorter", allScope));
        return;
    }
    int need = 0, nodes = 0;
    UiLink<Node>* nc = nullptr;
    for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc)) {
        // Uses the maximum instances of each node, so the shortfalls below are measured against
        // the largest size the step may take.
        need += n->max_instances * n->totalTasks();
        nodes += n->max_instances;
    }
    dprintfx(0, kPmpt, "BF PR: JSH - Need in total %d initiators\n", need);
    const size_t before = sorters_.size();
    // A negative limit means the check is skipped. The record pointer is copied into the predicate
    // because the predicate runs later, in sort(), when u is out of scope.
    if (UserRec* u = step->user_rec; u && u->maxjobs >= 0 && u->steps_running.getVirtual() >= u->maxjobs) {
        dprintfx(0, kPmpt, "BF PR: JSH - too many user_rec->steps_running\n");
        sorters_.push_back(std::make_unique<PredicateSorter>(step, positions_, "UserRec_stepsRunning_Sorter",
                                                             [u](cmStep* c) { return c->user_rec == u; }));
    }
    if (GroupRec* g = step->group_rec; g && g->maxjobs >= 0 && g->steps_running.getVirtual() >= g->maxjobs) {
        dprintfx(0, kPmpt, "BF PR: JSH - too many group_rec->steps_running\n");
        sorters_.push_back(std::make_unique<PredicateSorter>(step, positions_, "GroupRec_stepsRunning_Sorter",
                                                             [g](cmStep* c) { return c->group_rec == g; }));
    }
    // Applies the same test to the step's scheduling machine, so candidates scheduled by that
    // machine are put first.
    if (cmMachine* m = step->schedd_machine.get();
        m && m->max_steps_scheduled >= 0 && m->steps_scheduled.getVirtual() >= m->max_steps_scheduled) {
        dprintfx(0, kPmpt, "BF PR: JSH - too many cm_machine->steps_scheduled\n");
        sorters_.push_back(std::make_unique<PredicateSorter>(step, positions_, "Machine_stepsScheduled_Sorter",
                                                             [m](cmStep* c) { return c->schedd_machine.get() == m; }));
    }
    if (UserRec* u = step->user_rec; u && u->max_total_tasks >= 0) {
        // The number of tasks that must go before the step fits. With 8 needed, 30 in use and a
        // limit of 32 it is 6; zero or less means the limit is no obstacle and no sorter is added.
        const int c = need + u->cur_total_tasks.getVirtual() - u->max_total_tasks;
        if (c > 0) {
            dprintfx(0, kPmpt, "BF PR: JSH - too many user_rec->cur_total_tasks (need %d more)\n", c);
            sorters_.push_back(std::make_unique<CountSorter>(step, positions_, CountSorter::USER_TASKS, c));
        }
    }
    if (GroupRec* g = step->group_rec; g && g->max_total_tasks >= 0) {
        const int c = need + g->cur_total_tasks.getVirtual() - g->max_total_tasks;
        if (c > 0) {
            dprintfx(0, kPmpt, "BF PR: JSH - too many group_rec->cur_total_tasks (need %d more)\n", c);
            sorters_.push_back(std::make_unique<CountSorter>(step, positions_, CountSorter::GROUP_TASKS, c));
        }
    }
    if (sorters_.size() == before) dprintfx(0, kPmpt, "BF PR: JSH - no global constraints found\n");
    sorters_.push_back(std::make_unique<PredicateSorter>(step, positions_, "ALL_ENOUGH_Sorter", allScope));
    // This sorter and the one before it are added whether or not a limit was hit, so the merge has
    // orders to draw from even without a shortage.
    sorters_.push_back(std::make_unique<CountSorter>(step, positions_, CountSorter::NUMBER_NODES, nodes));
}

JobSortHeuristic::~JobSortHeuristic() {
    // The sorters hold plain pointers to the positions, so they go first. The containers belong to
    // the caller and are left alone.
    sorters_.clear();
    for (StepPosition* p : positions_) delete p;
}

void JobSortHeuristic::sort() {
    if (positions_.size() < 2) return;
    dprintfx(0, kPmpt, "BF PR: JSH - sorting %d steps for each of %d resource(s)\n", static_cast<int>(positions_.size()),
             static_cast<int>(sorters_.size()));
    std::vector<StepSorter*> active;
    // Each cursor belongs to the sorter at the same place in active, so the two vectors must be
    // changed together.
    std::vector<size_t> cursor;
    for (auto& s : sorters_) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: JSH - StepSorter = %s\n", s->sorterName().c_str());
        s->sort();
        active.push_back(s.get());
        cursor.push_back(0);
    }
    Pick pick = pick_;
    std::mt19937 seeded(static_cast<unsigned>(::time(nullptr)));
    // The generator is captured by reference, which holds because both it and the pick are local
    // to this call.
    if (!pick) pick = [&seeded](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(seeded); };
    std::vector<StepPosition*> merged;
    size_t live = active.size();
    while (merged.size() < positions_.size() && live > 0) {
        // The remainder keeps a supplied pick within the live sorters. With one sorter left no
        // pick is made.
        const size_t q = live == 1 ? 0 : pick(static_cast<unsigned>(live)) % live;
        const std::vector<StepPosition*>& order = active[q]->order();
        while (cursor[q] < order.size() && order[cursor[q]]->taken) ++cursor[q];
        // An exhausted sorter leaves the draw by trading places with the last live one. If slot 0
        // of three runs out, live becomes 2 and slot 2 moves to slot 0; if the last slot runs out,
        // no swap is needed.
        if (cursor[q] == order.size()) {
            --live;
            if (q != live) {
                std::swap(active[q], active[live]);
                std::swap(cursor[q], cursor[live]);
            }
            continue;
        }
        StepPosition* p = order[cursor[q]++];
        // Marks the shared position, so the other orders pass over it. If one order is p0, p1 and
        // the other p1, p0, drawing p1 from the second leaves p0 as the next from either.
        p->taken = true;
        merged.push_back(p);
    }
    for (StepPosition* p : positions_)
        if (!p->taken) merged.push_back(p);
    // Slots of the caller's list are overwritten in place. No container is lost, since each
    // position kept its own pointer to it.
    for (size_t i = 0; i < merged.size(); ++i) {
        (*containers_)[i] = merged[i]->container;
        dprintfx(0, kPmpt, "BF PR: JSH [%d] = %s\n", static_cast<int>(i), merged[i]->container->name());
    }
}
