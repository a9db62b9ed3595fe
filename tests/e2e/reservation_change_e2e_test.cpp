// qxchres against the real negotiator, on reservations brought in by a real 132 as this host's schedd; qxqres -l shows each change.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "e2e/ReservationSyncClient.h"
#include "e2e/RoadTest.h"

namespace {

using road::count;

constexpr const char* kOther = "qxresother";

class ReservationChangeRoad : public road::RoadTest {
protected:
    // localhost runs the schedd, sim1..sim4 are simulated (one startd on
    // localhost, when started). The requester is not an administrator
    // unless named `admin`; alice and the other user are configured users.
    void open(const std::string& scheduler, const std::string& admin = "qxresadmin") {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("resch"));
        road::ClusterLogs l;
        l.negotiator = "D_ALWAYS D_QUEUES D_RESERVATION";
        ASSERT_TRUE(road::write_config(
            dir_, road::cluster_head(dir_, admin, ports_, l) + "SPOOL = " + dir_ +
                      "/spool\nSCHEDULER_TYPE = " + scheduler + "\nNEGOTIATOR_INTERVAL = 2\n"
                      "default: type = machine\n    class = small(1)\nsmall: type = class\n"
                      "localhost: type = machine\n    class = none(1)\n    schedd_runs_here = true\n" +
                      road::simulated_machines(4) + "physics: type = group\nalice: type = user\n"
                      "    max_reservations = 2\n" + kOther + ": type = user\n"));
        negotiator_ = start_negotiator();
        ASSERT_TRUE(socket_up("negotiator_unix_stream_socket"));
    }
    // The startd that simulates sim1..sim4 puts them on the server list,
    // where a selection by count looks.
    void start_machines() {
        start_local_startd();
        for (const char* m : {"sim1", "sim2", "sim3", "sim4"}) ASSERT_TRUE(startd_known(m, 30)) << m;
    }
    // Two waiting reservations of the requester an hour ahead for ten
    // minutes (sim1; sim2), one of another user (sim3).
    void bring_in() {
        const time_t start = ::time(nullptr) + 3600;
        const std::string me = road::user_name();
        std::vector<Reservation*> rs = {road::sync_reservation("localhost.1.r", me, "localhost", start, 600, {"sim1"}),
                                        road::sync_reservation("localhost.2.r", me, "localhost", start, 600, {"sim2"}),
                                        road::sync_reservation("localhost.3.r", kOther, "localhost", start, 600, {"sim3"})};
        EXPECT_TRUE(road::send_reservation_sync(ports_.negotiator, daemon_test::own_credential(132), rs).whole);
        for (Reservation* r : rs) r->rel_ref("road::sync_reservation");
        ASSERT_TRUE(log_has("RES_SYNC: Reservation localhost.3.r registered")) << log();
    }
    road::Outcome chres(std::vector<std::string> words, const char* id = "localhost.1.r") {
        words.push_back("-R");
        words.push_back(id);
        return command("qxchres", std::move(words));
    }
    std::string listing(const char* id = "localhost.1.r") { return command("qxqres", {"-l", "-R", id}).out; }
    static std::string line(const std::string& text, const std::string& head) {
        const size_t at = text.find(head);
        return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
    }

    road::ClusterPorts ports_;
    pid_t negotiator_ = -1;
};

// Each change a user makes to a reservation of their own shows in the
// long listing: start, duration, machines by count and by name, users and
// groups.
TEST_F(ReservationChangeRoad, TheOwnersChangesShowInTheListing) {
    ASSERT_NO_FATAL_FAILURE(open("BACKFILL"));
    ASSERT_NO_FATAL_FAILURE(start_machines());
    ASSERT_NO_FATAL_FAILURE(bring_in());
    const std::string start = line(listing(), "Start Time:");
    ASSERT_FALSE(start.empty()) << listing();

    road::Outcome moved = chres({"-t", "+30"});
    EXPECT_EQ(moved.status, 0) << moved.out;
    EXPECT_NE(moved.out.find("The request to change reservation localhost.1.r has been sent"), std::string::npos)
        << moved.out;
    std::string l = listing();
    EXPECT_NE(line(l, "Start Time:"), start) << l;
    EXPECT_NE(l.find("sim1"), std::string::npos) << l;
    EXPECT_TRUE(log_has("Okay to change time period of reservation localhost.1.r")) << log();

    EXPECT_EQ(chres({"-d", "+10"}).status, 0);
    EXPECT_NE(listing().find("Duration: 20 minutes"), std::string::npos) << listing();

    EXPECT_EQ(chres({"-n", "+1"}).status, 0);
    EXPECT_NE(listing().find("Nodes: 2"), std::string::npos) << listing();
    EXPECT_EQ(chres({"-n", "-1"}).status, 0);
    l = listing();
    EXPECT_NE(l.find("Nodes: 1"), std::string::npos) << l;
    EXPECT_NE(l.find("sim1"), std::string::npos) << l;

    EXPECT_EQ(chres({"-h", "+", "sim4"}).status, 0);
    l = listing();
    EXPECT_NE(l.find("Nodes: 2"), std::string::npos) << l;
    EXPECT_NE(l.find("sim4"), std::string::npos) << l;
    EXPECT_EQ(chres({"-h", "-", "sim1"}).status, 0);
    l = listing();
    EXPECT_NE(l.find("Nodes: 1"), std::string::npos) << l;
    EXPECT_EQ(l.find("sim1"), std::string::npos) << l;
    EXPECT_EQ(chres({"-h", "sim1", "sim4"}).status, 0);
    EXPECT_NE(listing().find("Nodes: 2"), std::string::npos) << listing();

    EXPECT_EQ(chres({"-U", "+", "alice", "-G", "+", "physics", "-s", "yes"}).status, 0);
    l = listing();
    EXPECT_NE(l.find("Users: 1"), std::string::npos) << l;
    EXPECT_NE(l.find("alice"), std::string::npos) << l;
    EXPECT_NE(l.find("Groups: 1"), std::string::npos) << l;
    EXPECT_NE(l.find("physics"), std::string::npos) << l;
    EXPECT_NE(line(l, "SHARED:").find("yes"), std::string::npos) << l;
    // The owner's default group needs no stanza, as in a make request.
    road::Outcome own = chres({"-G", "+", "No_Group"});
    EXPECT_EQ(own.status, 0) << own.out << log();
    l = listing();
    EXPECT_NE(l.find("Groups: 2"), std::string::npos) << l;
    EXPECT_NE(l.find("No_Group"), std::string::npos) << l;
    EXPECT_EQ(count(log(), "RES: reservation localhost.1.r last modified by " + road::user_name()), 9) << log();
}

// A refused change prints why and exits non-zero, and the listing is as
// before: a host another reservation holds, a group nobody configured,
// another user's reservation, an owner change by a non-administrator.
TEST_F(ReservationChangeRoad, ARefusedChangeChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(open("BACKFILL"));
    ASSERT_NO_FATAL_FAILURE(bring_in());
    const std::string before = listing();
    const std::string theirs = listing("localhost.3.r");
    struct Case {
        std::vector<std::string> words;
        const char* id;
        const char* why;
    };
    for (const Case& c : {Case{{"-h", "+", "sim2"}, "localhost.1.r", "return code = -13"},
                          Case{{"-G", "+", "nosuch"}, "localhost.1.r", "group nosuch is not a configured group."},
                          Case{{"-d", "+5"}, "localhost.3.r", "has no permission to change reservation localhost.3.r."},
                          Case{{"-u", kOther}, "localhost.1.r", "Only a QX admin is allowed to do that."},
                          Case{{"-t", "+30", "-d", "-20"}, "localhost.1.r", "duration = -600"}}) {
        SCOPED_TRACE(c.why);
        road::Outcome o = chres(c.words, c.id);
        EXPECT_NE(o.status, 0) << o.out;
        EXPECT_NE(o.out.find("2512-867"), std::string::npos) << o.out;
        EXPECT_TRUE(log_has(c.why)) << log();
    }
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(listing("localhost.3.r"), theirs);
    EXPECT_EQ(count(log(), "last modified by"), 0) << log();
}

// An administrator hands a reservation to a user the configuration names;
// an owner nobody knows is refused with the reason, the owner kept.
TEST_F(ReservationChangeRoad, TheNewOwnerMustBeAKnownUser) {
    ASSERT_NO_FATAL_FAILURE(open("BACKFILL", road::user_name()));
    ASSERT_NO_FATAL_FAILURE(bring_in());
    const std::string me = road::user_name();
    struct Case {
        const char* owner;
        int status;
        const char* out;
        const char* shown;
    };
    for (const Case& c : {Case{"nosuchuser", 1, "qxchres: The user nosuchuser does not exist.", me.c_str()},
                          Case{"alice", 0, "has been sent", "alice"}}) {
        SCOPED_TRACE(c.owner);
        road::Outcome o = chres({"-u", c.owner});
        EXPECT_EQ(o.status, c.status) << o.out;
        EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
        EXPECT_EQ(line(listing(), "Owner:"), std::string("Owner: ") + c.shown) << listing();
    }
}

// Under the default scheduler the change is refused before it is read.
TEST_F(ReservationChangeRoad, TheDefaultSchedulerRefusesIt) {
    ASSERT_NO_FATAL_FAILURE(open("HOLD_AND_DEFER"));
    road::Outcome o = chres({"-d", "+5"});
    EXPECT_NE(o.status, 0) << o.out;
    EXPECT_TRUE(log_has("RES: ChangeReservationCmd: RESERVATION_NOT_SUPPORTED: Advance Reservation does not support the "
                        "HOLD_AND_DEFER scheduler.")) << log();
}

}  // namespace
