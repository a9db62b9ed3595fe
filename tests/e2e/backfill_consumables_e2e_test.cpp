// The backfill scheduler on loopback: a step that waits only for a consumable resource is planned as a top dog, and a later step does not take it away; qxstatus -F shows a floating one in use.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "e2e/RoadTest.h"

namespace {

// One simulated machine, sim1, with initiators to spare: only the
// resource of the case limits what runs on it.
struct Case {
    const char* name;
    const char* config;     // the resource, on sim1 or the cluster's floating one
    const char* resource;   // its name in the jobs
};

class BackfillConsumables : public road::RoadTest, public ::testing::WithParamInterface<Case> {
protected:
    BackfillConsumables() { log_wait_ = change_wait_ = 30; }

    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("bfcons"));
        const Case& c = GetParam();
        ASSERT_TRUE(road::write_cluster_config(
            dir_, std::string("SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REJECT_DEFER = 60\n") +
                      c.config +
                      "default: type = machine\n    class = small(4)\nsmall: type = class\nreal: type = class\n"
                      "localhost: type = machine\n    class = real(1)\n"
                      "sim1: type = machine\n    startd_host = localhost\n    schedd_runs_here = false\n" +
                      (std::string(c.config).find("FLOATING") == std::string::npos
                           ? "    resources = " + std::string(c.resource) + "(100)\n"
                           : std::string())));
        // The running step holds 80 of 100 for 10 s; the waiting one needs
        // 90; the later one needs 20 for 50 s, which would fit now.
        job("holder", 80, 10, "0:00:20");
        job("waiting", 90, 1, "0:00:10");
        job("later", 20, 50, "0:01:30");
    }

    void job(const std::string& name, int amount, int seconds, const std::string& limit) {
        std::ofstream(dir_ + "/" + name + ".cmd")
            << "#QX job_name = " << name << "\n#QX class = small\n#QX executable = /bin/sleep\n#QX arguments = "
            << seconds << "\n#QX wall_clock_limit = " << limit << "\n#QX resources = " << GetParam().resource << "("
            << amount << ")\n#QX queue\n";
    }

    std::string submit(const std::string& name) {
        const std::string job = qxsubmit(dir_ + "/" + name + ".cmd");
        return job.empty() ? "" : job + ".0";
    }
};

// The waiting step is the top dog at the holder's end; the later step,
// which would fit beside the holder, must not start before it.
TEST_P(BackfillConsumables, WaitingStepIsTopDogAndLaterStepWaitsBehindIt) {
    start_negotiator();
    start_local_startd();
    start_schedd();
    ASSERT_TRUE(socket_up("schedd.localhost"));
    ASSERT_TRUE(startd_known("sim1"));
    const std::string holder = submit("holder");
    ASSERT_FALSE(holder.empty());
    ASSERT_TRUE(changed(holder, "Starting(cur)->Running(new)")) << log();
    if (std::string(GetParam().name) == "Floating") {
        // The cluster's listing shows what the running step holds.
        const std::string row = "\nLicence*                       20            100          \n";
        EXPECT_TRUE(road::eventually([&] { return command("qxstatus", {"-F"}).out.find(row) != std::string::npos; }, 5))
            << command("qxstatus", {"-F"}).out;
    }
    const std::string waiting = submit("waiting");
    ASSERT_FALSE(waiting.empty());
    ASSERT_TRUE(says(waiting, "This step is a top-dog.")) << last;
    const std::string later = submit("later");
    ASSERT_FALSE(later.empty());
    ASSERT_TRUE(changed(holder, "Running(cur)->Completed(new)", 40)) << log();
    ASSERT_TRUE(changed(waiting, "Idle(cur)->Pending(new)")) << log();
    ASSERT_TRUE(changed(later, "Idle(cur)->Pending(new)", 40)) << log();
    const std::string text = log();
    EXPECT_GT(road::state_change_at(text, later, "Idle(cur)->Pending(new)"),
              road::state_change_at(text, waiting, "Idle(cur)->Pending(new)"))
        << "the later step took the top dog's resource";
    // The machine's own log orders the holder's end and the top dog's start;
    // the negotiator may hear of the end from the startd before the schedd.
    const std::string machine = road::read_file(dir_ + "/StartdLog");
    const size_t ended = machine.find("Step " + holder + " ended on sim1");
    const size_t started = machine.find("Step " + waiting + " started on sim1");
    ASSERT_NE(ended, std::string::npos) << machine;
    ASSERT_NE(started, std::string::npos) << machine;
    EXPECT_GT(started, ended) << "the top dog started before the holder gave its resource back";
}

INSTANTIATE_TEST_SUITE_P(Resources, BackfillConsumables,
                         ::testing::Values(Case{"Machine", "", "ConsumableMemory"},
                                           Case{"Floating", "FLOATING_RESOURCES = Licence(100)\n", "Licence"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
