// The backfill scheduler on loopback: a placed job runs, a job too wide waits with its reasons, small jobs fill in around a top dog.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/RoadTest.h"

namespace {

using road::read_file;

// localhost runs real processes for class "real"; sim1..sim4 are simulated
// by the same startd and take one "small" step each.
class Backfill : public road::RoadTest {
protected:
    Backfill() { log_wait_ = change_wait_ = 30; }

    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("backfill"));
        const std::string machines = road::simulated_machines(4);
        ASSERT_TRUE(road::write_cluster_config(
            dir_, "SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REJECT_DEFER = 60\n"
                  "default: type = machine\n    class = small(1)\nsmall: type = class\nreal: type = class\n"
                  "unrun: type = class\n"
                  "localhost: type = machine\n    class = real(1)\n" +
                      machines));
        script("ran.sh", "echo \"ran as $QX_STEP_ID\"\n");
        job("real", "#QX class = real\n#QX wall_clock_limit = 0:05:00\n#QX executable = " + dir_ +
                        "/ran.sh\n#QX output = " + dir_ + "/real.out\n");
        job("huge", parallel(5, 1, "0:01:00"));
        job("long", parallel(3, 20, "0:00:30"));
        job("wide", parallel(2, 1, "0:00:30"));
        job("four", parallel(4, 1, "0:00:30"));
        job("unrun", "#QX class = unrun\n#QX wall_clock_limit = 0:01:00\n#QX executable = /bin/true\n");
        job("small", "#QX class = small\n#QX executable = /bin/sleep\n#QX arguments = 1\n"
                     "#QX wall_clock_limit = 0:00:05\n");
    }

    static std::string parallel(int nodes, int seconds, const std::string& limit) {
        return "#QX class = small\n#QX job_type = parallel\n#QX node = " + std::to_string(nodes) +
               "\n#QX tasks_per_node = 1\n#QX executable = /bin/sleep\n#QX arguments = " + std::to_string(seconds) +
               "\n#QX wall_clock_limit = " + limit + "\n";
    }
    void job(const std::string& name, const std::string& body) {
        std::ofstream(dir_ + "/" + name + ".cmd") << "#QX job_name = " << name << "\n" << body << "#QX queue\n";
    }

    void start_cluster() {
        start_negotiator();
        start_local_startd();
        start_schedd();
        ASSERT_TRUE(socket_up("schedd.localhost"));
        for (const char* m : {"localhost", "sim1", "sim2", "sim3", "sim4"}) ASSERT_TRUE(startd_known(m)) << m;
    }

    // The first step of the job qxsubmit reports, empty when it failed.
    std::string submit(const std::string& name) {
        const std::string job = qxsubmit(dir_ + "/" + name + ".cmd");
        return job.empty() ? "" : job + ".0";
    }

};

// A job the cycle places runs as a real process and completes; a job wider
// than the cluster is told why it waits, and that it cannot be a top dog.
TEST_F(Backfill, PlacedJobRunsAndTooWideJobSaysWhy) {
    start_cluster();
    const std::string real = submit("real");
    const std::string huge = submit("huge");
    ASSERT_FALSE(real.empty());
    ASSERT_FALSE(huge.empty());
    ASSERT_TRUE(changed(real, "Running(cur)->Completed(new)")) << log();
    EXPECT_EQ(read_file(dir_ + "/real.out"), "ran as " + real + "\n");
    ASSERT_TRUE(says(huge, "Not enough resources to start now.")) << last;
    EXPECT_TRUE(says(huge, "Not enough resources for this step as top-dog.")) << last;
    // Its map's reasons come first (localhost runs only "real"), then what the cycle found.
    EXPECT_TRUE(says(huge, "Minimum initiators needed: 1 per machine, 5 total.\n"
                           "Machine localhost does not support job class small.\n"
                           "1 machine does not support job class small.\n"
                           "Not enough resources to start now.\n"))
        << last;
    EXPECT_EQ(road::state_change_at(log(), huge, "Idle(cur)->Pending(new)"), std::string::npos);
    EXPECT_TRUE(log_has("QX: Do_hard_dispatching_time = "));
}

// A step of a class no machine runs is told so by its machine map, each
// line once however many cycles pass, without a placement or a top-dog
// search, whose texts would say only that no machine was free.
TEST_F(Backfill, AStepNoMachineCanTakeSaysWhatItsMapFound) {
    start_cluster();
    const std::string step = submit("unrun");
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(says(step, "5 machines do not support job class unrun.")) << last;
    // The negotiator cycles every second: three more go by.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(says(step, "5 machines do not support job class unrun.")) << last;
    EXPECT_EQ(road::count(last, "Minimum initiators needed: 1 per machine, 1 total."), 1) << last;
    EXPECT_EQ(road::count(last, "does not support job class unrun."), 1) << last;
    EXPECT_EQ(road::count(last, "5 machines do not support job class unrun."), 1) << last;
    EXPECT_EQ(last.find("Not enough resources"), std::string::npos) << last;
}

// Regression: a startd whose reports carried no configuration time had the
// negotiator set its machines' initiators, and rebuild every step's machine
// map, at each report; reports of an unchanged configuration set them once.
TEST_F(Backfill, ReportsOfAnUnchangedConfigurationSetTheInitiatorsOnce) {
    start_cluster();
    ASSERT_TRUE(road::eventually([&] { return road::count(log(), "machine sim1 previously on server path") >= 3; },
                           log_wait_))
        << log();
    EXPECT_EQ(road::count(log(), "machine sim1,  class small, count = "), 1) << log();
}

// A start that books more machines than its lock set keeps in place (the
// four simulated ones and the schedd's) gives every lock back: the job
// completes and a later job still starts on one of its machines.
TEST_F(Backfill, AJobOnEveryMachineGivesItsLocksBack) {
    start_cluster();
    const std::string four = submit("four");
    ASSERT_FALSE(four.empty());
    ASSERT_TRUE(changed(four, "Running(cur)->Completed(new)")) << log();
    const std::string after = submit("small");
    ASSERT_FALSE(after.empty());
    ASSERT_TRUE(changed(after, "Running(cur)->Completed(new)")) << log();
}

// While "long" holds three of the four machines, "wide" (two machines) is
// the top dog at its end and small jobs run on the fourth machine
// meanwhile; "wide" starts in the first cycle after "long" completed.
TEST_F(Backfill, SmallJobsBackfillAroundAWideTopDog) {
    start_cluster();
    const std::string lng = submit("long");
    ASSERT_FALSE(lng.empty());
    ASSERT_TRUE(changed(lng, "Starting(cur)->Running(new)")) << log();
    const std::string wide = submit("wide");
    ASSERT_FALSE(wide.empty());
    ASSERT_TRUE(says(wide, "This step is a top-dog.")) << last;
    std::vector<std::string> smalls;
    for (int i = 0; i < 2; ++i) {
        smalls.push_back(submit("small"));
        ASSERT_TRUE(changed(smalls.back(), "Running(cur)->Completed(new)")) << log();
    }
    ASSERT_TRUE(changed(lng, "Running(cur)->Completed(new)", 40)) << log();
    ASSERT_TRUE(changed(wide, "Idle(cur)->Pending(new)")) << log();
    const std::string text = log();
    const size_t long_done = road::state_change_at(text, lng, "Running(cur)->Completed(new)");
    const size_t wide_start = road::state_change_at(text, wide, "Idle(cur)->Pending(new)");
    for (const std::string& s : smalls)
        EXPECT_LT(road::state_change_at(text, s, "Idle(cur)->Pending(new)"), long_done) << s << " backfilled";
    EXPECT_GT(wide_start, long_done) << "the top dog kept its place behind the long job";
    // The cycle that started first after the long job ended started the wide one.
    const size_t cycle = text.find("QX: Enter Hard::do_dispatching()", long_done);
    ASSERT_NE(cycle, std::string::npos);
    const size_t cycle_end = text.find("QX: Do_hard_dispatching_time = ", cycle);
    EXPECT_GT(wide_start, cycle);
    EXPECT_LT(wide_start, cycle_end);
}

}  // namespace
