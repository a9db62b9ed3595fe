// MakeReservationRoad: a backfill cluster of four simulated machines on loopback for the reservation commands.
#pragma once

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/RoadTest.h"

namespace road {

// A time `ahead` seconds from now as qxmkres takes it, rounded up to a
// whole minute.
inline std::vector<std::string> at(time_t ahead) { return reservation_time(ahead); }

// The id qxmkres printed ("The reservation <id> has been successfully made.").
inline std::string made(const Outcome& o) {
    const std::string lead = "The reservation ";
    const size_t a = o.out.find(lead);
    if (o.status != 0 || a == std::string::npos) return "";
    const size_t b = o.out.find(' ', a + lead.size());
    return o.out.substr(a + lead.size(), b - a - lead.size());
}

class MakeReservationRoad : public RoadTest {
protected:
    MakeReservationRoad() { log_wait_ = change_wait_ = 30; }

    // localhost runs the schedd and the startd that simulates sim1..sim4;
    // the test's user is no administrator and may hold `user_limit`
    // reservations; no group "chem" is configured.
    void open(int user_limit = 3) {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("mkres"));
        ClusterLogs logs;
        logs.negotiator += " D_RESERVATION";
        ASSERT_TRUE(write_config(
            dir_, cluster_head(dir_, "qxresadmin", ports_, logs) + "SPOOL = " + dir_ +
                      "/spool\nSCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_INTERVAL = " + std::to_string(kCycle) +
                      "\nRESERVATION_SETUP_TIME = " + std::to_string(kSetup) + "\n"
                      "default: type = machine\n    class = small(1)\nsmall: type = class\n"
                      "default: type = user\n    max_reservations = " + std::to_string(user_limit) + "\n"
                      "default: type = group\n    max_reservations = 10\n"
                      "localhost: type = machine\n    class = none(1)\n    schedd_runs_here = true\n" +
                      simulated_machines(4)));
        negotiator_ = start_negotiator();
        start_local_startd();
        schedd_ = start_schedd();
        ASSERT_TRUE(socket_up("schedd.localhost"));
        ASSERT_TRUE(socket_up("negotiator_unix_stream_socket"));
        for (const char* m : {"sim1", "sim2", "sim3", "sim4"}) ASSERT_TRUE(startd_known(m, 30)) << m;
    }
    Outcome qxmkres(const std::vector<std::string>& start, std::vector<std::string> words) {
        std::vector<std::string> all = {"-t"};
        all.insert(all.end(), start.begin(), start.end());
        all.insert(all.end(), words.begin(), words.end());
        return command("qxmkres", all);
    }
    // A job of one step of class small that sleeps `seconds` on one
    // machine within `limit`; `more` are further lines of its command file.
    std::string submit(const std::string& name, int seconds, const std::string& more = "",
                       const std::string& limit = "0:01:00") {
        std::ofstream(dir_ + "/" + name + ".cmd")
            << "#QX class = small\n#QX executable = /bin/sleep\n#QX arguments = " << seconds
            << "\n#QX wall_clock_limit = " << limit << "\n" << more << "#QX queue\n";
        return qxsubmit(dir_ + "/" + name + ".cmd");
    }

    // The dispatch cycle's interval and a reservation's setup time, in seconds.
    static constexpr int kCycle = 2, kSetup = 5;
    ClusterPorts ports_;
    pid_t negotiator_ = -1, schedd_ = -1;
};

}  // namespace road
