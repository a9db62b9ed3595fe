// qxq against running daemons: task instances of a running parallel step; with -x the schedds' answer, usage and job command file; -w the startds' workload figures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "e2e/RoadTest.h"

namespace {

using road::count;
using road::eventually;
using road::read_file;

// localhost runs the schedd and a startd; node2 has a startd of its own.
class QxqRoad : public road::RoadTest {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("qxq"));
        const road::ClusterLogs logs = road::ClusterLogs::negotiator_queues();
        ASSERT_TRUE(road::write_two_startd_config(
            dir_,
            "NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 600\nRQM_ENABLED = true\n"
            "default: type = machine\n    class = small(4)\nsmall: type = class\n"
            "localhost: type = machine\n"
            "node2: type = machine\n    schedd_runs_here = false\n    startd_host = localhost\n",
            logs));
        script("long.sh", "echo $$ >> " + dir_ + "/pids\nexec sleep 300\n");
        std::ofstream(dir_ + "/par.cmd") << "#QX job_name = par\n#QX class = small\n#QX wall_clock_limit = 0:05:00\n"
                                         << "#QX job_type = parallel\n#QX node = 2\n#QX tasks_per_node = 1\n"
                                         << "#QX executable = " << dir_ << "/long.sh\n#QX queue\n";
        script("busy.sh", "i=0\nwhile [ $i -lt 200000 ]; do i=$((i+1)); done\n");
        std::ofstream(dir_ + "/two.cmd") << "#QX job_name = two\n#QX class = small\n#QX wall_clock_limit = 0:05:00\n"
                                         << "#QX step_name = busy\n#QX executable = " << dir_ << "/busy.sh\n#QX queue\n"
                                         << "#QX step_name = long\n#QX executable = " << dir_ << "/long.sh\n#QX queue\n";
        start_negotiator();
        for (const char* name : {"localhost", "node2"}) start_startd_of(name);
        start_schedd();
        ASSERT_TRUE(socket_up("schedd.localhost"));
        for (const char* m : {"localhost", "node2"}) ASSERT_TRUE(startd_known(m)) << log();
    }
    std::string submit(const char* file) { return qxsubmit(dir_ + "/" + file); }
    std::string qxq(std::vector<std::string> words) { return qxq_listing(std::move(words)); }
};

// Two machines, one task each: two instances, numbered across the step in
// the order the negotiator chose the machines, each on the machine whose
// startd runs it. That order follows the machines' load averages, so either
// machine may come first.
TEST_F(QxqRoad, RunningParallelStepShowsItsTaskInstancesAndHosts) {
    const std::string job = submit("par.cmd");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(eventually([&] { return count(read_file(dir_ + "/pids"), "\n") == 2; }, 20)) << log();
    // The tasks run before the schedd has heard from both startds and told
    // the negotiator: the step is Starting until then.
    std::string out;
    EXPECT_TRUE(eventually(
        [&] {
            out = qxq({"-l", step});
            return out.find("Status: Running") != std::string::npos;
        },
        10))
        << out;
    EXPECT_NE(out.find("Num Task Inst: 2"), std::string::npos) << out;
    const bool local_first = out.find("Allocated Hosts : localhost") != std::string::npos;
    const std::string first = local_first ? "localhost" : "node2", second = local_first ? "node2" : "localhost";
    EXPECT_NE(out.find("Allocated Hosts : " + first), std::string::npos) << out;
    EXPECT_NE(out.find("+ " + second), std::string::npos) << out;
    for (const std::string& inst : {"Task Instance: " + first + ":0:", "Task Instance: " + second + ":1:"})
        EXPECT_NE(out.find(inst), std::string::npos) << inst << "\n" << out;

    // The schedd shows each machine's share: running once that machine's
    // startd has taken its tasks.
    std::string by_schedd;
    EXPECT_TRUE(eventually(
        [&] {
            by_schedd = qxq({"-x", "-l", step});
            return by_schedd.find("Allocated Hosts : " + first + ":RUNNING:") != std::string::npos &&
                   by_schedd.find("+ " + second + ":RUNNING:") != std::string::npos;
        },
        10))
        << by_schedd;
}

// With -x the schedd answers: a step that has ended shows what its task
// processes used, as the startd measured them; -d -x prints the job command
// file as it was submitted. Without -x it still shows when it was dispatched.
TEST_F(QxqRoad, ScheddAnswersWithTheUsageOfAFinishedStepAndTheJobCommandFile) {
    const std::string job = submit("two.cmd");
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(eventually([&] { return log().find("QX: Step " + job + ".0: Completed from Schedd") != std::string::npos; },
                           30))
        << log();
    const std::string out = qxq({"-x", "-l", job + ".0"});
    EXPECT_NE(out.find("Status: Completed"), std::string::npos) << out;
    // Either machine may take the step, as their load averages fall.
    const std::string host = out.find("Allocated Host: node2") != std::string::npos ? "node2" : "localhost";
    EXPECT_NE(out.find("Allocated Host: " + host), std::string::npos) << out;
    EXPECT_NE(out.find("Running Host: " + host), std::string::npos) << out;
    size_t at = out.find("Step User Time: ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find("Step User Time: 00:00:00.000000"), std::string::npos) << "the busy loop used CPU time\n" << out;
    EXPECT_NE(out.find("Step minflt: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Step minflt: 0\n"), std::string::npos) << out;

    // The negotiator's answer, too, tells when the ended step ran.
    std::string by_negotiator;
    EXPECT_TRUE(eventually(
        [&] {
            by_negotiator = qxq({"-l", job + ".0"});
            return by_negotiator.find("Status: Completed") != std::string::npos;
        },
        10))
        << by_negotiator;
    EXPECT_TRUE(std::regex_search(by_negotiator, std::regex("\n +Dispatch Time: [A-Z][a-z][a-z] .*[0-9]\n")))
        << by_negotiator;

    const std::string jcf = qxq({"-d", "-x", job});
    EXPECT_EQ(jcf, "================== Job " + job + " ==================\n" + read_file(dir_ + "/two.cmd")) << jcf;
}

// -w: each machine's startd reads the figures of the step's live task
// processes; a step that does not run there gets the not-running line (exit
// status 0); a startd that cannot be reached, the receive error.
TEST_F(QxqRoad, WorkloadStatisticsComeFromTheStartdsOfARunningStep) {
    const std::string job = submit("par.cmd");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(eventually([&] { return count(read_file(dir_ + "/pids"), "\n") == 2; }, 20)) << log();
    ASSERT_TRUE(eventually([&] { return qxq({"-l", step}).find("Status: Running") != std::string::npos; }, 10));

    const std::string out = qxq({"-w", step});
    EXPECT_EQ(count(out, "===== Job Step " + step + " =====\n"), 1) << out;
    for (const std::string m : {"localhost", "node2"}) {
        const std::regex block(m + ":\n\tResource: CPU\n\t\tsnapshot: [0-9]+\n\t\ttotal: [0-9]+\n"
                                   "\tResource: Real Memory\n\t\tsnapshot: [1-9][0-9]*\n\t\thigh water: [1-9][0-9]*\n"
                                   "\tResource: Virtual Memory\n\t\tsnapshot: [1-9][0-9]*\n\t\thigh water: [1-9][0-9]*\n"
                                   "\tResource: Large Page Memory\n\t\tsnapshot: [0-9]+\n");
        EXPECT_TRUE(std::regex_search(out, block)) << m << "\n" << out;
    }

    const std::string gone = job + ".7";
    EXPECT_EQ(qxq({"-w", gone, "-h", "localhost"}),
              "localhost:\n\tStep " + gone + " is not currently running.\n");

    // A machine without a startd: the receive error and exit status 1.
    const int st = programs_->run({road::command_bin("qxq"), "-w", step, "-h", "node3"}, "qxq.out");
    EXPECT_EQ(st, 1);
    EXPECT_EQ(read_file(dir_ + "/qxq.out"),
              "qxq: 2512-301 An error occurred while receiving data from the Quorx_startd daemon on host node3.\n");
}

}  // namespace
