// A reservation's state changes: the limit counts, the setup checks and mail, and the unbinding before removal.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cm/TestCluster.h"
#include "cm/base/QueueGuards.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/UserRec.h"
#include "cm/reservation/cmReservation.h"
#include "daemon/LocalMailer.h"

namespace {

cmReservation* made(const char* id) {
    auto* r = new cmReservation();
    r->get_ref("test");
    r->reservation_id = id;
    r->owner = "bob";
    r->group = "physics";
    r->schedd_host = "m1";
    r->start_time = 2000000000;
    UpdateQueuesGuard q("test");
    r->initializeCM(nullptr, nullptr);
    return r;
}

// The texts of the mails in the spool directory.
std::vector<std::string> mails(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (std::string(e->d_name).rfind("mail.", 0) != 0) continue;
            std::ifstream in(dir + "/" + e->d_name);
            std::stringstream ss;
            ss << in.rdbuf();
            out.push_back(ss.str());
        }
        ::closedir(d);
    }
    return out;
}

}  // namespace

// The counts a made reservation raised come back once when it ends or is
// cancelled; an occurrence object never counted and gives nothing back.
TEST(ReservationStates, EndingGivesTheLimitCountsBackOnce) {
    TestCluster tc;
    UserRec* bob;
    {
        UpdateQueuesGuard q("test");
        bob = tc.process().do_get_user(const_cast<char*>("bob"));
    }
    const int cluster = cmReservation::cur_total_reservations, user = bob->cur_total_reservations;
    cmReservation* a = made("m1.1.r");
    cmReservation* b = made("m1.2.r");
    EXPECT_EQ(bob->cur_total_reservations, user + 2);

    a->setReservationStatus(RESERVATION_ACTIVE);
    EXPECT_EQ(bob->cur_total_reservations, user + 2);
    a->setReservationStatus(RESERVATION_COMPLETE);
    b->setReservationStatus(RESERVATION_CANCEL);
    EXPECT_EQ(bob->cur_total_reservations, user);
    EXPECT_EQ(cmReservation::cur_total_reservations, cluster);
    // Cancelled, then completed (a recurring one whose schedule runs out): counted back once.
    b->setReservationStatus(RESERVATION_COMPLETE);
    EXPECT_EQ(bob->cur_total_reservations, user);
    EXPECT_EQ(cmReservation::cur_total_reservations, cluster);

    ASSERT_EQ(a->createFirstOccurrence(1), 0);
    static_cast<cmReservation*>(a->first_occurrence)->setReservationStatus(RESERVATION_CANCEL);
    EXPECT_EQ(bob->cur_total_reservations, user);
    EXPECT_EQ(cmReservation::cur_total_reservations, cluster);
    a->rel_ref("test");
    b->rel_ref("test");
}

// At setup a reserved name no machine has is reported by mail to the
// administrators and the owner; a setup where every machine can serve sends none.
TEST(ReservationStates, SetupMailsWhatStandsInTheWay) {
    TestCluster tc;
    const std::string spool = tc.dir() + "/mail";
    ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
    LocalMailer::set_default_spool(spool.c_str());

    cmMachine* m2 = tc.machine("m2");
    m2->startd_runs_here = 1;
    m2->set_startd_state("Idle");
    cmReservation* fine = made("m1.3.r");
    fine->addMachine(m2);
    {
        UpdateQueuesGuard q("test");
        fine->setReservationStatus(RESERVATION_SETUP);
    }
    const std::vector<std::string> none = mails(spool);
    EXPECT_TRUE(none.empty()) << none.front();

    cmReservation* r = made("m1.4.r");
    Vector<string> names;
    names.insert("m2");
    names.insert("ghost");
    r->addMachines(names);
    {
        UpdateQueuesGuard q("test");
        r->setReservationStatus(RESERVATION_SETUP);
    }
    const std::vector<std::string> sent = mails(spool);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("2544-800 Action Required for Reservation m1.4.r"), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find("   ghost:\t2544-802 This machine is not in the Central Manager's machine list.\n"),
              std::string::npos)
        << sent[0];
    EXPECT_EQ(sent[0].find("   m2:"), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find("To: "), std::string::npos);
    EXPECT_NE(sent[0].find("bob"), std::string::npos);

    LocalMailer::set_default_spool("");
    for (cmReservation* x : {fine, r}) {
        x->removeAllMachines();
        UpdateQueuesGuard q("test");
        x->setReservationStatus(RESERVATION_CANCEL);
        x->rel_ref("test");
    }
}

// Before removal every bound step is let go: a waiting one stands in the
// queues again as an unbound step, and its schedd is told.
TEST(ReservationStates, UnbindingAllStepsReturnsTheWaitingOnesToTheQueues) {
    TestCluster tc;
    cmReservation* r = made("m1.5.r");
    string key = "m1.5.r";
    tc.process().global_reservation_path.enqueue(r, &key);
    cmJob* job = TestCluster::makeJob("m1.30", {StepSpec{}, StepSpec{}});
    UiLink<Step>* c = nullptr;
    for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c)) s->requested_reservation_id = "m1.5.r";
    std::vector<uint8_t> bytes = TestCluster::encodeJobs({job});
    job->rel_ref("TestCluster::makeJob");
    JobRefList got;
    ASSERT_NE(tc.receive(bytes, got), 0);
    tc.deliver(got);
    ASSERT_EQ(r->reswaitpath.count(), 2);
    const int binds = TestCluster::sent_count(126);
    {
        UpdateQueuesGuard q("test");
        r->unbind_all_steps();
    }
    EXPECT_EQ(r->reswaitpath.count(), 0);
    EXPECT_EQ(r->bound_steps.size(), 0);
    EXPECT_EQ(TestCluster::sent_count(126), binds + 2);
    for (const char* id : {"m1.30.0", "m1.30.1"}) {
        cmStep* s = tc.step(id);
        EXPECT_TRUE(s->reservation_id.empty()) << id;
        EXPECT_TRUE(s->step_flags & cmStep::QUEUED_STEP) << id;
    }
    r->setReservationStatus(RESERVATION_CANCEL);
    r->rel_ref("test");
}
