// qxq -s: the reasons the negotiator stored in steps, reported per step against golden output.
#include <gtest/gtest.h>

#include <ctime>

#include "qxq_fixture.h"
#include "support/QxqAnalysis.h"
#include "support/QxqRecords.h"
#include "support/QxqText.h"

namespace {

using qxqtest::expect_golden;
using qxqtest::spec;

// Builds jobs in memory, turns them into the records qxq works on and checks the text the analysis
// prints about their steps. The fixture's job() creates the steps from state and flag pairs,
// step() reaches one of them to fill in further data, and report() converts, analyses and returns
// the captured text. A step must be complete before report() is called, since the record is
// created there from the job. The last test goes below that level and asks for the message of a
// single step.
class QxqAnalysis : public qxqtest::QxqFixture {
protected:
    // The capture has to be open while qxq_analyse_job prints, and its text is taken before it
    // goes out of scope. The record is freed on return, while the job itself is left alone.
    std::string report(Job* j, int long_flag = 0) {
        std::unique_ptr<QXQ_JOB> rec(Create_QXQ_JOB(j));
        ScopedLogCapture cap(1, 0);
        qxq_analyse_job(rec.get(), long_flag);
        return cap.text();
    }
};

TEST_F(QxqAnalysis, StoredReasonsOfWaitingAndOtherSteps) {
    // One year ahead, 86400 * 365 = 31536000 seconds, so the hold date is still in the future
    // whenever the test runs.
    const int kFuture = static_cast<int>(time(nullptr)) + 86400 * 365;
    // The position in this list is the step number used below: the entry at position 4 is
    // completed through step(j, 4). Inserting an entry in the middle shifts the assignments that
    // follow and the golden text.
    Job* j = job("node1.lab", 21, "alice",
                 {
                     spec(Step::NOTQUEUED, 0x2000000 | 0x40000000),   // schedd down wins over the dependency
                     spec(Step::NOTQUEUED, 0x20),                     // the user message, not the preempt list
                     spec(Step::IDLE, 0x400),                         // no queue reason: only the state line
                     spec(Step::IDLE, 0),                             // waits to preempt two steps
                     spec(Step::DEFERRED, 0),                         // hold time passed
                     spec(Step::DEFERRED, 0),                         // held until the future
                     spec(Step::RUNNING, Step::USER_HOLD),            // not waiting
                     spec(Step::HOLD, Step::SYSTEM_HOLD | Step::RESOURCE_HOLD),
                     spec(Step::IDLE, 0),                             // stored messages and a top-dog estimate
                     spec(Step::IDLE, 0),                             // bound to a reservation
                     spec(Step::NOTQUEUED, 0x40000000),               // dependency with its expression
                 });
    // Step 10 has the same dependency bit, 0x40000000, without 0x2000000. Step 0 therefore shows
    // which reason wins, and step 10 shows how the dependency itself is reported.
    step(j, 0)->dependency = "(step0 == CC_NOTRUN)";
    // The list is filled although flag 0x20 already gives a reason, so the golden text would
    // change if the list took over. Step 3 has the same entry without any flag and does report the
    // wait.
    step(j, 1)->preempt_wait_list.insert("node2.3.0");
    step(j, 1)->stepVars()->group = "research";
    step(j, 3)->preempt_wait_list.insert("node2.3.0");
    step(j, 3)->preempt_wait_list.insert("node2.4.1");
    // Steps 4 and 5 have the same state and flags and differ only in start_date, one past and one
    // future.
    step(j, 4)->stepVars()->start_date = qxqtest::kQueued;
    step(j, 5)->stepVars()->start_date = kFuture;
    Step* told = step(j, 8);
    // The line break inside the message makes it two lines of the report.
    told->setMessages("Not enough resources to start now.\nNo machine has 64 CPUs.");
    told->consideredAt(qxqtest::kLater);
    told->estimatedStartTime(qxqtest::kLater + 3600);
    told->top_dog = 1;
    step(j, 9)->reservation_id = "node1.lab.7.r";
    step(j, 10)->dependency = "(step0 == 0)";
    std::string out = report(j);
    // The future hold date depends on the day the test runs; check it apart.
    std::string held = "The job is being held until " + std::string(NLS_Time_r(kFuture).c_str()) + "\n";
    size_t at = out.find(held);
    // An absent text would make the replace below throw, so the test stops here first.
    ASSERT_NE(at, std::string::npos);
    // The fixed wording replaces the date so that the golden file can be compared as a whole. The
    // date searched for is made with NLS_Time_r, which keeps the search free of a date format
    // written into the test.
    out.replace(at, held.size(), "The job is being held until <future>\n");
    expect_golden("analysis.txt", out);
}

TEST_F(QxqAnalysis, ApiSchedulerWarningPrecedesIdleSteps) {
    // A global switch that the analysis reads, so it is set before report() runs.
    scheduler_is_api = 1;
    Job* j = job("h", 2, "u", {spec(Step::IDLE, 0), spec(Step::RUNNING, 0)});
    std::string out = report(j);
    const std::string warning =
        "\nThe configuration keyword SCHEDULER_TYPE is set to API. qxq -s analysis may not be able to provide valid "
        "diagnostic information when an External Scheduler is used.\n\n";
    size_t first = out.find(warning);
    ASSERT_NE(first, std::string::npos);
    // The second search begins one character after the first hit. One idle and one running step
    // must give a single warning.
    EXPECT_EQ(out.find(warning, first + 1), std::string::npos);
}

TEST_F(QxqAnalysis, LongListingPrecedesEachBanner) {
    // The same job name and step number appear in both headings, so the positions of the two texts
    // prove the order.
    Job* j = job("h", 2, "u", {spec(Step::IDLE, 0)});
    std::string out = report(j, 1);
    size_t block = out.find("===== Job Step h.2.0 =====\n");
    size_t banner = out.find("===== EVALUATIONS FOR JOB STEP h.2.0 =====\n\n");
    ASSERT_NE(block, std::string::npos);
    ASSERT_NE(banner, std::string::npos);
    EXPECT_LT(block, banner);
}

TEST_F(QxqAnalysis, NegotiatorMessagesByStateAndBit) {
    // One step serves all the cases; state and flags are overwritten for each, while class and
    // group stay as set here and appear in the expected texts.
    Job* j = job("h", 4, "alice", {spec(Step::IDLE, 0)});
    Step* s = step(j, 0);
    s->stepVars()->job_class = "small";
    s->stepVars()->group = "grp";
    struct Case {
        const char* name;
        int state;
        // Unsigned because 0x80000000 does not fit a 32-bit int; it is cast to int when stored in
        // the step.
        unsigned flags;
        const char* text;
    };
    // The first two cases set two bits at once to fix which one is reported: 0x80000000 comes
    // before 0x4000000, and so does 0x100. The last two give a bare line end, because a bit counts
    // only in the state it belongs to: 0x80000000 has a text for an idle step but none for a
    // running one.
    const Case kCases[] = {
        {"idle, scheduled limit first", Step::IDLE, 0x80000000u | 0x4000000u,
         "The scheduling machine associated with this job step is at the max_jobs_scheduled limit.\n"},
        {"idle, class running", Step::IDLE, 0x4000000u | 0x100u,
         "Class = small has reached the maximum number jobs allowed running.\n"},
        {"idle, user tasks in class", Step::IDLE, 0x800u,
         "User = alice has reached the maximum number of total tasks allowed running in class small.\n"},
        {"not queued, user or group", Step::NOTQUEUED, 0x20000000u,
         "User = alice or Group = grp has reached the maximum number jobs allowed in the queue.\n"},
        {"not queued, user in class", Step::NOTQUEUED, 0x80u,
         "User = alice has reached the maximum number of job steps allowed in the queue for class small.\n"},
        {"idle bits on a queued step", Step::NOTQUEUED, 0x400u, "\n"},
        {"running", Step::RUNNING, 0x80000000u, "\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        s->state = c.state;
        s->flags = static_cast<int>(c.flags);
        // Made anew in each round, after state and flags are set, so that the message comes from
        // the present case.
        std::unique_ptr<QXQ_JOB> rec(Create_QXQ_JOB(j));
        EXPECT_EQ(std::string(GetNegotiatorMessage(rec->steps[0].get()).c_str()), c.text);
    }
    // A null step is answered with -1 and is not dereferenced.
    EXPECT_EQ(NegotiatorFlagCheck(nullptr), -1);
}

}  // namespace
