// The reservation registry and its timer queues: a reservation's life on time, the schedd's copy's modes, its orphans, and the orders to its schedd.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "cm/TestCluster.h"
#include "cm/base/QueueGuards.h"
#include "cm/cycle/ReservationRegistry.h"
#include "cm/reservation/ReservationOrders.h"
#include "cm/reservation/cmReservation.h"
#include "daemon/LocalMailer.h"
#include "log/Printer.h"
#include "stream/MemoryFileDesc.h"
#include "stream/TransactionNumbers.h"

namespace {

// bob's reservation of the schedd m1; the caller holds the one reference.
cmReservation* made(const char* id, Reservation_State_t state = RESERVATION_WAITING, time_t setup = 0,
                    time_t start = 0, int duration = 3600) {
    const time_t now = ::time(nullptr);
    auto* r = new cmReservation();
    r->get_ref("test");
    r->reservation_id = id;
    r->owner = "bob";
    r->group = "physics";
    r->schedd_host = "m1";
    r->state = state;
    r->setup_time = setup ? setup : now + 3600;
    r->start_time = start ? start : now + 7200;
    r->duration = duration;
    UpdateQueuesGuard q("test");
    r->initializeCM(nullptr, nullptr);
    return r;
}

// Waits up to 20 s for `done` (the queues' own timers move the reservation).
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 400; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// The reservation's state as the queues' thread last wrote it.
Reservation_State_t state_of(cmReservation* r) {
    ReadGuard g(r->lock(), "test");
    return r->state;
}

bool registered(TestCluster& tc, const char* id) {
    string key = id;
    cmReservation* r = tc.process().global_reservation_path.find_r(&key);
    if (r) r->rel_ref(nullptr);
    return r != nullptr;
}

// The last transaction `number` the machine queues took.
OutboundTransAction* last_sent(int number) {
    OutboundTransAction* found = nullptr;
    for (const SentTransaction& s : TestCluster::sent())
        if (s.number == number) found = s.t;
    return found;
}

// Runs the order against a schedd that answers `reply` (empty: hangs up);
// the order's status and what it wrote.
int exchange(OutboundTransAction* t, const std::vector<uint8_t>& reply, std::vector<uint8_t>& wrote) {
    MemoryFileDesc io(reply);
    QxStream s(&io);
    t->stream = &s;
    t->status = 1;
    t->do_command();
    t->stream = nullptr;
    wrote = io.output();
    return t->status;
}

std::vector<uint8_t> ack(int value) {
    MemoryFileDesc out;
    QxStream w(&out);
    w.encode();
    EXPECT_TRUE(w.route(value));
    EXPECT_TRUE(w.endofrecord(1));
    return out.output();
}

}  // namespace

// bob's reservation of m2 waits 1 s for its setup, 2 s for its start and
// lasts 2 s; with a remove-completed interval of 0 the queues take it through
// SETUP, ACTIVE (124 to m1's schedd, the active index) and COMPLETE (125) out
// of the registry, by their own timers.
TEST(ReservationQueues, TheTimersTakeAReservationThroughItsLife) {
    TestCluster tc("NEGOTIATOR_REMOVE_COMPLETED = 0\n");
    const std::string spool = tc.dir() + "/mail";
    ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
    LocalMailer::set_default_spool(spool.c_str());
    cm& p = tc.process();
    const time_t now = ::time(nullptr);
    cmReservation* r = made("m1.1.r", RESERVATION_WAITING, now + 1, now + 2, 2);
    r->addMachine(tc.machine("m2"));
    const int changes = TestCluster::sent_count(kChangeReservation);
    const int removals = TestCluster::sent_count(kRemoveReservation);
    {
        UpdateQueuesGuard q("test");
        EXPECT_FALSE(enqueue_reservation(r, false));
    }
    EXPECT_TRUE(registered(tc, "m1.1.r"));
    EXPECT_EQ(p.reservationsetupqueue.count(), 1);

    EXPECT_TRUE(eventually([&] { return state_of(r) == RESERVATION_SETUP; }));
    EXPECT_TRUE(eventually([&] { return state_of(r) == RESERVATION_ACTIVE; }));
    EXPECT_TRUE(eventually([&] { return TestCluster::sent_count(kChangeReservation) == changes + 1; }));
    EXPECT_GT(r->actual_start_time, 0);
    EXPECT_GE(r->update_count, 1);

    EXPECT_TRUE(eventually([&] { return !registered(tc, "m1.1.r"); }));
    EXPECT_EQ(state_of(r), RESERVATION_COMPLETE);
    EXPECT_EQ(TestCluster::sent_count(kRemoveReservation), removals + 1);
    EXPECT_GT(r->actual_end_time, 0);
    EXPECT_EQ(r->resnodespath.count(), 0) << "its machines were let go";
    EXPECT_EQ(p.active_reservation_path.count(), 0);
    for (TimeDelayQueue* q : std::initializer_list<TimeDelayQueue*>{
             &p.reservationsetupqueue, &p.reservationstartqueue, &p.reservationendqueue, &p.reservationremovequeue})
        EXPECT_EQ(q->count(), 0);
    r->rel_ref("test");
}

// A schedd's copy keeps a mode only while its state allows it: a waiting one
// loses SHARED and REMOVE_ON_IDLE once its setup time has passed, one in
// setup loses both, an active one both, an active shared one only
// REMOVE_ON_IDLE; a new reservation keeps what it asked for, and an ended
// one is registered without a queue.
TEST(ReservationRegistry, AScheddsCopyLosesTheModesItsStateNoLongerAllows) {
    struct Case {
        const char* name;
        Reservation_State_t state;
        bool setup_passed;
        bool from_schedd;
        int mode_after;
        bool reset;
        int queue;   // 0 setup, 1 start, 2 end, -1 none
    };
    const int both = Reservation::SHARED | Reservation::REMOVE_ON_IDLE;
    const Case kCases[] = {
        {"waiting, setup ahead", RESERVATION_WAITING, false, true, both, false, 0},
        {"waiting, setup passed", RESERVATION_WAITING, true, true, 0, true, 0},
        {"new, setup passed", RESERVATION_WAITING, true, false, both, false, 0},
        {"in setup", RESERVATION_SETUP, true, true, 0, true, 1},
        {"active", RESERVATION_ACTIVE, true, true, 0, true, 2},
        {"active shared", RESERVATION_ACTIVE_SHARED, true, true, Reservation::SHARED, true, 2},
        {"complete", RESERVATION_COMPLETE, true, true, both, false, -1},
    };
    TestCluster tc;
    const std::string spool = tc.dir() + "/mail";
    ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
    LocalMailer::set_default_spool(spool.c_str());
    cm& p = tc.process();
    TimeDelayQueue* queues[] = {&p.reservationsetupqueue, &p.reservationstartqueue, &p.reservationendqueue};
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string id = "m1." + std::to_string(++n) + ".r";
        const time_t now = ::time(nullptr);
        // Due or not, nothing ends before the test looks: starts and ends lie an hour ahead.
        cmReservation* r = made(id.c_str(), c.state, c.setup_passed ? now - 10 : now + 3600);
        r->mode = both;
        {
            // The queues' work waits for "Update Queues" until the test has looked.
            UpdateQueuesGuard q("test");
            int counts[3];
            for (int i = 0; i < 3; ++i) counts[i] = queues[i]->count();
            EXPECT_EQ(enqueue_reservation(r, c.from_schedd), c.reset);
            EXPECT_EQ(r->mode, c.mode_after);
            EXPECT_TRUE(registered(tc, id.c_str()));
            for (int i = 0; i < 3; ++i) EXPECT_EQ(queues[i]->count(), counts[i] + (i == c.queue ? 1 : 0)) << i;
            EXPECT_EQ(p.active_reservation_path.find_r(r) != nullptr, c.queue == 2);
            if (c.queue == 2) r->rel_ref(nullptr);
        }
        r->rel_ref("test");
    }
}

// Steps that asked for a reservation before it existed wait on the orphan
// path, Not Queued; when it is registered they are queued again and bound to
// it, while the step of another missing reservation stays where it is.
TEST(ReservationRegistry, OrphansAreQueuedAgainWhenTheirReservationArrives) {
    TestCluster tc;
    cm& p = tc.process();
    for (auto [job, wanted] : {std::pair{"m1.30", "m1.9.r"}, std::pair{"m1.31", "m1.8.r"}}) {
        cmJob* j = TestCluster::makeJob(job, {StepSpec{}});
        UiLink<Step>* c = nullptr;
        j->getFirstStep(c)->requested_reservation_id = wanted;
        std::vector<uint8_t> bytes = TestCluster::encodeJobs({j});
        j->rel_ref("TestCluster::makeJob");
        JobRefList got;
        ASSERT_NE(tc.receive(bytes, got), 0);
        tc.deliver(got);
    }
    cmStep* waiting = tc.step("m1.30.0");
    cmStep* other = tc.step("m1.31.0");
    ASSERT_TRUE(waiting && other);
    ASSERT_EQ(p.orphanpath.count(), 2);
    EXPECT_EQ(waiting->state, Step::NOTQUEUED);

    cmReservation* r = made("m1.9.r");
    {
        UpdateQueuesGuard q("test");
        EXPECT_FALSE(enqueue_reservation(r, false));
    }
    EXPECT_EQ(p.orphanpath.count(), 1);
    EXPECT_EQ(std::string(waiting->reservation_id.c_str()), "m1.9.r");
    EXPECT_TRUE(waiting->requested_reservation_id.empty());
    EXPECT_EQ(waiting->state, Step::IDLE);
    EXPECT_EQ(r->reswaitpath.count(), 1);
    EXPECT_EQ(other->state, Step::NOTQUEUED);
    EXPECT_EQ(std::string(other->requested_reservation_id.c_str()), "m1.8.r");
    r->rel_ref("test");
}

// A recurring reservation from a schedd whose schedule has no occurrence
// left has no first occurrence: it is logged, neither registered nor queued.
TEST(ReservationRegistry, NoOccurrenceNoRegistration) {
    TestCluster tc;
    cmReservation* r = made("m1.7.r");
    r->reservation_type = 1;
    r->recurring = 1;
    ScopedLogCapture cap(D_ALWAYS, 0);
    {
        UpdateQueuesGuard q("test");
        EXPECT_FALSE(enqueue_reservation(r, true));
    }
    EXPECT_FALSE(registered(tc, "m1.7.r"));
    EXPECT_EQ(tc.process().reservationsetupqueue.count(), 0);
    EXPECT_NE(cap.text().find("Error in create Reservation m1.7.r first occurrence."), std::string::npos) << cap.text();
    r->rel_ref("test");
}

// An ended reservation enters the remove queue while its enqueuer holds
// "Update Queues", and without a cycle delay a tap would run the pending
// work, which takes that lock, at once: the request goes to the dispatch
// thread instead, and the arrival waiting in the pending work stays there
// until the lock is free.
TEST(ReservationQueues, TheRemoveQueueAsksForACycleWithoutTakingTheQueuesLock) {
    TestCluster tc("NEGOTIATOR_INTERVAL = 0\nNEGOTIATOR_REMOVE_COMPLETED = 3600\n");
    cm& p = tc.process();
    cmJob* job = TestCluster::makeJob("m1.40", {StepSpec{}});
    std::vector<uint8_t> bytes = TestCluster::encodeJobs({job});
    job->rel_ref("TestCluster::makeJob");
    JobRefList got;
    ASSERT_NE(tc.receive(bytes, got), 0);
    {
        WriteGuard g(p.new_jobs_list_lock, "test");
        got.hand_over(p.new_jobs_list);
    }
    p.negotiatorEvent.reset();
    cmReservation* r = made("m1.41.r", RESERVATION_COMPLETE);
    {
        UpdateQueuesGuard q("test");
        ASSERT_EQ(p.reservationremovequeue.enqueue(r), 1);
        EXPECT_EQ(p.new_jobs_list.size(), 1) << "the pending work did not run under the lock";
    }
    EXPECT_NE(p.negotiation_wanted.load(), 0);
    {
        WriteGuard g(p.negotiatorEvent.lock(), "test");
        EXPECT_TRUE(p.negotiatorEvent.is_posted());
    }
    EXPECT_GT(r->actual_end_time, 0);
    p.processPendingWork();
    EXPECT_NE(tc.step("m1.40.0"), nullptr);
    r->rel_ref("test");
}

// 124 carries the whole reservation, 125 its id, actual end time, type and
// the occurrences to record (none for a one-time reservation). Either counts
// as acknowledged only on a non-negative int: a negative one, or none, is a
// failed order.
TEST(ReservationOrders, TheRecordsAndTheSchedulersAcknowledgement) {
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
        int status;
    };
    const Case kCases[] = {
        {"acknowledged", ack(0), 1},
        {"acknowledged with a count", ack(3), 1},
        {"refused", ack(-1), 0},
        {"no answer", {}, 0},
    };
    TestCluster tc;
    cmReservation* r = made("m1.50.r", RESERVATION_ACTIVE);
    r->actual_end_time = 1234567;
    const int before = TestCluster::sent_count(kChangeReservation);
    EXPECT_EQ(sendReservationData(r), 1);
    EXPECT_EQ(sendReservationRemoveOrder(r), 1);
    ASSERT_EQ(TestCluster::sent_count(kChangeReservation), before + 1);
    OutboundTransAction* change = last_sent(kChangeReservation);
    OutboundTransAction* removal = last_sent(kRemoveReservation);
    ASSERT_TRUE(change && removal);
    EXPECT_EQ(TestCluster::sent().back().machine, "m1");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> wrote;
        EXPECT_EQ(exchange(change, c.reply, wrote), c.status);
        {
            MemoryFileDesc in(wrote);
            QxStream s(&in);
            s.decode();
            Element* e = nullptr;
            ASSERT_TRUE(s.route(e));
            auto* got = dynamic_cast<Reservation*>(e);
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::string(got->reservation_id.c_str()), "m1.50.r");
            EXPECT_EQ(got->state, RESERVATION_ACTIVE);
            Element::dispose(e);
        }
        EXPECT_EQ(exchange(removal, c.reply, wrote), c.status);
        MemoryFileDesc in(wrote);
        QxStream s(&in);
        s.decode();
        string id;
        int end = 0, type = -1;
        Vector<int> occurrences;
        ASSERT_TRUE(s.route(id));
        ASSERT_TRUE(s.route(end));
        ASSERT_TRUE(s.route(type));
        ASSERT_TRUE(occurrences.route(s));
        EXPECT_EQ(std::string(id.c_str()), "m1.50.r");
        EXPECT_EQ(end, 1234567);
        EXPECT_EQ(type, 0);
        EXPECT_EQ(occurrences.size(), 0);
    }
    r->rel_ref("test");
}
