// qxctl reconfig on a running cluster: the master's daemons take the configuration as it now reads.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "e2e/RoadTest.h"
#include "support/Ports.h"

namespace {

using road::Outcome;
using road::read_file;

// A master on ports of the test's own starts the negotiator, the schedd and
// localhost's startd; localhost runs real processes.
class Reconfig : public road::RoadTest {
protected:
    Reconfig() { log_wait_ = change_wait_ = 30; }

    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("reconfig"));
        const int master_port = qxtest::reserve_port();
        settings_ = "MASTER_STREAM_PORT = " + std::to_string(master_port) + "\nMASTER = " QX_MASTER_BIN
                    "\nMASTER_LOG = $(COMM)/MasterLog\nNEGOTIATOR = " QX_NEGOTIATOR_BIN "\nSCHEDD = " QX_SCHEDD_BIN
                    "\nSTARTD = " QX_STARTD_BIN "\nSTARTER = " QX_STARTD_BIN "\nSTARTER_LOG = $(COMM)/StarterLog\n"
                    "SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_INTERVAL = 1\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n"
                    "a: type = class\n    wall_clock_limit = 0:05:00\n";
        ASSERT_TRUE(write("localhost: type = machine\n    class = a(1)\n"));
        master_ = programs_->start({QX_MASTER_BIN, "-f", "-q"}, "master.out");
        ASSERT_TRUE(socket_up("schedd.localhost", 30)) << read_file(dir_ + "/master.out");
        ASSERT_TRUE(startd_known("localhost")) << log();
    }

    // The configuration: the settings, then `stanzas`; the same ports every time.
    bool write(const std::string& stanzas) {
        return road::write_config(dir_, road::cluster_head(dir_, road::user_name(), ports_) + settings_ + stanzas);
    }

    // The master stops the daemons it started.
    void TearDown() override {
        if (master_ > 0) programs_->stop_started(master_, SIGTERM);
        RoadTest::TearDown();
    }

    const road::ClusterPorts ports_;
    std::string settings_;
    pid_t master_ = -1;
};

}  // namespace

// Class b is added to localhost and the cluster reconfigured: a step of b,
// refused before, is taken and runs there.
TEST_F(Reconfig, AClassAddedByAReconfigurationTakesSteps) {
    const std::string cmd = dir_ + "/b.cmd";
    std::ofstream(cmd) << "#QX class = b\n#QX executable = /bin/true\n#QX queue\n";
    Outcome r = command("qxsubmit", {cmd});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("the class \"b\" is not defined in this cluster"), std::string::npos) << r.out;

    ASSERT_TRUE(
        write("b: type = class\n    wall_clock_limit = 0:05:00\nlocalhost: type = machine\n    class = a(1) b(1)\n"));
    r = command("qxctl", {"reconfig"});
    ASSERT_EQ(r.status, 0) << r.out;
    // The schedd takes the step once it has read the configuration again.
    std::string job;
    ASSERT_TRUE(road::eventually(
        [&] {
            r = command("qxsubmit", {cmd});
            job = road::submitted_job(r.out);
            return r.status == 0 && !job.empty();
        },
        30))
        << r.out;
    EXPECT_TRUE(changed(job + ".0", "Running(cur)->Completed(new)")) << log();
}

// A value that the daemons would refuse, in the stanza of another machine:
// qxctl says so and asks no master to read the configuration again.
TEST_F(Reconfig, AConfigurationTheDaemonsWouldRefuseIsNotSent) {
    ASSERT_TRUE(write("localhost: type = machine\n    class = a(1)\nnode2: type = machine\n    max_starters = many\n"));
    for (const char* keyword : {"reconfig", "recycle"}) {
        SCOPED_TRACE(keyword);
        const Outcome r = command("qxctl", {keyword});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("max_starters: \"many\" is not an integer"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Sent"), std::string::npos) << r.out;
    }
    const std::string master_log = read_file(dir_ + "/MasterLog");
    EXPECT_EQ(master_log.find("Got RECONFIG"), std::string::npos) << master_log;
    EXPECT_EQ(master_log.find("Got RECYCLE"), std::string::npos) << master_log;
}
