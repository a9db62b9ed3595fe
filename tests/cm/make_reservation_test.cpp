// The make-reservation request in process: its refusals with nothing changed, what it registers, and the machines it plans around.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "cm/BackfillCycleHelpers.h"
#include "cm/ReservationFixture.h"
#include "cm/TorrixSim.h"
#include "cm/base/QueueGuards.h"
#include "cm/process/cm.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/UserRec.h"
#include "cm/requests/MakeReservation.h"
#include "cm/reservation/ReservationOccurrences.h"
#include "cm/reservation/cmReservation.h"
#include "cm/scheduler/backfill/ReservationVirtualTime.h"
#include "cm/steps/cmStep.h"
#include "job/reservation/RecurringSchedule.h"
#include "job/reservation/ReservationRequests.h"
#include "job/torrix/ZbPartition.h"
#include "log/Printer.h"
#include "stream/Element.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"

using backfill_fixture::BackfillCluster;
using backfill_fixture::cycle;
using qxtest::TorrixSim;
using reservation_fixture::registered;

namespace {

struct Answer {
    bool answered = false;
    int value = 0;
    std::string log;
};

// Runs 123 as the schedd on `from` relays it.
Answer make(TestCluster& tc, const QxMakeReservationParms& p, const char* from = "m1") {
    MemoryFileDesc encoded;
    {
        QxStream s(&encoded);
        s.encode();
        auto* rec = const_cast<QxMakeReservationParms*>(&p);
        EXPECT_TRUE(Element::route_encode(s, rec));
        EXPECT_TRUE(s.endofrecord(1));
    }
    MemoryFileDesc io(encoded.output());
    QxStream s(&io);
    Answer a;
    {
        ScopedLogCapture cap(D_ALWAYS, D2_RESERVATION);
        auto* t = new MakeReservationInboundTransaction(s, tc.machine(from));
        t->get_ref(nullptr);
        t->do_command();
        t->rel_ref(nullptr);
        a.log = cap.text().c_str();
    }
    MemoryFileDesc back(io.output());
    QxStream in(&back);
    in.decode();
    int v = 0;
    if (!io.output().empty() && in.route(v)) {
        a.answered = true;
        a.value = v;
    }
    return a;
}

// Bob's request for two machines an hour ahead, numbered `n` by m1.
void byNodes(QxMakeReservationParms& p, int n, int nodes = 2) {
    p.start_time = static_cast<int>(::time(nullptr)) + 3600;
    p.duration = 1800;
    p.data_type = 4;
    p.number_of_nodes = nodes;
    p.owner = "bob";
    p.qx_group = "physics";
    p.submit_host = "m1";
    p.schedd_host = "m1";
    p.reservation_number = n;
}

// The records, made on first use under "Update Queues".
UserRec* userRec(TestCluster& tc, const char* name) {
    UpdateQueuesGuard q("userRec");
    return tc.process().view().getUser(name);
}
GroupRec* groupRec(TestCluster& tc, const char* name) {
    UpdateQueuesGuard q("groupRec");
    return tc.process().view().getGroup(name);
}

// Bob and physics may each hold ten.
void allowReservations(TestCluster& tc, int user = 10, int group = 10) {
    userRec(tc, "bob")->max_reservations = user;
    groupRec(tc, "physics")->max_reservations = group;
}

int registeredCount(TestCluster& tc) { return tc.process().global_reservation_path.count(); }

std::vector<std::string> reservedOf(TestCluster& tc, const std::string& id) {
    std::vector<std::string> out;
    ReservationRef r = tc.process().view().findReservation(string(id.c_str()), "reservedOf");
    if (!r) return out;
    for (int i = 0; i < r->reserved_nodes.size(); ++i) out.push_back(r->reserved_nodes[i].c_str());
    return out;
}

// A request record held for one call.
struct Nodes {
    QxMakeReservationParms p;
    Nodes(int n, int nodes) { byNodes(p, n, nodes); }
    operator const QxMakeReservationParms&() const { return p; }
};
Nodes nodes(int n, int count = 2) { return Nodes(n, count); }

bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// Makes the request daily, hours away whatever the clock says; its schedule
// as the negotiator will number it.
RecurringSchedule dailyHoursAway(QxMakeReservationParms& p) {
    const time_t now = ::time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    p.recurrence = ("0 " + std::to_string((t.tm_hour + 3) % 24) + " * * *").c_str();
    p.start_time = 0;
    RecurringSchedule s;
    EXPECT_EQ(s.set(p.recurrence, now), RecurringSchedule::kOk);
    return s;
}

}  // namespace

// Every refusal of the checks and the selection: its code, its log line,
// and no reservation, count or planning entry left behind.
TEST(MakeReservation, RefusalsAnswerTheirCodeAndChangeNothing) {
    struct Case {
        const char* name;
        void (*change)(QxMakeReservationParms&, BackfillCluster&);
        int code;
        const char* line;
    };
    const Case cases[] = {
        {"no start", [](QxMakeReservationParms& p, BackfillCluster&) { p.start_time = 0; }, -18, "start_time = 0"},
        {"no duration", [](QxMakeReservationParms& p, BackfillCluster&) { p.duration = 0; }, -18, "duration = 0"},
        {"mode out of range", [](QxMakeReservationParms& p, BackfillCluster&) { p.mode = 16; }, -18, "mode = 16"},
        {"no group", [](QxMakeReservationParms& p, BackfillCluster&) { p.qx_group = ""; }, -18, "qx_group: schedd_host"},
        {"no nodes", [](QxMakeReservationParms& p, BackfillCluster&) { p.number_of_nodes = 0; }, -18,
         "number_of_nodes = 0"},
        {"empty host list",
         [](QxMakeReservationParms& p, BackfillCluster&) {
             p.data_type = 6;
             p.node_list.clear();
         },
         -18, "node_list.size() = 0"},
        {"unknown step",
         [](QxMakeReservationParms& p, BackfillCluster&) {
             p.data_type = 9;
             p.job_step = "m1.999.0";
         },
         -15, "failed to create reservation m1.5.r: reason code = -15"},
        {"another user's step",
         [](QxMakeReservationParms& p, BackfillCluster& c) {
             p.data_type = 9;
             p.job_step = c.idle("m1.30", 1)[0]->id.c_str();
             p.owner = "alice";
             p.qx_group = "No_Group";
         },
         -19, "reason code = -19"},
        {"too close to its setup",
         [](QxMakeReservationParms& p, BackfillCluster&) { p.start_time = static_cast<int>(::time(nullptr)) + 30; }, -2,
         "RESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = 0, RESERVATION_SETUP_TIME = 60"},
        {"Torrix without Torrix",
         [](QxMakeReservationParms& p, BackfillCluster&) {
             p.data_type = 21;
             p.number_of_zb_cnodes = 8;
         },
         -13, "Torrix is absent for a Torrix reservation request."},
        {"user limit reached", [](QxMakeReservationParms&, BackfillCluster& c) { allowReservations(c, 0, 10); }, -7,
         "RESERVATION_USER_LIMIT_EXCEEDED: UserRec bob, max_reservations = 0"},
        {"group limit reached", [](QxMakeReservationParms&, BackfillCluster& c) { allowReservations(c, 10, 0); }, -6,
         "RESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec physics, max_reservations = 0"},
        {"both limits unset", [](QxMakeReservationParms&, BackfillCluster& c) { allowReservations(c, -1, -1); }, -19,
         "RESERVATION_NO_PERMISSION: UserRec bob, max_reservations = -1; GroupRec physics, max_reservations = -1"},
        {"longer than the user may",
         [](QxMakeReservationParms&, BackfillCluster& c) { userRec(c, "bob")->max_reservation_duration = 600; },
         -20, "The requested duration (1800 seconds) exceeds the max_reservation_duration (600 seconds) allowed for user bob"},
        {"a group bob may not use", [](QxMakeReservationParms& p, BackfillCluster&) { p.qx_group = "chem"; }, -19,
         "RESERVATION_NO_PERMISSION: user bob may not use group chem"},
        {"a group list naming an unknown group",
         [](QxMakeReservationParms& p, BackfillCluster&) {
             p.groups.insert("physics");
             p.groups.insert("nosuch");
         },
         -18, "RESERVATION_REQUEST_DATA_NOT_VALID: group nosuch is not a configured group."},
        {"occurrences overlap",
         [](QxMakeReservationParms& p, BackfillCluster&) {
             // Ten minutes apart, half an hour long, and hours away: never
             // refused as too close, whatever the clock says.
             const time_t now = ::time(nullptr);
             struct tm t;
             localtime_r(&now, &t);
             p.recurrence = ("0,10 " + std::to_string((t.tm_hour + 2) % 24) + " * * *").c_str();
             p.start_time = 0;
         },
         -39, "RESERVATION_OCCURRENCE_OVERLAP: The requested occurrence overlap with itself."},
        {"expiration beyond the user's",
         [](QxMakeReservationParms& p, BackfillCluster& c) {
             p.recurrence = "0 3 * * *";
             p.start_time = 0;
             p.expiration = static_cast<int>(::time(nullptr)) + 30 * 86400;
             userRec(c, "bob")->max_reservation_expiration = 7 * 86400;
         },
         -37, "max_reservation_expiration (7 days) allowed for user bob"},
        {"an occurrence nothing can serve",
         [](QxMakeReservationParms& p, BackfillCluster& c) {
             const RecurringSchedule s = dailyHoursAway(p);
             registered(c, "m1.91.r", {"m1", "m2", "m3"}, s.timeAtIndex(1), 1800);
         },
         -13, "selectAltResourceForRecurringReservation: No enough resource for 1 occurrence."},
        {"more machines than there are", [](QxMakeReservationParms& p, BackfillCluster&) { p.number_of_nodes = 5; },
         -13, "4 machines are available for reservation but 5 have been requested."},
        {"an unknown host",
         [](QxMakeReservationParms& p, BackfillCluster&) {
             p.data_type = 6;
             p.node_list.insert("nosuch");
         },
         -11, "nosuch in the specified hostlist is not found in the Quorix cluster."},
        {"a host another reservation holds then",
         [](QxMakeReservationParms& p, BackfillCluster& c) {
             registered(c, "m1.90.r", {"m2"}, ::time(nullptr) + 3000, 3600);
             p.data_type = 6;
             p.node_list.insert("m1");
             p.node_list.insert("m2");
         },
         -13, "m2 in the specified hostlist is not available for reservation."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        BackfillCluster c("BACKFILL");
        allowReservations(c);
        QxMakeReservationParms p;
        byNodes(p, 5);
        k.change(p, c);
        const int before = registeredCount(c);
        const int counted = cmReservation::cur_total_reservations;
        const int bobs = userRec(c, "bob")->cur_total_reservations;
        const Answer a = make(c, p);
        EXPECT_TRUE(a.answered);
        EXPECT_EQ(a.value, k.code) << a.log;
        EXPECT_TRUE(has(a.log, k.line)) << a.log;
        EXPECT_EQ(registeredCount(c), before);
        EXPECT_EQ(cmReservation::cur_total_reservations, counted);
        EXPECT_FALSE(c.process().view().findReservation("m1.5.r", "test"));
        EXPECT_EQ(userRec(c, "bob")->cur_total_reservations, bobs);
        // The planning entries went with the request: every machine free in V0.
        for (const char* m : {"m1", "m2", "m3", "m4"}) EXPECT_TRUE(c.machine(m)->reservation_use.testVirtual(1, 1));
    }
}

// MAX_RESERVATIONS 0 refuses every request; a repeated id is answered 0 and
// makes nothing; the scheduler must be BACKFILL; only a schedd may relay.
TEST(MakeReservation, ClusterLimitDuplicatesSchedulerAndSender) {
    {
        BackfillCluster c("BACKFILL\nMAX_RESERVATIONS = 0");
        allowReservations(c);
        const Answer a = make(c, nodes(1));
        EXPECT_EQ(a.value, -1) << a.log;
        EXPECT_TRUE(has(a.log, "RESERVATION_LIMIT_EXCEEDED: MAX_RESERVATIONS = 0, cur_total_reservations = ")) << a.log;
    }
    {
        BackfillCluster c("BACKFILL");
        allowReservations(c);
        EXPECT_EQ(make(c, nodes(1)).value, 0);
        const int counted = cmReservation::cur_total_reservations;
        const Answer again = make(c, nodes(1, 3));
        EXPECT_EQ(again.value, 0) << again.log;
        EXPECT_TRUE(has(again.log, "RES: MakeReservationCmd: reservation m1.1.r is already created.")) << again.log;
        EXPECT_EQ(registeredCount(c), 1);
        EXPECT_EQ(reservedOf(c, "m1.1.r").size(), 2u);
        EXPECT_EQ(cmReservation::cur_total_reservations, counted);

        const Answer forged = make(c, nodes(2), "m2");
        EXPECT_EQ(forged.value, -19) << forged.log;
        EXPECT_TRUE(has(forged.log, "MakeReservation from m2 refused: the machine's stanza runs no schedd.")) << forged.log;
        EXPECT_EQ(registeredCount(c), 1);
    }
    {
        BackfillCluster c("HOLD_AND_DEFER");
        allowReservations(c);
        const Answer a = make(c, nodes(1));
        EXPECT_EQ(a.value, -14) << a.log;
        EXPECT_TRUE(has(a.log, "Advance Reservation does not support the HOLD_AND_DEFER scheduler.")) << a.log;
        EXPECT_EQ(registeredCount(c), 0);
    }
}

// What a made reservation holds: the machines by count (a machine busy in
// the window last), by host list and by a job step, a recurring one its
// schedule; each counted once and bound steps bound.
TEST(MakeReservation, MadeReservationsHoldTheirMachinesAndCounts) {
    BackfillCluster c("BACKFILL");
    allowReservations(c);
    // m1 runs a step for two hours: it cannot be had an hour from now.
    c.running("m1.40", {"m1"}, 7200);
    Answer a = make(c, nodes(1, 3));
    ASSERT_EQ(a.value, 0) << a.log;
    EXPECT_EQ(reservedOf(c, "m1.1.r"), (std::vector<std::string>{"m2", "m3", "m4"})) << a.log;
    EXPECT_EQ(userRec(c, "bob")->cur_total_reservations, 1);
    EXPECT_EQ(groupRec(c, "physics")->cur_total_reservations, 1);

    // The same window again: m2..m4 are taken, m1 busy.
    Answer none = make(c, nodes(2, 1));
    EXPECT_EQ(none.value, -13) << none.log;

    QxMakeReservationParms later;
    byNodes(later, 3, 0);
    later.data_type = 6;
    later.node_list.insert("m3");
    later.start_time += 7200;
    Answer listed = make(c, later);
    ASSERT_EQ(listed.value, 0) << listed.log;
    EXPECT_EQ(reservedOf(c, "m1.3.r"), (std::vector<std::string>{"m3"}));

    cmStep* s = c.idle("m1.41", 1, 600)[0];
    QxMakeReservationParms bystep;
    byNodes(bystep, 4, 0);
    bystep.data_type = 9;
    bystep.job_step = s->id;
    bystep.start_time += 7200;
    Answer stepped = make(c, bystep);
    ASSERT_EQ(stepped.value, 0) << stepped.log;
    EXPECT_EQ(reservedOf(c, "m1.4.r").size(), 1u) << stepped.log;
    EXPECT_EQ(s->reservation_id, string("m1.4.r"));
    EXPECT_EQ(s->binding_method, Reservation::FIRM_BINDING);
    EXPECT_TRUE(has(stepped.log, "RES: MakeReservationCmd: Bind step m1.41.0 only to reservation m1.4.r")) << stepped.log;

    // Daily, half a day from now: clear of m1's step and the first reservation.
    QxMakeReservationParms daily;
    byNodes(daily, 6, 1);
    const time_t now = ::time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    const int hour = (t.tm_hour + 12) % 24;
    const std::string every_day = "0 " + std::to_string(hour) + " * * *";
    daily.recurrence = every_day.c_str();
    daily.start_time = 0;
    Answer rec = make(c, daily);
    ASSERT_EQ(rec.value, 0) << rec.log;
    ReservationRef r = c.process().view().findReservation("m1.6.r", "test");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->recurring, 1);
    EXPECT_EQ(r->schedule.text(), string(every_day.c_str()));
    const time_t first = r->start_time;
    localtime_r(&first, &t);
    EXPECT_EQ(t.tm_hour * 60 + t.tm_min, hour * 60);
    EXPECT_EQ(userRec(c, "bob")->cur_total_reservations, 4);
    // The schedd is told of each.
    EXPECT_GE(TestCluster::sent_count(124), 4);
}

// A daily reservation of two machines: one-time reservations hold m1 and m2
// at its second occurrence, m3 and m4 at its third, and m1 and m2 from two
// hours before its fourth until after it, so no two machines serve every
// occurrence. It takes m1 and m2, and m3 and m4 for the second and the
// fourth occurrence; the second gets them when it is made.
TEST(MakeReservation, RecurringReservationsTakeAlternatesWhereOthersStand) {
    // The cluster-wide count is the process's: clusters of earlier tests are not this one's.
    cmReservation::cur_total_reservations = 0;
    BackfillCluster c("BACKFILL");
    allowReservations(c);
    QxMakeReservationParms p;
    byNodes(p, 8, 2);
    const RecurringSchedule s = dailyHoursAway(p);
    registered(c, "m1.91.r", {"m1", "m2"}, s.timeAtIndex(1), 1800);
    registered(c, "m1.92.r", {"m3", "m4"}, s.timeAtIndex(2), 1800);
    registered(c, "m1.93.r", {"m1", "m2"}, s.timeAtIndex(3) - 7200, 4 * 3600);
    const Answer a = make(c, p);
    ASSERT_EQ(a.value, 0) << a.log;
    EXPECT_EQ(reservedOf(c, "m1.8.r"), (std::vector<std::string>{"m1", "m2"})) << a.log;
    ReservationRef r = c.process().view().findReservation("m1.8.r", "test");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->alternate_start_times, (std::vector<time_t>{s.timeAtIndex(1), s.timeAtIndex(3)}));
    ASSERT_EQ(r->alternate_hosts.size(), 2u);
    for (const std::vector<string>& hosts : r->alternate_hosts) {
        std::vector<std::string> alt;
        for (const string& h : hosts) alt.push_back(h.c_str());
        EXPECT_EQ(alt, (std::vector<std::string>{"m3", "m4"}));
    }
    // The planning entries went with the request.
    for (const char* m : {"m1", "m2", "m3", "m4"}) EXPECT_TRUE(c.machine(m)->reservation_use.testVirtual(1, 1)) << m;

    // The first occurrence ends: the second is made on its alternate machines.
    {
        UpdateQueuesGuard q("test");
        processRecurringReservation(r->first_occurrence->reservation_id, false);
    }
    ASSERT_NE(r->first_occurrence, nullptr);
    EXPECT_EQ(r->first_occurrence->occurrence_id, 1);
    std::vector<std::string> second;
    for (int i = 0; i < r->first_occurrence->reserved_nodes.size(); ++i)
        second.push_back(r->first_occurrence->reserved_nodes[i].c_str());
    EXPECT_EQ(second, (std::vector<std::string>{"m3", "m4"}));
}

// While a reservation for m1 and m2 waits to begin in ten minutes, a cycle
// puts the steps that end before its setup onto them, and the long ones
// only onto m3 and m4 (each machine runs one task at a time).
TEST(MakeReservation, WaitingReservationsMachinesTakeOnlyWhatEndsBeforeIt) {
    BackfillCluster c("BACKFILL");
    registered(c, "m1.7.r", {"m1", "m2"}, ::time(nullptr) + 600, 3600);
    std::vector<cmStep*> longs = c.idle("m1.50", 1, 3600, 3);
    std::vector<cmStep*> shorts = c.idle("m1.51", 1, 300, 2);
    backfill_fixture::oneTaskEach(c, longs[0]->class_rec);
    cycle(c);
    int long_running = 0;
    for (cmStep* s : longs) {
        if (s->state != Step::PENDING) continue;
        ++long_running;
        for (const std::string& m : reservation_fixture::machinesOf(s)) EXPECT_TRUE(m == "m3" || m == "m4") << m;
    }
    EXPECT_EQ(long_running, 2);
    for (cmStep* s : shorts) {
        EXPECT_EQ(s->state, Step::PENDING) << backfill_fixture::messagesOf(s);
        for (const std::string& m : reservation_fixture::machinesOf(s)) EXPECT_TRUE(m == "m1" || m == "m2") << m;
    }
    cmStep* waiting = nullptr;
    for (cmStep* s : longs)
        if (s->state == Step::IDLE) waiting = s;
    ASSERT_NE(waiting, nullptr);
    EXPECT_NE(backfill_fixture::messagesOf(waiting).find("would overlap with reservation m1.7.r"), std::string::npos)
        << backfill_fixture::messagesOf(waiting);
}

// m1 and m2 are reserved for an hour, the reservation set up to begin in a
// minute or begun; m3 and m4 are free or run steps that end within it. A
// step of three machines is planned as a top dog at the reservation's end,
// when m1 and m2 come free, instead of finding no start at all.
TEST(MakeReservation, ATopDogIsPlannedAtTheEndOfAReservationHeldNow) {
    struct Case {
        const char* name;
        Reservation_State_t state;
        int start;   // seconds from now
        bool others_run;
    };
    const Case cases[] = {
        {"set up, m3 and m4 busy", RESERVATION_SETUP, 60, true},
        {"set up, m3 and m4 free", RESERVATION_SETUP, 60, false},
        {"active, m3 and m4 free", RESERVATION_ACTIVE, -60, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        BackfillCluster c("BACKFILL");
        const long now = static_cast<long>(::time(nullptr));
        reservation_fixture::activate(c, registered(c, "m1.7.r", {"m1", "m2"}, now + k.start, 3600), k.state);
        if (k.others_run) {
            c.running("m1.60", {"m3"}, 900);
            c.running("m1.61", {"m4"}, 1200);
        }
        cmStep* wide = c.idle("m1.62", 3, 3600)[0];
        backfill_fixture::oneTaskEach(c, wide->class_rec);
        cycle(c);
        ASSERT_EQ(wide->state, Step::IDLE);
        EXPECT_NE(backfill_fixture::messagesOf(wide).find("This step is a top-dog.\n"), std::string::npos)
            << backfill_fixture::messagesOf(wide);
        EXPECT_GE(wide->estimatedStartTime(), now + k.start + 3600);
        EXPECT_LE(wide->estimatedStartTime(), now + k.start + 3602);
    }
}

// A waiting reservation's entry holds m1 and m2 from its own space to its
// end: an overlap in a later space inside it names the reservation, one
// after its end or on another machine names none.
TEST(MakeReservation, AnOverlapInsideAPlannedReservationNamesIt) {
    BackfillCluster c("BACKFILL");
    registered(c, "m1.7.r", {"m1", "m2"}, c.now + 600, 3600);
    UpdateQueuesGuard q("test");
    ASSERT_EQ(reservation_planning::insert_reservation_virtual_space(c.plan, c.now, c.now + 6000, nullptr, -1, false), 1);
    const int inside = c.plan.addVirtualSpace(c.now + 1800);
    const int after = c.plan.addVirtualSpace(c.now + 5000);
    ASSERT_GT(inside, 0);
    ASSERT_GT(after, inside);
    EXPECT_STREQ(c.plan.reservation_in_space(inside, c.machine("m1")).c_str(), "m1.7.r");
    EXPECT_STREQ(c.plan.reservation_in_space(inside - 1, c.machine("m2")).c_str(), "m1.7.r");
    EXPECT_STREQ(c.plan.reservation_in_space(inside, c.machine("m3")).c_str(), "");
    EXPECT_STREQ(c.plan.reservation_in_space(after, c.machine("m1")).c_str(), "");
}

// Torrix requests on a simulated machine of eight base partitions: each
// made one records its partition; each refused one answers its code and
// leaves nothing behind. m1.6.r holds a quarter an hour ahead.
TEST(MakeReservation, TorrixRequestsRecordTheirPartitionOrAreRefused) {
    struct Case {
        const char* name;
        int cnodes;
        int ahead;   // seconds to the start
        int code;
        int size;    // of the partition recorded
        const char* line;
        bool daily = false;   // every day at the start's time of day
        bool byStep = false;  // for bob's idle Torrix step of that size, which is bound
        bool split = false;   // daily; one half held at its second occurrence, the other at its third
    };
    const Case cases[] = {
        {"a quarter beside the held one", 100, 3600, 0, 128, "selectTorrixResources: return code = 0(RESERVATION_OK)"},
        {"whole base partitions", 600, 3600, 0, 1024, "1024 ZB c-nodes have been selected"},
        {"the whole machine after the held quarter", 4096, 3 * 3600, 0, 4096, "4096 ZB c-nodes have been selected"},
        {"the whole machine while a quarter is held", 4096, 3600, -13, 0,
         "selectTorrixResources: return code = -13(RESERVATION_NO_RESOURCE)"},
        {"more than the machine", 5000, 3600, -13, 0, "not enough torrix resources"},
        {"the whole machine daily, meeting the held quarter", 4096, 3600, -13, 0,
         "selectTorrixResources: return code = -13(RESERVATION_NO_RESOURCE)", true},
        {"a Torrix step of 600", 600, 3600, 0, 1024, "m1.40.0 is a torrix job step.", false, true},
        {"half the machine daily, each half held on another day", 2048, 3 * 3600, 0, 2048,
         "selectTorrixResources: return code = 0(RESERVATION_OK)", true, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TorrixSim sim;
        ASSERT_TRUE(sim.ready());
        sim.machineFile("size 2 2 2\nionodes 2\n");
        BackfillCluster c(("BACKFILL\nMAX_RESERVATIONS = 1000\n" + TorrixSim::keywords()).c_str());
        cm& process = c.process();
        ASSERT_EQ(TorrixSim::loadInto(process), 0);
        allowReservations(c);
        QxMakeReservationParms held;
        byNodes(held, 6);
        held.data_type = 21;
        held.number_of_zb_cnodes = 100;
        ASSERT_EQ(make(c, held).value, 0);
        if (k.split) {
            // The second half overlaps the end of the first, so it takes the other base partitions.
            const int second = static_cast<int>(::time(nullptr)) + k.ahead + 86400;
            const std::pair<int, int> holds[] = {{second, 3600}, {second + 2700, 86400}};
            for (int i = 0; i < 2; ++i) {
                QxMakeReservationParms h;
                byNodes(h, 8 + i);
                h.data_type = 21;
                h.number_of_zb_cnodes = k.cnodes;
                h.start_time = holds[i].first;
                h.duration = holds[i].second;
                const Answer made = make(c, h);
                ASSERT_EQ(made.value, 0) << made.log;
            }
        }
        const int before = registeredCount(c);
        QxMakeReservationParms p;
        byNodes(p, 7);
        p.data_type = 21;
        p.number_of_zb_cnodes = k.cnodes;
        p.start_time = static_cast<int>(::time(nullptr)) + k.ahead;
        cmStep* torrixStep = nullptr;
        if (k.byStep) {
            torrixStep = c.idle("m1.40", 1)[0];
            StepWriteGuard g(torrixStep, "test", __LINE__);
            torrixStep->mode = Step::TORRIX;
            torrixStep->stepVars()->zb_size = k.cnodes;
            p.data_type = 9;
            p.job_step = torrixStep->id;
        }
        if (k.daily) {
            const time_t at = p.start_time;
            struct tm t;
            localtime_r(&at, &t);
            p.recurrence = (std::to_string(t.tm_min) + " " + std::to_string(t.tm_hour) + " * * *").c_str();
            p.start_time = 0;
        }
        const Answer a = make(c, p);
        EXPECT_EQ(a.value, k.code) << a.log;
        EXPECT_TRUE(has(a.log, k.line)) << a.log;
        ReservationRef r = process.view().findReservation("m1.7.r", "test");
        EXPECT_EQ(registeredCount(c), before + (k.code == 0 ? 1 : 0));
        if (k.code != 0) continue;
        ASSERT_TRUE(r);
        ASSERT_NE(r->_reservation_zb_partition, nullptr);
        EXPECT_EQ(r->_reservation_zb_partition->size, k.size);
        EXPECT_EQ(r->reserved_nodes.size(), 0) << "a Torrix reservation holds no machines";
        if (torrixStep) {
            EXPECT_EQ(std::string(torrixStep->reservation_id.c_str()), "m1.7.r") << "bound to it";
        }
        if (k.split) {
            // The first half is held at the second occurrence, the other at the third: the
            // second alone gets an alternate, and the occurrence made for it holds that.
            ASSERT_EQ(r->alternate_start_times, (std::vector<time_t>{r->schedule.timeAtIndex(1)})) << a.log;
            ASSERT_EQ(r->alternate_partitions.size(), 1u);
            ZbPartition* alt = r->alternate_partitions[0];
            EXPECT_EQ(alt->size, k.size);
            for (int i = 0; i < alt->bps.size(); ++i)
                EXPECT_EQ(r->_reservation_zb_partition->bps.find(alt->bps[i]), 0) << alt->bps[i].c_str();
            {
                UpdateQueuesGuard q("test");
                processRecurringReservation(r->first_occurrence->reservation_id, false);
            }
            ASSERT_NE(r->first_occurrence, nullptr);
            EXPECT_EQ(r->first_occurrence->occurrence_id, 1);
            EXPECT_EQ(r->first_occurrence->_reservation_zb_partition, alt);
        }
        ReservationRef first = process.view().findReservation("m1.6.r", "test");
        const ZbPartition& mine = *r->_reservation_zb_partition;
        const ZbPartition& its = *first->_reservation_zb_partition;
        if (k.size == 128 && mine.bps[0] == its.bps[0]) {
            for (int i = 0; i < mine.node_cards.size(); ++i)
                EXPECT_EQ(its.node_cards.find(mine.node_cards[i]), 0) << mine.node_cards[i].c_str();
        }
    }
}
