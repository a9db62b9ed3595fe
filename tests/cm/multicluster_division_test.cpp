// The division of a scale-across step over the offers of the local clusters: by packing, by blocking, by nodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/base/ReasonList.h"
#include "cm/multicluster/MetaScheduler.h"
#include "cm/steps/cmStep.h"
#include "job/step/Node.h"
#include "job/step/StepVars.h"
#include "job/step/Task.h"
#include "log/Log.h"
#include "log/Printer.h"

namespace division {
namespace {

// A node request: instances and tasks per instance.
struct NodeSpec {
    // When dividing by nodes this is the least number of machines that will do. With max above it
    // the division takes what the offers have: {3, 5, 4} is met by 4 nodes.
    int min;
    // Packing and blocking work on one total, max x tasks: {1, 10, 1} asks for 10 tasks and {3, 3,
    // 1} for 3.
    int max;
    int tasks;
};

// A node set: nodes, task slots per node, id.
struct SetSpec {
    int count;
    int tasks;
    // The id is carried into the solution, where one set may appear twice with different tasks, as
    // in "2x4#4 1x2#4".
    int id;
};

struct OfferSpec {
    const char* cluster;
    std::vector<SetSpec> sets;
};

// One division: the step, the offers, what it finds and the reasons it gives.
struct Case {
    const char* name;
    std::vector<NodeSpec> nodes;
    int kind;
    int factor;
    std::vector<OfferSpec> offers;
    bool found;
    // In the format of text(). It is empty when nothing is found, since a failed division must
    // leave the solution empty.
    const char* solution;
    std::vector<std::string> reasons;
};

using Method = bool (*)(cmStep*, ContextList<MetaResourceAllocation>&, ContextList<MetaResourceAllocation>&);

// Named like the class under test, which is ::MetaScheduler in here.
class MetaScheduler : public ::testing::Test {
protected:
    // The reasons are static and outlive a test, so leftovers of an earlier one would show up in
    // the comparison.
    void SetUp() override { SchedulingReasons::reasons.clear(); }
    void TearDown() override {
        SchedulingReasons::reasons.clear();
        for (cmStep* s : steps_) s->rel_ref("test");
    }

    // Builds a step by hand, with no cluster behind it. The fixture holds a reference until
    // TearDown, so callers must not release the step.
    cmStep* step(const std::vector<NodeSpec>& nodes, int kind = StepVars::BLOCKING_NONE, int factor = 0) {
        auto* s = new cmStep;
        s->get_ref("test");
        s->id = ("m1.1." + std::to_string(steps_.size())).c_str();
        for (const NodeSpec& n : nodes) {
            auto* node = new Node;
            node->min_instances = n.min;
            node->max_instances = n.max;
            auto* t = new Task;
            t->num_tasks = n.tasks;
            node->tasks.append(t);
            s->nodes.append(node);
        }
        s->stepVars()->blocking_kind = kind;
        s->stepVars()->blocking_factor = factor;
        steps_.push_back(s);
        return s;
    }

    static void fill(ContextList<MetaResourceAllocation>& list, const std::vector<OfferSpec>& offers, int delta = 0) {
        make_counting(list);
        for (const OfferSpec& o : offers) {
            auto* m = new MetaResourceAllocation;
            m->cluster_name = o.cluster;
            m->_start_time_delta = delta;
            // With a delta of 30 the two start fields get 30 and 1, different numbers, so a
            // division that mixed them up would be noticed.
            m->_index_start_time_delta = delta ? 1 : 0;
            for (const SetSpec& s : o.sets) {
                auto* n = new TaskNodeAllocation;
                n->_node_count = s.count;
                n->_tasks_per_node = s.tasks;
                n->_node_set_id = s.id;
                m->_task_allocations.insert_last(n);
            }
            list.insert_last(m);
        }
    }

    // "cluster: nodes x tasks #id ...; ..." in list order.
    static std::string text(ContextList<MetaResourceAllocation>& list) {
        std::string out;
        for (auto* l = list.list.first_link(); l; l = l->next) {
            out += (out.empty() ? "" : "; ") + std::string(l->elem->cluster_name.c_str()) + ":";
            l->elem->forEachNodeSet([&](TaskNodeAllocation* n) {
                out += " " + std::to_string(n->_node_count) + "x" + std::to_string(n->_tasks_per_node) + "#" +
                       std::to_string(n->_node_set_id);
            });
        }
        return out;
    }

    static std::vector<std::string> reasons() {
        std::vector<std::string> out;
        for (int i = 0; i < SchedulingReasons::reasons.size(); ++i)
            out.emplace_back(SchedulingReasons::reasons[i].c_str());
        return out;
    }

    // Runs every case through `divide`; the results carry the offers' start
    // times and are held by the solution alone.
    template <size_t N>
    void check(Method divide, const Case (&cases)[N]) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // The cases of a table run in one test with no SetUp between them. Without this line
            // the reasons of earlier cases would be counted against the next one.
            SchedulingReasons::reasons.clear();
            cmStep* s = step(c.nodes, c.kind, c.factor);
            ContextList<MetaResourceAllocation> offers, solution;
            fill(offers, c.offers, 30);
            make_counting(solution);
            EXPECT_EQ(divide(s, offers, solution), c.found);
            EXPECT_EQ(text(solution), c.solution);
            EXPECT_EQ(reasons(), c.reasons);
            for (auto* l = solution.list.first_link(); l; l = l->next) {
                // The offers are still alive here, so an offer put into the solution directly
                // would show a second reference. A count of 1 means a result object of its own.
                EXPECT_EQ(l->elem->display_ref(), 1);
                EXPECT_EQ(l->elem->_start_time_delta, 30);
                EXPECT_EQ(l->elem->_index_start_time_delta, 1);
            }
        }
    }

    std::vector<cmStep*> steps_;
};

// Two nodes of 4 slots wanted. The greedy prefix takes east and west, whose
// narrow nodes stay unused; the sweep trades west for south (fewer unused),
// south for north (as good), then east for south (none unused).
const std::vector<OfferSpec> kSweepOffers = {{"east", {{1, 4, 4}, {4, 1, 1}}},
                                             {"west", {{1, 4, 4}, {1, 1, 1}}},
                                             {"south", {{1, 4, 4}}},
                                             {"north", {{1, 4, 4}}}};

}  // namespace

TEST_F(MetaScheduler, PackingFillsTheLargestOffersFirst) {
    // In the first row 8 tasks fill east's two nodes and the other 2 take one west node. In the
    // third east has 3 x 2 + 8 = 14 slots: the 8-slot node takes 8 tasks, a 2-slot node the ninth,
    // and west gets no reason because it is not reached. In the row that fails for slots, 8 + 6 =
    // 14 are short of 20.
    const Case kCases[] = {
        {"ten tasks over two locals",
         {{1, 10, 1}}, StepVars::BLOCKING_PACKING, 0,
         {{"west", {{3, 2, 2}}}, {"east", {{2, 4, 4}}}},
         true, "east: 2x4#4; west: 1x2#2",
         {"Cluster east: can run 8 tasks\n", "Cluster west: can run 6 tasks\n"}},
        {"a set splits into full nodes and one node with the rest",
         {{1, 10, 1}}, StepVars::BLOCKING_PACKING, 0,
         {{"east", {{4, 4, 4}}}},
         true, "east: 2x4#4 1x2#4", {"Cluster east: can run 16 tasks\n"}},
        {"the widest nodes first; later offers are not visited",
         {{1, 9, 1}}, StepVars::BLOCKING_PACKING, 0,
         {{"east", {{3, 2, 2}, {1, 8, 8}}}, {"west", {{1, 4, 4}}}},
         true, "east: 1x8#8 1x1#2", {"Cluster east: can run 14 tasks\n"}},
        {"sets without nodes or with negative slots offer nothing",
         {{1, 3, 1}}, StepVars::BLOCKING_PACKING, 0,
         {{"east", {{-5, 4, 1}, {0, 4, 2}, {2, -3, 3}, {1, 3, 4}}}},
         true, "east: 1x3#4", {"Cluster east: can run 3 tasks\n"}},
        {"too few slots",
         {{1, 20, 1}}, StepVars::BLOCKING_PACKING, 0,
         {{"east", {{2, 4, 4}}}, {"west", {{3, 2, 2}}}},
         false, "",
         {"Cluster east: can run 8 tasks\n", "Cluster west: can run 6 tasks\n",
          "tasks_requested = 20, tasks_available = 14\n"}},
        {"no offers", {{1, 5, 1}}, StepVars::BLOCKING_PACKING, 0, {}, false, "",
         {"tasks_requested = 5, tasks_available = 0\n"}},
        {"two nodes are not packed", {{1, 5, 1}, {1, 1, 1}}, StepVars::BLOCKING_PACKING, 0,
         {{"east", {{4, 4, 4}}}}, false, "", {}},
    };
    check(::MetaScheduler::schedule_by_packing, kCases);
}

TEST_F(MetaScheduler, PackingTracesItsSolutionAndLeavesTheOffersAlone) {
    cmStep* s = step({{1, 10, 1}}, StepVars::BLOCKING_PACKING);
    ContextList<MetaResourceAllocation> offers, solution;
    fill(offers, {{"west", {{3, 2, 2}}}, {"east", {{2, 4, 4}}}});
    make_counting(solution);
    ScopedLogCapture log(D_NEGOTIATE | D_QUEUES, 0);
    ASSERT_TRUE(::MetaScheduler::schedule_step(s, offers, solution));
    const std::string t = log.text();
    for (const char* line :
         {"SA: MetaScheduler::schedule_step()\n", "SA: MetaScheduler::schedule_by_packing(tasks_requested = 10)\n",
          "SA: cluster[0] =  2 node with  4 task assigned, node_set_id 4 [east]\n",
          "SA: cluster[1] =  1 node with  2 task assigned, node_set_id 2 [west]\n",
          "SA: solution found w/ 2 clusters\n", "SA: solution TNA  2 node,  4 task/node, node_set_id 4 [east]\n",
          "SA: solution TNA  1 node,  2 task/node, node_set_id 2 [west]\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line << t;
    // The division took east first and used one of west's three nodes, but the offers themselves
    // keep their order and their counts.
    EXPECT_EQ(text(offers), "west: 3x2#2; east: 2x4#4");
    for (auto* l = offers.list.first_link(); l; l = l->next) EXPECT_EQ(l->elem->display_ref(), 1);
}

TEST_F(MetaScheduler, ADivisionWithoutMachinesIsNoPlacement) {
    // Packing no task is complete at once, but starts nothing anywhere.
    cmStep* s = step({{0, 0, 1}}, StepVars::BLOCKING_PACKING);
    ContextList<MetaResourceAllocation> offers, solution;
    fill(offers, {{"east", {{2, 4, 4}}}});
    make_counting(solution);
    // Both entry points have to refuse, also when packing is called directly. They share one
    // solution list, which must still be empty after the second call.
    for (Method divide : {&::MetaScheduler::schedule_by_packing, &::MetaScheduler::schedule_step}) {
        EXPECT_FALSE(divide(s, offers, solution));
        EXPECT_EQ(solution.count(), 0);
    }
    // Two refusals leave one line, because a reason already in the list is not added again.
    EXPECT_EQ(reasons(), std::vector<std::string>{"The division of this step over clusters holds no machine.\n"});
}

// A swap has to lower the weight to be kept, so two equal offers leave the first in place. In the
// failing rows an east node of 4 slots is used up by one block, while one of 6 slots has 2 left,
// just enough for the remainder; hence remainder_available is FALSE in one and TRUE in the other.
TEST_F(MetaScheduler, BlockingCutsTasksIntoBlocks) {
    const int K = 5;   // a blocking kind that blocks by the factor
    // Ten tasks in blocks of 4 are 2 full blocks and a remainder of 2. In blocks of 2 they are
    // five: the first pass gives each of the three nodes one block and the second adds the other
    // two, hence one node with 2 tasks and two with 4. Three tasks make no full block, and must
    // fit together on one node, which west has and east has not. A factor of 0 has to be refused
    // before anything is divided by it.
    const Case kCases[] = {
        {"full blocks on one offer, the remainder block on the next",
         {{10, 10, 1}}, K, 4,
         {{"west", {{1, 2, 2}}}, {"east", {{2, 4, 4}}}},
         true, "east: 2x4#4; west: 1x2#2", {}},
        {"a second pass splits a set that has room for more blocks",
         {{10, 10, 1}}, K, 2, {{"east", {{3, 4, 4}}}}, true, "east: 1x2#4 2x4#4", {}},
        {"fewer tasks than a block: the first offer with room for them",
         {{3, 3, 1}}, K, 4,
         {{"east", {{2, 2, 2}}}, {"west", {{1, 3, 3}}}},
         true, "west: 1x3#3", {}},
        {"a swap for a later offer spreads the blocks",
         {{8, 8, 1}}, K, 4,
         {{"east", {{1, 8, 8}}}, {"west", {{2, 4, 4}}}},
         true, "west: 2x4#4", {}},
        {"a swap with an equal weight is undone",
         {{8, 8, 1}}, K, 4,
         {{"east", {{2, 4, 4}}}, {"west", {{2, 4, 4}}}},
         true, "east: 2x4#4", {}},
        {"a swap that cannot hold the blocks is undone",
         {{8, 8, 1}}, K, 4,
         {{"east", {{1, 8, 8}}}, {"west", {{1, 4, 4}}}},
         true, "east: 1x8#8", {}},
        {"not enough full blocks and no place for the remainder",
         {{10, 10, 1}}, K, 4,
         {{"east", {{1, 4, 4}}}, {"west", {{1, 1, 1}}}},
         false, "",
         {"\nCluster east: can run 1 full blocks with 4 tasks per block"
          "\nCluster west: can run 0 full blocks with 4 tasks per block"
          "\nblocks_requested = 2, blocks_available = 1, remainder = 2, remainder_available = FALSE\n"}},
        {"the remainder block is named where it fits",
         {{10, 10, 1}}, K, 4, {{"east", {{1, 6, 6}}}}, false, "",
         {"\nCluster east: can run 1 full blocks with 4 tasks per block, and the remainder block"
          "\nblocks_requested = 2, blocks_available = 1, remainder = 2, remainder_available = TRUE\n"}},
        {"no offers", {{4, 4, 1}}, K, 2, {}, false, "",
         {"\nblocks_requested = 2, blocks_available = 0, remainder = 0, remainder_available = FALSE\n"}},
        {"a blocking factor that is no block size", {{4, 4, 1}}, K, 0, {{"east", {{2, 4, 4}}}}, false, "",
         {"blocking_factor = 0 is not a block size\n"}},
        {"two nodes are not blocked", {{4, 4, 1}, {1, 1, 1}}, K, 2, {{"east", {{4, 4, 4}}}}, false, "", {}},
    };
    check(::MetaScheduler::schedule_by_blocking, kCases);
}

TEST_F(MetaScheduler, BlockingSweepTracesItsSwaps) {
    cmStep* s = step({{8, 8, 1}}, 5, 4);
    ContextList<MetaResourceAllocation> offers, solution;
    fill(offers, {{"east", {{1, 8, 8}}}, {"west", {{2, 4, 4}}}, {"south", {{1, 4, 4}}}});
    make_counting(solution);
    ScopedLogCapture log(D_NEGOTIATE, 0);
    ASSERT_TRUE(::MetaScheduler::schedule_by_blocking(s, offers, solution));
    EXPECT_EQ(text(solution), "west: 2x4#4");
    const std::string t = log.text();
    // The numbers are positions: 0 east, 1 west, 2 south. East alone puts 8 tasks on one node, 8 x
    // 8 / 1 = 64; west puts 4 on each of two, 4 x 4 / 2 = 8, and the lower weight wins. South has
    // room for one of the two blocks, so that swap counts as infinite and is not taken.
    for (const char* line : {"SA: solution found w/ 1 clusters\n", "SA: solution gives   weight 64.00\n",
                             "SA: swap(0, 1) gives weight 8.00\n", "SA: replace cluster 0 with 1\n",
                             "SA: swap(1, 2) gives weight INFT (NO SOLUTION)\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line << t;
}

TEST_F(MetaScheduler, BlockingAssignmentAndWeight) {
    ContextList<MetaResourceAllocation> offers;
    fill(offers, {{"east", {{2, 4, 4}}}, {"west", {{1, 3, 3}}}});
    std::vector<MetaResourceAllocation*> sorted;
    // Borrowed pointers, so offers has to outlive sorted. The index lists passed below are
    // positions in this vector.
    for (auto* l = offers.list.first_link(); l; l = l->next) sorted.push_back(l->elem);
    ::MetaScheduler::Results r;
    // 11 tasks in blocks of 4 are 2 full blocks and 3 over. The blocks fill east's two nodes, so
    // east alone fails and the result must stay empty; with west's 3-slot node added the rest
    // fits.
    EXPECT_FALSE(::MetaScheduler::assign_schedule_by_blocking(11, 4, sorted, {0}, r));
    EXPECT_TRUE(r.empty());
    ASSERT_TRUE(::MetaScheduler::assign_schedule_by_blocking(11, 4, sorted, {0, 1}, r));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]->computeTotalTasks(), 8);
    EXPECT_EQ(r[1]->computeTotalTasks(), 3);
    // East runs 8 tasks on 2 nodes, 4 each, hence 16 / 2; west runs 3 on one node, hence 9 / 1.
    // Spreading the same tasks over more nodes makes the weight smaller.
    EXPECT_DOUBLE_EQ(::MetaScheduler::compute_schedule_by_blocking_weight(r), 16.0 / 2 + 9.0 / 1);
    EXPECT_DOUBLE_EQ(::MetaScheduler::compute_schedule_by_blocking_weight(::MetaScheduler::Results{}), 0.0);
}

TEST_F(MetaScheduler, CheckScheduleByNodes) {
    struct Check {
        const char* name;
        int a, b, c, d, e;
        bool ok;
        int assigned, leftover;
    };
    // Where the check succeeds, leftover is a + b - assigned: 6 + 2 - 4 = 4, 5 + 1 - 6 = 0 and 4 +
    // 5 - 6 = 3. In the last row that would be 4294967292, more than a 32-bit int holds, and the
    // expected value is the largest such int instead.
    const Check kChecks[] = {
        {"too few big nodes", 2, 9, 3, 4, 0, false, 0, 0},
        {"type 2 cannot be found", 3, 0, 3, 4, 1, false, 0, 0},
        {"one type: assigned up to the maximum", 6, 2, 3, 4, 0, true, 4, 4},
        {"big nodes fill type 2", 5, 1, 3, 4, 2, true, 6, 0},
        {"small nodes left over", 4, 5, 3, 4, 2, true, 6, 3},
        {"huge totals do not overflow", 2147483647, 2147483647, 1, 1, 1, true, 2, 2147483647},
    };
    for (const Check& k : kChecks) {
        SCOPED_TRACE(k.name);
        // Both start at -1, a value no row expects, so a result that is not written is noticed.
        int assigned = -1, leftover = -1;
        EXPECT_EQ(::MetaScheduler::check_schedule_by_nodes(k.a, k.b, k.c, k.d, k.e, assigned, leftover), k.ok);
        // The outputs are not compared after a failed check; the zeros in the failing rows are
        // fillers.
        if (k.ok) {
            EXPECT_EQ(assigned, k.assigned);
            EXPECT_EQ(leftover, k.leftover);
        }
    }
}

TEST_F(MetaScheduler, NodesTakeWholeNodesOfOneOrTwoTypes) {
    // In the first row two 4-slot and two 8-slot nodes make 4 of the 3 to 5 wanted, and the 8-slot
    // ones still run 4 tasks. In the second, four of the five big nodes serve the first type; the
    // other type wants two nodes and gets the narrow one plus the fifth big one, which is why set
    // 4 appears twice. A request for three node types is refused without a reason.
    const Case kCases[] = {
        {"one type over two clusters; narrow nodes are never used",
         {{3, 5, 4}}, 0, 0,
         {{"east", {{2, 4, 4}, {3, 2, 2}}}, {"west", {{2, 8, 8}}}},
         true, "west: 2x4#8; east: 2x4#4", {}},
        {"two types: big nodes stand in for type 2",
         {{3, 4, 4}, {0, 2, 2}}, 0, 0,
         {{"east", {{5, 4, 4}, {1, 2, 2}}}},
         true, "east: 1x2#2 4x4#4 1x2#4", {}},
        {"the sweep trades clusters that leave nodes unused for ones that do not",
         {{2, 2, 4}}, 0, 0, kSweepOffers, true, "south: 1x4#4; north: 1x4#4", {}},
        {"not enough nodes",
         {{3, 3, 4}}, 0, 0,
         {{"east", {{2, 4, 4}}}, {"", {{5, 2, 2}}}},
         false, "",
         {"\nCluster east: can provide 2 nodes with 4 tasks per node"
          "\nRequirements of Node Type 0 :\n   Minimum Instance(s) : 3\n   Number of Initiator(s)/Task(s)  : 4\n"
          "   Number of machine(s) meeting requirements of Node Type 0: 2\n"}},
        {"not enough nodes of the second type",
         {{1, 1, 4}, {2, 2, 2}}, 0, 0,
         {{"east", {{1, 4, 4}, {1, 1, 1}}}},
         false, "",
         {"\nCluster east: can provide 1 nodes with 4 tasks per node, can provide 0 nodes with 2 tasks per node"
          "\nRequirements of Node Type 0 :\n   Minimum Instance(s) : 1\n   Number of Initiator(s)/Task(s)  : 4\n"
          "   Number of machine(s) meeting requirements of Node Type 0: 1\n"
          "\nRequirements of Node Type 1 :\n   Minimum Instance(s) : 2\n   Number of Initiator(s)/Task(s)  : 2\n"
          "   Number of machine(s) meeting requirements of Node Type 1: 0\n"}},
        {"no offers", {{1, 1, 4}}, 0, 0, {}, false, "",
         {"\nRequirements of Node Type 0 :\n   Minimum Instance(s) : 1\n   Number of Initiator(s)/Task(s)  : 4\n"
          "   Number of machine(s) meeting requirements of Node Type 0: 0\n"}},
        {"three nodes", {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, 0, 0, {{"east", {{4, 4, 4}}}}, false, "", {}},
    };
    check(::MetaScheduler::schedule_by_nodes, kCases);
}

TEST_F(MetaScheduler, NodesSweepTracesItsReplacements) {
    cmStep* s = step({{2, 2, 4}});
    ContextList<MetaResourceAllocation> offers, solution;
    fill(offers, kSweepOffers);
    make_counting(solution);
    ScopedLogCapture log(D_NEGOTIATE | D_QUEUES, 0);
    ASSERT_TRUE(::MetaScheduler::schedule_by_nodes(s, offers, solution));
    const std::string t = log.text();
    // The numbers are positions in the offers, 0 east to 3 north. Nodes too narrow for 4 tasks
    // count in n2_total, and leftover starts as 2 + 5 - 2 = 5. A replacement with the same
    // leftover is still made, as north for south at 4, unlike in the blocking sweep, which undoes
    // a tie. That frees south to take east's place and bring leftover to 0.
    for (const char* line :
         {"SA: MetaScheduler::schedule_by_nodes(t1=4, n1_min=2, n1_max=2, t2=0, n2=0)\n",
          "SA: cluster[0] =  1 node for  4 task/node,  4 node for  0 task/node [east]\n",
          "SA: solution found w/ 2 clusters; n1_total = 2, n2_total = 5, assigned = 2, leftover = 5\n",
          "SA: replace cluster 1 with 2;     n1_total = 2, n2_total = 4, assigned = 2, leftover = 4\n",
          "SA: replace cluster 2 with 3;     n1_total = 2, n2_total = 4, assigned = 2, leftover = 4\n",
          "SA: replace cluster 0 with 2;     n1_total = 2, n2_total = 0, assigned = 2, leftover = 0\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line << t;
}

TEST_F(MetaScheduler, StepPicksTheMethodAndRefusesHostListsAndGeometries) {
    const std::vector<OfferSpec> offers2 = {{"east", {{2, 4, 4}}}, {"west", {{3, 2, 2}}}};
    struct Entry {
        const char* name;
        int kind;
        int factor;
        bool hosts;
        bool geometry;
        bool found;
        const char* solution;
    };
    // By nodes, east's two 4-slot nodes just meet the minimum of 2, and west's are too narrow. In
    // blocks of 2 the ten tasks are five blocks, one for each of the five nodes, so east's nodes
    // stay half used. The last row shows that a host list is refused with packing too, so the
    // refusal does not hang on the method.
    const Entry kEntries[] = {
        {"no blocking: by nodes", StepVars::BLOCKING_NONE, 0, false, false, true, "east: 2x4#4"},
        {"packing", StepVars::BLOCKING_PACKING, 0, false, false, true, "east: 2x4#4; west: 1x2#2"},
        {"blocking", 5, 2, false, false, true, "east: 2x2#4; west: 3x2#2"},
        {"a host list", StepVars::BLOCKING_NONE, 0, true, false, false, ""},
        {"a task geometry", StepVars::BLOCKING_NONE, 0, false, true, false, ""},
        {"a host list with packing", StepVars::BLOCKING_PACKING, 0, true, false, false, ""},
    };
    for (const Entry& e : kEntries) {
        SCOPED_TRACE(e.name);
        SchedulingReasons::reasons.clear();
        // By nodes 2 to 10 instances of 4 tasks; packed or blocked 10 tasks.
        cmStep* s = step({{2, 10, 4}}, e.kind, e.factor);
        if (e.kind != StepVars::BLOCKING_NONE) {
            s->nodes.at(0)->min_instances = 10;
            s->nodes.at(0)->tasks.at(0)->num_tasks = 1;
        }
        if (e.hosts) s->host_list.insert("m2");
        if (e.geometry) s->task_geometry_indicator = 1;
        ContextList<MetaResourceAllocation> offers, solution;
        fill(offers, offers2);
        make_counting(solution);
        EXPECT_EQ(::MetaScheduler::schedule_step(s, offers, solution), e.found);
        EXPECT_EQ(text(solution), e.solution);
        if (e.hosts || e.geometry) {
            // The list must hold this one line, so the step has to be turned down before a
            // division method adds reasons of its own.
            EXPECT_EQ(reasons(), std::vector<std::string>{
                                     "A scale-across step with a host list or a task geometry cannot be divided over "
                                     "clusters.\n"});
        }
    }
}

TEST_F(MetaScheduler, ReasonsAreListedOnce) {
    cmStep* s = step({{1, 20, 1}}, StepVars::BLOCKING_PACKING);
    ContextList<MetaResourceAllocation> offers, solution;
    fill(offers, {{"east", {{2, 4, 4}}}});
    make_counting(solution);
    // Both calls find 2 x 4 = 8 slots for 20 tasks and come to the same two reasons; the second
    // call must leave the list at two.
    EXPECT_FALSE(::MetaScheduler::schedule_step(s, offers, solution));
    EXPECT_FALSE(::MetaScheduler::schedule_step(s, offers, solution));
    EXPECT_EQ(reasons(), (std::vector<std::string>{"Cluster east: can run 8 tasks\n",
                                                   "tasks_requested = 20, tasks_available = 8\n"}));
}

}  // namespace division
