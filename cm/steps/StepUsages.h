// StepUsages: a wide step's node usages by machine name, for the loops that visit each of its machines.
#pragma once

#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/InlineList.h"

class cmStep;
class Node;
class NodeMachineUsage;

// A start books, counts and locks each machine of its step, and each of
// those asks what the step's nodes hold on that machine: a walk over every
// usage per machine, so a step on n machines cost n^2. While a scope for a
// step is open on this thread, those questions read an index made by one
// walk. Small steps keep the walk (no index is made for them). The index is
// made again when a node's usage count changed since; the loops that open a
// scope only read the usages.
class StepUsages {
public:
    struct Entry {
        Node* node;
        NodeMachineUsage* usage;
    };
    using Entries = InlineList<Entry, 2>;

    class Scope {
    public:
        explicit Scope(const cmStep* step);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        friend class StepUsages;
        const cmStep* step_;
        Scope* outer_;
        StepUsages* index_ = nullptr;
    };

    // The index of the step when a scope for it is open here and the step is
    // wide enough to want one; null otherwise (walk the nodes).
    static const StepUsages* of(const cmStep* step);

    // The usages of the machine of that name, in node order; empty when none.
    const Entries& on(const char* machine, int length) const;
    // True when some usage of the step carries CPU usages.
    bool anyCpuUsage() const { return any_cpu_; }

    // Below this many usages the walk is as cheap as the index.
    static constexpr int kWide = 32;

private:
    explicit StepUsages(const cmStep* step);
    bool current(const cmStep* step) const;

    std::unordered_map<std::string_view, Entries> by_name_;
    std::vector<int> counts_;   // each node's usage count when made
    bool any_cpu_ = false;
};
