// TorrixRoad: the real daemons with the simulated Torrix control system and the backfill scheduler.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "e2e/RoadTest.h"

#ifdef QX_TORRIXSIM
namespace road {

// The simulator's directory is dir/sim, its machine 2×2×2 unless a test
// writes sim/machine again before start_cluster().
class TorrixRoad : public RoadTest {
protected:
    TorrixRoad() { log_wait_ = change_wait_ = 30; }

    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("torrixbf"));
        sim_ = dir_ + "/sim";
        ASSERT_EQ(::mkdir(sim_.c_str(), 0755), 0);
        std::ofstream(sim_ + "/machine") << "size 2 2 2\nionodes 2\n";
        ::setenv("QX_TORRIX_SIM_DIR", sim_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("QX_TORRIX_SIM_DIR");
        ::unsetenv("QX_BP_DRAIN_FILE");
        RoadTest::TearDown();
    }
    // `machines`: the machine stanzas; each takes class zb.
    void start_cluster(const std::string& extra = "",
                       const std::string& machines = "localhost: type = machine\n    class = zb(4)\n") {
        ASSERT_TRUE(road::write_cluster_config(
            dir_, "SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REJECT_DEFER = 60\n"
                  "TORRIX_ENABLED = true\nTORRIX_ACTIVE = true\nTORRIX_LIBRARY = " +
                      std::string(QX_TORRIXSIM) + "\n" + extra + machines + "zb: type = class\n"));
        start_negotiator();
        start_local_startd();
        start_schedd();
        ASSERT_TRUE(socket_up("schedd.localhost"));
        ASSERT_TRUE(startd_known("localhost"));
    }
    std::string submit(const std::string& name, const std::string& request, int seconds,
                       const std::string& limit = "0:01:00") {
        const std::string file = dir_ + "/" + name + ".cmd";
        std::ofstream(file) << "#QX job_name = " << name << "\n#QX class = zb\n#QX job_type = torrix\n"
                            << request << "#QX executable = /bin/sleep\n#QX arguments = " << seconds
                            << "\n#QX wall_clock_limit = " << limit << "\n#QX queue\n";
        const std::string job = qxsubmit(file);
        return job.empty() ? "" : job + ".0";
    }
    std::string state() const { return read_file(sim_ + "/state"); }
    // The partition the log says was booted for `step`, with what follows
    // its id on that line; empty when none was.
    std::string booted(const std::string& step, std::string* rest = nullptr) {
        const std::string all = log();
        const size_t boot = all.find(") defined and booted for step " + step + "\n");
        if (boot == std::string::npos) return "";
        const size_t line = all.rfind("ZB: partition ", boot);
        const size_t from = line + 14, to = all.find(' ', from);
        if (rest) *rest = all.substr(to, boot - to);
        return all.substr(from, to - from);
    }

    std::string sim_;
};

}  // namespace road
#endif
