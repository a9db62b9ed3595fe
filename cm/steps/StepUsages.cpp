// StepUsages: the index of a wide step's usages and the scopes that hold it.
#include "cm/steps/StepUsages.h"

#include "cm/steps/cmStep.h"
#include "job/NodeMachineUsage.h"
#include "job/step/Node.h"

namespace {
// Indexes a step's node usages by machine name, for loops that ask about many machines in turn.
// Open scopes form a chain per thread, starting here, and of() searches it for the step, building
// the index on first use and replacing it when out of date. The scope owns the index and deletes
// it on closing.
thread_local StepUsages::Scope* t_scope = nullptr;

int usageCount(const cmStep* step) {
    int n = 0;
    UiLink<Node>* nc = nullptr;
    for (Node* node = step->nodes.next(nc); node; node = step->nodes.next(nc)) n += node->machines.size();
    return n;
}
}  // namespace

StepUsages::Scope::Scope(const cmStep* step) : step_(step), outer_(t_scope) {
    // Within a scope of the same step this one adds nothing: its lookups
    // read the outer index.
    for (Scope* s = outer_; s != nullptr && step_ != nullptr; s = s->outer_)
        if (s->step_ == step) step_ = nullptr;
    t_scope = this;
}

StepUsages::Scope::~Scope() {
    // Restores the enclosing scope, so scopes must close in reverse order of opening, on the
    // thread that opened them.
    t_scope = outer_;
    delete index_;
}

StepUsages::StepUsages(const cmStep* step) {
    UiLink<Node>* nc = nullptr;
    for (Node* node = step->nodes.next(nc); node; node = step->nodes.next(nc)) {
        counts_.push_back(node->machines.size());
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = node->machines.next(uc); u; u = node->machines.next(uc)) {
            // The key is a view of the usage's own name, so usages must outlive the index.
            by_name_[u->machine_name.view()]
                .push_back({node, u});
            any_cpu_ = any_cpu_ || !u->cpuUsages().empty();
        }
    }
}

bool StepUsages::current(const cmStep* step) const {
    size_t i = 0;
    UiLink<Node>* nc = nullptr;
    for (Node* node = step->nodes.next(nc); node; node = step->nodes.next(nc), ++i)
        if (i >= counts_.size() || counts_[i] != node->machines.size()) return false;
    // Catches removed nodes: counts {4, 3} against a single node of 4 gives i = 1, not 2.
    return i == counts_.size();
}

const StepUsages* StepUsages::of(const cmStep* step) {
    Scope* s = t_scope;
    while (s != nullptr && s->step_ != step) s = s->outer_;
    if (s == nullptr) return nullptr;
    if (s->index_ != nullptr && s->index_->current(step)) return s->index_;
    // Deletes a stale index, so pointers from earlier of() calls may no longer be used.
    delete s->index_;
    s->index_ = nullptr;
    // With 31 usages the caller walks the nodes; with 32 an index is made.
    if (usageCount(step) < kWide) return nullptr;
    s->index_ = new StepUsages(step);
    return s->index_;
}

const StepUsages::Entries& StepUsages::on(const char* machine, int length) const {
    static const Entries kNone;
    auto at = by_name_.find(std::string_view(machine, static_cast<size_t>(length)));
    return at == by_name_.end() ? kNone : at->second;
}
