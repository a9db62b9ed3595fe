// The whole road on loopback: negotiator, schedd and two startds as programs; jobs submitted with qxsubmit run as real processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/RoadTest.h"

namespace {

using road::eventually;
using road::read_file;

// One cluster in a private directory: the localhost machine runs the
// schedd and a startd; node2 is served by a second startd on the same host.
class Road : public road::RoadTest {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("road"));
        road::ClusterLogs logs;
        logs.negotiator += " D_NEGOTIATE";
        // The second startd binds a port of its own; the other daemons reach
        // both through their sockets in the comm directory.
        ASSERT_TRUE(road::write_two_startd_config(
            dir_,
            "NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 1\nNEGOTIATOR_REJECT_DEFER = 60\n"
            "default: type = machine\n    class = small(4)\nsmall: type = class\n"
            "localhost: type = machine\n    resources = ConsumableMemory(1000)\n"
            "node2: type = machine\n    schedd_runs_here = false\n    startd_host = localhost\n",
            logs));
        script("first.sh", "echo \"first ran as $QX_STEP_ID\"\n");
        script("second.sh", "echo \"second ran after $(cat " + dir_ + "/first.out)\"\n");
        std::ofstream(dir_ + "/two.cmd") << "#QX job_name = road\n#QX class = small\n#QX wall_clock_limit = 0:05:00\n"
                                         << "#QX step_name = first\n#QX executable = " << dir_ << "/first.sh\n"
                                         << "#QX output = " << dir_ << "/first.out\n#QX queue\n"
                                         << "#QX step_name = second\n#QX dependency = first == 0\n"
                                         << "#QX executable = " << dir_ << "/second.sh\n"
                                         << "#QX output = " << dir_ << "/second.out\n#QX queue\n";
        script("hold.sh", "sleep 20\n");
        std::ofstream(dir_ + "/memory.cmd") << "#QX job_name = memory\n#QX class = small\n#QX wall_clock_limit = 0:05:00\n"
                                            << "#QX resources = ConsumableMemory(800)\n"
                                            << "#QX executable = " << dir_ << "/hold.sh\n#QX queue\n";
        std::ofstream(dir_ + "/one.cmd") << "#QX job_name = one\n#QX class = small\n#QX wall_clock_limit = 0:05:00\n"
                                         << "#QX executable = " << dir_ << "/first.sh\n"
                                         << "#QX output = " << dir_ << "/one.out\n#QX queue\n";
    }

    // node2's stanza names localhost as the host that reports for it; its
    // startd is a real one of its own here, so the localhost startd is told
    // to stand for no other machine (an empty -M).
    pid_t startd(const std::string& name) { return start_startd_of(name); }

    // What qxstatus -R lists.
    std::string resources() { return qxstatus({"-R"}); }

    std::string qxstatus(std::vector<std::string> words) {
        words.insert(words.begin(), QX_QXSTATUS_BIN);
        programs_->run(words, "status.out");
        std::string out = read_file(dir_ + "/status.out");
        ::unlink((dir_ + "/status.out").c_str());
        return out;
    }

    bool file_written(const std::string& name) {
        return eventually([&] { return !read_file(dir_ + "/" + name).empty(); }, 15);
    }

    // The state changes of a step in the negotiator's log, in this order.
    void expect_road(const std::string& step) {
        const std::string text = log();
        size_t at = 0;
        for (const char* change : {"Idle(cur)->Pending(new)", "Pending(cur)->Starting(new)",
                                   "Starting(cur)->Running(new)", "Running(cur)->Completed(new)"}) {
            const size_t found = road::state_change_at(text, step, change, at);
            EXPECT_NE(found, std::string::npos) << step << ": " << change;
            if (found != std::string::npos) at = found + 1;
        }
    }
};

// Both steps of a job run as processes, the second after the first, on the
// two startds' machines; the job leaves the queue once it has completed.
TEST_F(Road, TwoStepJobRunsThroughRealDaemons) {
    start_negotiator();
    startd("localhost");
    startd("node2");
    start_schedd();
    ASSERT_TRUE(socket_up("schedd.localhost"));
    ASSERT_TRUE(startd_known("localhost")) << log();
    ASSERT_TRUE(startd_known("node2")) << "a startd reports the machines it stands for";
    const std::string job = qxsubmit("two.cmd");
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(file_written("second.out")) << log();
    EXPECT_EQ(read_file(dir_ + "/first.out"), "first ran as " + job + ".0\n");
    EXPECT_EQ(read_file(dir_ + "/second.out"), "second ran after first ran as " + job + ".0\n");
    ASSERT_TRUE(changed(job + ".1", "Running(cur)->Completed(new)"));
    expect_road(job + ".0");
    expect_road(job + ".1");
    EXPECT_TRUE(log_has("Terminating job " + job, 10)) << "the completed job leaves the queue";
}

// node2's startd reads its own configuration; giving node2 the memory of
// localhost's stanza makes the two machines alike.
void set_node2_memory(const std::string& dir, const std::string& resources) {
    const std::string path = dir + "/cluster2.cfg";
    std::string text = read_file(path);
    const std::string head = "node2: type = machine\n";
    text = text.substr(0, text.find(head)) + head + resources + "    schedd_runs_here = false\n    startd_host = localhost\n";
    std::ofstream(path) << text;
}

// Machines alike share one instance of their machine group; a machine whose
// report changes moves to an instance of its own, and the instance it leaves
// empty goes.
TEST_F(Road, StartdReportsFileMachinesIntoMachineGroupInstances) {
    // A loaded machine under a sanitizer takes a while for a first report.
    constexpr int kReportWait = 45;
    set_node2_memory(dir_, "    resources = ConsumableMemory(1000)\n");
    start_negotiator();
    startd("localhost");
    pid_t node2 = startd("node2");
    ASSERT_TRUE(log_has("to new_mgi default.1.", kReportWait)) << log();
    ASSERT_TRUE(log_has("to similar_mgi default.1.", kReportWait)) << "alike machines share one instance: " << log();

    programs_->stop_started(node2, SIGTERM);
    set_node2_memory(dir_, "    resources = ConsumableMemory(2000)\n");
    node2 = startd("node2");
    ASSERT_TRUE(log_has("removing machine node2 from cur_mgi default.1.", kReportWait)) << log();
    ASSERT_TRUE(log_has("adding machine node2 to new_mgi default.2.", kReportWait)) << log();

    programs_->stop_started(node2, SIGTERM);
    set_node2_memory(dir_, "    resources = ConsumableMemory(1000)\n");
    startd("node2");
    ASSERT_TRUE(log_has("removing machine node2 from cur_mgi default.2.", kReportWait)) << log();
    ASSERT_TRUE(log_has("adding machine node2 to similar_mgi default.1.", kReportWait)) << log();
    EXPECT_EQ(log().find("default.3"), std::string::npos) << "the emptied instance went, none was made: " << log();
}

// A start that the chosen startd cannot take is rejected: the step goes back
// to Idle and runs on the other machine once that one reports.
TEST_F(Road, RejectedStartReturnsToIdleAndRunsElsewhere) {
    start_negotiator();
    pid_t lost = startd("node2");
    start_schedd();
    ASSERT_TRUE(socket_up("schedd.localhost"));
    ASSERT_TRUE(startd_known("node2"));
    // The startd dies; the negotiator still takes its machine for up.
    programs_->stop_started(lost, SIGKILL);
    const std::string job = qxsubmit("one.cmd");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(log_has("QX: Step " + step + ": Idle from Schedd")) << log();
    EXPECT_TRUE(changed(step, "Pending(cur)->Idle(new)", 2) || changed(step, "Starting(cur)->Idle(new)", 2));
    startd("localhost");
    ASSERT_TRUE(file_written("one.out")) << log();
    EXPECT_EQ(read_file(dir_ + "/one.out"), "first ran as " + step + "\n");
    EXPECT_TRUE(changed(step, "Running(cur)->Completed(new)"));
}

// A schedd killed while its job is queued comes back with the job, and the
// job runs.
TEST_F(Road, JobQueuedWhenTheScheddIsKilledRunsAfterItsRestart) {
    start_negotiator();
    pid_t first = start_schedd();
    ASSERT_TRUE(socket_up("schedd.localhost"));
    const std::string job = qxsubmit("one.cmd");
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(log_has("Job " + job + " is to be put in jobpath Btree")) << log();
    programs_->stop_started(first, SIGKILL);
    ::unlink((dir_ + "/schedd.localhost").c_str());
    start_schedd();
    ASSERT_TRUE(socket_up("schedd.localhost"));
    startd("localhost");
    ASSERT_TRUE(file_written("one.out")) << log();
    EXPECT_EQ(read_file(dir_ + "/one.out"), "first ran as " + job + ".0\n");
    EXPECT_TRUE(changed(job + ".0", "Running(cur)->Completed(new)"));
}

// A running step's memory shows in qxstatus -R, and a negotiator started
// anew while it runs shows the same amount from the startd's reports.
TEST_F(Road, RunningStepsMemoryIsShownAndKeptOverANegotiatorRestart) {
    pid_t first = start_negotiator();
    startd("localhost");
    start_schedd();
    ASSERT_TRUE(socket_up("schedd.localhost"));
    ASSERT_TRUE(startd_known("localhost")) << log();
    const std::string job = qxsubmit("memory.cmd");
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(changed(job + ".0", "Starting(cur)->Running(new)", 15)) << log();
    const std::string held = "ConsumableMemory(200,1000)";
    EXPECT_TRUE(eventually([&] { return resources().find(held) != std::string::npos; }, 5)) << resources();
    // The machine's long listing names the step that runs there.
    const std::string listed = "\nRunning Steps       = " + job + ".0\n";
    EXPECT_TRUE(eventually([&] { return qxstatus({"-l", "localhost"}).find(listed) != std::string::npos; }, 5))
        << qxstatus({"-l", "localhost"});

    programs_->stop_started(first, SIGTERM);
    const std::string marker = "Marking startd available in machine object for localhost";
    auto marks = [&] {
        int n = 0;
        const std::string text = log();
        for (size_t p = text.find(marker); p != std::string::npos; p = text.find(marker, p + 1)) ++n;
        return n;
    };
    const int before = marks();
    start_negotiator();
    ASSERT_TRUE(eventually([&] { return marks() > before; }, 15)) << log();
    EXPECT_TRUE(eventually([&] { return resources().find(held) != std::string::npos; }, 5)) << resources();
}

}  // namespace
