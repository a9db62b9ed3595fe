// Machine groups and machine summaries: equal machines share a group, a difference splits them and is named.
#include <gtest/gtest.h>

#include "MachineFixture.h"
#include "cm/machines/cmMachineGroup.h"
#include "log/Printer.h"

using namespace machine_fixture;

namespace {

// Each call fills the fields the grouping compares with the same values, so two machines built
// here differ in name alone until a test changes one. The caller gives the machine back with
// rel_ref("machine_fixture").
cmMachine* groupable(const char* name) {
    Shape s;
    cmMachine* m = makeMachine(name, s);
    m->runpolicy = new QxRunpolicy;
    m->runpolicy->start_expr = "(LoadAvg < 2)";
    m->runpolicy->max_starters = 4;
    QxRunclass* rc = new QxRunclass;
    rc->name = "small";
    rc->max = 4;
    m->runpolicy->runclasses.append(rc);
    m->features[0] = "fast";
    m->set_startd_state("Idle");
    return m;
}

// Membership changes under the group's lock, as the grouping makes them.
void add(cmMachineGroup* g, cmMachine* m) {
    cmMachineGroup::Guard gl(*g, "test", true);
    g->addMachine(m);
}
void del(cmMachineGroup* g, cmMachine* m) {
    cmMachineGroup::Guard gl(*g, "test", true);
    g->delMachine(m);
}

// A group founded by `first`, holding it.
cmMachineGroup* found(cmMachine* first) {
    cmMachineGroup* g = new cmMachineGroup;
    // This is the test's own reference, separate from the one a member holds. It keeps the group
    // alive until the test calls rel_ref("test").
    g->get_ref("test");
    g->init(*first);
    add(g, first);
    return g;
}

TEST(MachineGroup, DifferencesSplitAndAreNamed) {
    struct Case {
        const char* name;
        void (*change)(cmMachine*);
        const char* first_difference;   // nullptr: the machines group
    };
    // The lambdas capture nothing, so they convert to the plain function pointer in `change`. Each
    // one alters b after a has founded the group, so the group's values stay those of groupable().
    const Case kCases[] = {
        {"equal machines", [](cmMachine*) {}, nullptr},
        {"START text", [](cmMachine* m) { m->runpolicy->start_expr = "(LoadAvg < 3)"; }, "getSTARTExpr()"},
        {"CPUs", [](cmMachine* m) { m->cpus = 8; }, "get_cpus()"},
        {"run classes", [](cmMachine* m) { m->runpolicy->runclasses.at(0)->max = 2; }, "getRunclassSummary()"},
        {"maximum starters", [](cmMachine* m) { m->runpolicy->max_starters = 2; }, "get_max_tasks_per_machine()"},
        {"features", [](cmMachine* m) { m->features[1] = "gpu"; }, "getFeatureListSummary()"},
        {"enforcement alone, switch off", [](cmMachine* m) { m->enforce_settings[1] = 1; }, nullptr},
        {"state text", [](cmMachine* m) { m->set_startd_state("Down"); }, "check_state_avail()"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cmMachine* a = groupable("a");
        cmMachine* b = groupable("b");
        cmMachineGroup* g = found(a);
        c.change(b);
        // The capture starts after the set-up, so what it holds comes from canGroup and not from
        // building the machines or the group.
        ScopedLogCapture cap(D_QUEUES, 0);
        const bool fits = g->canGroup(b);
        EXPECT_EQ(fits, c.first_difference == nullptr);
        if (c.first_difference) {
            const std::string log = cap.text();
            // The name is searched for together with its quotes and parentheses: for the CPUs case
            // the text is ("get_cpus()").
            const std::string want = std::string("(\"") + c.first_difference + "\")";
            EXPECT_NE(log.find(want), std::string::npos) << log;
            // Only the first difference is named.
            EXPECT_EQ(log.find("CMP_MACH"), log.rfind("CMP_MACH"));
        }
        // The member leaves while the test still holds its reference, because the Guard in del()
        // must unlock a group that still exists. b was asked about but not added, so it has
        // nothing to leave.
        del(g, a);
        g->rel_ref("test");
        a->rel_ref("machine_fixture");
        b->rel_ref("machine_fixture");
    }
}

TEST(MachineGroup, MembershipPendingAndCounts) {
    cmMachine* a = groupable("a");
    cmMachine* x = groupable("x");
    // The mode is set before x joins, so x counts as exclusive on entry: exclusiveCount() is 1
    // after the add and 0 again after the del.
    x->runpolicy->machine_mode = "exclusive";
    cmMachineGroup* g = found(a);
    EXPECT_EQ(a->getMachineGroup(), g);
    EXPECT_EQ(g->countAll(), 1);
    add(g, a);   // a member already: nothing changes
    EXPECT_EQ(g->countAll(), 1);
    add(g, x);
    EXPECT_EQ(g->countAll(), 2);
    EXPECT_EQ(g->exclusiveCount(), 1);
    g->setPending(x);
    EXPECT_TRUE(g->isPending(x));
    EXPECT_FALSE(g->isPending(a));
    // Leaving also clears the pending mark and the machine's pointer to its group; no separate
    // call undoes setPending.
    del(g, x);
    EXPECT_EQ(g->countAll(), 1);
    EXPECT_EQ(g->exclusiveCount(), 0);
    EXPECT_FALSE(g->isPending(x));
    EXPECT_EQ(x->getMachineGroup(), nullptr);
    del(g, x);   // not a member: nothing changes
    EXPECT_EQ(g->countAll(), 1);

    del(g, a);
    g->rel_ref("test");
    a->rel_ref("machine_fixture");
    x->rel_ref("machine_fixture");
}

TEST(MachineGroup, NamesCountUpAndLastReferenceDestroys) {
    cmMachine* a = groupable("a");
    cmMachine* b = groupable("b");
    // The counter is read first and the numbers are checked relative to it, so groups made by
    // tests that ran earlier in the same process do not matter.
    const int before = cmMachineGroup::nameCount();
    cmMachineGroup* g1 = found(a);
    cmMachineGroup* g2 = found(b);
    EXPECT_EQ(g1->number(), before);
    EXPECT_EQ(g2->number(), before + 1);
    const string want = string::format("machGroup_%d[%p]", before, static_cast<void*>(g1));
    EXPECT_EQ(g1->name(), want);
    // The member holds a reference too; the test's reference goes first.
    EXPECT_EQ(g1->display_ref(), 2);
    // The count falls from 2 to 1, and what remains is the reference held for member a.
    g1->rel_ref("test");
    {
        // The grouping keeps the former group while it takes the machine out.
        Ref<cmMachineGroup> former(g1, "test");
        // With `former` the count is 2 again, and taking a out drops it to 1. Without `former` the
        // last reference would go inside delMachine, while the Guard in del() still holds the lock
        // of the group.
        del(g1, a);
        EXPECT_EQ(g1->display_ref(), 1);
    }   // the last reference: the group is gone
    EXPECT_EQ(a->getMachineGroup(), nullptr);
    del(g2, b);
    g2->rel_ref("test");
    a->rel_ref("machine_fixture");
    b->rel_ref("machine_fixture");
}

TEST(MachineGroup, MachineWithoutRunPolicyNeverPassesStatic) {
    cmMachine* a = groupable("a");
    cmMachine* b = groupable("b");
    cmMachineGroup* g = found(a);
    delete b->runpolicy;
    // The pointer is cleared after the delete, so both checks meet a null policy and not a freed
    // one. They must answer false without reading through it.
    b->runpolicy = nullptr;
    EXPECT_FALSE(g->isGroupable_static(b));
    EXPECT_FALSE(g->canGroup(b));
    del(g, a);
    g->rel_ref("test");
    a->rel_ref("machine_fixture");
    b->rel_ref("machine_fixture");
}

// ---- summaries -------------------------------------------------------------------

QxSwitchAdapter* switchAdapter(const char* name, unsigned long long net, bool ready) {
    QxSwitchAdapter* s = new QxSwitchAdapter;
    s->name = name;
    s->network_id = net;
    s->state = ready ? QxAdapter::UP : QxAdapter::DOWN;
    return s;
}

TEST(MachineSummary, ContentOrderAndCaching) {
    cmMachine* m = groupable("m");
    m->resources.append(new QxResource("RDMA", 4));
    // Two switch adapters share network 7, one up and one down, which gives the pair (1, 1) under
    // that key. They are summed up by network, while the plain adapter en0 is listed by name.
    m->adapters.append(switchAdapter("sn1", 7, true));
    m->adapters.append(switchAdapter("sn0", 7, false));
    QxAdapter* eth = new QxAdapter;
    eth->name = "en0";
    m->adapters.append(eth);
    const ResourceListSummary_t& rl = m->getResourceListSummary();
    EXPECT_EQ(rl.size(), 1u);   // RDMA left out
    EXPECT_EQ(rl.count(string("ConsumableCpus")), 1u);
    const AdapterSummary_t& ad = m->getAdapterSummary();
    EXPECT_EQ(ad.names, (std::vector<string>{"en0"}));
    ASSERT_EQ(ad.networks.count(7), 1u);
    EXPECT_EQ(ad.networks.at(7), std::make_pair(1, 1));
    {
        // The capture opens after the first call has built the summary. The same address and an
        // empty log together show that the second call returns the stored one.
        ScopedLogCapture cap(D_QUEUES, 0);
        EXPECT_EQ(&m->getAdapterSummary(), &ad);
        EXPECT_EQ(cap.text(), "");   // a second call builds nothing
    }
    m->doAllSummary();
    EXPECT_EQ(m->pcore_sibling_count, 2);
    // Cleaning puts back the unbuilt marks: -1 for the sibling count, null for the resource
    // summary and an empty START text. The references rl and ad taken above are not read after
    // this point.
    m->cleanAllSummary();
    EXPECT_EQ(m->pcore_sibling_count, -1);
    EXPECT_EQ(m->p_rlSummary, nullptr);
    EXPECT_TRUE(m->start_expr_text.empty());
    m->rel_ref("machine_fixture");
}

TEST(MachineSummary, McmSummariesSortByCpus) {
    Shape s;
    s.mcms = 2;
    s.cores_per_mcm = 4;
    cmMachine* m = makeMachine("mcm", s);
    // Make MCM 0 the larger one: move the CPUs of MCM 1 core 0 to MCM 0.
    cmMcm* m0 = m->cmMcmMgr()->getMCM(0);
    cmMcm* m1 = m->cmMcmMgr()->getMCM(1);
    // MCM 1 is refilled with CPUs 12 to 15, and 8 to 11 go to MCM 0. The current size serves as
    // the next free key in both loops.
    m1->cpus.clear();
    for (int c = 12; c < 16; ++c) m1->cpus[m1->cpus.size()] = c;
    for (int c = 8; c < 12; ++c) m0->cpus[m0->cpus.size()] = c;
    const McmMgrSummary_t& sum = m->getMcmMgrSummary();
    ASSERT_EQ(sum.size(), 2u);
    // MCM 0 grew from 8 to 12 CPUs and MCM 1 shrank to 4, so the smaller one comes first although
    // its index is higher. With equal sizes the order would show nothing about the sorting.
    EXPECT_EQ(sum[0]->numCpus, 4);
    EXPECT_EQ(sum[1]->numCpus, 12);
    m->rel_ref("machine_fixture");
}

}  // namespace
