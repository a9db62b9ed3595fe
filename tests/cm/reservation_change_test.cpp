// The change request on the four-machine negotiator: its refusals leave everything as it was; its changes reach the reservation, its machines and its schedd.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cm/RequestFixture.h"
#include "cm/ReservationFixture.h"
#include "cm/TorrixSim.h"
#include "cm/base/QueueGuards.h"
#include "cm/process/cm.h"
#include "cm/scheduler/TorrixReservations.h"
#include "cm/torrix/cmZbMachine.h"
#include "cm/limits/UserRec.h"
#include "cm/requests/ChangeReservation.h"
#include "job/reservation/ReservationRequests.h"
#include "job/torrix/ZbPartition.h"
#include "log/Printer.h"
#include "stream/TransactionNumbers.h"

namespace {

using reservation_fixture::registered;

// bob may hold reservations for two hours; eve none; physics and chem may;
// dana's default group, biology, has no stanza.
const std::string kStanzas =
    "bob: type = user\n    max_reservations = 10\n    max_reservation_duration = 7200\n"
    "eve: type = user\n    max_reservations = 0\n"
    "carl: type = user\n"
    "dana: type = user\n    max_reservations = 10\n    default_group = biology\n"
    "chem: type = group\n    max_reservations = 10\n";

// The result of one request. The code starts at a value that none of the expectations uses, so a
// handler that writes nothing back cannot pass for a success (0) or for an expected refusal.
struct Outcome {
    int code = -999;   // -999: no answer
    std::string log;
};

// Runs one request from start to end without a socket. The parameters are encoded into memory, a
// handler reads them back as `user` and writes its answer to the same in-memory connection, and
// the code is decoded from there. All of it happens inside the call, so a test can look at the
// cluster as soon as it returns.
Outcome change(QxChangeReservationParms& p, const char* user) {
    MemoryFileDesc out;
    {
        // The block closes the record and ends the encoding stream before its bytes are taken from
        // `out` to become the handler's input.
        QxStream s(&out);
        s.encode();
        EXPECT_TRUE(Element::route_encode(s, &p));
        EXPECT_TRUE(s.endofrecord(1));
    }
    MemoryFileDesc conn(out.output());
    QxStream s(&conn);
    // Only the parameters were encoded above, with no header in front, so the transaction number
    // is put on the stream by hand.
    s.route_flag = kChangeReservation;
    // The handler is given a pointer to this identity, not a copy, so it is declared outside the
    // handler's block and outlives the command.
    PeerIdentity id = request_test::identity_of(user);
    Outcome o;
    {
        // The capture covers the handler's whole life. Its text has to be copied into the outcome
        // before the block ends, because the capture goes away with it.
        ScopedLogCapture cap(D_ALWAYS, D2_RESERVATION);
        auto* h = new ChangeReservationInboundTransaction(s, nullptr);
        // The handler is reference counted. The reference taken here keeps it alive through
        // do_command(), whatever references the command takes and drops itself; after rel_ref()
        // the pointer must not be used again.
        h->get_ref(nullptr);
        h->argument = &id;
        h->do_command();
        h->rel_ref(nullptr);
        o.log = cap.text();
    }
    // With no bytes written there is nothing to decode. The outcome goes back with -999 and the
    // log, which the assertions print to show why no answer came.
    if (conn.output().empty()) return o;
    MemoryFileDesc in(conn.output());
    QxStream a(&in);
    a.decode();
    EXPECT_TRUE(a.route(o.code));
    return o;
}

// Everything a change may touch: the reservation's text (times, modes,
// users, machines, update count), each machine's reservations and the
// counts against the limits.
std::string snapshot(TestCluster& tc, cmReservation* r) {
    // The text is meant only to be compared with another snapshot of the same reservation, so its
    // layout does not matter as long as it stays the same between the two calls. `r` must not be
    // null.
    string text;
    std::string s = r->to_string(text).c_str();
    // The machines are counted from their own side. A machine that was given or lost a reservation
    // while the reservation's own text stayed the same still shows up as a difference.
    for (const char* m : {"m1", "m2", "m3", "m4"})
        s += std::string(" ") + m + "=" + std::to_string(tc.machine(m)->reservation_path.count());
    // This total belongs to the class, not to one reservation, so it also catches a request that
    // adds or drops some other reservation in the count.
    s += " total=" + std::to_string(cmReservation::cur_total_reservations);
    if (r->user_rec) s += " bob=" + std::to_string(r->user_rec->cur_total_reservations);
    // The number of change messages sent so far is part of the snapshot. A refused request that
    // still told the schedd therefore breaks the comparison, and so would any successful change
    // made between two snapshots.
    s += " sent=" + std::to_string(TestCluster::sent_count(kChangeReservation));
    return s;
}

// The names come in the reservation's own order and the tests compare them as vectors, so order
// counts: a host list of m4, m2 must give m4, m2, and a host added to m3 must come after it.
std::vector<std::string> names(const cmReservation* r) {
    std::vector<std::string> v;
    for (int i = 0; i < r->reserved_nodes.size(); ++i) v.push_back(r->reserved_nodes[i].c_str());
    return v;
}

// bob's m1.1.r on m1 and m2 an hour ahead; his m1.2.r on m3 at the same
// time; his m1.3.r active (without machines) for the coming 59 minutes;
// his ended m1.5.r. m4 is free.
class ChangeCluster : public backfill_fixture::BackfillCluster {
public:
    // The scheduler text may carry further configuration lines after the name; the Torrix test
    // passes its keywords that way.
    explicit ChangeCluster(const char* scheduler = "BACKFILL") : BackfillCluster(scheduler, kStanzas) {
        // The rows that change an owner successfully, or get past the permission check to a later
        // refusal, send their request as this administrator.
        request_test::set_admins({"quorx"});
        // An hour ahead leaves room to move both ways: half an hour earlier is still in the
        // future, while 3660 seconds earlier is a minute in the past and must be refused.
        start = ::time(nullptr) + 3600;
        one = registered(*this, "m1.1.r", {"m1", "m2"}, start, 600);
        two = registered(*this, "m1.2.r", {"m3"}, start, 600);
        // An hour ahead less 3660 seconds is one minute ago, so with a duration of 3600 seconds 59
        // minutes remain. It has to be activated separately, as registering it with a past start
        // is not relied on to do so.
        active = registered(*this, "m1.3.r", {}, start - 3660, 3600);
        reservation_fixture::activate(*this, active);
        ended = registered(*this, "m1.5.r", {}, start, 600);
        // The state is set directly, with no run through the reservation's life, because the
        // change request is only expected to look at the state.
        ended->state = RESERVATION_COMPLETE;
    }
    time_t start;
    cmReservation* one;
    cmReservation* two;
    cmReservation* active;
    cmReservation* ended;
    // Returns null for an id the cluster does not have, which the row for the unknown reservation
    // relies on; callers must check before using the result.
    cmReservation* find(const char* id) {
        for (cmReservation* r : {one, two, active, ended})
            if (r->reservation_id == id) return r;
        return nullptr;
    }
};


// Sets the code and the hosts together, since a host code with an empty list is itself refused.
// Hosts are added to whatever the list holds, so call it once on fresh parameters.
void hosts(QxChangeReservationParms& p, int code, std::vector<const char*> list) {
    p.node_code = code;
    for (const char* h : list) p.node_list.insert(string(h));
}

// One refused request. The parameters reach `set` with only the reservation id filled in, so a row
// shows just what makes its request wrong. `message` is a piece of the expected log text, not
// necessarily a whole line.
struct Refusal {
    const char* name;
    const char* user;
    const char* id;
    // The table is built before any cluster exists, so a row cannot know the time. The cluster's
    // start is handed in when the row runs, and rows that need an absolute time work from it.
    std::function<void(QxChangeReservationParms&, time_t)> set;
    int code;
    const char* message;
};

// The numbers follow from the cluster. Four nodes asked for m1.1.r find three: its own m1 and m2
// and the free m4, as m3 is held by m1.2.r at the same time. Taking two nodes away from two would
// leave none. 8000 seconds is over bob's 7200. Carl is refused as owner while the group stays
// physics, because neither has a reservation limit set; both show as -1.
const Refusal kRefusals[] = {
    {"unknown reservation", "bob", "m1.9.r", [](auto&, time_t) {}, -17,
     "RESERVATION_NOT_EXIST: reservation m1.9.r doesn't exist."},
    {"ended reservation", "bob", "m1.5.r", [](auto& p, time_t) { p.shared = 1; }, -21,
     "Reservation m1.5.r is in the COMPLETE state. Reservation can't be changed."},
    {"first occurrence of a one-time reservation", "bob", "m1.1.r", [](auto& p, time_t) { p.first_occurrence = 1; },
     -17, "reservation m1.1.r first ocurrence doesn't exist."},
    {"start of an active reservation", "bob", "m1.3.r",
     [](auto& p, time_t) { p.start_code = RESERVATION_ADD_START_TIME, p.start_value = 60; }, -21,
     "Reservation m1.3.r is in the ACTIVE state. Can't change start_time."},
    {"node count of an active reservation", "bob", "m1.3.r",
     [](auto& p, time_t) { p.node_code = RESERVATION_BY_NODE, p.number_of_nodes = 1; }, -21,
     "Can't change reserved nodes except to add/delete specified nodes or to add a number of nodes."},
    {"not the owner", "amy", "m1.1.r", [](auto& p, time_t) { p.shared = 1; }, -19,
     "RESERVATION_NO_PERMISSION: amy has no permission to change reservation m1.1.r."},
    {"no identity", "", "m1.1.r", [](auto& p, time_t) { p.shared = 1; }, -19, "has no permission to change reservation"},
    {"owner change by the owner", "bob", "m1.1.r", [](auto& p, time_t) { p.owner_code = 1, p.owner = "carl"; }, -19,
     "Only a QX admin is allowed to do that."},
    {"empty new owner", "quorx", "m1.1.r", [](auto& p, time_t) { p.owner_code = 1; }, -18,
     "new owner string is empty."},
    {"a new owner nobody knows", "quorx", "m1.1.r", [](auto& p, time_t) { p.owner_code = 1, p.owner = "nosuchuser"; },
     -18, "RESERVATION_REQUEST_DATA_NOT_VALID: new owner nosuchuser is not a known user."},
    {"unknown owning group", "bob", "m1.1.r", [](auto& p, time_t) { p.group_code = 1, p.group = "nosuch"; }, -18,
     "owning group nosuch is not a configured group."},
    {"unknown group in the group list", "bob", "m1.1.r",
     [](auto& p, time_t) { p.groups_code = RESERVATION_ADD_GROUPS, p.group_list.insert(string("nosuch")); }, -18,
     "group nosuch is not a configured group."},
    {"the old owner's default group for a new owner", "quorx", "m1.1.r",
     [](auto& p, time_t) { p.owner_code = 1, p.owner = "dana", p.group_code = 1, p.group = "No_Group"; }, -18,
     "owning group No_Group is not a configured group."},
    {"empty user list", "bob", "m1.1.r", [](auto& p, time_t) { p.users_code = RESERVATION_USERLIST; }, -18,
     "RESERVATION_REQUEST_DATA_NOT_VALID: user_list.size() = 0"},
    {"zero duration", "bob", "m1.1.r", [](auto& p, time_t) { p.duration_code = RESERVATION_DURATION; }, -18,
     "duration = 0, expiration = 0"},
    {"start in the past", "bob", "m1.1.r",
     [](auto& p, time_t start) { p.start_code = RESERVATION_START_TIME, p.start_value = int(start - 7200); }, -2,
     "RESERVATION_TOO_CLOSE: New reservation start_time can't be in the past"},
    {"an owner lengthening an active reservation", "bob", "m1.3.r",
     [](auto& p, time_t) { p.duration_code = RESERVATION_ADD_DURATION, p.duration_value = 60; }, -2,
     "RESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = 0"},
    {"no nodes", "bob", "m1.1.r", [](auto& p, time_t) { p.node_code = RESERVATION_BY_NODE; }, -18,
     "RESERVATION_BY_NODE: number_of_nodes = 0"},
    {"removing every node", "bob", "m1.1.r",
     [](auto& p, time_t) { p.node_code = RESERVATION_ADD_NUM_NODE, p.number_of_nodes = -2; }, -18,
     "number_of_nodes = 2, number changed = -2"},
    {"deleting every host", "bob", "m1.1.r", [](auto& p, time_t) { hosts(p, RESERVATION_DEL_HOSTS, {"m1", "m2"}); },
     -18, "number of nodes to be deleted is not less than the total number of reserved nodes(2)"},
    {"deleting a host not reserved", "bob", "m1.1.r",
     [](auto& p, time_t) { hosts(p, RESERVATION_DEL_HOSTS, {"m3"}); }, -18,
     "Node to be deleted(m3) must be a reserved node of reservation m1.1.r already."},
    {"adding a reserved host", "bob", "m1.1.r", [](auto& p, time_t) { hosts(p, RESERVATION_ADD_HOSTS, {"m1"}); },
     -18, "Nodes to be added can't be a reserved node already."},
    {"empty host list", "bob", "m1.1.r", [](auto& p, time_t) { p.node_code = RESERVATION_BY_HOSTLIST; }, -18,
     "node_list_input.size() = 0"},
    {"adding a host another reservation holds", "bob", "m1.1.r",
     [](auto& p, time_t) { hosts(p, RESERVATION_ADD_HOSTS, {"m3"}); }, -13,
     "Add 1 specified hosts as reserved nodes for reservation m1.1.r: return code = -13"},
    {"a host list with a held host", "bob", "m1.1.r",
     [](auto& p, time_t) { hosts(p, RESERVATION_BY_HOSTLIST, {"m2", "m3"}); }, -13,
     "Select 2 specified hosts as reserved nodes for reservation m1.1.r: return code = -13"},
    {"more nodes than are free", "bob", "m1.1.r",
     [](auto& p, time_t) { p.node_code = RESERVATION_BY_NODE, p.number_of_nodes = 4; }, -13,
     "returned 3 nodes, 4 requested."},
    {"moving onto a held machine's time", "bob", "m1.2.r",
     [](auto& p, time_t) { p.start_code = RESERVATION_ADD_START_TIME, p.start_value = -3660; }, -2,
     "start_time can't be in the past"},
    {"c-nodes without Torrix", "bob", "m1.1.r",
     [](auto& p, time_t) { p.node_code = RESERVATION_BY_ZB_CNODE, p.number_of_zb_cnodes = 100; }, -13,
     "Torrix is absent for a Torrix reservation request."},
    {"no c-nodes", "bob", "m1.1.r", [](auto& p, time_t) { p.node_code = RESERVATION_BY_ZB_CNODE; }, -18,
     "RESERVATION_BY_ZB_CNODE: number_of_zb_cnodes = 0"},
    {"an unknown step", "bob", "m1.1.r",
     [](auto& p, time_t) { p.node_code = RESERVATION_BY_JOBSTEP, p.job_step = "m1.77.0"; }, -15, "m1.77.0"},
    {"longer than the owner may hold", "bob", "m1.1.r",
     [](auto& p, time_t) { p.duration_code = RESERVATION_DURATION, p.duration_value = 8000; }, -20,
     "The requested duration (8000 seconds) exceeds the max_reservation_duration (7200 seconds) allowed for user bob"},
    {"a new owner at the limit", "quorx", "m1.1.r", [](auto& p, time_t) { p.owner_code = 1, p.owner = "eve"; }, -7,
     "RESERVATION_USER_LIMIT_EXCEEDED: UserRec eve, max_reservations = 0"},
    {"an owner and group that may own none", "quorx", "m1.1.r",
     [](auto& p, time_t) { p.owner_code = 1, p.owner = "carl"; }, -19,
     "The new user/group combination can not own a reservation: UserRec carl, max_reservations = -1; GroupRec "
     "physics, max_reservations = -1"},
};

// Each refusal answers its code with its line, and the reservation, its
// machines, the limit counts and the schedd are as before the request.
TEST(ChangeReservation, RefusalsAnswerTheirCodeAndChangeNothing) {
    for (const Refusal& c : kRefusals) {
        SCOPED_TRACE(c.name);
        // Each row gets a cluster of its own, so a request that wrongly changes something fails
        // its own row and not the ones after it.
        ChangeCluster tc;
        cmReservation* r = tc.find(c.id);
        // For the unknown id there is no reservation to compare. The snapshot of m1.1.r below then
        // carries the check that nothing changed.
        const std::string before = r ? snapshot(tc, r) : "";
        // Taken for every row, also those aimed at another reservation, so a refused request
        // cannot quietly touch m1.1.r.
        const std::string one_before = snapshot(tc, tc.one);
        QxChangeReservationParms p;
        p.reservation_id = c.id;
        c.set(p, tc.start);
        Outcome o = change(p, c.user);
        EXPECT_EQ(o.code, c.code) << o.log;
        EXPECT_NE(o.log.find(c.message), std::string::npos) << o.log;
        // The closing log line repeats the id and the code, so the log and the answer to the
        // caller must agree.
        EXPECT_NE(o.log.find(string::format("Failed to change reservation %s: reason code = %d", c.id, c.code).c_str()),
                  std::string::npos)
            << o.log;
        if (r) {
            EXPECT_EQ(snapshot(tc, r), before);
        }
        EXPECT_EQ(snapshot(tc, tc.one), one_before);
    }
}

// One accepted request on m1.1.r. The test checks for every row what all changes have in common;
// `check` adds what is particular to the row.
struct Change {
    const char* name;
    const char* user;
    std::function<void(QxChangeReservationParms&, time_t)> set;
    std::vector<std::string> machines;   // of m1.1.r afterwards
    // Runs last, on the changed cluster. An ASSERT that fails inside it leaves only this function,
    // but still fails the test.
    std::function<void(ChangeCluster&)> check;
};

// Where machines are chosen by count, m4 is the only one that can join, because m3 belongs to
// m1.2.r at the same time. So adding one, or asking for three in all, keeps m1 and m2 and puts m4
// after them.
const Change kChanges[] = {
    {"start moved, machines kept", "bob",
     [](auto& p, time_t) { p.start_code = RESERVATION_ADD_START_TIME, p.start_value = 1800; },
     {"m1", "m2"},
     [](ChangeCluster& tc) {
         EXPECT_EQ(tc.one->start_time, tc.start + 1800);
         // The setup time has to move along with the start and stay 60 seconds before it: here
         // 1800 - 60 = 1740 seconds after the old start.
         EXPECT_EQ(tc.one->setup_time, tc.start + 1800 - 60);
     }},
    {"start moved half an hour earlier", "bob",
     [](auto& p, time_t start) { p.start_code = RESERVATION_START_TIME, p.start_value = int(start - 1800); },
     {"m1", "m2"}, [](ChangeCluster& tc) { EXPECT_EQ(tc.one->start_time, tc.start - 1800); }},
    {"duration lengthened", "bob",
     [](auto& p, time_t) { p.duration_code = RESERVATION_ADD_DURATION, p.duration_value = 300; },
     {"m1", "m2"}, [](ChangeCluster& tc) { EXPECT_EQ(tc.one->duration, 900); }},
    {"a node added by count takes the free one", "bob",
     [](auto& p, time_t) { p.node_code = RESERVATION_ADD_NUM_NODE, p.number_of_nodes = 1; },
     {"m1", "m2", "m4"}, [](ChangeCluster& tc) { EXPECT_EQ(tc.machine("m4")->reservation_path.count(), 1); }},
    {"a node removed by count goes from the end", "bob",
     [](auto& p, time_t) { p.node_code = RESERVATION_ADD_NUM_NODE, p.number_of_nodes = -1; },
     {"m1"}, [](ChangeCluster& tc) { EXPECT_EQ(tc.machine("m2")->reservation_path.count(), 0); }},
    {"a node count", "bob", [](auto& p, time_t) { p.node_code = RESERVATION_BY_NODE, p.number_of_nodes = 3; },
     {"m1", "m2", "m4"}, [](ChangeCluster&) {}},
    {"a host added", "bob", [](auto& p, time_t) { hosts(p, RESERVATION_ADD_HOSTS, {"m4"}); }, {"m1", "m2", "m4"},
     [](ChangeCluster&) {}},
    {"a host deleted", "bob", [](auto& p, time_t) { hosts(p, RESERVATION_DEL_HOSTS, {"m1"}); }, {"m2"},
     [](ChangeCluster& tc) { EXPECT_EQ(tc.machine("m1")->reservation_path.count(), 0); }},
    {"a new host list", "bob", [](auto& p, time_t) { hosts(p, RESERVATION_BY_HOSTLIST, {"m4", "m2"}); },
     {"m4", "m2"}, [](ChangeCluster& tc) { EXPECT_EQ(tc.machine("m1")->reservation_path.count(), 0); }},
    {"users and groups added, modes set", "bob",
     [](auto& p, time_t) {
         // The two lists use different codes, one adding and one replacing. Both start empty, so
         // each must end with exactly one entry. The group has to be one with a stanza, which chem
         // has.
         p.users_code = RESERVATION_ADD_USERS, p.user_list.insert(string("amy"));
         p.groups_code = RESERVATION_GROUPLIST, p.group_list.insert(string("chem"));
         p.shared = 1, p.remove_on_idle = 1, p.binding_method = Reservation::SOFT_BINDING;
     },
     {"m1", "m2"},
     [](ChangeCluster& tc) {
         ASSERT_EQ(tc.one->users.size(), 1);
         EXPECT_EQ(std::string(tc.one->users[0].c_str()), "amy");
         ASSERT_EQ(tc.one->groups.size(), 1);
         EXPECT_EQ(std::string(tc.one->groups[0].c_str()), "chem");
         // The mode is compared whole and not bit by bit, so a bit left over from before fails as
         // surely as one that is missing.
         EXPECT_EQ(tc.one->mode, Reservation::SHARED | Reservation::REMOVE_ON_IDLE | Reservation::SOFT_BINDING);
     }},
    {"owner and group changed by an administrator", "quorx",
     [](auto& p, time_t) { p.owner_code = 1, p.owner = "carl", p.group_code = 1, p.group = "chem"; },
     {"m1", "m2"},
     [](ChangeCluster& tc) {
         // Carl alone is refused in kRefusals, since neither he nor physics has a limit that
         // allows reservations. Here the same request also names chem, which may hold ten, so
         // owner and group have to be judged together after both changes.
         EXPECT_EQ(std::string(tc.one->owner.c_str()), "carl");
         EXPECT_EQ(std::string(tc.one->group.c_str()), "chem");
         EXPECT_EQ(std::string(tc.one->last_modified_by.c_str()), "quorx");
     }},
    // The make request lets an owner name their default group without a
    // stanza; a change must not refuse it.
    {"group changed to the owner's default group", "bob",
     [](auto& p, time_t) {
         // No_Group passes only because bob is still the owner. The same group is refused in
         // kRefusals when the request also makes dana the owner.
         p.group_code = 1, p.group = "No_Group";
         p.groups_code = RESERVATION_ADD_GROUPS, p.group_list.insert(string("No_Group"));
     },
     {"m1", "m2"},
     [](ChangeCluster& tc) {
         EXPECT_EQ(std::string(tc.one->group.c_str()), "No_Group");
         ASSERT_EQ(tc.one->groups.size(), 1);
         EXPECT_EQ(std::string(tc.one->groups[0].c_str()), "No_Group");
     }},
    {"a new owner with the new owner's default group", "quorx",
     [](auto& p, time_t) { p.owner_code = 1, p.owner = "dana", p.group_code = 1, p.group = "biology"; },
     {"m1", "m2"},
     [](ChangeCluster& tc) {
         // Biology has no stanza and passes only as dana's default group, so the group must be
         // checked against the owner named in the request, not against bob.
         EXPECT_EQ(std::string(tc.one->owner.c_str()), "dana");
         EXPECT_EQ(std::string(tc.one->group.c_str()), "biology");
     }},
    {"nothing changed is still a change", "bob", [](auto&, time_t) {}, {"m1", "m2"}, [](ChangeCluster&) {}},
};

// Each change answers 0, reaches the reservation and its machines' trees,
// counts an update and sends the whole reservation to its schedd.
TEST(ChangeReservation, ChangesReachTheReservationItsMachinesAndItsSchedd) {
    for (const Change& c : kChanges) {
        SCOPED_TRACE(c.name);
        ChangeCluster tc;
        // Both counts are read before the request because only their growth means anything: the
        // sent count is kept outside the cluster and carries on from row to row.
        const int updates = tc.one->update_count;
        const int sent = TestCluster::sent_count(kChangeReservation);
        QxChangeReservationParms p;
        p.reservation_id = "m1.1.r";
        c.set(p, tc.start);
        Outcome o = change(p, c.user);
        ASSERT_EQ(o.code, 0) << o.log;
        EXPECT_EQ(names(tc.one), c.machines);
        // The reservation keeps its machines in several places that must agree: the list of names,
        // the machine indexes and the tree of nodes. This finds each expected index, and the count
        // below shows that the tree holds no machine too many.
        for (const std::string& m : c.machines) EXPECT_TRUE(tc.one->hasMachineIndex(tc.machine(m.c_str())->machine_index)) << m;
        EXPECT_EQ(tc.one->resnodespath.count(), static_cast<int>(c.machines.size()));
        // The update count only has to grow, by whatever amount, while exactly one message may go
        // to the schedd.
        EXPECT_GT(tc.one->update_count, updates);
        EXPECT_EQ(TestCluster::sent_count(kChangeReservation), sent + 1);
        EXPECT_NE(o.log.find("RES: reservation m1.1.r last modified by"), std::string::npos) << o.log;
        c.check(tc);
    }
}

// A moved reservation holds its machines at its new time: m1.1.r moves two
// hours on, and m1.2.r cannot then move beside it taking m1 (the planning
// must find m1.1.r where it now is); at the old time m1 is free.
TEST(ChangeReservation, AMovedReservationHoldsItsMachinesWhereItWent) {
    ChangeCluster tc;
    QxChangeReservationParms move;
    move.reservation_id = "m1.1.r";
    move.start_code = RESERVATION_START_TIME;
    // With this code the value is an absolute time in seconds; with RESERVATION_ADD_START_TIME it
    // is a signed offset from the present start.
    move.start_value = int(tc.start + 7200);
    Outcome moved = change(move, "bob");
    ASSERT_EQ(moved.code, 0) << moved.log;
    ASSERT_EQ(tc.one->start_time, tc.start + 7200);

    // Asks for the new start and the extra host in one request, so m1 has to be judged at the time
    // m1.2.r would move to. Both reservations would then last 600 seconds from the same moment,
    // and m1 is taken.
    QxChangeReservationParms beside;
    beside.reservation_id = "m1.2.r";
    beside.start_code = RESERVATION_START_TIME;
    beside.start_value = int(tc.start + 7200);
    hosts(beside, RESERVATION_ADD_HOSTS, {"m1"});
    const std::string before = snapshot(tc, tc.two);
    Outcome o = change(beside, "bob");
    EXPECT_EQ(o.code, -13) << o.log;
    EXPECT_EQ(snapshot(tc, tc.two), before);

    // The same host without the move. At the old time m1.1.r is now two hours away, so m1 can
    // join, listed after m3. This shows that the refusal above came from the time and not from the
    // host.
    QxChangeReservationParms stay;
    stay.reservation_id = "m1.2.r";
    hosts(stay, RESERVATION_ADD_HOSTS, {"m1"});
    Outcome ok = change(stay, "bob");
    EXPECT_EQ(ok.code, 0) << ok.log;
    EXPECT_EQ(names(tc.two), (std::vector<std::string>{"m3", "m1"}));
}

// A step bound to m1.1.r runs on both its machines: no machine can leave
// it, by count or by name, and the refusal leaves the reservation, its
// machines and its bound step as they were; a machine of another
// reservation's running step is only kept from a period it overlaps.
TEST(ChangeReservation, MachinesRunningBoundStepsStay) {
    ChangeCluster tc;
    cmStep* s = tc.running("m1.40", {"m1", "m2"}, 600);
    // The binding is written straight onto the step, so the snapshot of the reservation does not
    // cover it; that is why the step's reservation id is added to the text being compared.
    s->reservation_id = "m1.1.r";
    const std::string before = snapshot(tc, tc.one) + " bound=" + s->reservation_id.c_str();
    // Both requests come down to the same machine: a removal by count takes from the end, which is
    // m2, and the second names m2. One expected message therefore serves both.
    for (auto set : std::vector<std::function<void(QxChangeReservationParms&)>>{
             [](auto& p) { p.node_code = RESERVATION_ADD_NUM_NODE, p.number_of_nodes = -1; },
             [](auto& p) { hosts(p, RESERVATION_DEL_HOSTS, {"m2"}); }}) {
        QxChangeReservationParms p;
        p.reservation_id = "m1.1.r";
        set(p);
        Outcome o = change(p, "bob");
        EXPECT_EQ(o.code, -19) << o.log;
        EXPECT_NE(o.log.find("Step m1.40.0 bound to m1.1.r is running on machine m2."), std::string::npos) << o.log;
        EXPECT_EQ(snapshot(tc, tc.one) + " bound=" + s->reservation_id.c_str(), before);
    }
    // Unbound, the step's end (in 605 s) lies before a start moved to 20 minutes from now.
    s->reservation_id = "";
    QxChangeReservationParms p;
    p.reservation_id = "m1.1.r";
    p.start_code = RESERVATION_START_TIME;
    // Starting in 300 seconds, the reservation would need m1 and m2 while the step still runs on
    // them until about 605 seconds from now.
    p.start_value = static_cast<int>(::time(nullptr) + 300);
    Outcome o = change(p, "bob");
    EXPECT_EQ(o.code, -13) << o.log;
    EXPECT_NE(o.log.find("machine m1: the time period overlaps with running steps."), std::string::npos) << o.log;
    // Only the start changes; the rest of the request is reused. At 1200 seconds, even the setup
    // 60 seconds earlier begins at 1140, well after the step's end.
    p.start_value = static_cast<int>(::time(nullptr) + 1200);
    EXPECT_EQ(change(p, "bob").code, 0);
    EXPECT_EQ(names(tc.one), (std::vector<std::string>{"m1", "m2"}));
}

// bob's hourly m1.6.r on m1 from the top of the hour after next, its
// first occurrence waiting: the parent's start cannot be set or moved as
// a one-time reservation's, the first occurrence cannot outlast the gap to
// the next one nor change its owner; a user added to the parent reaches
// the coming occurrence, a mode set on the first occurrence only that one.
TEST(ChangeReservation, RecurringReservationsAndTheirFirstOccurrence) {
    struct Case {
        const char* name;
        std::function<void(QxChangeReservationParms&, time_t)> set;
        int code;
        const char* message;
    };
    // The hourly schedule leaves 3600 seconds from one start to the next, so a first occurrence of
    // 4000 seconds would run 400 seconds into the one after it.
    const Case refusals[] = {
        {"a start moved", [](auto& p, time_t) { p.start_code = RESERVATION_ADD_START_TIME, p.start_value = 1800; }, -18,
         "Can not use +/-1800 to change Recurring reservation start time."},
        {"a start set", [](auto& p, time_t t) { p.start_code = RESERVATION_START_TIME, p.start_value = int(t + 60); },
         -18, "is recurring reservation. Could not change time as one time reservation."},
        {"a first occurrence outlasting the gap",
         [](auto& p, time_t) { p.first_occurrence = 1, p.duration_code = RESERVATION_DURATION, p.duration_value = 4000; },
         -39, "The request duration let recurring reservation occurrence overlap with itself."},
        {"a first occurrence's owner", [](auto& p, time_t) { p.first_occurrence = 1, p.owner_code = 1, p.owner = "carl"; },
         -18, "Can not change recurring reservation's first occurrence owner."},
    };
    ChangeCluster tc;
    // Rounds down to the full hour and adds two: at 10:20 this gives 12:00. The start is thus
    // always more than one hour and at most two hours away, so it cannot pass while the test runs.
    const time_t hour = (::time(nullptr) / 3600 + 2) * 3600;
    cmReservation* r = registered(tc, "m1.6.r", {"m1"}, hour, 600);
    r->recurring = 1;
    ASSERT_EQ(r->schedule.set("0 * * * *", hour), RecurringSchedule::kOk);
    // The schedule has to be set first, since the occurrence is made from it. The reservation's
    // own start is the same hour, so parent, schedule and occurrence 0 agree.
    ASSERT_EQ(r->createFirstOccurrence(0), 0);
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        // These rows share one cluster, unlike those of kRefusals. That works only because each
        // refusal leaves the reservation as it was, which the comparison after every request
        // confirms.
        const std::string before = snapshot(tc, r);
        QxChangeReservationParms p;
        p.reservation_id = "m1.6.r";
        c.set(p, hour);
        Outcome o = change(p, "bob");
        EXPECT_EQ(o.code, c.code) << o.log;
        EXPECT_NE(o.log.find(c.message), std::string::npos) << o.log;
        EXPECT_EQ(snapshot(tc, r), before);
    }
    QxChangeReservationParms users;
    users.reservation_id = "m1.6.r";
    users.users_code = RESERVATION_ADD_USERS;
    users.user_list.insert(string("amy"));
    ASSERT_EQ(change(users, "bob").code, 0);
    ASSERT_EQ(r->users.size(), 1);
    ASSERT_NE(r->first_occurrence, nullptr);
    ASSERT_EQ(r->first_occurrence->users.size(), 1);
    EXPECT_EQ(std::string(r->first_occurrence->users[0].c_str()), "amy");

    QxChangeReservationParms shared;
    shared.reservation_id = "m1.6.r";
    shared.first_occurrence = 1;
    shared.shared = 1;
    ASSERT_EQ(change(shared, "bob").code, 0);
    EXPECT_NE(r->first_occurrence->mode & Reservation::SHARED, 0);
    EXPECT_EQ(r->mode & Reservation::SHARED, 0);
}

// A new schedule goes on counting: its first start takes the number of the
// occurrence it replaces (the waiting one, else the one after the running
// one), so the coming occurrence is made at that start, not as many starts
// later as occurrences went before.
TEST(ChangeReservation, ScheduleChangesKeepTheOccurrenceNumbers) {
    struct Case {
        const char* name;
        Reservation_State_t first_state;
        // The number that the first start of the new schedule must carry. Occurrence 3 is still
        // waiting in the first case, so it is replaced and keeps 3; in the second it is already
        // running, so the next is 4.
        int next_number;
    };
    const Case cases[] = {
        {"a waiting occurrence is remade at the new start", RESERVATION_WAITING, 3},
        {"after a running occurrence the next one starts there", RESERVATION_ACTIVE, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChangeCluster tc;
        const time_t now = ::time(nullptr);
        const time_t hour = (now / 3600 + 2) * 3600;
        // Occurrence 3 of an hourly schedule, two hours ahead or running now.
        const time_t f_start = c.first_state == RESERVATION_WAITING ? hour : now - 60;
        cmReservation* r = registered(tc, "m1.8.r", {"m4"}, f_start, 600);
        r->recurring = 1;
        r->reservation_type = 1;
        // The schedule starts counting a minute before the hour three hours back. For a waiting
        // start of 12:00 that is 08:59, so 09:00 is number 0, 10:00 is 1, 11:00 is 2 and 12:00 is
        // 3.
        ASSERT_EQ(r->schedule.set("0 * * * *", f_start - 3 * 3600 - 60), RecurringSchedule::kOk);
        ASSERT_EQ(r->createFirstOccurrence(3), 0);
        // A running occurrence began a minute ago, which is not on the hour, so the start that the
        // schedule gives for number 3 is replaced. For the waiting case this writes the intended
        // hour.
        r->first_occurrence->start_time = f_start;
        r->first_occurrence->state = c.first_state;
        // Daily, hours away whatever the clock says.
        struct tm t;
        localtime_r(&now, &t);
        // Half past the hour, three hours on, wrapped at midnight: at 22:50 this gives 01:30. The
        // new start is roughly two and a half to three and a half hours away, so it does not come
        // due during the test.
        const std::string daily = "30 " + std::to_string((t.tm_hour + 3) % 24) + " * * *";
        QxChangeReservationParms p;
        p.reservation_id = "m1.8.r";
        p.recurrence = daily.c_str();
        const Outcome o = change(p, "bob");
        ASSERT_EQ(o.code, 0) << o.log;
        // A second schedule made from the same text works out the expected start independently of
        // the reservation, whose numbering carries on from its past.
        RecurringSchedule fresh;
        ASSERT_EQ(fresh.set(daily.c_str(), now), RecurringSchedule::kOk);
        const time_t next = fresh.nextOccurrence(now);
        EXPECT_EQ(r->schedule.indexAtTime(next), c.next_number);
        // Looking from a minute after the first start gives the following day's start. It must
        // have the next number, so the count goes on from the new start and does not merely match
        // there.
        EXPECT_EQ(r->schedule.timeAtIndex(c.next_number + 1), fresh.nextOccurrence(next + 60));
        if (c.first_state == RESERVATION_WAITING) {
            ASSERT_NE(r->first_occurrence, nullptr);
            EXPECT_EQ(r->first_occurrence->occurrence_id, 3);
            EXPECT_EQ(r->first_occurrence->start_time, next);
        }
    }
}

// A job step names the machines: bob's idle one-machine step gets its
// reservation's machines chosen by the scheduler's placement and is bound
// to it alone (it did not ask for a new reservation); amy may not use
// bob's step; a running step is not idle.
TEST(ChangeReservation, AJobStepChoosesTheMachinesAndIsBound) {
    ChangeCluster tc;
    cmStep* idle = reservation_fixture::asking(tc, "m1.50", "", 1);
    cmStep* busy = tc.running("m1.51", {"m4"}, 600);
    const int binds = TestCluster::sent_count(kJobBind);
    // The parameters live in a temporary that lasts until the end of the statement calling
    // change(), which is long enough because the whole request is handled inside that call.
    auto by_step = [](const char* step) {
        auto p = std::make_unique<QxChangeReservationParms>();
        p->reservation_id = "m1.1.r";
        p->node_code = RESERVATION_BY_JOBSTEP;
        p->job_step = step;
        return p;
    };
    // One snapshot serves both refusals: amy's, for want of permission, and bob's, for a step that
    // is not idle. Neither may have touched the reservation before the accepted request follows.
    const std::string before = snapshot(tc, tc.one);
    Outcome theirs = change(*by_step("m1.50.0"), "amy");
    EXPECT_EQ(theirs.code, -19) << theirs.log;
    Outcome running = change(*by_step("m1.51.0"), "bob");
    EXPECT_EQ(running.code, -16) << running.log;
    EXPECT_EQ(snapshot(tc, tc.one), before);

    Outcome o = change(*by_step("m1.50.0"), "bob");
    ASSERT_EQ(o.code, 0) << o.log;
    // The reservation shrinks from two machines to the one the step needs. Which machine it is
    // stays open here, since the scheduler's placement decides.
    EXPECT_EQ(tc.one->reserved_nodes.size(), 1);
    EXPECT_EQ(tc.one->resnodespath.count(), 1);
    EXPECT_EQ(std::string(idle->reservation_id.c_str()), "m1.1.r");
    EXPECT_EQ(TestCluster::sent_count(kJobBind), binds + 1);
    EXPECT_NE(o.log.find("RES: ChangeReservationCmd: Bind step m1.50.0 only to reservation m1.1.r"), std::string::npos)
        << o.log;
    // The step that was refused earlier must not have been bound along the way.
    EXPECT_TRUE(busy->reservation_id.empty());
}

// Under another scheduler the request is not even read.
TEST(ChangeReservation, OnlyTheBackfillSchedulerTakesIt) {
    // The fixture registers its reservations directly, so m1.1.r exists even under this scheduler
    // and there is something to compare after the refusal.
    ChangeCluster tc("HOLD_AND_DEFER");
    const std::string before = snapshot(tc, tc.one);
    QxChangeReservationParms p;
    p.reservation_id = "m1.1.r";
    p.shared = 1;
    Outcome o = change(p, "bob");
    EXPECT_EQ(o.code, -14);
    EXPECT_NE(o.log.find("Advance Reservation does not support the HOLD_AND_DEFER scheduler."), std::string::npos)
        << o.log;
    EXPECT_EQ(snapshot(tc, tc.one), before);
}

// Torrix reservations on a simulated machine of eight base partitions:
// bob's m1.6.r holds a quarter an hour ahead and his m1.7.r another at the
// same time. Each change answers its code; a made one records its new
// partition, a refused one leaves the old partition in place.
TEST(ChangeReservation, TorrixChangesReselectTheirPartitionOrAreRefused) {
    struct Case {
        const char* name;
        const char* id;
        std::function<void(QxChangeReservationParms&)> set;
        int code;
        // Zero marks the row whose reservation holds machines and so has no partition, before or
        // after the request.
        int size;   // of the partition after the change
        const char* message;
    };
    const Case cases[] = {
        {"a later start keeps its quarter", "m1.6.r",
         [](auto& p) { p.start_code = RESERVATION_ADD_START_TIME, p.start_value = 600; }, 0, 128,
         "RES: ChangeReservationCmd: selectTorrixResources: return code = 0"},
        {"a base partition instead", "m1.6.r",
         [](auto& p) { p.node_code = RESERVATION_BY_ZB_CNODE, p.number_of_zb_cnodes = 512; }, 0, 512,
         "512 ZB c-nodes have been selected"},
        {"the whole machine beside the other quarter", "m1.6.r",
         [](auto& p) { p.node_code = RESERVATION_BY_ZB_CNODE, p.number_of_zb_cnodes = 4096; }, -13, 128,
         "RES: ChangeReservationCmd: selectTorrixResources: return code = -13"},
        {"machines for a Torrix reservation", "m1.6.r",
         [](auto& p) { p.node_code = RESERVATION_BY_NODE, p.number_of_nodes = 1; }, -18, 128,
         "A ZB reservation cannot be changed to reserve non-ZB resources."},
        {"c-nodes for a reservation of machines", "m1.1.r",
         [](auto& p) { p.node_code = RESERVATION_BY_ZB_CNODE, p.number_of_zb_cnodes = 100; }, -18, 0,
         "A non-ZB reservation cannot be changed to reserve ZB resources."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the cluster, which takes its configuration from the simulator, and so
        // destroyed after it.
        qxtest::TorrixSim sim;
        ASSERT_TRUE(sim.ready());
        // Two by two by two is eight base partitions of 512 c-nodes, 4096 in all. The whole
        // machine therefore cannot be had while m1.7.r holds its 128.
        sim.machineFile("size 2 2 2\nionodes 2\n");
        ChangeCluster tc(("BACKFILL\n" + qxtest::TorrixSim::keywords()).c_str());
        cm& process = tc.process();
        ASSERT_EQ(qxtest::TorrixSim::loadInto(process), 0);
        for (const char* id : {"m1.6.r", "m1.7.r"}) {
            cmReservation* r = registered(tc, id, {}, tc.start, 600);
            UpdateQueuesGuard q("test");
            // The 100 c-nodes asked for become a partition of 128, the quarter that the rows
            // expect. The period begins 60 seconds before the start to include the setup. adopt()
            // takes over the reference that comes with the result.
            Ref<ZbPartition> p = Ref<ZbPartition>::adopt(
                torrix::selectTorrixResourcesForReservation(100, int(tc.start - 60), int(tc.start + 600), nullptr,
                                                            cmMachine::RES_FREE),
                "test");
            ASSERT_TRUE(p);
            r->setReservationZbPartition(p.get());
            // Held while the next is chosen; the request's own refresh starts anew.
            WriteGuard g(process.zbMachine->lock(), "test");
            ASSERT_EQ(process.zbMachine->decreaseRealResourcesByReservedPartition(p.get()), 0);
        }
        ReservationRef r = process.view().findReservation(c.id, "test");
        ASSERT_TRUE(r);
        // Kept only to compare addresses after the request. It is not followed, as an accepted
        // change may have replaced the partition.
        ZbPartition* before = r->_reservation_zb_partition;
        QxChangeReservationParms p;
        p.reservation_id = c.id;
        c.set(p);
        Outcome o = change(p, "bob");
        EXPECT_EQ(o.code, c.code) << o.log;
        EXPECT_NE(o.log.find(c.message), std::string::npos) << o.log;
        // A reservation of machines must not have gained a partition. The checks below do not
        // apply to it, since it does list reserved nodes.
        if (c.size == 0) {
            EXPECT_EQ(r->_reservation_zb_partition, nullptr);
            continue;
        }
        ASSERT_NE(r->_reservation_zb_partition, nullptr);
        EXPECT_EQ(r->_reservation_zb_partition->size, c.size);
        if (c.code != 0) {
            // Comparing the pointer is stricter than comparing the size: a refused request may not
            // even swap the partition for another of 128 c-nodes.
            EXPECT_EQ(r->_reservation_zb_partition, before) << "a refused change keeps its partition";
        }
        EXPECT_EQ(r->reserved_nodes.size(), 0);
    }
}

}  // namespace
