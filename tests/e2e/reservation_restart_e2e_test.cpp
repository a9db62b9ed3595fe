// Reservations on the real daemons across kill -9 of the negotiator, the schedd and both, and a recurring one run to its end.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/ReservationSyncClient.h"
#include "e2e/RoadTest.h"
#include "job/reservation/RecurringSchedule.h"

namespace {

using road::count;
using road::eventually;

constexpr const char* kId = "localhost.1.r";

class ReservationRestartRoad : public road::RoadTest {
protected:
    // localhost runs the schedd and no job; sim1 and sim2, simulated by its
    // startd, run one step of class small each.
    void open(const std::string& name) {
        ASSERT_NO_FATAL_FAILURE(open_dir(name));
        road::ClusterLogs logs;
        logs.negotiator += " D_RESERVATION";
        ASSERT_TRUE(road::write_config(
            dir_, road::cluster_head(dir_, road::user_name(), ports_, logs) + "SPOOL = " + dir_ +
                      "/spool\nSCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_INTERVAL = 2\n"
                      "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 4\n"
                      "default: type = machine\n    class = small(1)\nsmall: type = class\nlocalhost: type = machine\n"
                      "    class = none(1)\n    schedd_runs_here = true\n" +
                      road::simulated_machines(2)));
        // Simulated on sim1, it runs 500 s: it ends before the reservation
        // does, or it may not start in it.
        std::ofstream(dir_ + "/long.cmd") << "#QX class = small\n#QX hold = user\n#QX wall_clock_limit = 0:10:00\n"
                                             "#QX executable = /bin/sleep\n#QX arguments = 500\n#QX queue\n";
    }
    // The mail files in the mail spool (COMM/mail).
    int mails() {
        int n = 0;
        if (DIR* d = ::opendir((dir_ + "/mail").c_str())) {
            while (dirent* e = ::readdir(d)) n += std::string(e->d_name).rfind("mail.", 0) == 0;
            ::closedir(d);
        }
        return n;
    }
    // How often the startd started `step`.
    int starts(const std::string& step) { return count(road::read_file(dir_ + "/StartdLog"), "Step " + step + " started on"); }
    void close() {
        programs_.reset();
        road::drop_test_dir(dir_, HasFailure());
        dir_.clear();
        negotiator_ = schedd_ = -1;
    }
    void start_negotiator() {
        negotiator_ = RoadTest::start_negotiator();
        ASSERT_TRUE(socket_up("negotiator_unix_stream_socket"));
    }
    void start_schedd() {
        schedd_ = RoadTest::start_schedd();
        ASSERT_TRUE(socket_up("schedd.localhost"));
    }
    // The negotiator and the startd, then `r` brought in by 132, then the
    // schedd, which takes the reservation over in its own first sync.
    void start_with(Reservation* r) {
        ASSERT_NO_FATAL_FAILURE(start_negotiator());
        start_local_startd();
        for (const char* m : {"sim1", "sim2"}) ASSERT_TRUE(startd_known(m, 30)) << m;
        const bool whole = road::send_reservation_sync(ports_.negotiator, daemon_test::own_credential(132), {r}).whole;
        r->rel_ref("road::sync_reservation");
        ASSERT_TRUE(whole);
        ASSERT_TRUE(log_has(std::string("RES_SYNC: Reservation ") + kId + " registered in state WAITING")) << log();
        ASSERT_NO_FATAL_FAILURE(start_schedd());
        ASSERT_TRUE(eventually([&] { return schedd_log().find(std::string("RES: reservation ") + kId +
                                                              " taken from the negotiator") != std::string::npos; },
                               15))
            << schedd_log();
    }

    // The schedd holds the binding of `step` (qxq -x asks the schedd): the
    // negotiator's order 126 has arrived, so a kill now loses nothing.
    bool bound_at_schedd(const std::string& step) {
        return eventually([&] { return command("qxq", {"-x", "-l", step}).out.find(kId) != std::string::npos; }, 15);
    }
    std::string listing() {
        const road::Outcome r = command("qxqres", {"-l"});
        return r.status == 0 ? r.out : "qxqres failed: " + r.out;
    }
    std::string jobs() {
        const road::Outcome r = command("qxq", {});
        return r.status == 0 ? r.out : "qxq failed: " + r.out;
    }

    road::ClusterPorts ports_;
};

// What is killed; the negotiator's log says how the sync decided.
struct KillCase {
    const char* name;
    bool negotiator;
    bool schedd;
    // Logged once more by the sync after the restart.
    std::string decided;
};

// For a waiting reservation and for an active one with a bound step
// running, each kill in turn: afterwards `qxqres -l` and `qxq` list what
// they did before (state, machines, bound steps), the step ran once and
// every copy is the one kept before.
TEST_F(ReservationRestartRoad, AReservationComesBackWholeAfterKillsOfEitherDaemonOrBoth) {
    REQUIRE_MUNGE();
    const std::string registered = std::string("RES_SYNC: Reservation ") + kId + " registered in state ";
    for (const bool active : {false, true}) {
        SCOPED_TRACE(active ? "active with a bound step running" : "waiting");
        const std::string state = active ? "ACTIVE" : "WAITING";
        const KillCase kCases[] = {
            // The schedd's copy is the only one: taken over in its state.
            {"the negotiator", true, false, registered + state},
            // The negotiator's copy is as new as the schedd's: nothing goes back.
            {"the schedd", false, true, "RES_SYNC: Received 1 reservations from schedd on localhost, sent 0."},
            {"both", true, true, registered + state},
        };
        ASSERT_NO_FATAL_FAILURE(open(active ? "reskill-active" : "reskill-waiting"));
        const time_t start = ::time(nullptr) + (active ? 20 : 3600);
        Reservation* r = road::sync_reservation(kId, road::user_name(), "localhost", start, 900, {"sim1"});
        r->setup_time = start - 2;
        ASSERT_NO_FATAL_FAILURE(start_with(r));

        const std::string job = qxsubmit(dir_ + "/long.cmd");
        ASSERT_FALSE(job.empty());
        const std::string step = job + ".0";
        const road::Outcome bound = command("qxbind", {"-R", kId, job});
        ASSERT_EQ(bound.status, 0) << bound.out;
        ASSERT_TRUE(log_has("RES: JobBindCmd: step " + step + "\n")) << log();
        ASSERT_TRUE(bound_at_schedd(step)) << schedd_log();
        if (active) {
            ASSERT_TRUE(log_has(std::string("the state of Reservation ") + kId + " has been changed to ACTIVE", 30))
                << log();
            ASSERT_EQ(command("qxhold", {"-r", job}).status, 0);
            ASSERT_TRUE(eventually([&] { return starts(step) == 1; }, 30)) << log();
            ASSERT_TRUE(says(step, "Running")) << last;
        }
        std::string before = listing();
        ASSERT_NE(before.find("Status: " + state), std::string::npos) << before;
        ASSERT_NE(before.find("sim1"), std::string::npos) << before;
        ASSERT_NE(before.find(step), std::string::npos) << "the bound step is listed\n" << before;
        const std::string queue = jobs();
        ASSERT_NE(queue.find(active ? " R " : " H "), std::string::npos) << queue;

        for (const KillCase& c : kCases) {
            SCOPED_TRACE(c.name);
            const int decided = count(log(), c.decided);
            if (c.negotiator) kill_program(negotiator_, "negotiator_unix_stream_socket");
            if (c.schedd) kill_program(schedd_, "schedd.localhost");
            if (c.negotiator) {
                ASSERT_NO_FATAL_FAILURE(start_negotiator());
            }
            if (c.schedd) {
                ASSERT_NO_FATAL_FAILURE(start_schedd());
            }
            ASSERT_TRUE(eventually([&] { return count(log(), c.decided) > decided; }, 30)) << log();
            // The step comes back with the jobs, the reservation with the sync:
            // the listings settle on what they were.
            std::string after;
            EXPECT_TRUE(eventually([&] { return (after = listing()) == before && jobs() == queue; }, 30))
                << "before:\n" << before << "after:\n" << after << "jobs before:\n" << queue << "jobs after:\n" << jobs();
            before = after;
        }
        EXPECT_EQ(count(log(), registered), 3) << "one copy for each negotiator that started\n" << log();
        EXPECT_EQ(starts(step), active ? 1 : 0) << "the bound step started once";
        EXPECT_EQ(count(schedd_log(), "RES: reservation " + std::string(kId) + " (type"), 0) << "never removed";
        close();
    }
}

// A reservation that ended while both daemons were down is not taken back:
// the schedd is told to drop it, nobody is mailed, and the step bound to it
// waits on the orphan path.
TEST_F(ReservationRestartRoad, AReservationThatEndedWhileBothWereDownIsDropped) {
    REQUIRE_MUNGE();
    ASSERT_NO_FATAL_FAILURE(open("resended"));
    const time_t start = ::time(nullptr) + 20;
    ASSERT_NO_FATAL_FAILURE(start_with(road::sync_reservation(kId, road::user_name(), "localhost", start, 5, {"sim1"})));
    const std::string job = qxsubmit(dir_ + "/long.cmd");
    ASSERT_FALSE(job.empty());
    ASSERT_EQ(command("qxbind", {"-R", kId, job}).status, 0);
    ASSERT_TRUE(log_has("RES: JobBindCmd: step " + job + ".0\n")) << log();
    ASSERT_TRUE(bound_at_schedd(job + ".0")) << schedd_log();
    ASSERT_LT(::time(nullptr), start - 1) << "too slow to kill them before it starts";
    kill_central();
    ASSERT_TRUE(eventually([&] { return ::time(nullptr) > start + 5; }, 30));
    ASSERT_NO_FATAL_FAILURE(start_negotiator());
    ASSERT_NO_FATAL_FAILURE(start_schedd());
    EXPECT_TRUE(eventually([&] { return schedd_log().find(std::string("RES: reservation ") + kId + " (type 0) removed") !=
                                        std::string::npos; },
                           30))
        << schedd_log();
    EXPECT_TRUE(log_has(std::string("RES: enqueue_step_reservation: Reservation ") + kId + " doesn't exist. Step " + job +
                        ".0 has been added to the orphanpath."))
        << log();
    EXPECT_EQ(count(log(), std::string("RES_SYNC: Reservation ") + kId + " registered"), 1) << log();
    EXPECT_EQ(command("qxqres", {}).out.find(kId), std::string::npos);
    EXPECT_EQ(mails(), 0) << "an ended reservation goes without mail";
}

// Later occurrences of an hourly reservation cancelled with qxrmres, by id
// and by a window: the schedd's copy keeps them cancelled, so a negotiator
// killed and started again takes it over without making them again.
TEST_F(ReservationRestartRoad, CancelledOccurrencesStayCancelledAfterTheNegotiatorRestarts) {
    REQUIRE_MUNGE();
    ASSERT_NO_FATAL_FAILURE(open("rescancel"));
    RecurringSchedule hourly;
    ASSERT_EQ(hourly.set(string("0 * * * *"), ::time(nullptr) + 600), 0);
    Reservation* r = road::sync_reservation(kId, road::user_name(), "localhost", hourly.timeAtIndex(0), 900, {"sim1"});
    r->recurring = 1;
    r->reservation_type = 1;
    r->schedule = hourly;
    r->expiration = hourly.timeAtIndex(6);
    ASSERT_NO_FATAL_FAILURE(start_with(r));
    const std::string id = kId;
    const road::Outcome removed = command("qxrmres", {"-R", id + ".2", id + ".4"});
    ASSERT_EQ(removed.status, 0) << removed.out;
    // Occurrence 5 by a window of ten minutes on each side of its start.
    const auto clock = [](time_t t) {
        char text[32];
        std::strftime(text, sizeof text, "%m/%d %H:%M", std::localtime(&t));
        return std::string(text);
    };
    const road::Outcome window = command("qxrmres", {"-R", id, "-b", clock(hourly.timeAtIndex(5) - 600), "-e",
                                                     clock(hourly.timeAtIndex(5) + 600)});
    ASSERT_EQ(window.status, 0) << window.out;
    for (const char* n : {"2", "4", "5"})
        ASSERT_TRUE(eventually([&] { return schedd_log().find(std::string("RES: occurrence ") + n + " of reservation " +
                                                              kId) != std::string::npos; },
                               15))
            << schedd_log();
    const std::string before = listing();
    ASSERT_NE(before.find("Canceled OIDs: 2 4 5 "), std::string::npos) << before;
    const std::string registered = std::string("RES_SYNC: Reservation ") + kId + " registered in state WAITING";
    const int once = count(log(), registered);
    kill_program(negotiator_, "negotiator_unix_stream_socket");
    ASSERT_NO_FATAL_FAILURE(start_negotiator());
    ASSERT_TRUE(eventually([&] { return count(log(), registered) > once; }, 30)) << log();
    std::string after;
    EXPECT_TRUE(eventually([&] { return (after = listing()) == before; }, 20))
        << "before:\n" << before << "after:\n" << after;
}

// A reservation every minute for 15 seconds, its second occurrence
// interrupted and its schedule expiring after the third: occurrences 0 and
// 2 go active at their minutes and end (kill -9 of both daemons in between
// changes nothing), 1 never comes, the schedd hears of each end, and when
// the schedule runs out the reservation completes and
// leaves the registry with its counts given back (the next one brought in
// counts one reservation for the cluster and the user).
TEST_F(ReservationRestartRoad, ARecurringReservationRunsItsOccurrencesToTheEndOfItsSchedule) {
    REQUIRE_MUNGE();
    ASSERT_NO_FATAL_FAILURE(open("resrecur"));
    RecurringSchedule every_minute;
    ASSERT_EQ(every_minute.set(string("* * * * *"), ::time(nullptr) + 2), 0);
    // The first minute must leave time to start the daemons before it.
    const int first = every_minute.timeAtIndex(0) - ::time(nullptr) < 20 ? 1 : 0;
    const time_t at[] = {every_minute.timeAtIndex(first), every_minute.timeAtIndex(first + 1),
                         every_minute.timeAtIndex(first + 2)};
    Reservation* r = road::sync_reservation(kId, road::user_name(), "localhost", at[0], 15, {"sim1"});
    r->recurring = 1;
    r->reservation_type = 1;
    r->schedule = every_minute;
    r->interrupted_occurrences.insert(first + 1);
    r->expiration = at[2] + 20;
    ASSERT_NO_FATAL_FAILURE(start_with(r));
    ASSERT_TRUE(log_has("cur_total_reservations = 1 for cluster, 1 for User " + road::user_name())) << log();
    ASSERT_LT(::time(nullptr), at[0]) << "started too slowly for its first minute";

    // Occurrence n goes active at its minute (polled every 200 ms) and ends.
    const auto runs = [&](int n, time_t when) {
        const std::string id = std::string(kId) + "." + std::to_string(n);
        ASSERT_TRUE(log_has("the state of Reservation " + id + " has been changed to ACTIVE",
                            static_cast<int>(when - ::time(nullptr)) + 20))
            << log();
        const time_t seen = ::time(nullptr);
        EXPECT_GE(seen, when) << id << " went active early";
        EXPECT_LE(seen, when + 5) << id << " went active late";
        ASSERT_TRUE(log_has("the state of Reservation " + id + " has been changed to COMPLETE", 30)) << log();
        EXPECT_TRUE(eventually([&] { return schedd_log().find("RES: occurrence " + std::to_string(n) + " of reservation " +
                                                              kId + " has ended") != std::string::npos; },
                               15))
            << schedd_log();
    };
    ASSERT_NO_FATAL_FAILURE(runs(first, at[0]));
    // Both die in the interrupted minute: the schedd's copy, whose last
    // occurrence has ended, brings back the one that comes next.
    const std::string coming = std::string(kId) + "." + std::to_string(first + 2);
    ASSERT_TRUE(log_has("RES: processRecurringReservation: Create a new occurrence " + coming + " .")) << log();
    const std::string before = listing();
    ASSERT_NE(before.find("(" + std::to_string(first + 2) + ")"), std::string::npos) << before;
    kill_central();
    ASSERT_NO_FATAL_FAILURE(start_negotiator());
    ASSERT_NO_FATAL_FAILURE(start_schedd());
    std::string after;
    EXPECT_TRUE(eventually([&] { return (after = listing()) == before; }, 20)) << "before:\n" << before << "after:\n" << after;
    ASSERT_LT(::time(nullptr), at[2]) << "restarted too slowly for the next occurrence";
    ASSERT_NO_FATAL_FAILURE(runs(first + 2, at[2]));
    const std::string skipped = std::string(kId) + "." + std::to_string(first + 1);
    EXPECT_EQ(count(log(), "Reservation " + skipped + " "), 0) << "the interrupted occurrence never came\n" << log();

    ASSERT_TRUE(log_has(std::string("RES: ReservationRemoveQueue::process: Reservation ") + kId +
                            " has reached its remove time",
                        40))
        << log();
    EXPECT_TRUE(eventually([&] { return command("qxqres", {}).out.find(kId) == std::string::npos; }, 15));
    const std::string one = "cur_total_reservations = 1 for cluster, 1 for User " + road::user_name();
    const int counted = count(log(), one);
    Reservation* next =
        road::sync_reservation("localhost.2.r", road::user_name(), "localhost", ::time(nullptr) + 3600, 600, {"sim2"});
    ASSERT_TRUE(road::send_reservation_sync(ports_.negotiator, daemon_test::own_credential(132), {next}).whole);
    next->rel_ref("road::sync_reservation");
    ASSERT_TRUE(log_has("RES: Adding reservation localhost.2.r")) << log();
    EXPECT_EQ(count(log(), one), counted + 1) << "the ended one counts no more\n" << log();
}

}  // namespace
