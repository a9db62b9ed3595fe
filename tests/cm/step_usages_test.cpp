// A wide step's usage index: what the walk over its nodes would find, made again when a node's usages change, none for small steps or outside a scope.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cm/steps/StepUsages.h"
#include "cm/steps/cmStep.h"
#include "job/NodeMachineUsage.h"
#include "job/machine/CpuManager.h"
#include "job/step/Node.h"

namespace {

// A step of two nodes: the first on w0..w(n-1), the second on w0 again.
void wide(cmStep& s, int n) {
    auto* first = new Node();
    auto* second = new Node();
    s.nodes.append(first);
    s.nodes.append(second);
    // The count is the position plus one, so it tells the usages apart: w0 has 1 and w39 has 40.
    // The second node's w0 gets 7, which the first node gives to w6.
    for (int i = 0; i < n; ++i) first->machines.append(new NodeMachineUsage(("w" + std::to_string(i)).c_str(), i + 1));
    second->machines.append(new NodeMachineUsage("w0", 7));
}

// Reduces the entries found for a name to their counts, keeping their order, so that a test can
// compare them with a plain list.
std::vector<int> countsOn(const StepUsages& ix, const char* name) {
    std::vector<int> out;
    for (const StepUsages::Entry& e : ix.on(name, static_cast<int>(std::strlen(name)))) out.push_back(e.usage->count());
    return out;
}

TEST(StepUsages, AWideStepsUsagesAreFoundByNameInNodeOrder) {
    cmStep s;
    wide(s, 40);
    EXPECT_EQ(StepUsages::of(&s), nullptr) << "no scope is open";
    const StepUsages::Scope scope(&s);
    const StepUsages* ix = StepUsages::of(&s);
    ASSERT_NE(ix, nullptr);
    EXPECT_EQ(countsOn(*ix, "w0"), (std::vector<int>{1, 7})) << "both nodes, in order";
    EXPECT_EQ(countsOn(*ix, "w39"), (std::vector<int>{40}));
    EXPECT_TRUE(countsOn(*ix, "w40").empty());
    EXPECT_TRUE(countsOn(*ix, "w").empty()) << "a prefix names no machine";
    EXPECT_FALSE(ix->anyCpuUsage());
    {
        // Opening and closing an inner scope must leave the outer index in place, hence the same
        // pointer is expected inside the block and after it.
        const StepUsages::Scope inner(&s);
        EXPECT_EQ(StepUsages::of(&s), ix) << "a scope within one of the same step reads the outer index";
    }
    EXPECT_EQ(StepUsages::of(&s), ix);
    cmStep other;
    wide(other, 40);
    EXPECT_EQ(StepUsages::of(&other), nullptr) << "the scope is the step's alone";
}

TEST(StepUsages, AUsageAddedInScopeIsFoundAndSmallStepsHaveNoIndex) {
    cmStep s;
    wide(s, 40);
    const StepUsages::Scope scope(&s);
    ASSERT_NE(StepUsages::of(&s), nullptr);
    auto* u = new NodeMachineUsage("late", 3);
    auto* cpus = new CpuUsage;
    cpus->get_ref("test");
    u->addCpuUsage(cpus);
    cpus->rel_ref("test");
    // Added after the index was first asked for, so "late" is found only if the next call to of
    // notices the change. The index is fetched again below for that reason.
    s.nodes.at(1)->machines.append(u);
    const StepUsages* ix = StepUsages::of(&s);
    ASSERT_NE(ix, nullptr);
    EXPECT_EQ(countsOn(*ix, "late"), (std::vector<int>{3}));
    EXPECT_TRUE(ix->anyCpuUsage());

    cmStep small;
    // The first node gets kWide - 2 usages and the second one more, so the step has kWide - 1,
    // just under the limit.
    wide(small, StepUsages::kWide - 2);
    const StepUsages::Scope small_scope(&small);
    EXPECT_EQ(StepUsages::of(&small), nullptr) << "the walk serves a small step";
}

}  // namespace
