// Reservations brought into the real negotiator by 132 and kept by the real schedd: restored after kill -9 of either, and refused from anybody else.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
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
        ASSERT_TRUE(road::write_config(
            dir_, road::cluster_head(dir_, road::user_name(), ports_) + "SPOOL = " + dir_ +
                      "/spool\nSCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_INTERVAL = 2\n"
                      "localhost: type = machine\n    schedd_runs_here = " + (schedd ? "true" : "false") + "\n" +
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
