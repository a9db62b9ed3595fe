// A machine's reservation tree holds one reference on each reservation it lists, counted through the reservations service.
#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <map>
#include <memory>

#include "cm/BackfillFixture.h"
#include "cm/ReservationFixture.h"
#include "cm/ServicesScope.h"
#include "cm/TestCluster.h"
#include "cm/machines/cmMachine.h"
#include "cm/base/Services.h"

namespace {

// Counts each reservation's references as the reservation subsystem would.
class CountingReservations : public services::Reservations {
public:
    explicit CountingReservations(std::map<const cmReservation*, int>* counts) : counts_(counts) {}
    int get_ref(cmReservation* r, const char*) override { return ++(*counts_)[r]; }
    int rel_ref(cmReservation* r, const char*) override { return --(*counts_)[r]; }

private:
    std::map<const cmReservation*, int>* counts_;
};

}  // namespace

// Whatever the tree is asked (a second add, a requeue among other entries
// or of an unlisted one, a remove of a listed or an absent one), each
// reservation ends with exactly the tree's one reference while listed, and
// none once it is not.
TEST(MachineReservations, TheTreeHoldsOneReferencePerListedReservation) {
    TestCluster tc;
    std::map<const cmReservation*, int> counts;
    ServicesScope scope([&](Services& s) { s.reservations = std::make_unique<CountingReservations>(&counts); });
    cmMachine* m = tc.machine("m1");
    ASSERT_NE(m, nullptr);
    int tokens[3] = {};
    cmReservation* res[3];
    for (int i = 0; i < 3; ++i) res[i] = reinterpret_cast<cmReservation*>(&tokens[i]);

    enum Op { Add, Requeue, Remove };
    struct Case {
        const char* name;
        Op op;
        int which;
        std::array<int, 3> want;   // references on a, b, c afterwards
    };
    const Case steps[] = {
        {"add a", Add, 0, {1, 0, 0}},
        {"add b", Add, 1, {1, 1, 0}},
        {"add c", Add, 2, {1, 1, 1}},
        {"add b again", Add, 1, {1, 1, 1}},
        {"requeue b among a and c", Requeue, 1, {1, 1, 1}},
        {"remove a", Remove, 0, {0, 1, 1}},
        {"remove a again", Remove, 0, {0, 1, 1}},
        {"requeue a, unlisted", Requeue, 0, {1, 1, 1}},
        {"remove all", Remove, -1, {0, 0, 0}},
    };
    for (const Case& c : steps) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 3; ++i) {
            if (c.which >= 0 && c.which != i) continue;
            switch (c.op) {
            case Add: m->addReservation(res[i]); break;
            case Requeue: m->requeueReservation(res[i]); break;
            case Remove: m->removeReservation(res[i]); break;
            }
        }
        int listed = 0;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(counts[res[i]], c.want[i]) << "reservation " << i;
            listed += c.want[i];
        }
        EXPECT_EQ(m->reservation_path.count(), listed);
    }
}

// What a machine answers for a reservation window [now + 100, now + 700):
// free without steps, occupied while another reservation holds it, busy
// with a running step that ends after the window begins unless that step
// is preemptable and an administrator asks under RESERVATION_PRIORITY =
// HIGH, or the step is bound to the reservation in question. The setup
// check names a nonpreemptable unbound step; space -1 names no reservation.
TEST(MachineReservations, AvailabilityForAWindow) {
    struct Case {
        const char* name;
        const char* config;
        bool step_runs, preemptable, bound, other_holds;
        cmMachine::RESPrio asked;
        cmMachine::RESPrio want;
        cmMachine::RESAvailability setup;
    };
    using M = cmMachine;
    const Case cases[] = {
        {"no steps", "BACKFILL", false, false, false, false, M::RES_FREE, M::RES_FREE, M::RES_AVAILABLE},
        {"held by another", "BACKFILL", false, false, false, true, M::RES_FREE, M::RES_OVERLAP, M::RES_AVAILABLE},
        {"late step", "BACKFILL", true, false, false, false, M::RES_ADMIN_ONLY, M::RES_STEPS_OVERLAP,
         M::RES_NONPREEMPTABLE},
        {"late preemptable, admin, HIGH", "BACKFILL\nRESERVATION_PRIORITY = HIGH", true, true, false, false,
         M::RES_ADMIN_ONLY, M::RES_ADMIN_ONLY, M::RES_AVAILABLE},
        {"late preemptable, admin, NONE", "BACKFILL", true, true, false, false, M::RES_ADMIN_ONLY,
         M::RES_STEPS_OVERLAP, M::RES_AVAILABLE},
        {"late preemptable, user, HIGH", "BACKFILL\nRESERVATION_PRIORITY = HIGH", true, true, false, false, M::RES_FREE,
         M::RES_STEPS_OVERLAP, M::RES_AVAILABLE},
        {"late step bound to it", "BACKFILL", true, false, true, false, M::RES_FREE, M::RES_FREE, M::RES_AVAILABLE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        backfill_fixture::BackfillCluster c(k.config);
        const time_t now = ::time(nullptr);
        cmMachine* m = c.machine("m1");
        {
            MachineWriteGuard g(m, "test");
            m->startd_runs_here = 1;
            m->set_startd_state("Idle");
        }
        cmReservation* r = reservation_fixture::registered(c, "m1.3.r", {}, now + 100, 600);
        if (k.step_runs) {
            cmStep* s = c.running("m1.80", {"m1"}, 3600);
            s->preemptable = k.preemptable ? 1 : 0;
            s->leave_wallclock_queues();   // the queue's timer reads the end
            s->expected_end_time = static_cast<int>(now + 3600);
            if (k.bound) s->reservation_id = "m1.3.r.2";
        }
        if (k.other_holds) {
            MachineWriteGuard g(m, "test");
            m->reservation_use.setReal(1);
        }
        EXPECT_EQ(m->availableForReservation(static_cast<int>(now + 100), static_cast<int>(now + 700), r, k.asked),
                  k.want);
        EXPECT_EQ(m->res_prio, k.want);
        {
            WriteGuard g(m->lock(), "test");
            EXPECT_EQ(m->prepareForReservationUse(), k.setup);
        }
        EXPECT_STREQ(m->getOverlapReservationID(-1).c_str(), "");
    }
}
