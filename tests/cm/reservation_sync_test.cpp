// The reservation exchange with a schedd: 132 over memory into the real registry, the conflict rules and what goes back.
#include <gtest/gtest.h>

#include <dirent.h>

#include <map>
#include <string>
#include <vector>

#include "cm/ProtoExchange.h"
#include "cm/base/QueueGuards.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/UserRec.h"
#include "cm/protocol/ReservationSync.h"
#include "cm/reservation/cmReservation.h"
#include "job/reservation/RecurringSchedule.h"
#include "job/reservation/Reservation.h"
#include "stream/Element.h"
#include "stream/TransactionNumbers.h"

namespace {

// Seconds, used both for the start offsets in the tables and as the length `make` gives each copy.
constexpr time_t kHour = 3600;

// A schedd's copy: one-time, `hosts` from `start` for an hour, made at `created`.
struct Spec {
    const char* id;
    std::vector<const char*> hosts;
    // May be negative: -2 * kHour with the one-hour duration gives a copy that ended an hour ago,
    // and -60 one that began a minute ago and still has 59 minutes to run.
    time_t start;   // from now
    Reservation_State_t state = RESERVATION_WAITING;
    // Decides a conflict between two reservations when neither is active: the lower value keeps
    // the machines, so 50 beats the default 100. Only the order of the values matters here, which
    // is why they need not be real times.
    time_t created = 100;
    // Weighed against the registered copy of the same id: 1 against a registered 3 brings the
    // registered copy back as "id:3", while 3 or 9 against 3 brings nothing and leaves the
    // registered state as it was.
    int update_count = 1;
    // The schedd that owns the copy, which need not be the peer that sends it. With "other", a
    // copy brought in by m1 is not expected back when m1's next 132 leaves it out; with "m1" it
    // is.
    const char* schedd = "m1";
};

// Builds the copy in memory and takes one reference labelled "test", which the caller must release
// under the same label.
Reservation* make(const Spec& s) {
    auto* r = new Reservation;
    r->reservation_id = s.id;
    r->owner = "bob";
    r->group = "physics";
    r->schedd_host = s.schedd;
    r->start_time = ::time(nullptr) + s.start;
    // No setup lead: setup falls due at the very moment of the start, so a waiting copy an hour
    // ahead is not due for setup while the test looks.
    r->setup_time = r->start_time;
    r->duration = static_cast<int>(kHour);
    r->state = s.state;
    r->creation_time = s.created;
    r->update_count = s.update_count;
    for (const char* h : s.hosts) r->reserved_nodes.insert(string(h));
    r->get_ref("test");
    return r;
}

// 132 from `peer` with `records` (the caller keeps its references); "id:update
// count" of what the negotiator sent back.
std::vector<std::string> sync(proto::ProtoCluster& c, Machine* peer, const std::vector<Reservation*>& records,
                              bool* refused = nullptr) {
    // The schedd's whole side of the exchange is laid down beforehand, as nobody answers live:
    // first the reservations, closed by an integer element that marks the end of the list, then a
    // separate record with the acknowledgement of what the negotiator sends back.
    std::vector<uint8_t> request = proto::record([&](QxStream& w) {
        for (Reservation* r : records) EXPECT_TRUE(Element::route_encode(w, r));
        Element* end = Element::allocate_int(0);
        EXPECT_TRUE(Element::route_encode(w, end));
        end->deallocate();
    });
    std::vector<uint8_t> ack = proto::record([](QxStream& w) {
        int one = 1;
        EXPECT_TRUE(w.route(one));
    });
    // The acknowledgement must follow the list in the byte stream, since it is read in that order
    // from one buffer.
    request.insert(request.end(), ack.begin(), ack.end());
    proto::Answer a = proto::run<ReservationSyncInboundTransaction>(kReservationSync, peer, request);
    std::vector<std::string> out;
    MemoryFileDesc in(a.bytes);
    QxStream r(&in);
    r.decode();
    // Stays false unless the integer end marker is read. A decode that fails or yields no element
    // leaves the loop early, and that is how an exchange cut short is told from one that merely
    // had nothing to send.
    bool ended = false;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(r, e) || e == nullptr) break;
        // Both the type and the reservation's fields are read before the dispose below, after
        // which the element must not be touched; the loop therefore leaves on this saved flag.
        const bool last = e->type() == QX_INTEGER;
        if (auto* x = dynamic_cast<Reservation*>(e))
            out.push_back(std::string(x->reservation_id.c_str()) + ":" + std::to_string(x->update_count));
        Element::dispose(e);
        if (last) {
            ended = true;
            break;
        }
    }
    // An empty result alone does not mean refusal, because a sync that changes nothing returns an
    // empty list as well; a caller that cares passes `refused`.
    if (refused) *refused = !ended;
    (void)c;
    return out;
}

// 132 from `peer` with the copies `specs` describe.
std::vector<std::string> sync(proto::ProtoCluster& c, Machine* peer, const std::vector<Spec>& specs,
                              bool* refused = nullptr) {
    // The references taken by `make` are held until the exchange is over and dropped only then, so
    // the records outlive their encoding.
    std::vector<Reservation*> records;
    for (const Spec& s : specs) records.push_back(make(s));
    std::vector<std::string> out = sync(c, peer, records, refused);
    for (Reservation* r : records) r->rel_ref("test");
    return out;
}

// id -> state name of every registered reservation.
std::map<std::string, std::string> registered(proto::ProtoCluster& c) {
    std::map<std::string, std::string> out;
    // The scan takes a plain function and two untyped arguments, so the map travels as the first
    // of them and is cast back inside; the second is unused.
    struct Walk {
        static void one(cmReservation* r, void* m, void*) {
            (*static_cast<std::map<std::string, std::string>*>(m))[r->reservation_id.c_str()] =
                reservation_state(r->state);
        }
    };
    c.process().global_reservation_path.scan(&Walk::one, &out, nullptr);
    return out;
}

// A directory that cannot be opened counts as 0 mails, so the count can be taken before and after
// a sync without checking that the directory exists.
int mails(const std::string& dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) n += std::string(e->d_name).rfind("mail.", 0) == 0;
        ::closedir(d);
    }
    return n;
}

}  // namespace

// Each story: what the registry held before (brought in by a first 132,
// from reservations of another schedd unless they name m1), what m1 then
// sends, and what follows.
TEST(ReservationSync, MergeFollowsTheConflictRules) {
    struct Case {
        const char* name;
        // Goes through the same 132 as the copies under test, so these reservations are registered
        // by the real path and not planted in the registry.
        std::vector<Spec> before;
        std::vector<Spec> sent;
        std::vector<std::string> answered;
        // The complete registry, not a selection: a reservation missing here must be gone or never
        // taken. One that lost its machines to a received copy is still listed, as CANCEL.
        std::map<std::string, std::string> after;
        // Counts orders for received copies that were turned away, one each. Cancelling a
        // registered reservation in favour of a received one adds none in these rows.
        int remove_orders;
        // One for each conflict, whichever side loses; a copy turned away because it has ended or
        // is finished causes none.
        int mails;
    };
    // Overlap includes the boundary: a copy from +1 h to +2 h meets one starting at +2 h, and
    // creation 50 against 100 keeps the registered one. Being active outranks creation time: a
    // copy running from -60 s to +3540 s meets one starting at +1800 s and wins with creation 100
    // against 50. The same times with the roles swapped keep the registered one. Ids in `before`
    // must differ from those in `sent` unless the row is about update counts.
    const Case kCases[] = {
        {"a lower update count gets the negotiator's copy back",
         {{"m1.1.r", {"m2"}, kHour, RESERVATION_WAITING, 100, 3}}, {{"m1.1.r", {"m2"}, kHour, RESERVATION_WAITING, 100, 1}},
         {"m1.1.r:3"}, {{"m1.1.r", "WAITING"}}, 0, 0},
        {"an equal update count changes nothing",
         {{"m1.1.r", {"m2"}, kHour, RESERVATION_WAITING, 100, 3}}, {{"m1.1.r", {"m2"}, kHour, RESERVATION_WAITING, 100, 3}},
         {}, {{"m1.1.r", "WAITING"}}, 0, 0},
        {"a higher update count changes nothing either",
         {{"m1.1.r", {"m2"}, kHour, RESERVATION_WAITING, 100, 3}}, {{"m1.1.r", {"m2"}, kHour, RESERVATION_ACTIVE, 100, 9}},
         {}, {{"m1.1.r", "WAITING"}}, 0, 0},
        {"an ended one-time reservation is not taken and goes without mail",
         {}, {{"m1.1.r", {"m2"}, -2 * kHour}}, {}, {}, 1, 0},
        {"a finished one is not taken",
         {}, {{"m1.1.r", {"m2"}, kHour, RESERVATION_CANCEL}}, {}, {}, 1, 0},
        {"no common machine: both stay",
         {{"o.1.r", {"m2"}, kHour, RESERVATION_WAITING, 50, 1, "other"}}, {{"m1.1.r", {"m3"}, kHour}}, {},
         {{"o.1.r", "WAITING"}, {"m1.1.r", "WAITING"}}, 0, 0},
        {"one ending as the other starts still overlaps; the earlier made stays",
         {{"o.1.r", {"m2"}, 2 * kHour, RESERVATION_WAITING, 50, 1, "other"}}, {{"m1.1.r", {"m2"}, kHour, RESERVATION_WAITING, 100}},
         {}, {{"o.1.r", "WAITING"}}, 1, 1},
        {"the received one made earlier wins; the registered one is cancelled",
         {{"o.1.r", {"m2"}, kHour, RESERVATION_WAITING, 100, 1, "other"}}, {{"m1.1.r", {"m2", "m3"}, kHour, RESERVATION_WAITING, 50}},
         {}, {{"o.1.r", "CANCEL"}, {"m1.1.r", "WAITING"}}, 0, 1},
        {"an active received one wins though made later",
         {{"o.1.r", {"m2"}, kHour / 2, RESERVATION_WAITING, 50, 1, "other"}}, {{"m1.1.r", {"m2"}, -60, RESERVATION_ACTIVE, 100}},
         {}, {{"o.1.r", "CANCEL"}, {"m1.1.r", "ACTIVE"}}, 0, 1},
        {"an active registered one keeps its machines whatever the times of making",
         {{"o.1.r", {"m2"}, -60, RESERVATION_ACTIVE, 100, 1, "other"}}, {{"m1.1.r", {"m2"}, kHour / 2, RESERVATION_WAITING, 50}},
         {}, {{"o.1.r", "ACTIVE"}}, 1, 1},
        {"a registered one of this schedd that it did not send goes to it",
         {{"m1.7.r", {"m4"}, kHour, RESERVATION_WAITING, 100, 2}}, {}, {"m1.7.r:2"}, {{"m1.7.r", "WAITING"}}, 0, 0},
        {"received ones are never compared with each other",
         {}, {{"m1.1.r", {"m2"}, kHour, RESERVATION_WAITING, 100}, {"m1.2.r", {"m2"}, kHour, RESERVATION_WAITING, 50}},
         {}, {{"m1.1.r", "WAITING"}, {"m1.2.r", "WAITING"}}, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new cluster for every row, so that no reservation of an earlier row can conflict with
        // this one.
        proto::ProtoCluster cluster;
        const std::string mail_dir = cluster.dir() + "/mail";
        if (!c.before.empty()) (void)sync(cluster, cluster.machine("m1"), c.before);
        // Both baselines are taken after the first sync, so orders or mails caused by bringing in
        // `before` are not charged to the row.
        const int orders_before = TestCluster::sent_count(kRemoveReservation);
        const int mails_before = mails(mail_dir);
        EXPECT_EQ(sync(cluster, cluster.machine("m1"), c.sent), c.answered);
        EXPECT_EQ(registered(cluster), c.after);
        EXPECT_EQ(TestCluster::sent_count(kRemoveReservation) - orders_before, c.remove_orders);
        EXPECT_EQ(mails(mail_dir) - mails_before, c.mails);
    }
}

// A recurring copy whose every occurrence left lies past its expiration
// cannot be registered: the user, group and cluster counts its taking over
// raised are given back, and nothing is registered.
TEST(ReservationSync, ACopyThatCannotBeRegisteredGivesItsCountsBack) {
    proto::ProtoCluster cluster;
    UserRec* bob;
    GroupRec* physics;
    {
        // The user and group records are looked up under "Update Queues"; the guard ends with this
        // block, before the exchange starts.
        UpdateQueuesGuard q("test");
        bob = cluster.process().do_get_user(const_cast<char*>("bob"));
        physics = cluster.process().do_get_group(const_cast<char*>("physics"));
    }
    // The counts are compared with these values and not with 0, since the cluster total is a
    // static member shared by all reservations.
    const int users = bob->cur_total_reservations, groups = physics->cur_total_reservations;
    const int total = cmReservation::cur_total_reservations;
    Reservation* r = make({"m1.1.r", {"m2"}, kHour});
    r->recurring = 1;
    r->reservation_type = 1;
    // Occurrences come every five minutes, but from a start 3600 s ahead, while the expiration set
    // next is 600 s ahead: the earliest one lies at least 3000 s too late, so none is left to
    // register.
    ASSERT_EQ(r->schedule.set(string("*/5 * * * *"), r->start_time), 0);
    r->expiration = ::time(nullptr) + 600;
    // The vector type is spelled out to choose the overload taking finished records, as a Spec
    // cannot describe a schedule or an expiration.
    EXPECT_TRUE(sync(cluster, cluster.machine("m1"), std::vector<Reservation*>{r}).empty());
    r->rel_ref("test");
    EXPECT_TRUE(registered(cluster).empty());
    EXPECT_EQ(bob->cur_total_reservations, users);
    EXPECT_EQ(physics->cur_total_reservations, groups);
    EXPECT_EQ(cmReservation::cur_total_reservations, total);
}

// 132 from a machine whose stanza runs no schedd, or from no known
// machine, is refused before anything is read: nothing is registered.
TEST(ReservationSync, OnlyAScheddOfThisClusterMaySync) {
    proto::ProtoCluster cluster;
    // The casts give both list entries the one type the loop variable needs; the null entry stands
    // for a peer that matched no machine.
    for (Machine* peer : {static_cast<Machine*>(cluster.machine("m2")), static_cast<Machine*>(nullptr)}) {
        SCOPED_TRACE(peer ? "m2" : "no machine");
        bool refused = false;
        EXPECT_TRUE(sync(cluster, peer, {{"m1.1.r", {"m2"}, kHour}}, &refused).empty());
        EXPECT_TRUE(refused) << "no end marker comes back";
        EXPECT_TRUE(registered(cluster).empty());
    }
}

// The resources compared: the reserved names, or for a recurring
// reservation at an alternate start the alternate host list.
TEST(ReservationSync, OverlapComparesTheResourcesHeldAtEachStart) {
    // All three share the offset 0, so only the host lists set them apart: a and b have m2 in
    // common, c has nothing in common with either.
    Reservation* a = make({"a", {"m1", "m2"}, 0});
    Reservation* b = make({"b", {"m2"}, 0});
    Reservation* c = make({"c", {"m3"}, 0});
    EXPECT_EQ(overlap_resource(a, a->start_time, b, b->start_time), 1);
    EXPECT_EQ(overlap_resource(a, a->start_time, c, c->start_time), 0);
    a->recurring = 1;
    // The two lists run in parallel: entry i of the hosts belongs to entry i of the start times,
    // so both must be extended together.
    a->alternate_start_times.push_back(a->start_time + kHour);
    a->alternate_hosts.push_back({string("m3")});
    EXPECT_EQ(overlap_resource(a, a->start_time + kHour, c, c->start_time), 1) << "the alternate list at its start";
    // The alternate list replaces the reserved names instead of adding to them: at this start a
    // holds m3 alone, so m2, which clashed with b above, no longer does.
    EXPECT_EQ(overlap_resource(a, a->start_time + kHour, b, b->start_time), 0);
    for (Reservation* r : {a, b, c}) r->rel_ref("test");
}

namespace {

// A fixed anchor, so that the occurrences of the schedules below do not shift with the time the
// test is run.
constexpr time_t kBase = 2000000000;   // 2033-05-18 03:33:20 UTC

// A recurring reservation of `hosts` on `crontab` from kBase, an hour each
// time, its first occurrence (number 0) in `first`; one reference.
template <class R>
R* recurring(const char* id, const char* crontab, std::vector<const char*> hosts, time_t created,
             Reservation_State_t first = RESERVATION_WAITING) {
    auto* r = new R;
    r->get_ref("test");
    r->reservation_id = id;
    r->owner = "bob";
    r->schedd_host = "other";
    r->recurring = 1;
    r->reservation_type = 1;
    r->duration = static_cast<int>(kHour);
    r->creation_time = created;
    for (const char* h : hosts) r->reserved_nodes.insert(string(h));
    // The schedule must be set before the first occurrence is built, whose start is read from
    // index 0.
    EXPECT_EQ(r->schedule.set(string(crontab), kBase), 0) << crontab;
    auto* f = new R;
    f->reservation_id = string::format("%s.0", id);
    f->occurrence = true;
    f->occurrence_id = 0;
    f->start_time = r->schedule.timeAtIndex(0);
    f->duration = r->duration;
    // The given state goes to the occurrence and not to the recurring reservation itself; an
    // ACTIVE here is what makes "the current occurrence active" in the table.
    f->state = first;
    for (const char* h : hosts) f->reserved_nodes.insert(string(h));
    // The parent starts where its first occurrence does, which is the schedule's first match and
    // not kBase itself.
    r->start_time = f->start_time;
    r->setFirstOccurrence(f);
    return r;
}

template <class R>
R* one_time(const char* id, std::vector<const char*> hosts, time_t start, time_t created,
            Reservation_State_t state = RESERVATION_WAITING) {
    // Unlike in a Spec, the start is an absolute time, so it can be placed exactly on an
    // occurrence of a schedule. It lasts 1800 s, half as long as an occurrence.
    auto* r = new R;
    r->get_ref("test");
    r->reservation_id = id;
    r->owner = "bob";
    r->start_time = start;
    r->duration = static_cast<int>(kHour / 2);
    r->creation_time = created;
    r->state = state;
    for (const char* h : hosts) r->reserved_nodes.insert(string(h));
    return r;
}

}  // namespace

// A received reservation against one registered, at least one of them
// recurring: whether the received one stays, and whether it takes the
// registered one's place.
TEST(ReservationSync, RecurringReservationsAreComparedByTheirOccurrences) {
    TestCluster tc;
    // Indexes count from 0, so 2 is the third daily occurrence at 10:00. A one-time reservation
    // put there meets a later occurrence and not the first, so a comparison with the first
    // occurrence alone would miss it.
    const time_t third = [] {
        RecurringSchedule s;
        EXPECT_EQ(s.set(string("0 10 * * *"), kBase), 0);
        return s.timeAtIndex(2);
    }();
    struct Case {
        const char* name;
        Reservation* received;
        cmReservation* registered;
        bool stays;
        // True only together with `stays`: a received reservation that is discarded displaces
        // nothing.
        bool replaces;
    };
    // Each occurrence lasts an hour. 01:00 and 13:00 never meet; 10:00 to 11:00 and 10:30 to 11:30
    // share half an hour. The 1st and the 15th of the month never meet either, yet with the same
    // hour the common machine is enough for a conflict. One-time at `third` plus three hours runs
    // from 13:00 to 13:30, clear of the occurrence that ended at 11:00. Every row's pair is built
    // before the loop starts and released in its own pass.
    const Case kCases[] = {
        {"hours that never meet: both kept without a scan",
         recurring<Reservation>("r", "0 1 * * *", {"m2"}, 100), recurring<cmReservation>("x", "0 13 * * *", {"m2"}, 50),
         true, false},
        {"days that never meet but schedules that mismatch: a common machine conflicts, the earlier made stays",
         recurring<Reservation>("r", "0 10 1 * *", {"m2"}, 100), recurring<cmReservation>("x", "0 10 15 * *", {"m2"}, 50),
         false, false},
        {"the same with machines apart: both kept",
         recurring<Reservation>("r", "0 10 1 * *", {"m2"}, 100), recurring<cmReservation>("x", "0 10 15 * *", {"m3"}, 50),
         true, false},
        {"coinciding occurrences on a common machine: the received one made earlier wins",
         recurring<Reservation>("r", "0 10 * * *", {"m2"}, 50), recurring<cmReservation>("x", "30 10 * * *", {"m2"}, 100),
         true, true},
        {"coinciding occurrences, the registered one's current occurrence active: it stays",
         recurring<Reservation>("r", "0 10 * * *", {"m2"}, 50),
         recurring<cmReservation>("x", "30 10 * * *", {"m2"}, 100, RESERVATION_ACTIVE), false, false},
        {"a recurring received one over a registered one-time made earlier: discarded",
         recurring<Reservation>("r", "0 10 * * *", {"m2"}, 100), one_time<cmReservation>("x", {"m2"}, third, 50),
         false, false},
        {"a recurring received one made earlier: it wins",
         recurring<Reservation>("r", "0 10 * * *", {"m2"}, 50), one_time<cmReservation>("x", {"m2"}, third, 100),
         true, true},
        {"a one-time received one in no occurrence of the registered schedule: both kept",
         one_time<Reservation>("r", {"m2"}, third + 3 * kHour, 50), recurring<cmReservation>("x", "0 10 * * *", {"m2"}, 100),
         true, false},
        {"a one-time received one in an occurrence, made later: discarded",
         one_time<Reservation>("r", {"m2"}, third, 100), recurring<cmReservation>("x", "0 10 * * *", {"m2"}, 50),
         false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<cmReservation*> conflicts;
        // The result tells whether the received one stays; the registered ones that must give way
        // are gathered in `conflicts`, which starts empty for each row.
        EXPECT_EQ(recover_reservation(c.received, c.registered, conflicts), c.stays);
        EXPECT_EQ(conflicts.size(), c.replaces ? 1u : 0u);
        // Each reservation in `conflicts` carries an extra reference that the caller has to
        // release, under a label that is the signature of the function that took it. It is
        // separate from the "test" reference released below.
        for (cmReservation* x : conflicts) x->rel_ref("bool recover_reservation(Reservation*, cmReservation*, std::vector<cmReservation*>&)");
        c.received->rel_ref("test");
        c.registered->rel_ref("test");
    }
}
