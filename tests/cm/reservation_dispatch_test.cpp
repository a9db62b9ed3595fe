// Whole backfill cycles around active reservations: bound steps on the reservation's machines only, others kept off, shared and idle reservations, invading steps preempted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cm/BackfillCycleHelpers.h"
#include "cm/ReservationFixture.h"
#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMachine.h"
#include "cm/reservation/cmReservation.h"
#include "cm/steps/cmStep.h"
#include "stream/TransactionNumbers.h"

using backfill_fixture::BackfillCluster;
using backfill_fixture::cycle;
using backfill_fixture::messagesOf;
using reservation_fixture::activate;
using reservation_fixture::asking;
using reservation_fixture::machinesOf;
using reservation_fixture::registered;
using reservation_fixture::removal_as_sent;

namespace {

bool within(const std::vector<std::string>& got, const std::vector<std::string>& allowed) {
    for (const std::string& g : got)
        if (std::find(allowed.begin(), allowed.end(), g) == allowed.end()) return false;
    return !got.empty();
}

bool activeListed(BackfillCluster& c, cmReservation* r) {
    bool found = false;
    c.process().active_reservation_path.scan(
        [](cmReservation* x, void* a, void* b) {
            if (x == b) *static_cast<bool*>(a) = true;
        },
        &found, r);
    return found;
}

}  // namespace

// Reservation r holds m1 and m2 from now for an hour. Its bound step b
// (wanting `bound`) and the unbound step u (wanting `unbound`) go through
// one cycle: b may start only on m1/m2, u only on machines no active
// reservation holds; a SHARED reservation turns ACTIVE_SHARED once its
// waiting steps are started and lets u in within the same cycle.
TEST(ReservationDispatch, AnActiveReservationsMachinesTakeOnlyItsBoundSteps) {
    struct Case {
        const char* name;
        int mode;
        Reservation_State_t state;
        int bound, unbound;
        bool b_runs, u_runs;
        Reservation_State_t after;
    };
    const int firm = Reservation::FIRM_BINDING;
    const Case cases[] = {
        {"active: b on its machines, u kept off them", firm, RESERVATION_ACTIVE, 1, 3, true, false, RESERVATION_ACTIVE},
        {"active: b never spills onto free machines", firm, RESERVATION_ACTIVE, 3, 1, false, true, RESERVATION_ACTIVE},
        {"active shared: u may use them", firm, RESERVATION_ACTIVE_SHARED, 1, 3, true, true, RESERVATION_ACTIVE_SHARED},
        {"shared mode: shared once b started", firm | Reservation::SHARED, RESERVATION_ACTIVE, 1, 3, true, true,
         RESERVATION_ACTIVE_SHARED},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        BackfillCluster c("BACKFILL");
        cmReservation* r = registered(c, "m1.7.r", {"m1", "m2"}, ::time(nullptr) - 10, 3600, k.mode);
        activate(c, r, k.state);
        cmStep* b = asking(c, "m1.20", "m1.7.r", k.bound);
        cmStep* u = c.idle("m1.21", k.unbound)[0];
        ASSERT_EQ(b->binding_method, Reservation::FIRM_BINDING);
        const int told = TestCluster::sent_count(kChangeReservation);
        cycle(c);
        // The schedd hears of the change to shared.
        EXPECT_EQ(TestCluster::sent_count(kChangeReservation) - told, k.after != k.state ? 1 : 0);
        EXPECT_EQ(b->state, k.b_runs ? Step::PENDING : Step::IDLE) << messagesOf(b);
        if (k.b_runs) {
            EXPECT_TRUE(within(machinesOf(b), {"m1", "m2"}));
        }
        EXPECT_EQ(u->state, k.u_runs ? Step::PENDING : Step::IDLE) << messagesOf(u);
        if (k.u_runs && k.state == RESERVATION_ACTIVE && k.after == RESERVATION_ACTIVE) {
            EXPECT_TRUE(within(machinesOf(u), {"m3", "m4"}));
        }
        if (!k.b_runs) {
            EXPECT_NE(messagesOf(b).find("is not in reservation m1.7.r"), std::string::npos) << messagesOf(b);
        }
        EXPECT_EQ(r->state, k.after);
        // The reservation holds its machines again after the cycle unless shared.
        EXPECT_EQ(c.machine("m1")->reservation_use.getReal(), k.after == RESERVATION_ACTIVE ? 1 : 0);
    }
}

// A REMOVE_ON_IDLE reservation with a running bound step stays; once it
// has no bound step left the next cycle cancels it: out of the active
// index, its machines free, its counts given back once.
TEST(ReservationDispatch, AnIdleRemoveOnIdleReservationIsCancelled) {
    BackfillCluster c("BACKFILL");
    cmReservation* r = registered(c, "m1.8.r", {"m1", "m2"}, ::time(nullptr) - 10, 3600,
                                  Reservation::FIRM_BINDING | Reservation::REMOVE_ON_IDLE);
    const int counted = cmReservation::cur_total_reservations;
    activate(c, r);
    cmStep* b = asking(c, "m1.30", "m1.8.r", 1);
    cycle(c);
    ASSERT_EQ(b->state, Step::PENDING) << messagesOf(b);
    EXPECT_EQ(r->state, RESERVATION_ACTIVE);
    EXPECT_TRUE(activeListed(c, r));

    {
        // The step ends: it leaves the reservation's trees.
        UpdateQueuesGuard q("test");
        StepWriteGuard g(b, "test", __LINE__);
        r->dequeue_step(b);
    }
    // Its removal order, sent the moment it is queued, reports its end.
    int reported_end = -1;
    RecordingQueue::on_queued() = [&](OutboundTransAction* t) {
        if (t->transactionNumber() == kRemoveReservation) reported_end = removal_as_sent(t).second;
    };
    cycle(c);
    RecordingQueue::on_queued() = nullptr;
    EXPECT_EQ(r->state, RESERVATION_CANCEL);
    EXPECT_FALSE(activeListed(c, r));
    EXPECT_EQ(TestCluster::sent_count(kRemoveReservation), 1);
    EXPECT_GT(reported_end, 0);
    EXPECT_EQ(c.machine("m1")->reservation_use.getReal(), 0);
    EXPECT_EQ(cmReservation::cur_total_reservations, counted - 1);
    cycle(c);
    EXPECT_EQ(cmReservation::cur_total_reservations, counted - 1);
}

// At setup a reservation preempts the preemptable steps that would run
// into it when the site enables it, by the configured method, and names
// the nonpreemptable ones; steps elsewhere or ending before it are left.
TEST(ReservationDispatch, SetupPreemptsInvadingStepsWhenEnabled) {
    struct Case {
        const char* name;
        const char* config;
        bool preempted;
    };
    const Case cases[] = {
        {"disabled", "BACKFILL", false},
        {"vacate", "BACKFILL\nRESERVATION_PREEMPT_STEPS = true\nRESERVATION_PREEMPT_METHOD = vacate", true},
        {"suspend, not suspendable", "BACKFILL\nRESERVATION_PREEMPT_STEPS = true", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        BackfillCluster c(k.config);
        const time_t now = ::time(nullptr);
        cmStep* invader = c.running("m1.40", {"m1"}, 3600);
        cmStep* fixed = c.running("m1.41", {"m2"}, 3600);
        cmStep* early = c.running("m1.42", {"m3"}, 3600);
        cmStep* away = c.running("m1.43", {"m4"}, 3600);
        for (cmStep* s : {invader, fixed, early, away}) {
            s->preemptable = 1;
            s->suspendable = false;
            s->expected_end_time = static_cast<int>(now + 3600);
        }
        fixed->preemptable = 0;
        early->expected_end_time = static_cast<int>(now + 50);
        cmReservation* r = registered(c, "m1.9.r", {"m1", "m2", "m3"}, now + 100, 600);
        string invading;
        {
            UpdateQueuesGuard q("test");
            invading = r->preemptInvadingSteps();
        }
        EXPECT_STREQ(invading.c_str(), k.config == std::string("BACKFILL") ? "" : "m1.41.0\n");
        EXPECT_EQ(invader->preempted_by_text == "m1.9.r", k.preempted);
        EXPECT_EQ(invader->state != Step::RUNNING, k.preempted) << Step::stateName(invader->state);
        for (cmStep* s : {fixed, early, away}) EXPECT_EQ(s->state, Step::RUNNING) << s->id.c_str();
    }
}

// A firmly bound step whose wall-clock limit would take it past its
// reservation's end is not placed and is told why; a softly bound step of
// the queues may use its reservation's machines as well as others.
TEST(ReservationDispatch, BoundStepsAndTheReservationsEnd) {
    struct Case {
        const char* name;
        int mode;
        int nodes;
        int64_t limit;
        bool runs;
    };
    const Case cases[] = {
        {"firm, ends in time", Reservation::FIRM_BINDING, 1, 300, true},
        {"firm, ends too late", Reservation::FIRM_BINDING, 1, 3600, false},
        {"soft, on its machines and others", Reservation::SOFT_BINDING, 3, 3600, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        BackfillCluster c("BACKFILL");
        cmReservation* r = registered(c, "m1.10.r", {"m1", "m2"}, ::time(nullptr) - 10, 600, k.mode);
        activate(c, r);
        cmStep* b = asking(c, "m1.50", "m1.10.r", k.nodes, k.limit);
        ASSERT_EQ(b->binding_method, k.mode);
        cycle(c);
        EXPECT_EQ(b->state, k.runs ? Step::PENDING : Step::IDLE) << messagesOf(b);
        if (!k.runs) {
            EXPECT_NE(messagesOf(b).find("Step end time is beyond its reservation's end time.\n"), std::string::npos)
                << messagesOf(b);
        }
        EXPECT_EQ(c.machine("m1")->reservation_use.getReal(), 1);
    }
}

// A bound step that cannot start holds no machines for later: bound firmly
// it waits in its reservation and is told so, bound softly it may start in
// it and is told nothing more. The top dog it leaves free goes to the step
// of the queues after it (m3 and m4 run steps for half an hour).
TEST(ReservationDispatch, BoundStepsThatCannotStartAreNoTopDogs) {
    struct Case {
        const char* name;
        int mode;
        const char* last;   // the end of the bound step's message
    };
    const Case cases[] = {
        {"firm", Reservation::FIRM_BINDING,
         "Not enough resources for this step to be backfilled.\nThis step can not become a top-dog. No top-dogs are "
         "allowed for reservation-firm-bound steps.\n"},
        {"soft", Reservation::SOFT_BINDING, "Not enough resources for this step to be backfilled.\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        BackfillCluster c("BACKFILL");
        c.process().scheduler->max_top_dogs = 1;
        for (const char* n : {"m3", "m4"}) c.running(std::string("m1.3") + n[1], {n}, 1800);
        activate(c, registered(c, "m1.10.r", {"m1", "m2"}, ::time(nullptr) - 10, 3600, k.mode));
        cmStep* b = asking(c, "m1.50", "m1.10.r", 3, 600);
        ASSERT_EQ(b->binding_method, k.mode);
        cmStep* u = c.idle("m1.51", 3, 600)[0];
        backfill_fixture::oneTaskEach(c, u->class_rec);
        cycle(c);
        EXPECT_EQ(b->state, Step::IDLE);
        const std::string text = messagesOf(b);
        ASSERT_GE(text.size(), std::strlen(k.last)) << text;
        EXPECT_EQ(text.substr(text.size() - std::strlen(k.last)), k.last) << text;
        EXPECT_EQ(u->state, Step::IDLE);
        EXPECT_NE(messagesOf(u).find("This step is a top-dog.\n"), std::string::npos) << messagesOf(u);
    }
}

// The states mark the machines through the scheduler: a second reservation
// activated on a held machine takes it over (hand-over), and ending it
// leaves the machine with it until the first one ends; a cancel frees the
// machines of a reservation inside its active period only.
TEST(ReservationDispatch, StatesMarkTheMachinesThroughTheScheduler) {
    BackfillCluster c("BACKFILL");
    const time_t now = ::time(nullptr);
    cmMachine* m1 = c.machine("m1");
    cmReservation* a = registered(c, "m1.11.r", {"m1"}, now - 10, 600);
    cmReservation* b = registered(c, "m1.12.r", {"m1"}, now - 5, 600);
    struct Change {
        const char* name;
        cmReservation* r;
        Reservation_State_t state;
        int use, handover;
        const char* by;
    };
    const Change changes[] = {
        {"a active", a, RESERVATION_ACTIVE, 1, 0, "m1.11.r"},
        {"b active on a's machine", b, RESERVATION_ACTIVE, 1, 1, "m1.12.r"},
        {"b complete", b, RESERVATION_COMPLETE, 1, 0, "m1.12.r"},
        {"a complete", a, RESERVATION_COMPLETE, 0, 0, ""},
        {"a active again", a, RESERVATION_ACTIVE, 1, 0, "m1.11.r"},
        {"a cancelled while active", a, RESERVATION_CANCEL, 0, 0, "m1.11.r"},
    };
    for (const Change& s : changes) {
        SCOPED_TRACE(s.name);
        {
            UpdateQueuesGuard q("test");
            s.r->setReservationStatus(s.state);
        }
        EXPECT_EQ(m1->reservation_use.getReal(), s.use);
        EXPECT_EQ(m1->reservation_handover, s.handover);
        EXPECT_STREQ(m1->reserved_by.c_str(), s.by);
    }
    // A cancel before the setup time touches no machine.
    cmReservation* later = registered(c, "m1.13.r", {"m2"}, now + 3600, 600);
    cmMachine* m2 = c.machine("m2");
    {
        MachineWriteGuard g(m2, "test");
        m2->reservation_use.setReal(1);
    }
    {
        UpdateQueuesGuard q("test");
        later->setReservationStatus(RESERVATION_CANCEL);
    }
    EXPECT_EQ(m2->reservation_use.getReal(), 1);
}

// A machine an active reservation holds has no initiator free to a step
// bound to none. m3 and m4 are full; the reservations hold m1 and m2, which
// are free. Each unbound step is decided as in a twin cluster where m1 and
// m2 are full instead and no reservation exists: the same state, machines
// and text. With a free machine outside the reservations the step starts
// there in both.
TEST(ReservationDispatch, OnlyReservedFreeMachinesMeetAnUnboundStepAsNoneFree) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> held;   // one reservation each
        std::vector<const char*> full;
        int steps;
        bool starts;   // the first step starts (on m3)
    };
    const Case cases[] = {
        {"one reservation holds both free machines", {{"m1", "m2"}}, {"m3", "m4"}, 3, false},
        {"two reservations hold them", {{"m1"}, {"m2"}}, {"m3", "m4"}, 3, false},
        {"m3 is free outside them", {{"m1", "m2"}}, {"m4"}, 1, true},
    };
    auto decisionsOf = [](const Case& k, bool reserved) {
        BackfillCluster c("BACKFILL");
        c.process().scheduler->max_top_dogs = 0;
        auto fill = [&c](const char* n) {
            cmMachine* m = c.machine(n);
            m->tasks_running.setReal(m->max_starters);
        };
        for (const char* n : k.full) fill(n);
        int i = 0;
        for (const std::vector<std::string>& hosts : k.held) {
            if (reserved) {
                const std::string id = "m1." + std::to_string(++i) + ".r";
                activate(c, registered(c, id.c_str(), hosts, ::time(nullptr) - 10, 3600));
            } else {
                for (const std::string& h : hosts) fill(h.c_str());
            }
        }
        std::vector<cmStep*> steps;
        for (int s = 0; s < k.steps; ++s) steps.push_back(c.idle("m1." + std::to_string(20 + s), 1)[0]);
        cycle(c);
        std::vector<std::string> out;
        for (cmStep* s : steps) {
            std::string names;
            for (const std::string& m : machinesOf(s)) names += m + " ";
            out.push_back(std::to_string(s->state) + " " + names + "| " + messagesOf(s));
        }
        return out;
    };
    const std::string none_free =
        "Not enough resources to start now.\nThis step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 "
        "reached.\n";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<std::string> got = decisionsOf(k, true), want = decisionsOf(k, false);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i], want[i]) << "step " << i;
            const bool started = k.starts && i == 0;
            EXPECT_EQ(got[i].find(none_free) != std::string::npos, !started) << got[i];
            EXPECT_EQ(got[i].find(" m3 |") != std::string::npos, started) << got[i];
        }
    }
}

// The steps bound to the reservation still meet its free machines: b starts
// on m1 while u, bound to none, is refused as if no machine were free.
TEST(ReservationDispatch, ABoundStepStillStartsWhereOnlyReservedMachinesAreFree) {
    BackfillCluster c("BACKFILL");
    c.process().scheduler->max_top_dogs = 0;
    for (const char* n : {"m3", "m4"}) c.machine(n)->tasks_running.setReal(c.machine(n)->max_starters);
    cmReservation* r = registered(c, "m1.7.r", {"m1", "m2"}, ::time(nullptr) - 10, 3600);
    activate(c, r);
    cmStep* u = c.idle("m1.21", 1)[0];
    cmStep* b = asking(c, "m1.20", "m1.7.r", 1);
    cycle(c);
    EXPECT_EQ(b->state, Step::PENDING) << messagesOf(b);
    EXPECT_TRUE(within(machinesOf(b), {"m1", "m2"}));
    EXPECT_EQ(u->state, Step::IDLE);
    EXPECT_NE(messagesOf(u).find("Global MAX_TOP_DOGS limit of 0 reached."), std::string::npos) << messagesOf(u);
    EXPECT_EQ(messagesOf(u).find("would overlap with reservation"), std::string::npos) << messagesOf(u);
}
