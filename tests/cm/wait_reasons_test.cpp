// Why an idle step waits, as the job query answers it: the why-no-machine summary brought up to date when asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/RequestFixture.h"
#include "cm/SchedCluster.h"
#include "cm/machines/cmMachine.h"
#include "cm/requests/QueryJobs.h"
#include "cm/scheduler/WaitReasons.h"
#include "log/Printer.h"
#include "thread/LockGuard.h"

namespace {

using request_test::Answer;
using request_test::encode_parms;
using request_test::identity_of;
using request_test::run;

const char* const kNoMachine = "No machine can be used to run this job step.\n";

// The fixture's four machines, available and running class small; class
// unrun is defined but runs nowhere.
class WaitReasons : public ::testing::Test {
protected:
    WaitReasons() : tc("", "unrun: type = class\n") { tc.ready({"m1", "m2", "m3", "m4"}); }

    // Enters a job of one idle step of `job_class`; its step.
    cmStep* enter(const std::string& id, const char* job_class, const char* requirements = "") {
        tc.submitShaped(id, SchedShape(1, 1, requirements), "bob",
                        [&](Step* s) { s->stepVars()->job_class = job_class; });
        cmStep* s = tc.step(id + ".0");
        EXPECT_TRUE(s && s->state == Step::IDLE) << messages(s);
        return s;
    }

    // The messages of `step_id` in the answer to a query by step name;
    // with `fields` only those are asked for (empty: all of them).
    std::string asked(const std::string& step_id, const std::vector<int>& fields = {}) {
        QueryParms p;
        p.query_flags = 0x4;
        p.steps.insert(string(step_id.c_str()));
        for (int f : fields) p.numbers.insert(f);
        PeerIdentity id = identity_of("bob");
        Answer a;
        run<QueryJobs>(encode_parms(p), 31, &id, a);
        for (Job* j : a.jobs()) {
            UiLink<Step>* c = nullptr;
            for (Step* s = j->getFirstStep(c); s; s = j->getNextStep(c)) {
                string m;
                if (std::string(s->id.c_str()) == step_id) return s->getMessages(m).c_str();
            }
        }
        ADD_FAILURE() << step_id << " is not in the answer";
        return "";
    }
    static std::string messages(cmStep* s) {
        string m;
        return s ? s->getMessages(m).c_str() : "";
    }

    SchedCluster tc;
};

TEST_F(WaitReasons, AnAnswerWithMessagesSaysWhyNoMachineCanRunTheStep) {
    struct Case {
        const char* name;
        const char* job_class;
        const char* requirements;
        const char* summary;   // empty: none
    };
    const Case cases[] = {
        {"class on no machine", "unrun", "", "4 machines do not support job class unrun.\n"},
        {"requirements that cannot be evaluated", "small", "(Colour == \"red\")",
         "4 machines cannot be used: REQUIREMENTS cannot be evaluated.\n"},
        {"requirements met nowhere", "small", "(Machine == \"nowhere\")", "4 machines cannot be used: REQUIREMENTS not met.\n"},
        {"a step some machine can run", "small", "", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string job = "m1." + std::to_string(++n);
        cmStep* s = enter(job, c.job_class, c.requirements);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(asked(job + ".0", {Step::kState}), "") << "a listing without messages computes none";
        const std::string got = asked(job + ".0");
        if (*c.summary == '\0') {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_NE(got.find(c.summary), std::string::npos) << got;
            EXPECT_NE(got.find(kNoMachine), std::string::npos) << got;
            EXPECT_EQ(asked(job + ".0", {Step::kState, Step::kMessages}), got) << "asked for by field";
        }
    }
}

// The summary is the query's own: messages someone else wrote stay, a hold
// reason lasts while the hold does, and a step that no longer waits for a
// machine loses the summary.
TEST_F(WaitReasons, OnlyTheSummaryItselfIsReplaced) {
    cmStep* other = enter("m1.1", "unrun");
    cmStep* held = enter("m1.2", "unrun");
    cmStep* leaves = enter("m1.3", "unrun");
    ASSERT_TRUE(other && held && leaves);
    {
        StepWriteGuard g(other, "test", __LINE__);
        other->messages("Written by the administrator.\n");
    }
    {
        StepWriteGuard g(held, "test", __LINE__);
        held->flags |= Step::USER_HOLD;
        wait_reasons::held_with_reason(held, "The schedd could not start it.\n");
    }
    EXPECT_EQ(asked("m1.1.0"), "Written by the administrator.\n");
    EXPECT_EQ(asked("m1.2.0"), "The schedd could not start it.\n");
    EXPECT_NE(asked("m1.3.0").find(kNoMachine), std::string::npos);

    {
        StepWriteGuard g(held, "test", __LINE__);
        held->flags &= ~Step::USER_HOLD;
        wait_reasons::released(held);
        EXPECT_EQ(messages(held), "") << "the release takes the hold reason away";
    }
    EXPECT_NE(asked("m1.2.0").find(kNoMachine), std::string::npos) << "waiting again, it says why";
    {
        StepWriteGuard g(leaves, "test", __LINE__);
        leaves->state = Step::RUNNING;
    }
    EXPECT_EQ(asked("m1.3.0"), "");
    StepWriteGuard g(leaves, "test", __LINE__);
    leaves->state = Step::IDLE;
}

}  // namespace
