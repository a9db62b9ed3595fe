// The preemption history of a step: the five fields of a line and the replacement of a trailing resume line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "StepFixture.h"

using step_fixture::Negotiator;

namespace {

// 5 March 2026, 14:07:09 UTC.
constexpr int kMarch5 = 1772719629;

// The values a call of generatePreemptionLog takes from the step. They become the fields of a line
// in this order, each closed by #. Event 0 is written P and 1 is written R; a number without a
// text, such as 7, gives N/A, as does a negative time.
struct Event {
    int event;
    int time;
    const char* preemptor;
    int resume;
    int source;
};

class PreemptHistory : public Negotiator {
protected:
    // The expected lines hold clock times, so the zone is fixed to UTC; in another zone kMarch5
    // would not print as 14:07:09.
    void SetUp() override {
        Negotiator::SetUp();
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

TEST_F(PreemptHistory, LinesAndTheTrailingResumeLine) {
    struct Case {
        const char* name;
        std::string before;
        std::vector<Event> events;
        std::string want;
    };
    // Serves both as the expected first line and as a history that exists beforehand.
    const std::string P = "P#03/05 14:07:09#user#N/A#RN#\n";
    // In the fourth row the second resume is logged at kMarch5 + 120, 14:09:09, with a resume time
    // of + 300, 14:12:09; it takes the place of the 14:08:09 line and leaves P alone.
    const Case kCases[] = {
        {"a user's preemption of a running step", "", {{0, kMarch5, "user", -1, 0}}, P},
        {"unknown event, source and negative times", "", {{7, -5, "x", -1, 9}}, "N/A#N/A#x#N/A#N/A#\n"},
        {"preempt then resume: two lines", "", {{0, kMarch5, "user", -1, 0}, {1, kMarch5 + 60, "N/A", kMarch5 + 60, 1}},
         P + "R#03/05 14:08:09#N/A#03/05 14:08:09#PM#\n"},
        {"a second resume line replaces the first, not the preempt line", "",
         {{0, kMarch5, "user", -1, 0}, {1, kMarch5 + 60, "N/A", kMarch5 + 60, 1}, {1, kMarch5 + 120, "N/A", kMarch5 + 300, 1}},
         P + "R#03/05 14:09:09#N/A#03/05 14:12:09#PM#\n"},
        {"a history ending in a preempt line is never shortened", P, {{0, kMarch5 + 1, "m2.4.0", kMarch5 + 3600, 3}},
         P + "P#03/05 14:07:10#m2.4.0#03/05 15:07:09#TD#\n"},
        {"a history whose only line is a resume line", "R#03/05 14:00:00#N/A#N/A#PM#\n",
         {{1, kMarch5, "user", -1, 1}}, "R#03/05 14:07:09#user#N/A#PM#\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string got;
        {
            cmStep* s = looseStep("m1.1.0");
            s->preemption_history = c.before.c_str();
            // The events go to the same step in turn, so each call sees the history the one before
            // it left.
            for (const Event& e : c.events) {
                s->last_preempt_event = e.event;
                s->hist_preempt_time = e.time;
                s->preempted_by_text = e.preemptor;
                s->hist_resume_time = e.resume;
                s->preempt_source = e.source;
                EXPECT_EQ(s->generatePreemptionLog(), 0);
            }
            // Copied out before the reference is released, as the step may not outlive it.
            got = s->preemption_history.c_str();
            s->rel_ref("test");
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(PreemptHistory, UnholdOfAStepNotUserPreemptedChangesNothing) {
    cmStep* s = looseStep("m1.1.0");
    s->state = Step::PREEMPTED;
    s->preemption_history = "P#03/05 14:07:09#user#N/A#RN#\n";
    // The initiator is a step id here, not a user, so preempt_unhold must leave history and
    // initiator alone and queue nothing on systempreemptedpath.
    s->preemption_initiator = "m2.1.0";
    {
        UpdateQueuesGuard q("test");
        StepWriteGuard g(s, "test", __LINE__);
        s->preempt_unhold();
    }
    EXPECT_STREQ(s->preemption_history.c_str(), "P#03/05 14:07:09#user#N/A#RN#\n");
    EXPECT_STREQ(s->preemption_initiator.c_str(), "m2.1.0");
    EXPECT_EQ(cm_->systempreemptedpath.count(), 0);
    s->rel_ref("test");
}

}  // namespace
