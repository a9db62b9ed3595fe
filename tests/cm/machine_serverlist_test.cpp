// Negotiator machine: MACHPRIO with the load estimate, the server list and its update pass, requirement checks.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "MachineFixture.h"
#include "TestCluster.h"
#include "cm/base/QueueOrder.h"
#include "cm/steps/cmStep.h"
#include "config/Expression.h"
#include "job/model/BitVector.h"

namespace {

// The machine reports in ready for work with that load.
void makeReady(cmMachine* m, double load) {
    // Puts in place the conditions that UnavailableMachineLeavesTheList later takes away one at a
    // time: a usable startd state, a true START and at least one starter.
    m->set_startd_state("Idle");
    if (m->runpolicy == nullptr) m->runpolicy = new QxRunpolicy;
    m->runpolicy->start_expr = "T";
    m->max_starters = 2;
    m->clearFlag(cmMachine::NOT_VERIFIED);
    // The load goes into both the reported value and the estimate. MACHPRIO's LoadAvg follows the
    // estimate, so a test that wants a new key changes loadavg_estimate alone.
    m->set_load_average(load);
    m->loadavg_estimate = static_cast<float>(load);
}

// A report: re-evaluated under the machine's lock, as the startd handler does.
void report(cmMachine* m) {
    MachineWriteGuard g(m, "test");
    m->update_serverpath();
}

std::vector<std::string> serverList(cm& p) {
    std::vector<std::string> names;
    // The scan hands over machines in list order, so the names come back in the order the tests
    // compare. The lambda captures nothing and gets the vector through the void pointer.
    p.serverpath.scan(
        [](cmMachine* m, void* out, void*) { static_cast<std::vector<std::string>*>(out)->push_back(m->name().c_str()); },
        &names, nullptr);
    return names;
}

int queuedForUpdate(cm& p) {
    // The update list has its own lock, separate from the server list's, and its count is read
    // under it.
    WriteGuard g(p.serverpathUpdateLock, "test");
    return p.serverpathUpdateList.count;
}

TEST(MachineServerList, OrderedByMachprioThenName) {
    struct Case {
        const char* name;
        const char* machprio;
        std::vector<double> loads;   // m1..m4
        std::vector<std::string> order;
    };
    // The list runs from the highest key down. Loads 3, 1, 2, 0.5 give the keys -3, -1, -2, -0.5,
    // hence m4, m2, m3, m1. In the second case m1, m3 and m4 share the key -1 and fall back to
    // their names, with m2 last at -2.
    const Case kCases[] = {
        {"lower load first", "MACHPRIO = (0 - LoadAvg)", {3, 1, 2, 0.5}, {"m4", "m2", "m3", "m1"}},
        {"equal keys by name", "MACHPRIO = (0 - LoadAvg)", {1, 2, 1, 1}, {"m1", "m3", "m4", "m2"}},
        {"MACHPRIO that cannot be evaluated sorts by name", "MACHPRIO = (NoSuchVariable + 1)", {3, 1, 2, 0},
         {"m1", "m2", "m3", "m4"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // MACHPRIO comes from the configuration, so each case needs a cluster of its own.
        TestCluster tc(std::string(c.machprio) + "\n");
        cm& p = tc.process();
        const char* names[] = {"m1", "m2", "m3", "m4"};
        for (int i = 0; i < 4; ++i) {
            makeReady(tc.machine(names[i]), c.loads[i]);
            report(tc.machine(names[i]));
        }
        // A report only queues the machine. The list itself changes in the pass, which returns how
        // many machines it handled.
        EXPECT_EQ(queuedForUpdate(p), 4);
        EXPECT_EQ(p.update_serverpath_pass(), 4);
        EXPECT_EQ(serverList(p), c.order);
        for (const char* n : names) EXPECT_TRUE(tc.machine(n)->flagSet(cmMachine::ON_SERVERPATH)) << n;
    }
}

TEST(MachineServerList, ComparisonHandlesFailedAndUnorderedKeys) {
    cmMachine* a = machine_fixture::makeMachine("alpha");
    cmMachine* b = machine_fixture::makeMachine("beta");
    struct Case {
        const char* name;
        float a, b;
        int sign;   // of machine_prio_compare(a, b)
    };
    // NaN is neither below nor above 3, so a comparison built on less and greater alone sees no
    // difference and the names must decide.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A negative sign puts a first. The failed key must land behind even -1000, so that a machine
    // whose MACHPRIO cannot be evaluated does not overtake one with a poor but real value.
    const Case kCases[] = {
        {"higher first", 5, 1, -1},
        {"lower after", 1, 5, 1},
        {"equal: by name", 2, 2, -1},
        {"failed evaluation after any usable value", cmMachine::kFailedMachprio, -1000, 1},
        {"unordered: by name", nan, 3, -1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        a->machprio = c.a;
        b->machprio = c.b;
        int r = machine_prio_compare(a, b);
        // Only the sign of the result is part of the contract, so it is reduced to -1, 0 or 1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        // Swapping the arguments must flip the sign. Otherwise the order of the list would depend
        // on which machine happened to be compared first.
        int back = machine_prio_compare(b, a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign);
    }
    a->rel_ref("machine_fixture");
    b->rel_ref("machine_fixture");
}

// A listed machine whose key changes is queued once, re-sorted by the pass,
// and stays listed.
TEST(MachineServerList, KeyChangeIsResortedOnce) {
    TestCluster tc("MACHPRIO = (0 - LoadAvg)\n");
    cm& p = tc.process();
    for (const char* n : {"m1", "m2"}) {
        // m1 gets load 1 and m2 load 2, so the keys are -1 and -2 and m1 leads.
        makeReady(tc.machine(n), n[1] == '1' ? 1 : 2);
        report(tc.machine(n));
    }
    p.update_serverpath_pass();
    ASSERT_EQ(serverList(p), (std::vector<std::string>{"m1", "m2"}));
    cmMachine* m1 = tc.machine("m1");
    // The new key is 0 - 5 = -5, below m2's -2, so the pass must move m1 behind m2.
    m1->loadavg_estimate = 5;
    report(m1);
    report(m1);   // a second report before the pass queues nothing more
    EXPECT_EQ(queuedForUpdate(p), 1);
    // This mark is for a machine that has to enter or leave the list. A new key on a machine that
    // stays listed is seen from machprio and new_machprio differing.
    EXPECT_FALSE(m1->flagSet(cmMachine::SERVERPATH_CHANGE));
    EXPECT_FLOAT_EQ(m1->new_machprio, -5);
    // The list was sorted by machprio, so a report leaves it alone and writes new_machprio. The
    // pass then moves the entry and makes the two keys equal again.
    EXPECT_FLOAT_EQ(m1->machprio, -1) << "the list key stays until the pass";
    EXPECT_EQ(p.update_serverpath_pass(), 1);
    EXPECT_EQ(serverList(p), (std::vector<std::string>{"m2", "m1"}));
    EXPECT_FLOAT_EQ(m1->machprio, -5);
    EXPECT_TRUE(m1->flagSet(cmMachine::ON_SERVERPATH));
    // Nothing changed since: no queueing, the pass has nothing to do.
    report(m1);
    EXPECT_EQ(queuedForUpdate(p), 0);
}

TEST(MachineServerList, UnavailableMachineLeavesTheList) {
    struct Case {
        const char* name;
        void (*change)(cmMachine*);
    };
    // Each change breaks one condition and leaves the others as they were, so any one of them must
    // be enough to take the machine off the list.
    const Case kCases[] = {
        {"startd down", [](cmMachine* m) { m->set_startd_state("Down"); }},
        {"START false", [](cmMachine* m) { m->runpolicy->start_expr = "F"; }},
        {"no starters", [](cmMachine* m) { m->max_starters = 0; }},
        {"startd not available", [](cmMachine* m) { m->clearFlag(cmMachine::STARTD_AVAIL); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TestCluster tc("MACHPRIO = (0 - LoadAvg)\n");
        cm& p = tc.process();
        cmMachine* m = tc.machine("m2");
        makeReady(m, 1);
        report(m);
        p.update_serverpath_pass();
        ASSERT_EQ(serverList(p), (std::vector<std::string>{"m2"}));
        c.change(m);
        report(m);
        EXPECT_TRUE(m->flagSet(cmMachine::SERVERPATH_CHANGE));
        EXPECT_EQ(queuedForUpdate(p), 1);
        {
            // The test does the pass's work by hand to see what do_update_serverpath returns. The
            // server list's lock is taken first and the update lock inside it; the update lock is
            // released again before the machine is updated.
            WriteGuard sp(p.serverpath.lock, "test");
            {
                WriteGuard g(p.serverpathUpdateLock, "test");
                // The check above found exactly one entry queued, so the first one is m2.
                p.serverpathUpdateList.delete_first();
            }
            EXPECT_EQ(m->do_update_serverpath(), 1) << "handed to release_assigned";
        }
        EXPECT_TRUE(serverList(p).empty());
        EXPECT_FALSE(m->flagSet(cmMachine::ON_SERVERPATH));
        // With both marks off, the machine is in the same state as one that was not listed before,
        // which is why the next report has nothing to queue.
        EXPECT_FALSE(m->flagSet(cmMachine::SERVERPATH_CHANGE));
        // Unavailable and unlisted: a report queues nothing.
        report(m);
        EXPECT_EQ(queuedForUpdate(p), 0);
    }
}

TEST(MachineServerList, MachineThatNeverQualifiesIsNeverQueued) {
    TestCluster tc("MACHPRIO = (0 - LoadAvg)\n");
    cm& p = tc.process();
    cmMachine* m = tc.machine("m3");
    makeReady(m, 1);
    // Overrides the two starters from makeReady, so the machine is already unavailable at its
    // first report.
    m->max_starters = 0;
    m->runpolicy->start_expr = "T";
    report(m);
    EXPECT_EQ(queuedForUpdate(p), 0);
    EXPECT_FALSE(m->flagSet(cmMachine::SERVERPATH_CHANGE));
    // The keys must agree even though no pass ran: do_update_serverpath treats an unlisted machine
    // with differing keys as a fatal state, as InconsistentListStateIsFatal shows.
    EXPECT_FLOAT_EQ(m->machprio, m->new_machprio);
}

TEST(MachineServerList, LoadAdjustmentAccumulatesOnTheEstimate) {
    TestCluster tc("MACHPRIO = (0 - LoadAvg)\n");
    cm& p = tc.process();
    p.loadavg_increment = 0.5;
    cmMachine* m = tc.machine("m2");
    makeReady(m, 1);
    // With no adjustments counted yet, the first call starts from the reported load; later calls
    // build on the estimate.
    m->loadavg_adjustments = 0;
    MachineWriteGuard g(m, "test");
    // Keeps the expression alive while the raw pointer from get() is in use below.
    const std::shared_ptr<const Expr> prio = cmMachine::clusterMachprio();
    m->adjust_loadavg(2, prio.get());   // from the reported load: 1 + 2 x 0.5
    EXPECT_FLOAT_EQ(m->loadavg_estimate, 2);
    EXPECT_FLOAT_EQ(m->machprio, -2);
    // No report or pass runs here. The adjustment writes both keys itself, so they stay equal.
    EXPECT_FLOAT_EQ(m->new_machprio, -2);
    m->adjust_loadavg(4, prio.get());   // on the estimate
    // 2 + 4 x 0.5 = 4. Starting again from the reported load would give 3 and lose the first
    // adjustment.
    EXPECT_FLOAT_EQ(m->loadavg_estimate, 4);
    EXPECT_FLOAT_EQ(m->machprio, -4);
    // Counts the calls, not the 2 + 4 units they added.
    EXPECT_EQ(m->loadavg_adjustments, 2);
    EXPECT_DOUBLE_EQ(m->load_average(), 1) << "the reported load is kept";
}

TEST(MachineServerListDeathTest, InconsistentListStateIsFatal) {
    // The threadsafe style starts the test binary again for the dying child instead of only
    // forking, which matters when the process may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        bool listed;
        bool on_flag;
        float machprio, new_machprio;
        const char* message;
    };
    // The first case has an entry but no mark. The second has neither, but its keys differ. The
    // third has the mark and equal keys without an entry, so the insertion itself must notice the
    // mark.
    const Case kCases[] = {
        {"listed without the mark", true, false, -1, -2, "Machine m2 on serverpath and ON_SERVERPATH=OFF"},
        {"unlisted with differing keys", false, false, -1, -2,
         "Invalid state for machine m2, not on server list and -1.0+ != -2.0+"},
        {"double insertion", false, true, -1, -1, "Machine m2 already in server list"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The cluster is built inside the statement, so it lives and dies in the child process.
        // The message is a regular expression: "-1.0+" accepts the printed key with one or more
        // zeros after the point.
        EXPECT_DEATH(
            {
                TestCluster tc("MACHPRIO = (0 - LoadAvg)\n");
                cm& p = tc.process();
                cmMachine* m = tc.machine("m2");
                m->machprio = c.machprio;
                m->new_machprio = c.new_machprio;
                if (c.listed) p.serverpath.enqueue(m, m);
                if (c.on_flag) m->setFlag(cmMachine::ON_SERVERPATH);
                m->setFlag(cmMachine::SERVERPATH_CHANGE);
                WriteGuard sp(p.serverpath.lock, "test");
                m->do_update_serverpath();
            },
            c.message);
    }
}

// ---- requirement checks ---------------------------------------------------------------

TEST(MachineRequirements, StepRequirements) {
    struct Case {
        const char* name;
        const char* requirements;   // null: none
        bool geometry;
        // The return value, and on failure also what is left in max_machine_tasks: 0 for met, -9
        // for not met, -8 for not evaluable.
        int expect;
    };
    const Case kCases[] = {
        {"no requirements", nullptr, false, 0},
        {"met", "(Machine == \"reqs\")", false, 0},
        {"not met", "(Memory < 0)", false, -9},
        {"cannot be evaluated", "(NoSuchVariable > 1)", false, -8},
        {"not met with a task geometry", "(Memory < 0)", true, -9},
        // Held at binding; released, it must still run nowhere.
        {"does not parse", "(Machine == ", false, -9},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cmMachine* m = machine_fixture::makeMachine("reqs");
        // Bit vectors and maps of a step are indexed by machine_index, so idx + 1 bits are the
        // fewest that have a place for this machine.
        const int idx = m->machine_index;
        cmStep s;
        s.id = "m1.1.0";
        s.nodes.append(new Node());
        s.nodes.append(new Node());
        s.usable_machines = new BitVector(idx + 1);
        for (int n = 0; n < 2; ++n) {
            s.node_machines[n] = new BitVector(idx + 1);
            s.node_machines[n]->set(idx);
        }
        // The step starts out fully qualified, with an old reason text, so that whatever the check
        // clears or keeps can be seen.
        s.node_qualified[idx] = 0;
        s.static_reason_text = "earlier";
        s.task_geometry_indicator = c.geometry ? 1 : 0;
        if (c.requirements) {
            s.requirements_text = new char[std::strlen(c.requirements) + 1];
            std::strcpy(s.requirements_text, c.requirements);
            s.requirements_expr = ExprParser::parse_statement(
                                      (std::string("REQUIREMENTS = ") + c.requirements).c_str(), nullptr)
                                      .release();
            // An unparsable expression leaves the same null pointer as a step without
            // requirements. The error text has to go with it, because the first must give -9 and
            // the second 0.
            if (s.requirements_expr == nullptr) s.expression_error = "the requirements cannot be parsed";
        }
        EXPECT_EQ(m->checkStepRequirements(&s), c.expect);
        EXPECT_TRUE(s.usable_machines->test(idx)) << "marked usable whatever the result";
        if (c.expect == 0) {
            EXPECT_TRUE(s.node_machines[0]->test(idx));
            EXPECT_TRUE(s.node_machines[1]->test(idx));
            EXPECT_EQ(s.static_reason_text, string("earlier"));
        } else {
            EXPECT_EQ(s.max_machine_tasks[idx], c.expect);
            EXPECT_FALSE(s.node_machines[0]->test(idx));
            // With a task geometry only the first entry and the qualification change.
            EXPECT_EQ(s.node_machines[1]->test(idx), c.geometry);
            // Without a geometry both node bits are cleared and the qualification stays 0. With
            // one, the second bit survives and node_qualified drops to -1.
            EXPECT_EQ(s.node_qualified[idx], c.geometry ? -1 : 0);
            EXPECT_TRUE(s.static_reason_text.empty());
        }
        m->rel_ref("machine_fixture");
    }
}

TEST(MachineRequirements, MachineTypeIsALiteralFeature) {
    cmMachine* m = machine_fixture::makeMachine("typed");
    m->features.insert("gpu");
    m->features.insert("a\"b\\c");
    struct Case {
        const char* type;
        int expect;
    };
    // The type is compared as plain text. The last entry would close a quoted string and add a
    // true alternative if it were pasted into an expression; taken literally it names a feature
    // the machine lacks, hence -9. Quotes and backslashes in a real feature name must still match.
    const Case kCases[] = {{"", 0}, {"gpu", 0}, {"fpga", -9}, {"a\"b\\c", 0}, {"\") || (1 == 1", -9}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(m->checkMachineTypeRequirements(string(c.type)), c.expect);
    }
    m->rel_ref("machine_fixture");
}

}  // namespace
