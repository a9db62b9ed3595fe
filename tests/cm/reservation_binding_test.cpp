// Steps that ask for a reservation are bound to it as they enter the queues, or parked until it can take them.
#include <gtest/gtest.h>

#include <string>

#include "cm/TestCluster.h"
#include "cm/base/QueueGuards.h"
#include "cm/queues/ReservationHooks.h"
#include "cm/reservation/cmReservation.h"
#include "stream/TransactionNumbers.h"

namespace {

// One job of `user` whose only step asks for reservation `wanted`, sent and entered as a schedd's.
void submitFor(TestCluster& tc, const std::string& job_id, const char* user, const char* wanted) {
    cmJob* job = TestCluster::makeJob(job_id, {StepSpec{}}, user);
    UiLink<Step>* c = nullptr;
    job->getFirstStep(c)->requested_reservation_id = wanted;
    std::vector<uint8_t> bytes = TestCluster::encodeJobs({job});
    job->rel_ref("TestCluster::makeJob");
    JobRefList got;
    ASSERT_NE(tc.receive(bytes, got), 0);
    tc.deliver(got);
}

std::string messages(cmStep* s) {
    string text;
    s->getMessages(text);
    return text.c_str();
}

// The reservation of bob, registered as the registry holds it.
cmReservation* registerReservation(TestCluster& tc, const char* id) {
    auto* r = new cmReservation();
    r->reservation_id = id;
    r->owner = "bob";
    r->schedd_host = "m1";
    string key = id;
    tc.process().global_reservation_path.enqueue(r, &key);
    return r;
}

}  // namespace

// A step that asks for a reservation nobody made is parked, not queued, with
// the reason; one asking for bob's reservation is bound (firm by the mode),
// filed among the reservation's waiting steps and its schedd told; amy's
// step may not use bob's reservation and is parked; leaving the queues takes
// each out of where it was filed.
TEST(ReservationBinding, StepsAreBoundOrParkedAsTheyEnterTheQueues) {
    TestCluster tc;
    cmReservation* r = registerReservation(tc, "m1.4.r");
    r->mode = Reservation::FIRM_BINDING;
    const int binds_before = TestCluster::sent_count(kJobBind);

    submitFor(tc, "m1.10", "bob", "m1.9.r");
    submitFor(tc, "m1.11", "bob", "m1.4.r");
    submitFor(tc, "m1.12", "amy", "m1.4.r");

    cmStep* missing = tc.step("m1.10.0");
    cmStep* bound = tc.step("m1.11.0");
    cmStep* refused = tc.step("m1.12.0");
    ASSERT_TRUE(missing && bound && refused);

    EXPECT_EQ(messages(missing), "Reservation m1.9.r does not exist.\n");
    EXPECT_EQ(missing->state, Step::NOTQUEUED);
    EXPECT_EQ(messages(refused), "The step owner amy has no permission to use reservation m1.4.r.\n");
    EXPECT_EQ(refused->state, Step::NOTQUEUED);
    EXPECT_EQ(tc.process().orphanpath.count(), 2);

    EXPECT_EQ(std::string(bound->reservation_id.c_str()), "m1.4.r");
    EXPECT_TRUE(bound->requested_reservation_id.empty());
    EXPECT_EQ(bound->binding_method, Reservation::FIRM_BINDING);
    EXPECT_EQ(r->reswaitpath.count(), 1);
    EXPECT_EQ(r->bound_steps.size(), 1);
    EXPECT_EQ(TestCluster::sent_count(kJobBind), binds_before + 1);

    for (cmStep* s : {bound, missing}) {
        UpdateQueuesGuard q("test");
        StepWriteGuard g(s, "test", __LINE__);
        tc.process().dequeue_step(s);
    }
    EXPECT_EQ(r->reswaitpath.count(), 0);
    EXPECT_EQ(r->bound_steps.size(), 1);   // a dequeue keeps the binding
    EXPECT_EQ(tc.process().orphanpath.count(), 1);

    // Filed again, a bound step of a reservation not yet active says why it waits.
    {
        UpdateQueuesGuard q("test");
        StepWriteGuard g(bound, "test", __LINE__);
        tc.process().enqueue_step(bound);
    }
    EXPECT_EQ(r->reswaitpath.count(), 1);
    EXPECT_EQ(messages(bound),
              "The reservation ID of this job step is m1.4.r. The job step can not start since the reservation is not "
              "active yet.\n");

    {
        UpdateQueuesGuard q("test");
        StepWriteGuard g(bound, "test", __LINE__);
        tc.process().dequeue_step(bound);
        unbind_step(bound);
    }
    EXPECT_TRUE(bound->reservation_id.empty());
    EXPECT_EQ(bound->binding_method, Reservation::FIRM_BINDING);
    EXPECT_EQ(r->bound_steps.size(), 0);
}

// Under the default scheduler there are no reservations: a step's request is dropped.
TEST(ReservationBinding, TheDefaultSchedulerDropsTheRequest) {
    TestCluster tc("SCHEDULER_TYPE = HOLD_AND_DEFER\n");
    submitFor(tc, "m1.20", "bob", "m1.4.r");
    cmStep* s = tc.step("m1.20.0");
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->requested_reservation_id.empty());
    EXPECT_TRUE(s->reservation_id.empty());
    EXPECT_EQ(tc.process().orphanpath.count(), 0);
    EXPECT_NE(s->state, Step::NOTQUEUED);
}
