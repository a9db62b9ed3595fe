// qxqres, qxrmres and qxbind against the real negotiator, with reservations brought in by a real 132 as this host's schedd.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "e2e/ReservationSyncClient.h"
#include "e2e/RoadTest.h"
#include "job/reservation/RecurringSchedule.h"

namespace {

using road::count;
using road::eventually;

constexpr const char* kOther = "qxresother";

class ReservationRequestsRoad : public road::RoadTest {
protected:
    // localhost runs the schedd, sim1..sim3 are simulated. The requester is
    // not an administrator, so every permission is the owner's.
    void open(const std::string& scheduler) {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("resreq"));
        ASSERT_TRUE(road::write_config(
            dir_, road::cluster_head(dir_, "qxresadmin", ports_, logs()) + "SPOOL = " + dir_ +
                      "/spool\nSCHEDULER_TYPE = " + scheduler + "\nNEGOTIATOR_INTERVAL = 2\n"
                      "localhost: type = machine\n    schedd_runs_here = true\n" + road::simulated_machines(3)));
        negotiator_ = start_negotiator();
        ASSERT_TRUE(socket_up("negotiator_unix_stream_socket"));
    }
    // Three waiting reservations an hour ahead: two of the requester's
    // (sim1, sim2), one of another user (sim3).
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
    // The backfill cluster with its schedd and the three reservations, and
    // a job file quick.cmd of a step that ends at once.
    void open_with_schedd(pid_t& schedd) {
        ASSERT_NO_FATAL_FAILURE(open("BACKFILL"));
        schedd = start_schedd();
        ASSERT_TRUE(socket_up("schedd.localhost"));
        ASSERT_TRUE(log_has("Schedd on machine localhost is up")) << log();
        ASSERT_NO_FATAL_FAILURE(bring_in());
        script("quick.sh", "exit 0\n");
        script_job("quick");
    }
    // The reservation traces besides the usual ones.
    static road::ClusterLogs logs() {
        road::ClusterLogs l;
        l.negotiator = "D_ALWAYS D_QUEUES D_RESERVATION";
        return l;
    }
    road::Outcome qxqres(std::vector<std::string> words = {}) { return command("qxqres", std::move(words)); }

    road::ClusterPorts ports_;
    pid_t negotiator_ = -1;
};

// The table and the long form come from the registry; a selection by id or
// by owner sends only those.
TEST_F(ReservationRequestsRoad, QueryListsTheRegisteredReservations) {
    ASSERT_NO_FATAL_FAILURE(open("BACKFILL"));
    ASSERT_NO_FATAL_FAILURE(bring_in());
    road::Outcome all = qxqres();
    EXPECT_EQ(all.status, 0) << all.out;
    for (const char* id : {"localhost.1.r", "localhost.2.r", "localhost.3.r"}) EXPECT_NE(all.out.find(id), std::string::npos) << all.out;
    EXPECT_NE(all.out.find(kOther), std::string::npos) << all.out;

    road::Outcome one = qxqres({"-l", "-R", "localhost.2.r"});
    EXPECT_EQ(one.status, 0) << one.out;
    EXPECT_NE(one.out.find("=============== Reservation localhost.2.r"), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("sim2"), std::string::npos) << one.out;
    EXPECT_EQ(one.out.find("localhost.1.r"), std::string::npos) << one.out;

    road::Outcome theirs = qxqres({"-u", kOther});
    EXPECT_NE(theirs.out.find("localhost.3.r"), std::string::npos) << theirs.out;
    EXPECT_EQ(theirs.out.find("localhost.1.r"), std::string::npos) << theirs.out;
    EXPECT_TRUE(log_has("RES: QueryReservationsCmd: Reservation localhost.1.r is not on the specified list.")) << log();
}

// One by id, then all of the requester's; another user's is refused and
// stays. An occurrence of a one-time reservation names nothing to cancel.
TEST_F(ReservationRequestsRoad, RemoveCancelsOnlyTheRequestersOwn) {
    ASSERT_NO_FATAL_FAILURE(open("BACKFILL"));
    ASSERT_NO_FATAL_FAILURE(bring_in());
    const std::string me = road::user_name();
    EXPECT_EQ(command("qxrmres", {"-R", "localhost.1.r.3"}).status, 0);
    EXPECT_TRUE(log_has("RES: RemoveReservationCmd: Reservation localhost.1.r.3 is not recurring reservation."))
        << log();
    road::Outcome kept = qxqres({"-r", "-R", "localhost.1.r"});
    EXPECT_NE(kept.out.find("!WAITING!"), std::string::npos) << kept.out;
    EXPECT_EQ(command("qxrmres", {"-R", "localhost.3.r"}).status, 0);
    EXPECT_TRUE(log_has("RES: RemoveReservationCmd: " + me + " has no permission to remove reservation localhost.3.r."))
        << log();
    EXPECT_EQ(command("qxrmres", {"-R", "localhost.1.r"}).status, 0);
    EXPECT_TRUE(log_has("RES: RemoveReservationCmd: the state of Reservation localhost.1.r has been changed to CANCEL."))
        << log();
    EXPECT_EQ(command("qxrmres", {"-u", me}).status, 0);
    EXPECT_TRUE(log_has("RES: RemoveReservationCmd: the state of Reservation localhost.2.r has been changed to CANCEL."))
        << log();
    // The owner's selection leaves the other user's reservation out: no second refusal.
    EXPECT_EQ(count(log(), "has no permission to remove reservation localhost.3.r."), 1) << log();
    EXPECT_EQ(count(log(), "changed to CANCEL"), 2) << log();
    road::Outcome left = qxqres({"-R", "localhost.3.r"});
    EXPECT_NE(left.out.find("localhost.3.r"), std::string::npos) << left.out;
    EXPECT_EQ(count(log(), "Reservation localhost.3.r has been removed from the setup"), 0) << log();
}

// A waiting step is bound to the requester's reservation and unbound; a
// reservation of another user and an unknown one are refused before any
// step is touched.
TEST_F(ReservationRequestsRoad, BindAndUnbindAStep) {
    pid_t schedd = -1;
    ASSERT_NO_FATAL_FAILURE(open_with_schedd(schedd));
    const std::string job = qxsubmit(dir_ + "/quick.cmd");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(log_has(step)) << log();

    road::Outcome bound = command("qxbind", {"-R", "localhost.1.r", job});
    EXPECT_EQ(bound.status, 0) << bound.out;
    EXPECT_TRUE(log_has("RES: JobBindCmd: step " + step + "\n")) << log();
    EXPECT_TRUE(log_has("RES: Queues after JobBindInboundTransaction::do_command:")) << log();

    road::Outcome again = command("qxbind", {"-R", "localhost.1.r", job});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_TRUE(log_has("RES: JobBindCmd: step " + step + " is already bound to reservation localhost.1.r.")) << log();

    road::Outcome theirs = command("qxbind", {"-R", "localhost.3.r", job});
    EXPECT_NE(theirs.status, 0) << theirs.out;
    EXPECT_TRUE(log_has("has no permission to bind steps to reservation localhost.3.r.")) << log();
    road::Outcome unknown = command("qxbind", {"-R", "localhost.9.r", job});
    EXPECT_NE(unknown.status, 0) << unknown.out;
    EXPECT_TRUE(log_has("Reservation localhost.9.r does not exist.")) << log();

    EXPECT_EQ(command("qxbind", {"-r", job}).status, 0);
    EXPECT_TRUE(eventually([&] { return count(log(), "RES: JobBindCmd: step " + step + "\n") >= 2; }, 10)) << log();
    EXPECT_EQ(command("qxbind", {"-r", job}).status, 0);
    EXPECT_TRUE(log_has("RES: JobBindCmd: step " + step + " is not bound to any reservation. Unbind request is ignored."))
        << log();
    kill_program(schedd, "schedd.localhost");
}

// A step is bound to a later occurrence of a recurring reservation by the
// occurrence's id; an occurrence of a one-time reservation is refused.
TEST_F(ReservationRequestsRoad, BindToAnOccurrenceOfARecurringReservation) {
    pid_t schedd = -1;
    ASSERT_NO_FATAL_FAILURE(open_with_schedd(schedd));
    // Its first occurrence after the fixture's reservations end (in 70
    // minutes), whatever the time of day: they hold the same machine.
    RecurringSchedule hourly;
    ASSERT_EQ(hourly.set(string("0 * * * *"), ::time(nullptr) + 7200), 0);
    Reservation* r =
        road::sync_reservation("localhost.4.r", road::user_name(), "localhost", hourly.timeAtIndex(0), 600, {"sim1"});
    r->recurring = 1;
    r->reservation_type = 1;
    r->schedule = hourly;
    r->expiration = hourly.timeAtIndex(6);
    // The negotiator answers with the three others as well: only the registration counts here.
    (void)road::send_reservation_sync(ports_.negotiator, daemon_test::own_credential(132), {r});
    r->rel_ref("road::sync_reservation");
    ASSERT_TRUE(log_has("RES_SYNC: Reservation localhost.4.r registered")) << log();
    const std::string job = qxsubmit(dir_ + "/quick.cmd");
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(log_has(job + ".0")) << log();

    road::Outcome one_time = command("qxbind", {"-R", "localhost.1.r.2", job});
    EXPECT_NE(one_time.status, 0) << one_time.out;
    EXPECT_TRUE(log_has("Reservation localhost.1.r.2 is not recurring reservation.")) << log();
    road::Outcome bound = command("qxbind", {"-R", "localhost.4.r.2", job});
    EXPECT_EQ(bound.status, 0) << bound.out;
    EXPECT_TRUE(log_has("RES: JobBindCmd: step " + job + ".0\n")) << log();
    const std::string l = qxqres({"-l", "-R", "localhost.4.r"}).out;
    EXPECT_NE(l.find("                   " + job + ".0\n"), std::string::npos) << l;
    kill_program(schedd, "schedd.localhost");
}

// A short id names a reservation of this machine's schedd, which calls
// itself localhost here, not by the host's own name.
TEST_F(ReservationRequestsRoad, ShortIdsNameThisMachinesReservations) {
    ASSERT_NO_FATAL_FAILURE(open("BACKFILL"));
    ASSERT_NO_FATAL_FAILURE(bring_in());
    struct Case {
        const char* name;
        const char* program;
        std::vector<std::string> words;
        const char* out;
        const char* log;
    };
    const Case cases[] = {
        {"query by number", "qxqres", {"-R", "2"}, "localhost.2.r",
         "RES: QueryReservationsCmd: send reservation localhost.2.r"},
        {"long query by number and r", "qxqres", {"-l", "-R", "2.r"}, "=============== Reservation localhost.2.r",
         "RES: QueryReservationsCmd: Reservation localhost.1.r is not on the specified list."},
        {"change by number", "qxchres", {"-s", "yes", "-R", "2"}, "change reservation localhost.2.r has been sent",
         "RES: reservation localhost.2.r last modified by"},
        {"remove by number and r", "qxrmres", {"-R", "1.r"}, "",
         "RES: RemoveReservationCmd: the state of Reservation localhost.1.r has been changed to CANCEL."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        road::Outcome o = command(c.program, c.words);
        EXPECT_EQ(o.status, 0) << o.out;
        EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
        EXPECT_TRUE(log_has(c.log)) << log();
    }
}

// Each waiting step bound to a reservation is one of its job steps in the
// long listing, whether bound firmly or softly (and by a short id).
TEST_F(ReservationRequestsRoad, TheLongListingShowsFirmAndSoftBoundSteps) {
    pid_t schedd = -1;
    ASSERT_NO_FATAL_FAILURE(open_with_schedd(schedd));
    struct Case {
        const char* method;
        const char* given;
        const char* id;
    };
    for (const Case& c : {Case{"firm", "1", "localhost.1.r"}, Case{"soft", "localhost.2.r", "localhost.2.r"}}) {
        SCOPED_TRACE(c.method);
        const std::string job = qxsubmit(dir_ + "/quick.cmd");
        ASSERT_FALSE(job.empty());
        const std::string step = job + ".0";
        ASSERT_TRUE(log_has(step)) << log();
        road::Outcome bound = command("qxbind", {"-m", c.method, "-R", c.given, job});
        EXPECT_EQ(bound.status, 0) << bound.out;
        ASSERT_TRUE(eventually([&] { return log_has("RES: JobBindCmd: step " + step + "\n"); }, 10)) << log();
        const std::string l = qxqres({"-l", "-R", c.id}).out;
        EXPECT_NE(l.find("Job Steps: 1\n"), std::string::npos) << l;
        EXPECT_NE(l.find("                   " + step + "\n"), std::string::npos) << l;
    }
    kill_program(schedd, "schedd.localhost");
}

// Under the default scheduler every reservation request answers -14 and
// nothing is read or changed; the query finds no reservation to report.
TEST_F(ReservationRequestsRoad, TheDefaultSchedulerRefusesEveryRequest) {
    ASSERT_NO_FATAL_FAILURE(open("HOLD_AND_DEFER"));
    EXPECT_NE(command("qxrmres", {"-R", "localhost.1.r"}).status, 0);
    EXPECT_TRUE(log_has("RES: RemoveReservationCmd: RESERVATION_NOT_SUPPORTED: Advance Reservation does not support the "
                        "HOLD_AND_DEFER scheduler.")) << log();
    EXPECT_NE(command("qxbind", {"-R", "localhost.1.r", "localhost.1"}).status, 0);
    EXPECT_TRUE(log_has("RES: JobBindCmd: RESERVATION_NOT_SUPPORTED: Advance Reservation does not support the "
                        "HOLD_AND_DEFER scheduler.")) << log();
    road::Outcome q = qxqres();
    EXPECT_EQ(q.status, 0) << q.out;
    EXPECT_EQ(q.out, "qxqres: There is currently no reservation status to report.\n");
}

}  // namespace
