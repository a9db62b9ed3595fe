// Data staging on loopback under the backfill scheduler: the steps in order, windows, a cancel, the machines they run on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/RoadTest.h"

namespace {

using road::read_file;

// localhost runs real processes and offers one initiator of "small" and one
// of "data_stage". Each script appends its step id to `order`.
class Staging : public road::RoadTest {
protected:
    Staging() {
        log_wait_ = 30;
        change_wait_ = 40;
    }

    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("staging"));
        script("in.sh", "in", 4);
        script("long_in.sh", "in", 60);
        script("wide_in.sh", "in", 8);
        script("app.sh", "app", 1);
        script("out.sh", "out", 0);
    }

    using RoadTest::script;
    void script(const std::string& name, const std::string& word, int seconds) {
        script(name, "echo \"" + word + " $QX_STEP_ID\" >> " + dir_ + "/order\nsleep " + std::to_string(seconds) + "\n");
    }

    // With `simulated`, sim1 and sim2 too, simulated by the same startd,
    // with the same classes.
    void start_cluster(const std::string& staging_time, bool simulated = false) {
        const std::string classes = "    class = small(1) data_stage(1)\n";
        const std::vector<std::string> simulated_machines =
            simulated ? std::vector<std::string>{"sim1", "sim2"} : std::vector<std::string>{};
        std::string sims;
        for (const std::string& m : simulated_machines)
            sims += m + ": type = machine\n    startd_host = localhost\n    schedd_runs_here = false\n" + classes;
        ASSERT_TRUE(road::write_cluster_config(
            dir_, "SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_INTERVAL = 1\nDSTG_TIME = " + staging_time +
                      "\nsmall: type = class\ndata_stage: type = class\nlocalhost: type = machine\n" + classes +
                      sims));
        start_negotiator();
        start_local_startd();
        start_schedd();
        ASSERT_TRUE(socket_up("schedd.localhost"));
        ASSERT_TRUE(startd_known("localhost"));
        for (const std::string& m : simulated_machines) ASSERT_TRUE(startd_known(m)) << m;
    }

    // The job id qxsubmit reports for a staging job with `in` as its
    // inbound script; empty when it failed.
    std::string submit(const std::string& in) {
        std::ofstream(dir_ + "/staged.cmd") << "#QX job_name = staged\n#QX class = small\n#QX executable = " << dir_
                                            << "/app.sh\n#QX output = " << dir_ << "/staged.out\n#QX error = " << dir_
                                            << "/staged.err\n#QX wall_clock_limit = 0:01:00\n#QX dstg_in_script = "
                                            << dir_ << "/" << in << "\n#QX dstg_out_script = " << dir_
                                            << "/out.sh\n#QX dstg_in_wall_clock_limit = 0:02:00\n#QX queue\n";
        return qxsubmit(dir_ + "/staged.cmd");
    }

    // The job id of a staging job of file `name` with `body` before its
    // queue line; empty when qxsubmit failed.
    std::string submit_file(const std::string& name, const std::string& body) {
        std::ofstream(dir_ + "/" + name) << body << "#QX queue\n";
        return qxsubmit(dir_ + "/" + name);
    }

    // The machines the startd started the step on, in the order it did.
    std::vector<std::string> started_on(const std::string& step) {
        std::vector<std::string> out;
        const std::string text = read_file(dir_ + "/StartdLog"), head = "Step " + step + " started on ";
        for (size_t p = text.find(head); p != std::string::npos; p = text.find(head, p + 1)) {
            const size_t from = p + head.size();
            out.push_back(text.substr(from, text.find_first_of(" \n", from) - from));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // The host list the negotiator bound the step's node records to.
    std::vector<std::string> bound_to(const std::string& step, const std::string& form) {
        std::vector<std::string> out;
        const std::string text = log();
        for (size_t p = text.find("DSTG: Adding host "); p != std::string::npos; p = text.find("DSTG: Adding host ", p + 1)) {
            const std::string line = text.substr(p, text.find('\n', p) - p);
            const size_t space = line.find(' ', 18);
            if (line.substr(space) == " " + form + step || line.substr(space).rfind(" " + form + step + " at", 0) == 0)
                out.push_back(line.substr(18, space - 18));
        }
        return out;
    }

};

// Just in time: the inbound step starts first, the application is given its
// window while it runs, then runs itself, and the outbound step runs last,
// all on the machine the application's window chose.
TEST_F(Staging, JustInTimeRunsInboundApplicationOutboundInOrder) {
    start_cluster("JIT");
    const std::string job = submit("in.sh");
    ASSERT_FALSE(job.empty());
    const std::string in = job + ".0", app = job + ".1", out = job + ".2";
    ASSERT_TRUE(changed(in, "Starting(cur)->Running(new)")) << log();
    EXPECT_TRUE(says(app, "This step has been scheduled to start at ")) << last;
    EXPECT_NE(last.find("This application step is dependent on completion of the inbound data staging step " + in +
                        "."),
              std::string::npos)
        << last;
    ASSERT_TRUE(changed(out, "Running(cur)->Completed(new)", 60)) << log();
    const std::string text = log();
    EXPECT_LT(road::state_change_at(text, in, "Running(cur)->Completed(new)"), road::state_change_at(text, app, "Idle(cur)->Pending(new)"));
    EXPECT_LT(road::state_change_at(text, app, "Running(cur)->Completed(new)"), road::state_change_at(text, out, "Idle(cur)->Pending(new)"));
    EXPECT_EQ(read_file(dir_ + "/order"), "in " + in + "\napp " + app + "\nout " + out + "\n");
    EXPECT_NE(text.find("DSTG: Adding host localhost to hostlist to run master task of " + in), std::string::npos);
}

// A two-machine application step of the three machines starts on exactly
// the machines of its window: once its inbound step has ended it waits for
// the window's first machine, which a short step took meanwhile, though
// two others are free. The staging steps run on its first machine, or with
// `dstg_node = all` on both (one task each: the scripts really run on
// localhost, the simulated machines' runs are simulated). A task geometry's
// groups are bound in order, one to each machine of the window.
TEST_F(Staging, ParallelApplicationRunsOnItsWindowsMachines) {
    start_cluster("JIT", true);
    struct Case {
        const char* name;
        const char* dstg_node;
        bool all;
        const char* shape;   // the application's machines and tasks
        bool geometry;
    };
    const Case kCases[] = {
        {"master", "master", false, "#QX node = 2\n#QX tasks_per_node = 1\n", false},
        {"all", "all", true, "#QX node = 2\n#QX tasks_per_node = 1\n", false},
        {"geometry", "master", false, "#QX task_geometry = {(1) (0)}\n", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string job = submit_file(
            std::string("wide_") + c.name + ".cmd",
            std::string("#QX job_name = wide\n#QX class = small\n#QX job_type = parallel\n") + c.shape +
                "#QX executable = " + dir_ + "/app.sh\n#QX arguments = 2\n#QX output = " + dir_ + "/wide.out\n#QX error = " +
                dir_ + "/wide.err\n#QX wall_clock_limit = 0:01:00\n#QX dstg_in_script = " + dir_ +
                "/wide_in.sh\n#QX dstg_out_script = " + dir_ + "/out.sh\n#QX dstg_in_wall_clock_limit = 0:00:40, 0:00:10\n"
                "#QX dstg_out_wall_clock_limit = 0:00:40, 0:00:02\n#QX dstg_node = " + c.dstg_node + "\n");
        ASSERT_FALSE(job.empty());
        const std::string in = job + ".0", app = job + ".1", out = job + ".2";
        ASSERT_TRUE(changed(in, "Starting(cur)->Running(new)")) << log();
        std::vector<std::string> window = bound_to(app, "to hostlist of ");
        ASSERT_EQ(window.size(), 2u) << log();
        const std::string master = window[0];
        // Ends before the window's start, after the inbound step's end.
        const std::string blocker = submit_file(std::string("blocker_") + c.name + ".cmd",
                                                "#QX job_name = blocker\n#QX class = small\n#QX executable = /bin/sleep\n"
                                                "#QX arguments = 14\n#QX wall_clock_limit = 0:00:25\n"
                                                "#QX requirements = (Machine == \"" + master + "\")\n");
        ASSERT_FALSE(blocker.empty());
        ASSERT_TRUE(changed(out, "Running(cur)->Completed(new)", 90)) << log();
        // Task group k is bound to the window's k-th machine.
        for (int k = 0; k < 2 && c.geometry; ++k) {
            const std::string kk = std::to_string(k);
            EXPECT_NE(log().find("DSTG: " + app + " Setting node[" + kk + "] to hostListIndex[" + kk + "]"),
                      std::string::npos)
                << kk;
        }
        std::sort(window.begin(), window.end());
        EXPECT_EQ(started_on(app), window);
        EXPECT_EQ(started_on(blocker + ".0"), std::vector<std::string>{master});
        const std::string text = log();
        EXPECT_LT(road::state_change_at(text, in, "Running(cur)->Completed(new)"),
                  road::state_change_at(text, blocker + ".0", "Running(cur)->Completed(new)"));
        EXPECT_LT(road::state_change_at(text, blocker + ".0", "Running(cur)->Completed(new)"),
                  road::state_change_at(text, app, "Idle(cur)->Pending(new)"));
        const std::vector<std::string> staging = c.all ? window : std::vector<std::string>{master};
        for (const std::string& s : {in, out}) {
            SCOPED_TRACE(s);
            EXPECT_EQ(started_on(s), staging);
            std::vector<std::string> listed = bound_to(s, c.all ? "to hostlist of " : "to hostlist to run master task of ");
            std::sort(listed.begin(), listed.end());
            listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
            EXPECT_EQ(listed, staging);
        }
    }
}

// Canceling a running inbound step takes down the steps that wait for it;
// neither of them ever starts.
TEST_F(Staging, CanceledInboundStepTerminatesItsDependents) {
    start_cluster("JIT");
    const std::string job = submit("long_in.sh");
    ASSERT_FALSE(job.empty());
    const std::string in = job + ".0", app = job + ".1", out = job + ".2";
    ASSERT_TRUE(changed(in, "Starting(cur)->Running(new)")) << log();
    const std::string cancel = std::string(QX_QXSUBMIT_BIN).substr(0, std::string(QX_QXSUBMIT_BIN).rfind('/')) +
                               "/qxcancel";
    ASSERT_EQ(programs_->run({cancel, in}, "cancel.out"), 0) << read_file(dir_ + "/cancel.out");
    for (const std::string& s : {app, out}) {
        EXPECT_TRUE(changed(s, "Remove Pending(cur)->Removed(new)")) << s << "\n" << log();
        EXPECT_TRUE(log_has("DSTG: terminating " + s + ": its inbound data staging step " + in)) << s;
    }
    const std::string text = log();
    EXPECT_EQ(road::state_change_at(text, app, "Idle(cur)->Pending(new)"), std::string::npos);
    EXPECT_EQ(road::state_change_at(text, out, "Idle(cur)->Pending(new)"), std::string::npos);
}

// At submission: the steps are placed like any others, one after the
// other, and no window is planned.
TEST_F(Staging, AtSubmitPlacesTheStepsNormallyInOrder) {
    start_cluster("AT_SUBMIT");
    const std::string job = submit("in.sh");
    ASSERT_FALSE(job.empty());
    const std::string in = job + ".0", app = job + ".1", out = job + ".2";
    ASSERT_TRUE(changed(out, "Running(cur)->Completed(new)", 60)) << log();
    const std::string text = log();
    EXPECT_LT(road::state_change_at(text, in, "Running(cur)->Completed(new)"), road::state_change_at(text, app, "Idle(cur)->Pending(new)"));
    EXPECT_LT(road::state_change_at(text, app, "Running(cur)->Completed(new)"), road::state_change_at(text, out, "Idle(cur)->Pending(new)"));
    EXPECT_EQ(read_file(dir_ + "/order"), "in " + in + "\napp " + app + "\nout " + out + "\n");
    EXPECT_EQ(text.find("DSTG: Creating SchedWindow"), std::string::npos);
    EXPECT_EQ(text.find("DSTG: Attempting to start"), std::string::npos);
}

}  // namespace
