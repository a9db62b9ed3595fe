// A machine's reservation tree holds one reference on each reservation it lists, counted through the reservations service.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>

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
