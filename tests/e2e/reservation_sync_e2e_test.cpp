// Reservations brought into the real negotiator by 132 and kept by the real schedd: restored after kill -9 of either, and refused from anybody else.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>

#include "e2e/ReservationSyncClient.h"
#include "e2e/RoadTest.h"

namespace {

using road::count;
using road::eventually;

class ReservationSyncRoad : public road::RoadTest {
protected:
    // localhost runs the schedd (or, with `schedd` false, none), sim1 and
    // sim2 are simulated by its startd.
    void open(bool schedd) {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("ressync"));
        road::ClusterLogs logs;
        logs.negotiator += " D_RESERVATION";
        ASSERT_TRUE(road::write_config(
            dir_, road::cluster_head(dir_, road::user_name(), ports_, logs) + "SPOOL = " + dir_ +
                      "/spool\nSCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_INTERVAL = 2\n"
                      "default: type = machine\n    class = small(1)\nsmall: type = class\nlocalhost: type = machine\n    class = none(1)\n    schedd_runs_here = " +
                      (schedd ? "true" : "false") + "\n" +
                      road::simulated_machines(2)));
    }
    // 132 as this host's schedd with one waiting reservation of sim1 an hour ahead.
    road::SyncAnswer bring_in(const std::string& credential) {
        Reservation* r = road::sync_reservation("localhost.1.r", road::user_name(), "localhost", ::time(nullptr) + 3600,
                                                600, {"sim1"});
        road::SyncAnswer a = road::send_reservation_sync(ports_.negotiator, credential, {r});
        r->rel_ref("road::sync_reservation");
        return a;
    }
    int synced(const std::string& text) { return count(log(), text); }

    road::ClusterPorts ports_;
    pid_t negotiator_ = -1, schedd_ = -1;
};

constexpr const char* kTaken = "RES_SYNC: Received 1 reservations from schedd on localhost, sent 0.";
constexpr const char* kRegistered = "RES_SYNC: Reservation localhost.1.r registered in state WAITING on 1 machine(s)";

// A reservation the client brings in goes to the schedd when it starts
// (the negotiator's 131 finds the schedd lacks it); after kill -9 of the
// negotiator, then of the schedd, the schedd's copy brings it back each
// time, in the same state on the same machine.
TEST_F(ReservationSyncRoad, AReservationBroughtInComesBackAfterKillsOfEitherDaemon) {
    ASSERT_NO_FATAL_FAILURE(open(true));
    negotiator_ = start_negotiator();
    ASSERT_TRUE(socket_up("negotiator_unix_stream_socket"));
    road::SyncAnswer a = bring_in(daemon_test::own_credential(132));
    EXPECT_TRUE(a.whole);
    EXPECT_TRUE(a.returned.empty());
    ASSERT_TRUE(log_has(kRegistered)) << log();

    schedd_ = start_schedd();
    ASSERT_TRUE(socket_up("schedd.localhost"));
    ASSERT_TRUE(log_has("Updating Schedd on localhost with reservation localhost.1.r, which was not received"));
    ASSERT_TRUE(eventually([&] { return schedd_log().find("RES: reservation localhost.1.r taken from the negotiator") !=
                                        std::string::npos; },
                           15))
        << schedd_log();

    kill_program(negotiator_, "negotiator_unix_stream_socket");
    negotiator_ = start_negotiator();
    ASSERT_TRUE(socket_up("negotiator_unix_stream_socket"));
    EXPECT_TRUE(eventually([&] { return synced(kRegistered) >= 2; }, 20)) << log();

    const int before = synced(kTaken);
    kill_program(schedd_, "schedd.localhost");
    schedd_ = start_schedd();
    ASSERT_TRUE(socket_up("schedd.localhost"));
    EXPECT_TRUE(eventually([&] { return synced(kTaken) > before; }, 20)) << log();
    EXPECT_EQ(synced(kRegistered), 2) << "the registered copy is kept, not made again";
}

// A reservation of sim1 brought in a few seconds ahead runs its course on
// its own timers: SETUP, ACTIVE (the schedd is sent the whole reservation),
// COMPLETE (the schedd is told it ended) and out of the registry. A job
// asking for both machines while it is active waits for its end.
TEST_F(ReservationSyncRoad, AReservationRunsItsCourseOnTimeAndHoldsItsMachine) {
    ASSERT_NO_FATAL_FAILURE(open(true));
    negotiator_ = start_negotiator();
    start_local_startd();
    schedd_ = start_schedd();
    ASSERT_TRUE(socket_up("schedd.localhost"));
    ASSERT_TRUE(socket_up("negotiator_unix_stream_socket"));
    for (const char* m : {"sim1", "sim2"}) ASSERT_TRUE(startd_known(m, 30)) << m;
    const time_t start = ::time(nullptr) + 6;
    Reservation* r = road::sync_reservation("localhost.1.r", road::user_name(), "localhost", start, 12, {"sim1"});
    r->setup_time = start - 2;
    road::SyncAnswer a = road::send_reservation_sync(ports_.negotiator, daemon_test::own_credential(132), {r});
    r->rel_ref("road::sync_reservation");
    ASSERT_TRUE(a.whole);
    ASSERT_TRUE(log_has(kRegistered)) << log();

    const std::string res = "Reservation localhost.1.r ";
    ASSERT_TRUE(log_has(res + "has been changed to SETUP", 20)) << log();
    ASSERT_TRUE(log_has("the state of " + res + "has been changed to ACTIVE", 20)) << log();
    EXPECT_GE(::time(nullptr), start);
    EXPECT_TRUE(eventually([&] { return schedd_log().find("RES: reservation localhost.1.r kept in state ACTIVE") !=
                                        std::string::npos; },
                           15))
        << "the schedd is sent the active reservation\n" << schedd_log();

    std::ofstream(dir_ + "/wide.cmd") << "#QX class = small\n#QX job_type = parallel\n#QX node = 2\n#QX tasks_per_node = 1\n"
                                         "#QX executable = /bin/sleep\n#QX arguments = 1\n"
                                         "#QX wall_clock_limit = 0:01:00\n#QX queue\n";
    const std::string job = qxsubmit(dir_ + "/wide.cmd");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";

    ASSERT_TRUE(log_has("the state of " + res + "has been changed to COMPLETE", 30)) << log();
    EXPECT_TRUE(eventually([&] { return schedd_log().find("RES: reservation localhost.1.r (type 0) removed") !=
                                        std::string::npos; },
                           15))
        << "the schedd is told the reservation ended\n" << schedd_log();
    EXPECT_TRUE(log_has("RES: ReservationRemoveQueue::process: " + res + "has reached its remove time", 20)) << log();
    ASSERT_TRUE(changed(step, "Idle(cur)->Pending(new)", 30)) << log();
    const std::string text = log();
    EXPECT_GT(road::state_change_at(text, step, "Idle(cur)->Pending(new)"),
              text.find("the state of " + res + "has been changed to COMPLETE"))
        << "the wide job waited for the reservation's end";
}

// 132 from a machine whose stanza runs no schedd is refused and logged, and
// so is one without a daemon's credential: nothing is registered.
TEST_F(ReservationSyncRoad, ASyncFromAnybodyButAScheddIsRefused) {
    ASSERT_NO_FATAL_FAILURE(open(false));
    negotiator_ = start_negotiator();
    ASSERT_TRUE(socket_up("negotiator_unix_stream_socket"));
    EXPECT_FALSE(bring_in(daemon_test::own_credential(132)).whole);
    EXPECT_TRUE(log_has("ReservationSync from localhost refused: the machine's stanza runs no schedd.")) << log();
    const std::string nobody = daemon_test::nobody_credential(132);
    if (!nobody.empty()) {
        EXPECT_FALSE(bring_in(nobody).whole);
        EXPECT_TRUE(log_has("Refused transaction 132")) << log();
    }
    EXPECT_EQ(synced("RES_SYNC: Received"), 0);
}

}  // namespace
