// JOB_FLAGS and JOB_PRIO on the wire: the fields each schedd version gets, the flag mask and the acknowledgement.
#include <gtest/gtest.h>

#include <vector>

#include "TestCluster.h"
#include "cm/requests/StepNotifications.h"
#include "job/step/StepVars.h"
#include "log/Printer.h"

namespace {

// The schedd's answer record: one int.
std::vector<uint8_t> ack_record(int value) {
    MemoryFileDesc out;
    QxStream s(&out);
    s.encode();
    EXPECT_TRUE(s.route(value));
    EXPECT_TRUE(s.endofrecord(1));
    return out.output();
}

struct Sent {
    int status = 0;
    string id;
    std::vector<int> ints;
};

// Runs the notification over a memory connection whose peer answers `ack`
// (no answer at all when `ack` is null) and reads back what it sent.
Sent exchange(OutboundStepTransAction& t, const int* ack) {
    MemoryFileDesc io(ack ? ack_record(*ack) : std::vector<uint8_t>{});
    QxStream s(&io);
    Sent r;
    r.status = t.executeCommand(&s);
    MemoryFileDesc back(io.output());
    QxStream in(&back);
    in.decode();
    EXPECT_TRUE(in.route(r.id));
    int v = 0;
    while (in.route(v)) r.ints.push_back(v);
    return r;
}

}  // namespace

TEST(JobListNotifications, JobFlagsFieldsFollowTheScheddVersion) {
    struct Case {
        const char* name;
        int version;
        size_t fields;   // after the step id
    };
    const Case kCases[] = {
        {"159: flags only", 159, 1},
        {"160: with the user hold", 160, 3},
        {"161: with the system hold", 161, 4},
        {"not known yet: the current protocol", kNoPeerVersion, 4},
    };
    // Regression: the fields followed whatever program last connected from
    // the schedd's machine (here a newer command); now the schedd's own.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TestCluster tc;
        tc.submit("m1.1", {StepSpec{}});
        cmStep* s = tc.step("m1.1.0");
        tc.machine("m1")->setDaemonVersion(DaemonKind::Schedd, c.version);
        tc.machine("m1")->setVersion(kCurrentProtocolVersion);
        s->flags |= Step::FAVORED | Step::USER_HOLD | 0x20 | 0x40 | 0x80 | 0x2000000;
        s->user_hold_time = 77;
        s->hold_start_time = 1234;
        JobFlagsCommand t(s);
        const int one = 1;
        Sent r = exchange(t, &one);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.id, "m1.1.0");
        ASSERT_EQ(r.ints.size(), c.fields);
        // Bits outside the mask (the limit marks among them) stay here.
        EXPECT_EQ(r.ints[0], Step::FAVORED | Step::USER_HOLD);
        if (c.fields >= 3) {
            EXPECT_EQ(r.ints[1], 77);
            EXPECT_EQ(r.ints[2], 1234);
        }
        if (c.fields >= 4) {
            EXPECT_EQ(r.ints[3], 0) << "no system hold";
        }
    }
}

TEST(JobListNotifications, TheAcknowledgementDecides) {
    struct Case {
        const char* name;
        bool prio;
        const int* ack;
        int status;
    };
    static const int kOne = 1, kZero = 0, kMinus = -1;
    const Case kCases[] = {
        {"flags taken", false, &kOne, 1},     {"flags refused", false, &kZero, 0},
        {"flags unanswered", false, nullptr, 0}, {"prio taken", true, &kOne, 1},
        {"prio refused", true, &kMinus, 0},   {"prio unanswered", true, nullptr, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TestCluster tc;
        tc.submit("m1.1", {StepSpec{}});
        cmStep* s = tc.step("m1.1.0");
        s->stepVars()->user_priority = 42;
        Sent r;
        ScopedLogCapture cap(D_ALWAYS, 0);
        if (c.prio) {
            JobPrioCommand t(s);
            r = exchange(t, c.ack);
            EXPECT_EQ(r.ints, std::vector<int>{42});
        } else {
            JobFlagsCommand t(s);
            r = exchange(t, c.ack);
        }
        EXPECT_EQ(r.status, c.status);
        if (!c.ack) {
            const char* line = c.prio ? "Error receiving JOB_PRIO ack from m1\n" : "Error receiving JOB_FLAGS ack from m1\n";
            EXPECT_NE(cap.text().find(line), std::string::npos) << cap.text();
        }
    }
}
