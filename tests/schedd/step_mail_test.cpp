// The mail of a step that will not run: who gets it, when, and what it says.
#include "schedd/StepMail.h"

#include <gtest/gtest.h>

#include "job/model/ModelFactory.h"
#include "job/step/Step.h"
#include "job/step/StepVars.h"

namespace {

TEST(StepMail, NotRunMailFollowsTheNotificationSetting) {
    register_model_allocators();
    struct Case {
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
        if (*c.to) {
            EXPECT_EQ(m.subject, "Quorix job step h.7.1 will not run");
            EXPECT_EQ(m.body, "Job step h.7.1 of job h.7 will not run:\nno machine has class x\n");
        }
        Element::dispose(s);
    }
}

}  // namespace
