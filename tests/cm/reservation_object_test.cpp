// A reservation's reserved machines, occurrence objects, limit counts and bound steps.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "cm/TestCluster.h"
#include "cm/base/QueueGuards.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/UserRec.h"
#include "cm/reservation/cmReservation.h"

namespace {

// A reservation of the test that says when its last reference went.
class Watched : public cmReservation {
public:
    explicit Watched(bool* gone) : gone_(gone) { reservation_id = "m1.1.r"; }
    ~Watched() override { *gone_ = true; }

private:
    bool* gone_;
};

std::vector<std::string> names(const cmReservation& r) {
    std::vector<std::string> out;
    for (int i = 0; i < r.reserved_nodes.size(); ++i) out.push_back(r.reserved_nodes[i].c_str());
    return out;
}

}  // namespace

// Each change of the reserved machines keeps the names, the machine tree, the
// bit map and the machines' own reservation trees in step; a name without a
// machine is kept as a name until the machines are replaced; the machines'
// references let the reservation go once it is emptied.
TEST(ReservationObject, ReservedMachinesNamesBitsAndTheMachinesTrees) {
    TestCluster tc;
    bool gone = false;
    auto* r = new Watched(&gone);
    r->get_ref("test");
    cmMachine* m[] = {tc.machine("m1"), tc.machine("m2"), tc.machine("m3")};

    struct Case {
        const char* name;
        void (*change)(cmReservation*, cmMachine**);
        std::vector<std::string> want_names;
        std::vector<int> want_in_tree;   // per machine: in resnodespath, its bit and the machine's tree
    };
    const Case cases[] = {
        {"add m1", [](cmReservation* r, cmMachine** m) { r->addMachine(m[0]); }, {"m1"}, {1, 0, 0}},
        {"add m1 again", [](cmReservation* r, cmMachine** m) { r->addMachine(m[0]); }, {"m1"}, {1, 0, 0}},
        {"add m2 and a name no machine has",
         [](cmReservation* r, cmMachine**) {
             Vector<string> v;
             v.insert("m2");
             v.insert("ghost");
             EXPECT_EQ(r->addMachines(v), 2);
         },
         {"m1", "m2", "ghost"},
         {1, 1, 0}},
        {"remove m2 keeping its name", [](cmReservation* r, cmMachine** m) { r->removeMachine(m[1], 1); },
         {"m1", "m2", "ghost"}, {1, 0, 0}},
        {"remove m1 with its name", [](cmReservation* r, cmMachine** m) { r->removeMachine(m[0], 0); },
         {"m2", "ghost"}, {0, 0, 0}},
        {"add m1 and m3, then remove all", [](cmReservation* r, cmMachine** m) {
             SimpleVector<cmMachine*> list;
             list.insert(m[0]);
             list.insert(m[2]);
             r->addMachines(&list);
             r->removeAllMachines();
         },
         {"m2", "ghost", "m1", "m3"}, {0, 0, 0}},
        {"replace by m3", [](cmReservation* r, cmMachine** m) {
             SimpleVector<cmMachine*> list;
             list.insert(m[2]);
             r->replaceMachines(&list);
         },
         {"m3"}, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change(r, m);
        EXPECT_EQ(names(*r), c.want_names);
        int listed = 0;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(r->hasMachineIndex(m[i]->machine_index), c.want_in_tree[i] == 1) << m[i]->name().c_str();
            EXPECT_EQ(m[i]->reservation_path.count(), c.want_in_tree[i]) << m[i]->name().c_str();
            listed += c.want_in_tree[i];
        }
        EXPECT_EQ(r->resnodespath.count(), listed);
    }
    r->removeAllMachines();
    EXPECT_FALSE(gone);
    r->rel_ref("test");
    EXPECT_TRUE(gone);
}

// An occurrence object carries the parent's data and its number in its id,
// and never enters the machines' trees.
TEST(ReservationObject, OccurrenceObjectsStayOutOfTheMachines) {
    TestCluster tc;
    auto* parent = new cmReservation();
    parent->get_ref("test");
    parent->reservation_id = "m1.7.r";
    parent->owner = "bob";
    parent->duration = 600;

    ASSERT_EQ(parent->createFirstOccurrence(3), 0);
    auto* first = static_cast<cmReservation*>(parent->first_occurrence);
    EXPECT_EQ(std::string(first->reservation_id.c_str()), "m1.7.r.3");
    EXPECT_EQ(first->occurrence_id, 3);
    EXPECT_TRUE(first->occurrence);
    EXPECT_EQ(first->duration, 600);
    first->addMachine(tc.machine("m2"));
    EXPECT_TRUE(first->hasMachineIndex(tc.machine("m2")->machine_index));
    EXPECT_EQ(tc.machine("m2")->reservation_path.count(), 0);
    first->removeAllMachines();

    ASSERT_EQ(parent->createFirstOccurrence(-1), 0);
    EXPECT_EQ(std::string(parent->first_occurrence->reservation_id.c_str()), "m1.7.r");
    parent->rel_ref("test");
}

// The owner's and the group's records and the cluster count each count a
// made reservation once, and a change of owner moves the count.
TEST(ReservationObject, TheLimitCountsFollowTheOwnerAndGroup) {
    TestCluster tc;
    const int cluster_before = cmReservation::cur_total_reservations;
    auto* r = new cmReservation();
    r->get_ref("test");
    r->reservation_id = "m1.2.r";
    r->schedd_host = "m1";
    r->owner = "bob";
    r->group = "physics";
    UpdateQueuesGuard q("test");
    UserRec* bob = tc.process().do_get_user(const_cast<char*>("bob"));
    UserRec* amy = tc.process().do_get_user(const_cast<char*>("amy"));
    GroupRec* physics = tc.process().do_get_group(const_cast<char*>("physics"));
    const int bob_before = bob->cur_total_reservations, amy_before = amy->cur_total_reservations;
    const int physics_before = physics->cur_total_reservations;

    r->initializeCM(nullptr, nullptr);
    EXPECT_EQ(r->user_rec, bob);
    EXPECT_EQ(r->group_rec, physics);
    ASSERT_TRUE(r->schedd_machine);
    EXPECT_EQ(std::string(r->schedd_machine->name().c_str()), "m1");
    EXPECT_EQ(bob->cur_total_reservations, bob_before + 1);
    EXPECT_EQ(physics->cur_total_reservations, physics_before + 1);
    EXPECT_EQ(cmReservation::cur_total_reservations, cluster_before + 1);

    r->changeReservationOwnerGroup("amy", amy, "", nullptr);
    EXPECT_EQ(std::string(r->owner.c_str()), "amy");
    EXPECT_EQ(bob->cur_total_reservations, bob_before);
    EXPECT_EQ(amy->cur_total_reservations, amy_before + 1);
    EXPECT_EQ(physics->cur_total_reservations, physics_before + 1);
    cmReservation::cur_total_reservations = cluster_before;
    r->rel_ref("test");
}

// A bound step takes the reservation's id (with the occurrence it asked for,
// when it names this reservation) and the default binding of its mode, and
// is filed by its state: a waiting step once, told eligible once; a
// terminated one only leaves the bound list; a dequeue keeps the binding.
TEST(ReservationObject, BindingFilesTheStepByItsState) {
    TestCluster tc;
    tc.submit("m1.5", {StepSpec{}, StepSpec{}, StepSpec{}});
    auto* r = new cmReservation();
    r->get_ref("test");
    r->reservation_id = "m1.3.r";

    struct Case {
        const char* name;
        const char* step;
        const char* requested;
        int mode;
        const char* want_id;
        int want_method;
    };
    const Case cases[] = {
        {"an occurrence of this reservation", "m1.5.0", "m1.3.r.2", Reservation::FIRM_BINDING, "m1.3.r.2",
         Reservation::FIRM_BINDING},
        {"another reservation's id", "m1.5.1", "m1.9.r.2", 0, "m1.3.r", Reservation::SOFT_BINDING},
        {"this reservation without a number", "m1.5.2", "m1.3.r", Reservation::SHARED, "m1.3.r",
         Reservation::SOFT_BINDING},
    };
    const long before = static_cast<long>(::time(nullptr));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cmStep* s = tc.step(c.step);
        ASSERT_NE(s, nullptr);
        r->mode = c.mode;
        s->requested_reservation_id = c.requested;
        r->bind_step(s);
        EXPECT_EQ(std::string(s->reservation_id.c_str()), c.want_id);
        EXPECT_EQ(s->binding_method, c.want_method);
        EXPECT_TRUE(s->requested_reservation_id.empty());
    }
    EXPECT_EQ(r->bound_steps.size(), 3);
    EXPECT_EQ(r->reswaitpath.count(), 3);
    for (const Case& c : cases) EXPECT_GE(tc.step(c.step)->eligible(), before) << c.step;

    // Filed again, a waiting step is not made eligible again.
    cmStep* s0 = tc.step("m1.5.0");
    s0->eligible(1);
    r->enqueue_step(s0);
    EXPECT_EQ(r->reswaitpath.count(), 3);
    EXPECT_EQ(s0->eligible(), 1);

    r->dequeue_step(s0);
    EXPECT_EQ(r->reswaitpath.count(), 2);
    EXPECT_EQ(r->bound_steps.size(), 3);

    cmStep* s1 = tc.step("m1.5.1");
    r->dequeue_step(s1);
    s1->state = Step::TERMINATED;
    r->enqueue_step(s1);
    EXPECT_EQ(r->bound_steps.size(), 2);
    EXPECT_LT(locate_bound_step(r->bound_steps, s1->id), 0);

    r->unbind_step(s0);
    EXPECT_EQ(r->bound_steps.size(), 1);
    r->dequeue_step(tc.step("m1.5.2"));
    EXPECT_EQ(r->reswaitpath.count(), 0);
    r->rel_ref("test");
}

TEST(ReservationObject, OccurrenceNumbersAreCutOffTheId) {
    struct Case {
        const char* id;
        const char* want;
        int want_occurrence;
    };
    const Case cases[] = {
        {"m1.3.r.12", "m1.3.r", 12}, {"m1.3.r", "m1.3.r", -1},
        {"m1.3.r.", "m1.3.r.", -1},  {"m1.3.r.1x", "m1.3.r.1x", -1},
        {"plain", "plain", -1},      {"m1.r.99999999999", "m1.r.99999999999", -1},
        {".5", ".5", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        int occurrence = 7;
        EXPECT_EQ(std::string(cut_occurrence_id(c.id, &occurrence).c_str()), c.want);
        EXPECT_EQ(occurrence, c.want_occurrence);
    }
}
