// Daemons killed under a running real step: a restarted startd re-adopts or reports it, a restarted schedd takes its end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/RoadTest.h"

namespace {

using road::eventually;
using road::read_file;

// One machine, localhost, running the negotiator, the schedd and a startd.
class Restart : public road::RoadTest {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("restart"));
        ASSERT_TRUE(road::write_cluster_config(
            dir_, "NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 1\n"
                  "default: type = machine\n    class = small(4)\nsmall: type = class\nlocalhost: type = machine\n"));
    }

    // A job whose one step runs `body` (sh), with a hard wall-clock limit.
    void job(const std::string& body, const std::string& limit = "0:05:00") {
        script("task.sh", "echo $$ > " + dir_ + "/task.pid\necho start >> " + dir_ + "/ledger\n" + body + "\n");
        std::ofstream(dir_ + "/job.cmd") << "#QX class = small\n#QX wall_clock_limit = " << limit
                                         << "\n#QX executable = " << dir_ << "/task.sh\n#QX output = " << dir_
                                         << "/task.out\n#QX queue\n";
    }

    pid_t negotiator() { return start_negotiator(); }
    pid_t schedd() { return start_schedd(); }
    pid_t startd(const std::string& interval = "1") { return start_local_startd({"-M", ""}, interval); }
    void kill(pid_t p, const std::string& socket) { kill_program(p, socket); }

    std::string submit() {
        const std::string job = qxsubmit(dir_ + "/job.cmd");
        return job.empty() ? "" : job + ".0";
    }

    bool has(const std::string& file, const std::string& text, int seconds = 20) {
        return eventually([&] { return read_file(dir_ + "/" + file).find(text) != std::string::npos; }, seconds);
    }
    int count(const std::string& file, const std::string& text) { return road::count(read_file(dir_ + "/" + file), text); }
    // The negotiator logged the step's change from Running to Completed.
    bool completed(const std::string& step, int seconds = 30) {
        return eventually(
            [&] {
                return road::state_change_at(read_file(dir_ + "/NegotiatorLog"), step,
                                             "Running(cur)->Completed(new)") != std::string::npos;
            },
            seconds);
    }
    pid_t task_pid() { return std::atoi(read_file(dir_ + "/task.pid").c_str()); }
    static bool alive(pid_t p) {
        std::string stat = read_file("/proc/" + std::to_string(p) + "/stat");
        size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
    }

    // Brings the cluster up and starts the job's step; the step id.
    std::string running_step(pid_t& startd_pid, pid_t& schedd_pid) {
        negotiator();
        startd_pid = startd();
        schedd_pid = schedd();
        if (!socket_up("schedd.localhost")) return "";
        if (!has("NegotiatorLog", "Marking startd available in machine object for localhost")) return "";
        std::string step = submit();
        if (step.empty() || !has("ledger", "start") || !has("StartdLog", "Step " + step + " started on localhost"))
            return "";
        // A schedd killed before it told the negotiator of the start leaves the step Starting there.
        if (!reached(step, "Running", 20)) return "";
        return step;
    }
};

// The startd dies under a running task; the next startd re-adopts it, the
// task runs on to its end (once), and the step completes with the task's
// own exit status, which its keeper kept.
TEST_F(Restart, StartdKilledUnderARunningStepReadoptsIt) {
    job("sleep 3\necho end >> " + dir_ + "/ledger\nexit 7");
    pid_t sd = 0, sc = 0;
    const std::string step = running_step(sd, sc);
    ASSERT_FALSE(step.empty()) << read_file(dir_ + "/NegotiatorLog");
    kill(sd, "startd.localhost");
    startd();
    ASSERT_TRUE(has("StartdLog", "Step " + step + " on localhost re-adopted: 1 task(s) still run")) << read_file(dir_ + "/StartdLog");
    ASSERT_TRUE(has("ledger", "end")) << "the re-adopted task runs on";
    EXPECT_TRUE(completed(step)) << read_file(dir_ + "/NegotiatorLog");
    EXPECT_EQ(count("ledger", "start"), 1) << "run once";
    EXPECT_TRUE(has("ScheddLog", "Step " + step + " is Completed (status 0x700)")) << read_file(dir_ + "/ScheddLog");
}

// A task that ends while no startd runs is reported ended by the next one,
// with its exit status.
TEST_F(Restart, StepEndedWhileTheStartdWasDownIsReported) {
    // Long enough to be killed under while it runs, on a loaded machine too.
    job("sleep 4\nexit 5");
    pid_t sd = 0, sc = 0;
    const std::string step = running_step(sd, sc);
    ASSERT_FALSE(step.empty()) << read_file(dir_ + "/NegotiatorLog");
    kill(sd, "startd.localhost");
    const pid_t task = task_pid();
    ASSERT_TRUE(eventually([&] { return !alive(task); }, 20));
    startd();
    ASSERT_TRUE(has("StartdLog", "Step " + step + " on localhost ended while the startd was down"))
        << read_file(dir_ + "/StartdLog");
    EXPECT_TRUE(completed(step)) << read_file(dir_ + "/NegotiatorLog");
    EXPECT_TRUE(has("ScheddLog", "Step " + step + " is Completed (status 0x500)")) << read_file(dir_ + "/ScheddLog");
}

// A startd stopped with its cluster (no master stays to start the next one)
// takes its tasks with it; the next startd reports the step vacated, and it
// runs again from the queue instead of being recorded with an end nobody saw.
TEST_F(Restart, StartdStoppedWithTheClusterVacatesItsSteps) {
    job("sleep 4\necho end >> " + dir_ + "/ledger");
    pid_t sd = 0, sc = 0;
    const std::string step = running_step(sd, sc);
    ASSERT_FALSE(step.empty()) << read_file(dir_ + "/NegotiatorLog");
    const pid_t task = task_pid();
    programs_->stop_started(sd, SIGTERM);
    ::unlink((dir_ + "/startd.localhost").c_str());
    EXPECT_TRUE(has("StartdLog", "1 task(s) end with it and are vacated")) << read_file(dir_ + "/StartdLog");
    ASSERT_TRUE(eventually([&] { return !alive(task); }, 20));
    startd();
    EXPECT_TRUE(has("ledger", "end", 60)) << read_file(dir_ + "/ScheddLog");
    EXPECT_TRUE(completed(step)) << read_file(dir_ + "/NegotiatorLog");
    EXPECT_EQ(count("ledger", "start"), 2) << "run again from the queue";
    EXPECT_EQ(count("ledger", "end"), 1);
    EXPECT_TRUE(has("ScheddLog", "Step " + step + " is Completed (status 0x0)")) << read_file(dir_ + "/ScheddLog");
}

// The hard wall-clock limit ends a re-adopted task, counted from its start.
TEST_F(Restart, ReadoptedTaskEndsAtItsWallClockLimit) {
    job("sleep 120", "0:00:04");
    pid_t sd = 0, sc = 0;
    const std::string step = running_step(sd, sc);
    ASSERT_FALSE(step.empty()) << read_file(dir_ + "/NegotiatorLog");
    kill(sd, "startd.localhost");
    const pid_t task = task_pid();
    startd();
    ASSERT_TRUE(has("StartdLog", "re-adopted")) << read_file(dir_ + "/StartdLog");
    EXPECT_TRUE(eventually([&] { return !alive(task); }, 15)) << "the limit ends the task";
    EXPECT_TRUE(has("ScheddLog", "Step " + step + " reached its wall-clock limit on localhost"))
        << read_file(dir_ + "/ScheddLog");
    EXPECT_TRUE(completed(step)) << read_file(dir_ + "/NegotiatorLog");
}

// A simulated step cancelled just before its startd dies stays ended: the
// next startd, reading the run journal, does not run it on to its simulated
// end on the machine.
TEST_F(Restart, SimulatedStepCancelledAsItsStartdDiesStaysEnded) {
    ASSERT_TRUE(road::write_cluster_config(
        dir_, "NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 1\n"
              "default: type = machine\n    class = small(4)\nsmall: type = class\nlarge: type = class\n"
              "localhost: type = machine\nsim1: type = machine\n    startd_host = localhost\n"
              "    schedd_runs_here = false\n    class = large(1)\n"));
    std::ofstream(dir_ + "/job.cmd") << "#QX class = large\n#QX wall_clock_limit = 0:10:00\n"
                                     << "#QX executable = /bin/sleep\n#QX arguments = 300\n#QX queue\n";
    negotiator();
    pid_t sd = start_local_startd({"-M", "sim1"});
    schedd();
    ASSERT_TRUE(socket_up("schedd.localhost"));
    const std::string step = submit();
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(has("StartdLog", "Step " + step + " started on sim1 (simulated)")) << read_file(dir_ + "/StartdLog");
    const std::string listed = "Running Steps       = " + step;
    auto on_sim1 = [&] { return command("qxstatus", {"-l", "sim1"}).out.find(listed) != std::string::npos; };
    ASSERT_TRUE(eventually(on_sim1, 20));
    ASSERT_EQ(command("qxcancel", {step}).status, 0);
    ASSERT_TRUE(has("StartdLog", "Step " + step + " ended on sim1 with status 0xf"));
    kill(sd, "startd.localhost");
    start_local_startd({"-M", "sim1"});
    ASSERT_TRUE(socket_up("startd.localhost"));
    ASSERT_TRUE(reached(step, "Removed", 30)) << read_file(dir_ + "/NegotiatorLog");
    // A few reports of the machine from the new startd.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_FALSE(on_sim1()) << command("qxstatus", {"-l", "sim1"}).out;
    // An end the new startd reports again is the stop's, not a success.
    EXPECT_EQ(count("StartdLog", "Step " + step + " ended on sim1 with status 0x0"), 0)
        << read_file(dir_ + "/StartdLog");
}

// The schedd dies while its step runs; the step's end, reported to the next
// schedd, reaches the negotiator and the job leaves the queue.
TEST_F(Restart, ScheddKilledWhileItsStepRunsTakesItsEnd) {
    job("sleep 3\necho end >> " + dir_ + "/ledger\nexit 3");
    pid_t sd = 0, sc = 0;
    const std::string step = running_step(sd, sc);
    ASSERT_FALSE(step.empty()) << read_file(dir_ + "/NegotiatorLog");
    kill(sc, "schedd.localhost");
    schedd();
    ASSERT_TRUE(has("ledger", "end"));
    EXPECT_TRUE(has("ScheddLog", "Step " + step + " is Completed (status 0x300)", 30)) << read_file(dir_ + "/ScheddLog");
    EXPECT_TRUE(completed(step)) << read_file(dir_ + "/NegotiatorLog");
    const std::string job = step.substr(0, step.rfind('.'));
    EXPECT_TRUE(has("NegotiatorLog", "Terminating job " + job, 20)) << "the job leaves the queue";
}

// The schedd dies after it ordered the start and before the answer came
// (the startd is stopped meanwhile): the next schedd orders it again, the
// startd answers that it runs already, and the step runs once to its end.
TEST_F(Restart, ScheddKilledWhileItsStepStartsResumesTheStart) {
    job("sleep 2\necho end >> " + dir_ + "/ledger");
    negotiator();
    const pid_t sd = startd();
    const pid_t sc = schedd();
    ASSERT_TRUE(eventually([&] { return ::access((dir_ + "/schedd.localhost").c_str(), F_OK) == 0; }, 10));
    ASSERT_TRUE(has("NegotiatorLog", "Marking startd available in machine object for localhost"));
    ::kill(sd, SIGSTOP);
    const std::string step = submit();
    ASSERT_FALSE(step.empty());
    const bool starting = has("NegotiatorLog", "Got JobStarting command for " + step);
    // Time for the order to reach the stopped startd's socket.
    ::usleep(1500 * 1000);
    kill(sc, "schedd.localhost");
    ::kill(sd, SIGCONT);
    ASSERT_TRUE(starting) << read_file(dir_ + "/NegotiatorLog");
    ASSERT_TRUE(has("StartdLog", "Step " + step + " started on localhost")) << read_file(dir_ + "/StartdLog");
    schedd();
    EXPECT_TRUE(has("ScheddLog", "Step " + step + " was Starting when the schedd stopped; its start is ordered again"))
        << read_file(dir_ + "/ScheddLog");
    EXPECT_TRUE(has("StartdLog", "Step " + step + " on localhost was started already; the order is answered as done"))
        << read_file(dir_ + "/StartdLog");
    EXPECT_TRUE(has("ScheddLog", "Step " + step + " is Completed (status 0x0)", 30)) << read_file(dir_ + "/ScheddLog");
    EXPECT_TRUE(completed(step)) << read_file(dir_ + "/NegotiatorLog");
    EXPECT_EQ(count("ledger", "start"), 1) << "run once";
}

// The startd loses a running step entirely (killed with its task, its
// journal gone): the negotiator sees it missing from the startd's reports,
// tells the schedd, and the schedd's new start order runs it again.
TEST_F(Restart, StepItsStartdLostIsStartedAgain) {
    job("sleep 2\necho end >> " + dir_ + "/ledger");
    pid_t sd = 0, sc = 0;
    const std::string step = running_step(sd, sc);
    ASSERT_FALSE(step.empty()) << read_file(dir_ + "/NegotiatorLog");
    kill(sd, "startd.localhost");
    ::kill(-task_pid(), SIGKILL);
    ASSERT_EQ(::unlink((dir_ + "/startd.localhost.runs").c_str()), 0);
    startd();
    EXPECT_TRUE(has("NegotiatorLog", "Step " + step + " runs on localhost, but its startd does not report it", 60))
        << read_file(dir_ + "/NegotiatorLog");
    EXPECT_TRUE(has("ScheddLog", "Step " + step + " on localhost: its start is ordered again")) << read_file(dir_ + "/ScheddLog");
    EXPECT_TRUE(has("ledger", "end")) << read_file(dir_ + "/StartdLog");
    EXPECT_TRUE(completed(step)) << read_file(dir_ + "/NegotiatorLog");
    EXPECT_EQ(count("ledger", "start"), 2) << "the lost run and the one that ended";
}

// The negotiator and the schedd die while a step runs: the next negotiator
// hears of the step from the startd first and says so; once the schedd is
// back the step ends once.
TEST_F(Restart, StepOnlyItsStartdKnowsIsReported) {
    job("sleep 4\necho end >> " + dir_ + "/ledger");
    const pid_t neg = negotiator();
    startd();
    const pid_t sc = schedd();
    ASSERT_TRUE(eventually([&] { return ::access((dir_ + "/schedd.localhost").c_str(), F_OK) == 0; }, 10));
    ASSERT_TRUE(has("NegotiatorLog", "Marking startd available in machine object for localhost"));
    const std::string step = submit();
    ASSERT_TRUE(!step.empty() && has("StartdLog", "Step " + step + " started on localhost"));
    kill(sc, "schedd.localhost");
    programs_->stop_started(neg, SIGKILL);
    negotiator();
    EXPECT_TRUE(has("NegotiatorLog", "The startd of localhost runs step " + step + ", which the negotiator has not placed there"))
        << read_file(dir_ + "/NegotiatorLog");
    schedd();
    EXPECT_TRUE(has("ScheddLog", "Step " + step + " is Completed (status 0x0)", 30)) << read_file(dir_ + "/ScheddLog");
    EXPECT_EQ(count("ledger", "start"), 1);
}

// The step ends while no schedd runs: the startd keeps the end and reports
// it again until a schedd takes it, never with a second copy queued behind
// the first (those piled up while a schedd was slow).
TEST_F(Restart, EndReportedWhileNoScheddRunsArrivesLater) {
    job("sleep 1\nexit 5");
    pid_t sd = 0, sc = 0;
    const std::string step = running_step(sd, sc);
    ASSERT_FALSE(step.empty()) << read_file(dir_ + "/NegotiatorLog");
    kill(sc, "schedd.localhost");
    // Only once the first report has used up its retries (some 20 s, three times that on a busy host).
    ASSERT_TRUE(has("StartdLog", "Step " + step + " on localhost: its end is reported again", 120))
        << read_file(dir_ + "/StartdLog");
    schedd();
    EXPECT_TRUE(has("ScheddLog", "Step " + step + " is Completed (status 0x500)", 30)) << read_file(dir_ + "/ScheddLog");
    // The schedd's reset may ask for every job after the ended job left it:
    // the negotiator then ends the step as one its schedd no longer holds.
    EXPECT_TRUE(reached(step, "Completed", 30) || reached(step, "Terminated", 1)) << read_file(dir_ + "/NegotiatorLog");
    EXPECT_FALSE(has("ScheddLog", "StepStatus for step " + step + " that does not run here", 2))
        << read_file(dir_ + "/ScheddLog");
    // While its end waited, the startd's reports still listed the step.
    EXPECT_EQ(count("NegotiatorLog", "Step " + step + " runs on localhost, but its startd does not report it"), 0)
        << read_file(dir_ + "/NegotiatorLog");
}

// The negotiator dies; a job submitted meanwhile waits in the schedd, and
// the next negotiator asks the schedd for it at once: qxq lists it and it
// runs without the schedd or the startd having to speak first (the
// startd's own reports are a minute apart).
TEST_F(Restart, NegotiatorKilledFindsTheJobsSubmittedMeanwhile) {
    job("sleep 3\necho end >> " + dir_ + "/ledger");
    pid_t neg = negotiator();
    startd("60");
    schedd();
    ASSERT_TRUE(eventually([&] { return ::access((dir_ + "/schedd.localhost").c_str(), F_OK) == 0; }, 10));
    ASSERT_TRUE(has("NegotiatorLog", "Marking startd available in machine object for localhost"));
    programs_->stop_started(neg, SIGKILL);
    const std::string step = submit();
    ASSERT_FALSE(step.empty());
    negotiator();
    ASSERT_TRUE(has("NegotiatorLog", "Asking the schedd on localhost for its jobs at start-up", 10))
        << read_file(dir_ + "/NegotiatorLog");
    const std::string job = step.substr(0, step.rfind('.'));
    EXPECT_TRUE(has("NegotiatorLog", "Received Job " + job + " from schedd", 5)) << read_file(dir_ + "/NegotiatorLog");
    EXPECT_EQ(programs_->run({QX_QXQ_BIN}, "qxq.out"), 0);
    EXPECT_NE(read_file(dir_ + "/qxq.out").find(step), std::string::npos) << read_file(dir_ + "/qxq.out");
    EXPECT_TRUE(has("StartdLog", "VerifyJobs from localhost", 5)) << "the startd is asked as well";
    EXPECT_TRUE(has("ledger", "end", 20)) << read_file(dir_ + "/NegotiatorLog");
    EXPECT_TRUE(has("NegotiatorLog", "Terminating job " + job, 20)) << "the job leaves the queue";
}

// A job that has ended leaves its schedd but stays listed by the negotiator
// until its removal time; the schedd's restart, whose resend of its jobs no
// longer holds it, leaves it listed with its end.
TEST_F(Restart, AnEndedJobStaysListedAcrossTheScheddsResend) {
    ASSERT_TRUE(road::write_cluster_config(
        dir_, "NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 600\n"
              "default: type = machine\n    class = small(4)\nsmall: type = class\nlocalhost: type = machine\n"));
    job("exit 3");
    negotiator();
    startd();
    pid_t sc = schedd();
    ASSERT_TRUE(socket_up("schedd.localhost"));
    ASSERT_TRUE(has("NegotiatorLog", "Marking startd available in machine object for localhost"));
    const std::string ended = submit();
    ASSERT_FALSE(ended.empty());
    ASSERT_TRUE(completed(ended)) << read_file(dir_ + "/NegotiatorLog");
    ASSERT_TRUE(has("ScheddLog", "Job " + ended.substr(0, ended.rfind('.')) + " has ended"));
    const int sends = count("NegotiatorLog", "Sent SEND_ALL_JOBS (25) to localhost");
    kill(sc, "schedd.localhost");
    schedd();
    ASSERT_TRUE(socket_up("schedd.localhost"));
    ASSERT_TRUE(eventually([&] { return count("NegotiatorLog", "Sent SEND_ALL_JOBS (25) to localhost") > sends; }, 20))
        << read_file(dir_ + "/NegotiatorLog");
    // A job run to its end after the resend: the resend's check is long done.
    job("exit 0");
    const std::string later = submit();
    ASSERT_FALSE(later.empty());
    ASSERT_TRUE(completed(later)) << read_file(dir_ + "/NegotiatorLog");
    ASSERT_EQ(programs_->run({QX_QXQ_BIN, "-l", ended}, "qxq.out"), 0) << read_file(dir_ + "/qxq.out");
    const std::string listing = read_file(dir_ + "/qxq.out");
    EXPECT_NE(listing.find("Status: Completed"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Completion Code: 768"), std::string::npos) << listing;
}

}  // namespace
