// Whether a step, running until its expected end, collides with a reservation: the step's own lookups and both overlap tests.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "cm/BackfillCycleHelpers.h"
#include "cm/ReservationFixture.h"
#include "cm/reservation/cmReservation.h"
#include "cm/steps/cmStep.h"
#include "log/Log.h"
#include "log/Printer.h"

using backfill_fixture::BackfillCluster;
using reservation_fixture::registered;

// Step s runs on m1 and m2 until `end`; one reservation r is registered.
// overlapWith(r, add) and overlapWithReservation(add) answer as the table
// says: ignorable states and the step's own reservation never overlap, a
// reservation starting exactly at the end counts for the first test only,
// an end past the clock is its last second, and of a recurring reservation
// the occurrences at or after the step's own one are not tested.
TEST(StepReservationOverlap, OneTimeAndRecurringReservationsAgainstARunningStep) {
    enum Kind { OneTime, Recurring };
    struct Case {
        const char* name;
        Kind kind;
        std::vector<std::string> hosts;
        int start;   // relative to the step's end
        Reservation_State_t state;
        const char* own;   // the step's reservation id
        int add_time;
        bool end_at_clock_limit;
        bool with, any;
    };
    const Case cases[] = {
        {"starts exactly at the end", OneTime, {"m2"}, 0, RESERVATION_WAITING, "", 0, false, true, false},
        {"starts before the end", OneTime, {"m2"}, -100, RESERVATION_WAITING, "", 0, false, true, true},
        {"other machines", OneTime, {"m3", "m4"}, -100, RESERVATION_WAITING, "", 0, false, false, false},
        {"starts after the end", OneTime, {"m1"}, 1, RESERVATION_WAITING, "", 0, false, false, false},
        {"added time reaches it", OneTime, {"m1"}, 50, RESERVATION_WAITING, "", 100, false, true, true},
        {"active shared", OneTime, {"m1"}, -100, RESERVATION_ACTIVE_SHARED, "", 0, false, false, false},
        {"cancelled", OneTime, {"m1"}, -100, RESERVATION_CANCEL, "", 0, false, false, false},
        {"complete", OneTime, {"m1"}, -100, RESERVATION_COMPLETE, "", 0, false, false, false},
        {"the step's own", OneTime, {"m1"}, -100, RESERVATION_ACTIVE, "m1.5.r", 0, false, false, false},
        {"end overflows", OneTime, {"m1"}, -1, RESERVATION_WAITING, "", INT_MAX, true, true, true},
        {"recurring, current occurrence", Recurring, {"m1"}, -100, RESERVATION_WAITING, "", 0, false, true, true},
        {"recurring, bound to occurrence 3", Recurring, {"m1"}, -100, RESERVATION_WAITING, "m1.5.r.3", 0, false, false,
         false},
        {"recurring, bound to occurrence 5", Recurring, {"m1"}, -100, RESERVATION_WAITING, "m1.5.r.5", 0, false, true,
         true},
        {"recurring, bound to the whole", Recurring, {"m1"}, -100, RESERVATION_WAITING, "m1.5.r", 0, false, false,
         false},
        {"recurring, other machines", Recurring, {"m3"}, -100, RESERVATION_WAITING, "", 0, false, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        BackfillCluster c("BACKFILL");
        cmStep* s = c.running("m1.50", {"m1", "m2"}, 3600);
        const int now = static_cast<int>(::time(nullptr));
        const int end = k.end_at_clock_limit ? INT_MAX - 10 : now + 1000;
        s->leave_wallclock_queues();   // the queue's timer reads the end
        s->expected_end_time = end;
        s->reservation_id = k.own;
        const time_t start = k.end_at_clock_limit ? INT_MAX - 1 : end + k.start;
        cmReservation* r = registered(c, "m1.5.r", k.hosts, start, 600);
        r->state = k.state;
        cmReservation* tested = r;
        if (k.kind == Recurring) {
            // The current occurrence 3, held by the first occurrence.
            r->recurring = 1;
            ASSERT_EQ(r->createFirstOccurrence(3), 0);
            auto* first = static_cast<cmReservation*>(r->first_occurrence);
            first->start_time = start;
            first->duration = 600;
        }
        EXPECT_EQ(s->overlapWith(tested, k.add_time), k.with);
        EXPECT_EQ(s->overlapWithReservation(k.add_time), k.any);
    }
}

// Of a recurring reservation an occurrence that is set up already is tested
// against its own hosts, not the reservation's; a skipped occurrence not at all.
TEST(StepReservationOverlap, SetUpAndSkippedOccurrences) {
    struct Case {
        const char* name;
        std::vector<std::string> set_up_hosts;   // empty: not set up
        bool skipped;
        bool overlaps;
    };
    const Case cases[] = {
        {"planned on the reservation's hosts", {}, false, false},
        {"set up on one of the step's", {"m2"}, false, true},
        {"set up elsewhere", {"m4"}, false, false},
        {"skipped", {"m2"}, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        BackfillCluster c("BACKFILL");
        cmStep* s = c.running("m1.60", {"m1", "m2"}, 3600);
        const time_t now = ::time(nullptr);
        s->leave_wallclock_queues();   // the queue's timer reads the end
        s->expected_end_time = static_cast<int>(now + 1000);
        cmReservation* r = registered(c, "m1.6.r", {"m3"}, now + 10, 600);
        r->recurring = 1;
        ASSERT_EQ(r->createFirstOccurrence(2), 0);
        auto* first = static_cast<cmReservation*>(r->first_occurrence);
        first->start_time = now + 10;
        first->duration = 600;
        if (!k.set_up_hosts.empty()) {
            std::vector<string> hosts;
            for (const std::string& h : k.set_up_hosts) hosts.push_back(h.c_str());
            r->setup_interval = 60;
            r->addAlternate(now + 10, hosts);
        }
        if (k.skipped) r->interrupted_occurrences.insert(2);
        EXPECT_EQ(s->overlapWith(r, 0), k.overlaps);
        EXPECT_EQ(s->overlapWithReservation(0), k.overlaps);
    }
}

// A step without a reservation id finds none; one bound to an occurrence
// finds the reservation by its id, and its current reservation is the
// first occurrence; a step that is not running-like overlaps nothing and
// says nothing.
TEST(StepReservationOverlap, LookupsAndStepsThatDoNotRun) {
    BackfillCluster c("BACKFILL");
    cmStep* idle = c.idle("m1.70", 1)[0];
    EXPECT_FALSE(idle->getReservation());
    const time_t now = ::time(nullptr);
    cmReservation* r = registered(c, "m1.7.r", {"m1", "m2", "m3", "m4"}, now, 600);
    idle->reservation_id = "m1.7.r.4";
    EXPECT_EQ(idle->getReservation().get(), r);
    EXPECT_EQ(idle->getCurrentReservation().get(), r);
    r->recurring = 1;
    ASSERT_EQ(r->createFirstOccurrence(4), 0);
    EXPECT_EQ(idle->getCurrentReservation().get(), r->first_occurrence);
    idle->expected_end_time = static_cast<int>(now + 1000);
    ScopedLogCapture cap(0, D2_RESERVATION);
    EXPECT_FALSE(idle->overlapWithReservation(0));
    EXPECT_EQ(cap.text(), "");
}

// A reservation every ten minutes for ten: the occurrence running now is
// set up on its own hosts, the next one is only planned and takes the
// reservation's m2. A step on m1 and m2 ending within the next occurrence
// overlaps there, not in the current one; a skipped next occurrence or a
// step bound to it leaves nothing to meet; set up on m1, the current one meets it.
TEST(StepReservationOverlap, TheWalkFollowsTheSchedule) {
    struct Case {
        const char* name;
        const char* set_up_on;
        bool skip_next;
        bool bound_to_next;
        bool overlaps;
        int at;   // the occurrence found, relative to the current one
    };
    const Case cases[] = {
        {"the next one on the step's machine", "m3", false, false, true, 1},
        {"the next one skipped", "m3", true, false, false, 0},
        {"bound to the next one", "m3", false, true, false, 0},
        {"the current one set up on the step's machine", "m1", false, false, true, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        BackfillCluster c("BACKFILL");
        cmStep* s = c.running("m1.90", {"m1", "m2"}, 3600);
        const time_t now = ::time(nullptr);
        cmReservation* r = registered(c, "m1.8.r", {"m2"}, now - 3600, 600);
        r->recurring = 1;
        ASSERT_EQ(r->schedule.set("*/10 * * * *", now - 3600), 0);
        const int cur = r->schedule.getFirstIncludeInterruptID(now, -1, 600);
        const time_t t = r->schedule.timeAtIndex(cur);
        ASSERT_LE(t, now);
        ASSERT_EQ(r->createFirstOccurrence(cur), 0);
        auto* first = static_cast<cmReservation*>(r->first_occurrence);
        first->start_time = t;
        first->duration = 600;
        std::vector<string> hosts{string(k.set_up_on)};
        r->addAlternate(t, hosts);
        if (k.skip_next) r->interrupted_occurrences.insert(cur + 1);
        if (k.bound_to_next) s->reservation_id = string::format("m1.8.r.%d", cur + 1);
        s->leave_wallclock_queues();   // the queue's timer reads the end
        s->expected_end_time = static_cast<int>(t + 700);
        ScopedLogCapture cap(0, D2_RESERVATION);
        EXPECT_EQ(s->overlapWith(r, 0), k.overlaps);
        EXPECT_EQ(s->overlapWithReservation(0), k.overlaps);
        if (k.overlaps) {
            const std::string found = string::format("occurrence id %d.\n", cur + k.at).c_str();
            EXPECT_NE(cap.text().find(found), std::string::npos) << cap.text();
        }
    }
}
