// qxq's snapshot records and the text builders the listings share: state names, identifiers, keys, bounded texts.
#include <gtest/gtest.h>

#include "qxq_fixture.h"
#include "job/NodeMachineUsage.h"
#include "job/step/Node.h"
#include "job/step/Step.h"
#include "job/step/Task.h"
#include "support/QxqFields.h"
#include "support/QxqLong.h"
#include "support/QxqRecords.h"
#include "support/QxqStandard.h"
#include "support/QxqText.h"

namespace {

using qxqtest::spec;

TEST(QxqStepStatus, NamesByStateAndHoldFlags) {
    struct Case {
        const char* name;
        int state;
        int flags;
        const char* preempt;
        const char* lng;
        const char* shrt;
        int active;
        int idle;
    };
    const int U = QXQ_USER_HOLD, S = QXQ_SYSTEM_HOLD, M = QXQ_MOVE_HOLD;
    const Case kCases[] = {
        {"idle", 0, 0, "", "Idle", "I", 0, 1},
        {"idle, user and move hold", 0, U | M, "", "User & System Hold (Move Job)", "HS", 0, 1},
        {"idle, user and system hold", 0, U | S, "", "User & System Hold", "HS", 0, 1},
        {"unexpanded, move hold", 15, M, "", "System Hold (MoveJob)", "S", 0, 1},
        {"hold state without flags", 17, 0, "", "User Hold", "H", 0, 0},
        {"hold state, system hold", 17, S, "", "System Hold", "S", 0, 0},
        {"running", 3, 0, "", "Running", "R", 1, 0},
        {"checkpointing", 3, QXQ_CHECKPOINTING, "", "Checkpointing", "CK", 1, 0},
        {"starting", 2, 0, "", "Starting", "ST", 1, 0},
        {"preempted by a user", 20, 0, "", "Preempted (user-initiated)", "E", 0, 0},
        {"preempted by the system", 20, 0, "node4.1.0", "Preempted (system-initiated-node4.1.0)", "E", 0, 0},
        {"preempt pending by the system", 21, 0, "x", "Preempt Pending (system-initiated)", "EP", 0, 0},
        {"resume pending", 22, 0, "", "Resume Pending", "MP", 0, 0},
        {"out of the table", 23, 0, "", "Unknown", "?", 0, 0},
        {"negative", -1, 0, "", "Unknown", "?", 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        int active = -1, idle = -1;
        EXPECT_STREQ(GetStepStatus(c.state, c.flags, 1, &active, &idle, c.preempt).c_str(), c.lng);
        EXPECT_EQ(active, c.active);
        EXPECT_EQ(idle, c.idle);
        EXPECT_STREQ(GetStepStatus(c.state, c.flags, 2, nullptr, nullptr, c.preempt).c_str(), c.shrt);
    }
}

TEST(QxqIdString, FittedToTheColumn) {
    struct Case {
        const char* name;
        const char* host;
        int job, step, width, host_keep, id_keep, wide;
        const char* id;
    };
    const Case kCases[] = {
        {"domain removed, fits", "node1.lab.example.com", 12, 0, 24, 18, 5, 0, "node1.12.0"},
        {"long host and long number", "abcdefghijklmnopqrst", 123456, 1, 24, 18, 5, 0, "abcdefghijklmnopq-.1234-"},
        {"18-character host keeps whole", "abcdefghijklmnopqr", 123456, 1, 24, 18, 5, 0, "abcdefghijklmnopqr.1234-"},
        {"long host, short number", "abcdefghijklmnopqrstuvwxyz", 5, 0, 24, 18, 5, 0, "abcdefghijklmnopqrs-.5.0"},
        {"extended column", "abcdefghijklmnopqrst", 123456, 1, 17, 12, 4, 0, "abcdefghijk-.123-"},
        {"wide keeps all", "abcdefghijklmnopqrst", 123456, 1, 24, 18, 5, 1, "abcdefghijklmnopqrst.123456.1"},
        {"no host", "", 3, 1, 24, 18, 5, 0, ".3.1"},
        {"an IPv4 address is no domain name", "127.0.0.2", 5, 0, 24, 18, 5, 0, "127.0.0.2.5.0"},
        {"a name of numbers is cut", "127.0.0.2.lab", 5, 0, 24, 18, 5, 0, "127.5.0"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        QXQ_STEP st;
        st.id_host = c.host;
        st.job_number = c.job;
        st.step_number = c.step;
        W_option = c.wide;
        string id = CreateIdString(&st, c.width, c.host_keep, c.id_keep);
        EXPECT_STREQ(id.c_str(), c.id);
        if (!c.wide && std::string(c.id).find('-') != std::string::npos) {
            EXPECT_EQ(id.length(), c.width);
        }
    }
    W_option = 0;
}

TEST(QxqText, BoundedTextsAndDates) {
    std::string big(5000, 'a');
    EXPECT_EQ(trunc_string(big.c_str(), 6000).length(), 5000);
    EXPECT_EQ(trunc_string(big.c_str(), 4500).length(), 4095);
    EXPECT_STREQ(trunc_string("abc", 3).c_str(), "abc");
    EXPECT_STREQ(trunc_string("abcd", 3).c_str(), "abc");
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_STREQ(CreateTimeString(qxqtest::kQueued, 0).c_str(), "03/05 14:30");
    EXPECT_STREQ(CreateTimeString(qxqtest::kQueued, 1).c_str(), "03/05/2026 14:30");
    EXPECT_STREQ(CreateTimeString(0, 1).c_str(), "");
    EXPECT_STREQ(trunc_reservation_id("node1.lab.example.com.44.r", 24).c_str(), "node1.lab.example.com.4-");
    EXPECT_STREQ(format_time(90061).c_str(), "1+01:01:01");
    EXPECT_STREQ(format_time(INT64_MIN).c_str(), "-106751991167300+15:30:08");
}

TEST(QxqFieldKeys, CaseSensitiveAndRepeatsRefused) {
    int codes[4] = {};
    int code = 0;
    EXPECT_EQ(CheckUserFormat("X", codes, 0, &code), 0);
    EXPECT_EQ(code, 22);
    EXPECT_EQ(CheckUserFormat("x", codes, 0, &code), -1);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(CheckUserFormat("BS", codes, 0, &code), 0);
    EXPECT_EQ(code, 31);
    codes[0] = qxq_field_code("jn");
    EXPECT_EQ(CheckUserFormat("jn", codes, 1, &code), -2);
    // "nw" is a key although the help does not list it.
    EXPECT_EQ(qxq_field_code("nw"), 15);
}

class QxqRecords : public qxqtest::QxqFixture {};

TEST_F(QxqRecords, JobTypeFromTheFirstNonSerialStep) {
    struct Case {
        const char* name;
        std::vector<int> modes;
        int type;
    };
    const Case kCases[] = {
        {"all serial", {Step::SERIAL, Step::SERIAL}, 1},
        {"PVM before parallel", {Step::SERIAL, Step::PVM, Step::PARALLEL}, 4},
        {"parallel first", {Step::PARALLEL, Step::PVM}, 2},
        {"Torrix does not count", {Step::TORRIX, Step::SERIAL}, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<qxqtest::StepSpec> steps;
        for (int m : c.modes) {
            qxqtest::StepSpec s;
            s.mode = m;
            steps.push_back(s);
        }
        std::unique_ptr<QXQ_JOB> rec(Create_QXQ_JOB(job("h", 1, "u", steps)));
        EXPECT_EQ(rec->job_type, c.type);
    }
}

TEST_F(QxqRecords, StepFieldsAndReferences) {
    Job* j = job("node1.lab", 9, "alice", {spec(Step::IDLE, Step::USER_HOLD | Step::FAVORED), spec(Step::RUNNING)});
    Step* s = step(j, 0);
    s->stepVars()->ckpt_dir = "/";
    s->stepVars()->image_size = -5;
    step(j, 1)->stepVars()->ckpt_dir = "/ckpt/";
    int job_refs = j->get_ref("probe");
    j->rel_ref("probe");
    int step_refs = s->get_ref("probe");
    s->rel_ref("probe");
    {
        std::unique_ptr<QXQ_JOB> rec(Create_QXQ_JOB(j));
        ASSERT_EQ(rec->steps.size(), 2u);
        QXQ_STEP* a = rec->steps[0].get();
        EXPECT_STREQ(a->id_host.c_str(), "node1.lab");
        EXPECT_EQ(a->job_number, 9);
        EXPECT_EQ(a->flags & (QXQ_USER_HOLD | QXQ_FAVORED), QXQ_USER_HOLD | QXQ_FAVORED);
        EXPECT_STREQ(a->ckpt_dir.c_str(), "/");
        EXPECT_EQ(a->image_size, 0);
        EXPECT_TRUE(a->reservation_id.empty());
        EXPECT_EQ(a->usage, nullptr);
        EXPECT_STREQ(rec->steps[1]->ckpt_dir.c_str(), "/ckpt");
        // The driver drops a step by clearing its slot; the rest is released once.
        rec->steps[0].reset();
        EXPECT_EQ(s->get_ref("probe"), step_refs);
        s->rel_ref("probe");
    }
    EXPECT_EQ(j->get_ref("probe"), job_refs);
    j->rel_ref("probe");
}

TEST(QxqLimits, SoftLimitsFollowTheHardOnes) {
    struct Case {
        const char* name;
        int64_t hard, soft, adjusted;
    };
    const Case kCases[] = {
        {"soft above hard", 100, 200, 100}, {"soft unset", 100, -1, 100}, {"soft below", 100, 50, 50},
        {"hard unlimited", -1, 70, 70},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        int64_t h = c.hard, s = c.soft;
        AdjustSoftLimit64(h, s);
        EXPECT_EQ(s, c.adjusted);
        int32_t h32 = static_cast<int32_t>(c.hard), s32 = static_cast<int32_t>(c.soft);
        AdjustSoftLimit32(h32, s32);
        EXPECT_EQ(s32, c.adjusted);
    }
}

}  // namespace

namespace {

// The text of one instance: the host without its domain, bounded, then
// the task id and the CPU list.
TEST(QxqTaskInstance, FormattedAsHostIdAndCpus) {
    struct Case {
        const char* name;
        const char* machine;   // null: no machine record
        int id;
        std::vector<const char*> cpus;
        std::string text;
    };
    const std::string long_host(60, 'h');
    const Case kCases[] = {
        {"domain removed, CPUs listed", "node3.lab.example.com", 3, {"0", "1"}, "node3:3:,0,1"},
        {"no CPUs", "node4", 0, {}, "node4:0:"},
        {"an IPv4 address kept whole", "10.1.2.3", 1, {"2"}, "10.1.2.3:1:,2"},
        {"no machine", nullptr, 7, {}, "null:7:"},
        {"empty name", "", 1, {}, "null:1:"},
        {"a 60-character host", long_host.c_str(), 2, {}, long_host.substr(0, 47) + "-:2:"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        QXQ_TASK_INST inst;
        inst.task_id = c.id;
        if (c.machine) {
            inst.machine = std::make_unique<QXQ_MACH>();
            inst.machine->name = c.machine;
        }
        for (const char* cpu : c.cpus) inst.cpus.push_back(string(cpu));
        EXPECT_EQ(std::string(FormatTaskInstance(&inst).c_str()), c.text);
    }
    EXPECT_STREQ(FormatTaskInstance(nullptr).c_str(), "");
}

// A dispatched node's machines hold as many task places as their counts;
// the node's tasks fill them in order, task ids running on across nodes;
// an undispatched node has no instances.
TEST(QxqTaskInstance, PlacedOnTheNodesMachinesInOrder) {
    Step* s = Step::allocate();
    s->get_ref("test");
    s->mode = Step::PARALLEL;
    auto add_node = [&](std::vector<std::pair<const char*, int>> machines, std::vector<std::pair<int, int>> tasks) {
        auto* n = new Node();
        for (auto [name, count] : machines) n->machines.append(new NodeMachineUsage(string(name), count));
        for (auto [type, num] : tasks) {
            auto* t = new Task();
            t->parallel_type = type;
            t->num_tasks = num;
            n->tasks.append(t);
        }
        s->nodes.append(n);
    };
    add_node({{"a.lab", 2}, {"b.lab", 2}}, {{Task::MASTER, 1}, {Task::PARALLEL, 1}});
    add_node({{"c", 1}}, {{Task::PARALLEL, 1}});
    add_node({}, {{Task::PARALLEL, 2}});
    {
        std::unique_ptr<QXQ_STEP> rec(Create_QXQ_STEP(s, nullptr));
        ASSERT_EQ(rec->nodes.size(), 3u);
        auto texts = [](const QXQ_TASK* t) {
            std::string out;
            for (const auto& i : t->instances) out += std::string(FormatTaskInstance(i.get()).c_str()) + " ";
            return out;
        };
        EXPECT_EQ(texts(rec->nodes[0]->tasks[0].get()), "a:0: ");
        EXPECT_EQ(texts(rec->nodes[0]->tasks[1].get()), "a:1: b:2: ");
        EXPECT_EQ(rec->nodes[0]->tasks[1]->instance_count, 2);
        EXPECT_EQ(texts(rec->nodes[1]->tasks[0].get()), "c:3: ");
        EXPECT_EQ(rec->nodes[2]->tasks[0]->instance_count, 0);
    }
    s->rel_ref("test");
}

}  // namespace
