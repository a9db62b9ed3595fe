// Why a step of the default scheduler waits, as qxq -s tells it, when the machines that offer its class cannot take it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/RoadTest.h"
#include "support/Ports.h"

namespace {

using road::Outcome;
using road::read_file;

const char* const kNoMachine = "No machine can be used to run this job step.";

// A master on the test's own ports starts the negotiator, the schedd and
// localhost's startd, which offers class small; class unrun is offered by
// no machine. qxctl reaches the machine through that master.
class WaitReasonsRoad : public road::RoadTest {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("waitreasons"));
        const int master_port = qxtest::reserve_port();
        const std::string settings = std::string() +
            "MASTER_STREAM_PORT = " + std::to_string(master_port) + "\nMASTER = " QX_MASTER_BIN
            "\nMASTER_LOG = $(COMM)/MasterLog\nNEGOTIATOR = " QX_NEGOTIATOR_BIN "\nSCHEDD = " QX_SCHEDD_BIN
            "\nSTARTD = " QX_STARTD_BIN "\nSTARTER = " QX_STARTD_BIN "\nSTARTER_LOG = $(COMM)/StarterLog\n"
            "NEGOTIATOR_INTERVAL = 1\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n"
            "small: type = class\n    wall_clock_limit = 0:05:00\nunrun: type = class\n"
            "localhost: type = machine\n    class = small(2)\n" +
            machine_lines();
        ASSERT_TRUE(road::write_config(dir_, road::cluster_head(dir_, road::user_name(), ports_) + settings));
        master_ = programs_->start({QX_MASTER_BIN, "-f", "-q"}, "master.out");
        ASSERT_TRUE(socket_up("schedd.localhost", 30)) << read_file(dir_ + "/master.out");
        ASSERT_TRUE(startd_known("localhost")) << log();
    }

    // Further keywords of localhost's stanza.
    virtual std::string machine_lines() const { return ""; }

    void TearDown() override {
        if (master_ > 0) programs_->stop_started(master_, SIGTERM);
        RoadTest::TearDown();
    }

    // A step of `job_class` that writes a marker when it runs.
    std::string submit(const std::string& name, const std::string& job_class) {
        const std::string file = dir_ + "/" + name + ".cmd";
        std::ofstream(file) << "#QX class = " << job_class << "\n#QX executable = /bin/sh\n#QX arguments = -c 'touch "
                            << dir_ << "/" << name << ".ran'\n#QX queue\n";
        return qxsubmit(file) + ".0";
    }
    bool ran(const std::string& name) {
        return road::eventually([&] { return ::access((dir_ + "/" + name + ".ran").c_str(), F_OK) == 0; }, 30);
    }
    void qxctl(const std::vector<std::string>& words) {
        Outcome r = command("qxctl", words);
        ASSERT_EQ(r.status, 0) << r.out;
    }

    const road::ClusterPorts ports_;
    pid_t master_ = -1;
};

// Localhost's startd is up, but the machine stays off the server list.
struct OffTheList {
    const char* name;
    const char* stanza;
    const char* reason;
};

class WaitReasonsOffTheList : public WaitReasonsRoad, public ::testing::WithParamInterface<OffTheList> {
protected:
    std::string machine_lines() const override { return GetParam().stanza; }
};

}  // namespace

// A class that no machine offers is named so, instead of "waiting to be scheduled".
TEST_F(WaitReasonsRoad, AClassNoMachineOffersIsNamed) {
    const std::string step = submit("unrun", "unrun");
    ASSERT_FALSE(step.empty());
    EXPECT_TRUE(says(step, "No machine offers job class unrun.")) << last << log();
    EXPECT_NE(last.find("1 machine does not support job class unrun."), std::string::npos) << last;
    EXPECT_NE(last.find(kNoMachine), std::string::npos) << last;
    EXPECT_EQ(last.find("waiting to be scheduled"), std::string::npos) << last;
}

// The only machine of the class is drained, first the class there and then
// the whole startd: qxq -s names the drain; each resume lets the step run.
TEST_F(WaitReasonsRoad, ADrainOfTheOnlyMachineIsNamed) {
    struct Case {
        const char* name;
        std::vector<std::string> drain, resume;
        std::vector<std::string> reasons;
    };
    const Case kCases[] = {
        {"class drained",
         {"drain", "startd", "small"},
         {"resume", "startd", "small"},
         {"Machine localhost cannot be used: job class small is drained there.",
          "1 machine has drained job class small."}},
        {"startd drained",
         {"drain", "startd"},
         {"resume", "startd"},
         {"Machine localhost cannot be used: its startd is drained.", "1 machine is drained."}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The drain reaches the negotiator after qxctl returns: a step
        // submitted before it would run.
        const size_t from = log().size();
        ASSERT_NO_FATAL_FAILURE(qxctl(c.drain));
        ASSERT_TRUE(log_has("Deleting machine localhost from server list", -1, from)) << log();
        const std::string name = c.drain.size() == 3 ? "class" : "startd";
        const std::string step = submit(name, "small");
        ASSERT_FALSE(step.empty());
        for (const std::string& reason : c.reasons) EXPECT_TRUE(says(step, reason)) << last << log();
        EXPECT_NE(last.find(kNoMachine), std::string::npos) << last;
        EXPECT_EQ(last.find("waiting to be scheduled"), std::string::npos) << last;
        ASSERT_NO_FATAL_FAILURE(qxctl(c.resume));
        EXPECT_TRUE(ran(name)) << log();
    }
}

// What keeps a machine whose startd is up off the server list is named, not
// the state of its startd.
TEST_P(WaitReasonsOffTheList, TheReasonIsNamed) {
    const std::string step = submit("off", "small");
    ASSERT_FALSE(step.empty());
    EXPECT_TRUE(says(step, GetParam().reason)) << last << log();
    EXPECT_NE(last.find("1 machine is not available."), std::string::npos) << last;
    EXPECT_EQ(last.find("its startd is"), std::string::npos) << last;
}

INSTANTIATE_TEST_SUITE_P(
    Admission, WaitReasonsOffTheList,
    ::testing::Values(
        OffTheList{"StartFalse", "    start = (Cpus < 0)\n",
                   "Machine localhost cannot be used: its START expression is false."},
        OffTheList{"NoInitiators", "    max_starters = 0\n",
                   "Machine localhost cannot be used: it has no initiators."}),
    [](const ::testing::TestParamInfo<OffTheList>& info) { return std::string(info.param.name); });
