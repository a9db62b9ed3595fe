// Why-no-machine texts built from a step's per-machine task table on a fixture of machines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StepFixture.h"
#include "cm/machines/cmMachine.h"
#include "log/Printer.h"

using step_fixture::Negotiator;
using step_fixture::NodeShape;
using step_fixture::StepShape;

namespace {

// Five machines, node1 to node5, and a step whose max_machine_tasks table holds a task count, zero
// or a negative reason code for each machine. A test passes the table to stepWith, runs
// build_static_reasons on the step, or add_static_reason_for_machine for single machines, and
// compares static_reason_text, the counters or the log. Table positions, machine_index and the
// slots of cm_->machineIndexVector are the same numbers, so entry 0 speaks of node1. The machines
// exist from SetUp to TearDown, and the steps are made within a test in between.
class Reasons : public Negotiator {
protected:
    void SetUp() override {
        Negotiator::SetUp();
        for (int i = 0; i < 5; i++) {
            auto* m = new cmMachine;
            // The fixture's own reference, given back under the same label in TearDown.
            m->get_ref("test");
            m->set_name(string::format("node%d", i + 1).c_str());
            m->machine_index = i;
            cm_->machineIndexVector[i] = m;
            machines_.push_back(m);
        }
    }
    void TearDown() override {
        for (cmMachine* m : machines_) m->rel_ref("test");
        machines_.clear();
        Negotiator::TearDown();
    }

    // A step of class small needing 2 instances of 3 tasks, with the table.
    cmStep* stepWith(const std::vector<int>& table, int job_type = 0) {
        StepShape sh;
        // Two instances of three tasks give the "3 per machine, 6 total" that opens the expected
        // texts.
        sh.nodes = {NodeShape{2, 4, 3}};
        // The counter gives each job its own id, r.0, r.1 and so on, as one test makes several
        // steps in a loop.
        string id = string::format("r.%d", n_++);
        cmJob* j = makeJob(id.c_str(), "bob", {sh});
        j->job_type = job_type;
        cmStep* s = step(j, 0);
        // Only the entries given are written. With {-1, 4} node3 to node5 keep what the fixture
        // gave them.
        for (size_t i = 0; i < table.size(); i++) s->max_machine_tasks[static_cast<int>(i)] = table[i];
        return s;
    }

    std::vector<cmMachine*> machines_;
    int n_ = 0;
};

// node1..node3 do not support the class, node4 fails REQUIREMENTS, node5 has no tasks.
TEST_F(Reasons, NoMachineCanRunTheStep) {
    cmStep* s = stepWith({-1, -1, -1, -9, 0});
    s->build_static_reasons();
    // Each code prints a machine line for the first machine that has it and a summary that counts
    // them all, so node1 stands for node1 to node3. The zero of node5 adds no line and no count.
    EXPECT_EQ(s->static_reason_text,
              "Minimum initiators needed: 3 per machine, 6 total.\n"
              "Machine node1 does not support job class small.\n"
              "Machine node4 cannot be used: REQUIREMENTS not met.\n"
              "3 machines do not support job class small.\n"
              "1 machine cannot be used: REQUIREMENTS not met.\n"
              "No machine can be used to run this job step.\n");
    EXPECT_EQ(s->machines_with_tasks, 0);
}

TEST_F(Reasons, MachinesWithTasksEndWithTheSmallerTotal) {
    cmStep* s = stepWith({4, 4, -5, 0, 0});
    // Two machines with 4 tasks each offer 8, but the cluster limit of 6 is smaller, so the last
    // line says 6 tasks total.
    s->max_cluster_tasks = 6;
    s->build_static_reasons();
    EXPECT_EQ(s->static_reason_text,
              "Minimum initiators needed: 3 per machine, 6 total.\n"
              "Machine node3 cannot be used: not enough class initiators in job class small.\n"
              "1 machine does not have enough initiators for class small.\n"
              "2 machines can run at least 3 tasks per machine, 6 tasks total.\n");
    EXPECT_EQ(s->machines_with_tasks, 2);
}

TEST_F(Reasons, EveryCodeHasItsLinesInTheirOrder) {
    struct Case {
        const char* name;
        int code;
        int job_type;
        const char* first;
        const char* summary;
    };
    // Code -2 has two wordings, chosen by job_type: 0 gives batch, 1 gives interactive. The
    // summary is not always the machine line with a count: -8 says "determined" for the machine
    // and "evaluated" in the summary, and -6 and -7 lose "cannot be used". Codes -5 and -9 are met
    // in the tests above.
    const Case kCases[] = {
        {"class", -1, 0, "Machine node1 does not support job class small.\n", "1 machine does not support job class small.\n"},
        {"batch", -2, 0, "Machine node1 cannot run a batch job.\n", "1 machine cannot run a batch job.\n"},
        {"interactive", -2, 1, "Machine node1 cannot run a interactive job.\n",
         "1 machine cannot run a interactive job.\n"},
        {"consumables", -3, 0, "Machine node1 does not have enough consumable resources.\n",
         "1 machine does not have enough consumable resources.\n"},
        {"starters", -4, 0, "Machine node1 cannot be used: MAX_STARTERS value is not large enough.\n",
         "1 machine cannot be used: MAX_STARTERS value is not large enough.\n"},
        {"affinity", -6, 0, "Machine node1 cannot be used: cannot meet the affinity requirement.\n",
         "1 machine cannot meet the affinity requirement.\n"},
        {"adapter", -7, 0, "Machine node1 cannot be used: cannot meet the adapter requirement.\n",
         "1 machine cannot meet the adapter requirement.\n"},
        {"undetermined", -8, 0, "Machine node1 cannot be used: REQUIREMENTS cannot be determined.\n",
         "1 machine cannot be used: REQUIREMENTS cannot be evaluated.\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cmStep* s = stepWith({c.code, c.code}, c.job_type);
        s->build_static_reasons();
        std::string text = s->static_reason_text.c_str();
        std::string first = c.first;
        // Two machines: one per-machine line, then the plural summary.
        EXPECT_NE(text.find(first), std::string::npos) << text;
        // Searching on from one past the first hit must find nothing, so node1's line occurs once.
        // If it is missing altogether, npos + 1 wraps to 0, this search fails too and only the
        // check above reports it.
        EXPECT_EQ(text.find(first, text.find(first) + 1), std::string::npos) << text;
        // Turns the singular summary into the one for two machines. "1 machine does not support"
        // becomes "2 machines do not support", while "1 machine cannot run" only gains the s, as
        // its verb stays.
        std::string plural = c.summary;
        plural.replace(0, 1, "2");
        size_t at = plural.find(" machine ");
        if (plural.compare(at, 14, " machine does ") == 0)
            plural.replace(at, 14, " machines do ");
        else
            plural.replace(at, 9, " machines ");
        EXPECT_NE(text.find(plural), std::string::npos) << text << "\nwanted: " << plural;
        EXPECT_LT(text.find(first), text.find(plural));
    }
}

TEST_F(Reasons, UndeterminedRequirementsCountForTheRemapToo) {
    cmStep* s = stepWith({-8, -8, -8});
    cmStep::static_reasons r;
    // Calling the per-machine step directly leaves the counters in r readable. Each -8 must raise
    // both of them, so three machines give 3 and 3.
    for (int i = 0; i < 3; i++) s->add_static_reason_for_machine(machines_[static_cast<size_t>(i)], &r);
    EXPECT_EQ(r.requirements_undetermined, 3);
    EXPECT_EQ(r.undetermined_for_remap, 3);
}

TEST_F(Reasons, OnlyZeroEntriesGiveNoPerMachineLines) {
    // Zero is not a reason code, so between the opening line and the closing one nothing is
    // printed.
    cmStep* s = stepWith({0, 0, 0});
    s->build_static_reasons();
    EXPECT_EQ(s->static_reason_text,
              "Minimum initiators needed: 3 per machine, 6 total.\n"
              "No machine can be used to run this job step.\n");
}

TEST_F(Reasons, BuildingTwiceGivesTheSameText) {
    cmStep* s = stepWith({-1, 4});
    s->max_cluster_tasks = 100;
    s->build_static_reasons();
    // A copy, because the second build writes to the same member. A build that appended instead of
    // starting over would show the opening line twice.
    string once = s->static_reason_text;
    s->build_static_reasons();
    EXPECT_EQ(s->static_reason_text, once);
}

TEST_F(Reasons, AnInvalidEntryIsOnlyWarnedAbout) {
    cmStep* s = stepWith({-12});
    cmStep::static_reasons r;
    ScopedLogCapture cap(D_ALWAYS, 0);
    // Emptied first, so that any line the call adds would show up in the comparison below.
    s->static_reason_text = "";
    s->add_static_reason_for_machine(machines_[0], &r);
    EXPECT_EQ(s->static_reason_text, "");
    EXPECT_NE(cap.text().find("Warning: machine node1 max_total_tasks = -12"), std::string::npos) << cap.text();
}

}  // namespace
