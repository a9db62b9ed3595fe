// The mail of a step's events (start, end, will not run): who gets it, when, and what it says.
#include "schedd/StepMail.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "job/model/ModelFactory.h"
#include "job/step/Step.h"
#include "job/step/StepVars.h"

namespace {

TEST(StepMail, NotRunMailFollowsTheNotificationSetting) {
    register_model_allocators();
    struct Case {
        // An empty notify_user falls back to the user passed to not_run, here alice. Settings 2
        // and 3 give no mail even with bob named, while 1 does, so a step that will not run counts
        // as an error.
        int notification;
        const char* notify_user;
        const char* to;   // empty: no mail
    } cases[] = {
        {0, "", "alice"}, {1, "bob", "bob"}, {4, "", "alice"}, {2, "bob", ""}, {3, "bob", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notification);
        Step* s = Step::allocate();
        s->id = "h.7.1";
        s->stepVars()->notification = c.notification;
        s->stepVars()->notify_user = c.notify_user;
        step_mail::NotRunMail m = step_mail::not_run(*s, "h.7", "alice", "no machine has class x");
        EXPECT_EQ(m.to, c.to);
        // With no mail due, the recipient is the one field checked; an empty address is what says
        // that nothing is to be sent.
        if (*c.to) {
            EXPECT_EQ(m.subject, "Quorix job step h.7.1 will not run");
            EXPECT_EQ(m.body, "Job step h.7.1 of job h.7 will not run:\nno machine has class x\n");
        }
        // This step was never added to a job, so the test has to dispose of it itself.
        Element::dispose(s);
    }
}

// 0 always, 1 error, 2 start, 3 never, 4 complete; the end's status is what qxsubmit -s reads.
TEST(StepMail, EventMailsFollowTheNotificationSetting) {
    register_model_allocators();
    // Values in the form waitpid gives on Linux: the exit status sits in the second byte and a
    // signal number in the low bits. So 3 << 8 is 768 and reads as "exited with status 3.", while
    // a bare SIGKILL reads as "was ended by signal 9."
    constexpr int kExit3 = 3 << 8, kExit0 = 0, kKilled = SIGKILL;
    struct Case {
        const char* name;
        int notification;
        int state;
        int code;
        const char* subject;   // empty: no mail
        // The end of the body's sentence; the check below puts "Job step h.7.1 of job h.7 " in
        // front and a newline after it.
        const char* says;
    } cases[] = {
        {"always: start", 0, Step::RUNNING, 0, "Quorix job step h.7.1 has started", "has started."},
        {"start: start", 2, Step::RUNNING, 0, "Quorix job step h.7.1 has started", "has started."},
        {"complete: no start mail", 4, Step::RUNNING, 0, "", ""},
        {"never: no end mail", 3, Step::COMPLETED, kExit3, "", ""},
        {"complete: end", 4, Step::COMPLETED, kExit0, "Quorix job step h.7.1 has ended", "exited with status 0."},
        {"error: a failed end", 1, Step::COMPLETED, kExit3, "Quorix job step h.7.1 has ended",
         "exited with status 3."},
        {"error: a good end is no error", 1, Step::COMPLETED, kExit0, "", ""},
        {"always: killed", 0, Step::COMPLETED, kKilled, "Quorix job step h.7.1 has ended", "was ended by signal 9."},
        {"error: removed", 1, Step::REMOVED, 0, "Quorix job step h.7.1 has ended", "was Removed."},
        {"start: no end mail", 2, Step::COMPLETED, kExit0, "", ""},
        {"always: Not Run has its own mail", 0, Step::NOTRUN, 0, "", ""},
        {"always: idle is no event", 0, Step::IDLE, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Step* s = Step::allocate();
        s->id = "h.7.1";
        // The state decides before the code does: the removed step has code 0, which for a
        // completed step is a good end, and still mails under the error setting.
        s->state = c.state;
        s->completion_code = c.code;
        s->stepVars()->notification = c.notification;
        step_mail::NotRunMail m = step_mail::event(*s, "h.7", "alice");
        // No notify_user is set in these cases, so a mail that is due goes to the fallback user,
        // alice.
        EXPECT_EQ(m.to, *c.subject ? "alice" : "");
        // Compared in every case, so an event without mail must leave the subject empty too.
        EXPECT_EQ(m.subject, c.subject);
        if (*c.says) {
            EXPECT_EQ(m.body, std::string("Job step h.7.1 of job h.7 ") + c.says + "\n");
        }
        Element::dispose(s);
    }
}

}  // namespace
