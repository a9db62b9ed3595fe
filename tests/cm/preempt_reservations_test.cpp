// An advance reservation's hold on its machines, booked into and given back from the real amount and the virtual spaces by the preemption tracker.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "cm/ServicesScope.h"
#include "cm/TestCluster.h"
#include "cm/machines/cmMachine.h"
#include "cm/base/Services.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "thread/LockGuard.h"
#include "util/ResourceAmount.h"

namespace {

// What the reservation subsystem would tell of one reservation. The
// tracker sees it only through the service, as an opaque handle.
struct Reserved {
    std::string id;
    std::vector<cmMachine*> machines;   // in tree order
    bool torrix = false;
};

cmReservation* handle(Reserved* r) { return reinterpret_cast<cmReservation*>(r); }
const Reserved& of(const cmReservation* r) { return *reinterpret_cast<const Reserved*>(r); }

// Any non-null partition: Torrix is not enabled here, so it is never read.
ZbPartition* somePartition() {
    static int token;
    return reinterpret_cast<ZbPartition*>(&token);
}

// An occurrence that holds a Torrix partition instead of machines.
struct Occurrence : ReservationAllocation {
    ZbPartition* partition() const override { return torrix ? somePartition() : nullptr; }
    bool torrix = false;
};

class TestReservations : public services::Reservations {
public:
    string id(const cmReservation* r) override { return string(of(r).id.c_str()); }
    std::vector<cmMachine*> machines_in_tree_order(const cmReservation* r) override { return of(r).machines; }
    ZbPartition* torrix_partition(const cmReservation* r) override { return of(r).torrix ? somePartition() : nullptr; }
};

// Three virtual spaces V0..V2 over the four-machine cluster, in place
// before the machines' amounts are made.
struct ThreeSpaces {
    ScopedVirtualSpaces spaces{{0, 1, 2}, 0, 2};
};

class ReservationCluster : public ThreeSpaces, public TestCluster {
public:
    ReservationCluster() {
        for (const char* n : kNames) machines.push_back(machine(n));
    }
    static constexpr const char* kNames[] = {"m1", "m2", "m3", "m4"};
    std::vector<cmMachine*> machines;
};

// The reservation-use amount of one machine: real, then V0..V2.
using Amounts = std::array<int, 4>;
constexpr const char* kAmountNames[] = {"real", "V0", "V1", "V2"};

Amounts amountsOf(cmMachine* m) {
    MachineWriteGuard g(m, "test");
    const ResourceAmount<int>& a = m->reservation_use;
    return {a.getReal(), a.getVirtual(0), a.getVirtual(1), a.getVirtual(2)};
}

enum Op { RealTake, RealFree, VirtualTake, OccurrenceTake, OccurrenceFree, MachinesTake, MachinesFree, NoReservation,
          NoOccurrence };

void run(Op op, cmReservation* r, ReservationAllocation* a, const std::vector<cmMachine*>& ms) {
    switch (op) {
    case RealTake: PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(r); break;
    case RealFree: PreemptResourcesTracker::increaseRealResourcesWithLockingBy(r); break;
    case VirtualTake: PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(r); break;
    case OccurrenceTake: PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(a); break;
    case OccurrenceFree: PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(a); break;
    case MachinesTake: PreemptResourcesTracker::decreaseVirtualResourcesBy(ms); break;
    case MachinesFree: PreemptResourcesTracker::increaseVirtualResourcesBy(ms); break;
    case NoReservation:
        PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(static_cast<cmReservation*>(nullptr));
        break;
    case NoOccurrence:
        PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(static_cast<ReservationAllocation*>(nullptr));
        PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(static_cast<ReservationAllocation*>(nullptr));
        break;
    }
}

}  // namespace

// Reservation "r.1" holds m1, m3 and m2, in that tree order; m4 is not
// reserved. Each form moves the reserved machines' amounts by one in its
// spaces (the real forms: the real amount and V0 up to the range end) and
// the increase forms move them back; whatever requirement an earlier
// booking left on a machine, each application books exactly one. A Torrix
// reservation, an empty range and a missing reservation change nothing.
TEST(PreemptReservations, AReservationHoldsEachOfItsMachinesOnceInItsSpaces) {
    struct Case {
        const char* name;
        std::vector<Op> ops;
        int from, to;
        bool torrix;
        bool applies;       // the reserved machines' requirement is set to 1
        Amounts reserved;   // each reserved machine's change: real, V0, V1, V2
        const char* log;
    };
    const Case cases[] = {
        {"real, taken", {RealTake}, 1, 1, false, true, {1, 1, 1, 0}, "BF PR: VR -R..V1(r.1)\n"},
        {"real, taken and freed", {RealTake, RealFree}, 1, 2, false, true, {0, 0, 0, 0},
         "BF PR: VR -R..V2(r.1)\nBF PR: VR +R..V2(r.1)\n"},
        {"real, range ends below V0", {RealTake}, 0, -1, false, false, {0, 0, 0, 0}, ""},
        {"real, Torrix partition", {RealTake}, 0, 2, true, false, {0, 0, 0, 0}, "BF PR: VR -R..V2(r.1)\n"},
        {"virtual, taken", {VirtualTake}, 1, 2, false, true, {0, 0, 1, 1}, "BF PR: VR -V1..2(r.1)\n"},
        {"virtual, taken twice", {VirtualTake, VirtualTake}, 2, 2, false, true, {0, 0, 0, 2},
         "BF PR: VR -V2..2(r.1)\nBF PR: VR -V2..2(r.1)\n"},
        {"virtual, empty range", {VirtualTake}, 2, 1, false, false, {0, 0, 0, 0}, "BF PR: VR -V2..1(r.1)\n"},
        {"virtual, Torrix partition", {VirtualTake}, 0, 2, true, false, {0, 0, 0, 0}, "BF PR: VR -V0..2(r.1)\n"},
        {"virtual, no reservation", {NoReservation}, 0, 2, false, false, {0, 0, 0, 0}, ""},
        {"occurrence, taken", {OccurrenceTake}, 0, 1, false, true, {0, 1, 1, 0}, "BF PR: VR -V0..1(r.1)\n"},
        {"occurrence, taken and freed", {OccurrenceTake, OccurrenceFree}, 1, 2, false, true, {0, 0, 0, 0},
         "BF PR: VR -V1..2(r.1)\nBF PR: VR +V1..2(r.1)\n"},
        {"occurrence, Torrix partition", {OccurrenceTake}, 1, 2, true, false, {0, 0, 0, 0}, "BF PR: VR -V1..2(r.1)\n"},
        {"occurrence, none", {NoOccurrence}, 0, 2, false, false, {0, 0, 0, 0}, ""},
        {"machines, taken", {MachinesTake}, 1, 1, false, true, {0, 0, 1, 0}, ""},
        {"machines, taken and freed", {MachinesTake, MachinesFree}, 0, 2, false, true, {0, 0, 0, 0}, ""},
        {"machines, empty range", {MachinesTake}, 1, 0, false, false, {0, 0, 0, 0}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReservationCluster cluster;
        ASSERT_EQ(virtual_spaces().count, 3);
        auto* service = new TestReservations;
        ServicesScope scope([service](Services& s) { s.reservations.reset(service); });

        const std::vector<cmMachine*>& m = cluster.machines;
        Reserved res{"r.1", {m[0], m[2], m[1]}, c.torrix};
        Occurrence occurrence;
        occurrence.reservation_id = "r.1";
        occurrence.machines = res.machines;
        occurrence.torrix = c.torrix;

        // A requirement left over from an earlier booking of other kinds.
        for (size_t i = 0; i < 4; ++i) {
            MachineWriteGuard g(m[i], "test");
            m[i]->reservation_use.increaseRequirement(5);
        }
        std::array<Amounts, 4> before;
        for (size_t i = 0; i < 4; ++i) before[i] = amountsOf(m[i]);

        ScopedSpaceRange range;
        range.set(c.from, c.to);
        ScopedLogCapture cap(D_NEGOTIATE, 0);
        for (Op op : c.ops) {
            run(op, handle(&res), &occurrence, res.machines);
            for (size_t i = 0; i < 3; ++i) {
                MachineWriteGuard g(m[i], "test");
                EXPECT_EQ(m[i]->reservation_use.getAmountRequirement(), c.applies ? 1 : 5)
                    << cluster.kNames[i] << " after an application";
            }
        }
        EXPECT_EQ(cap.text(), c.log);
        for (size_t i = 0; i < 4; ++i) {
            const Amounts now = amountsOf(m[i]);
            const Amounts want = i < 3 ? c.reserved : Amounts{0, 0, 0, 0};
            for (size_t k = 0; k < 4; ++k)
                EXPECT_EQ(now[k] - before[i][k], want[k]) << cluster.kNames[i] << " " << kAmountNames[k];
        }
    }
}
