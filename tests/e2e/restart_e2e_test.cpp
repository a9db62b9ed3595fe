// Cancels, daemons killed and restarted, and the queue counts, on the real negotiator, schedd, startd and commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/RoadTest.h"

namespace {

using road::count;
using road::eventually;
using road::Outcome;

// One machine, localhost, that runs the schedd and one step at a time, in a
// private directory; the daemons are started and killed by their pids.
class Restart : public road::RoadTest {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("restart"));
        road::ClusterLogs logs;
        logs.startd = "D_ALWAYS";
        ASSERT_TRUE(road::write_config(dir_, road::cluster_head(dir_, road::user_name(), {}, logs) + "SPOOL = " + dir_ +
                                                 "/spool\nNEGOTIATOR_INTERVAL = 2\nNEGOTIATOR_REMOVE_COMPLETED = 1\n"
                                                 // The schedd's heartbeat every 4 s; the startd reports every second.
                                                 "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 4\n"
                                                 "localhost: type = machine\n    class = No_Class(1)\n"
                                                 // A class no machine offers: its steps stay idle.
                                                 "nowhere: type = class\n"));
        quick_script();
        script("long.sh", "echo $$ > " + dir_ + "/long.pid\nexec sleep 300\n");
        // Deaf to SIGTERM: its end comes with the SIGKILL two seconds later.
        script("stubborn.sh", "trap '' TERM\necho $$ > " + dir_ + "/long.pid\nexec sleep 300\n");
        script("short.sh", "exec sleep 3\n");
        for (const char* name : {"quick", "long", "stubborn", "short"}) script_job(name);
    }

    void start_negotiator() {
        negotiator_ = RoadTest::start_negotiator();
        ASSERT_TRUE(socket_up("negotiator_unix_stream_socket"));
    }
    void start_schedd() {
        schedd_ = RoadTest::start_schedd();
        ASSERT_TRUE(socket_up("schedd.localhost"));
    }
    void start_startd() { startd_ = start_local_startd(); }
    // The schedd is up in the negotiator `times` times in this directory.
    bool schedd_known(int times) {
        return eventually([&] { return count(log(), "Schedd on machine localhost is up") >= times; }, 15);
    }
    void kill_negotiator() { kill_program(negotiator_, "negotiator_unix_stream_socket"); }
    void kill_schedd() { kill_program(schedd_, "schedd.localhost"); }
    // Both daemons killed and started anew, the schedd up in the new
    // negotiator; `before` is where the new negotiator's log begins.
    void restart_both(size_t& before) {
        kill_negotiator();
        kill_schedd();
        before = log().size();
        ASSERT_NO_FATAL_FAILURE(start_negotiator());
        ASSERT_NO_FATAL_FAILURE(start_schedd());
        ASSERT_TRUE(schedd_known(2)) << log();
    }

    std::string submit(const char* file) { return queued_job(command("qxsubmit", {dir_ + "/" + file})); }

    // What qxq lists (the standard listing).
    std::string qxq() { return command("qxq", {}).out; }

    pid_t startd_ = -1;
};

}  // namespace

// A step whose start was refused (its startd died unnoticed) is Idle again;
// a cancel of it ends it, and after both daemons are killed and restarted
// the step does not come back.
TEST_F(Restart, CancelOfAStepWhoseStartWasRefusedEndsItForGood) {
    start_negotiator();
    start_startd();
    start_schedd();
    ASSERT_TRUE(log_has("Marking startd available in machine object for localhost")) << log();
    programs_->stop_started(startd_, SIGKILL);
    const std::string job = submit("quick.cmd");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(log_has("QX: Step " + step + ": Idle from Schedd", 30)) << log();
    Outcome r = command("qxcancel", {job});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(reached(step, "Removed")) << log();
    EXPECT_TRUE(eventually([&] { return schedd_log().find("Job " + job + " has ended") != std::string::npos; }, 10))
        << schedd_log();

    size_t before = 0;
    ASSERT_NO_FATAL_FAILURE(restart_both(before));
    start_startd();
    ASSERT_TRUE(log_has("Marking startd available in machine object for localhost", 15, before)) << log();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(log().find("Step " + step + " enqueued", before), std::string::npos) << log().substr(before);
    EXPECT_TRUE(order().empty()) << "the cancelled step ran";
}

// A running step is cancelled; the schedd has taken the order, but not yet
// heard of the end of the task, when it and the negotiator are killed.
// Restarted, the step is removed, its task is gone, and it never becomes
// Idle or Running again.
TEST_F(Restart, CancelledRunningStepDoesNotComeBackAfterTheDaemonsAreKilled) {
    start_negotiator();
    start_startd();
    start_schedd();
    const std::string job = submit("stubborn.cmd");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(reached(step, "Running", 20)) << log();
    const pid_t task = written_pid("long.pid");
    ASSERT_GT(task, 0);
    Outcome r = command("qxcancel", {job});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(eventually([&] { return schedd_log().find("JOB_REMOVE of step " + step) != std::string::npos; }, 10))
        << schedd_log();

    size_t before = 0;
    ASSERT_NO_FATAL_FAILURE(restart_both(before));
    EXPECT_TRUE(process_gone(task)) << "the task still runs";
    EXPECT_TRUE(eventually([&] { return schedd_log().find("Job " + job + " has ended") != std::string::npos; }, 15))
        << schedd_log();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_FALSE(reached(step, "Idle", 0, before)) << log().substr(before);
    EXPECT_FALSE(reached(step, "Running", 0, before)) << log().substr(before);
    EXPECT_EQ(qxq().find(step), std::string::npos) << qxq();
}

// An idle step is cancelled while its schedd is down, so the order waits in
// the negotiator, which is then stopped as a recycle stops it. Restarted,
// the negotiator gives the order again: the step ends removed and never
// runs (the schedd used to hand it back idle, and it ran).
TEST_F(Restart, ACancelAnsweredBeforeTheScheddTookItOutlivesANegotiatorStop) {
    start_negotiator();
    start_schedd();
    const std::string job = submit("quick.cmd");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(log_has("Step " + step + " enqueued")) << log();
    kill_schedd();
    Outcome r = command("qxcancel", {job});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(reached(step, "Remove Pending")) << log();
    programs_->stop_started(negotiator_, SIGTERM);
    ::unlink((dir_ + "/negotiator_unix_stream_socket").c_str());

    const size_t before = log().size();
    ASSERT_NO_FATAL_FAILURE(start_negotiator());
    ASSERT_NO_FATAL_FAILURE(start_schedd());
    start_startd();
    ASSERT_TRUE(schedd_known(2)) << log();
    EXPECT_TRUE(reached(step, "Removed", 15, before)) << log().substr(before);
    EXPECT_TRUE(eventually([&] { return schedd_log().find("Job " + job + " has ended") != std::string::npos; }, 10))
        << schedd_log();
    EXPECT_TRUE(order().empty()) << "the cancelled step ran";
}

// A remove order that reaches a schedd which no longer holds the step (it
// ended the step after a restart, before the order came again) is answered
// 0. The order used to go again for good, and every later order to that
// schedd waited behind it: a job submitted afterwards never started.
TEST_F(Restart, ARemoveOrderForAStepTheScheddHasEndedHoldsNoLaterOrderBack) {
    start_negotiator();
    start_startd();
    start_schedd();
    const std::string job = submit("short.cmd");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(reached(step, "Running", 20)) << log();
    // The order goes to a stopped schedd, which never reads it; the
    // negotiator is stopped before it can send the order again.
    ASSERT_EQ(::kill(schedd_, SIGSTOP), 0);
    Outcome r = command("qxcancel", {job});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(log_has("Sent JOB_REMOVE (133) for " + step)) << log();
    ASSERT_EQ(::kill(negotiator_, SIGSTOP), 0);
    struct Continue {
        pid_t pid;
        ~Continue() { ::kill(pid, SIGCONT); }
    } negotiator_goes_on{negotiator_};
    // Restarted, the schedd hears of the task's end from the startd and drops the job.
    kill_schedd();
    ASSERT_NO_FATAL_FAILURE(start_schedd());
    ASSERT_TRUE(eventually([&] { return schedd_log().find("Job " + job + " has ended") != std::string::npos; }, 30))
        << schedd_log();
    ASSERT_EQ(::kill(negotiator_, SIGCONT), 0);
    EXPECT_TRUE(log_has("Step " + step + " has ended at its schedd: its JOB_REMOVE order is not sent again.", 30))
        << log();
    const std::string later = submit("quick.cmd");
    ASSERT_FALSE(later.empty());
    EXPECT_TRUE(eventually([&] { return order().size() == 1; }, 30)) << log();
}

// Idle steps the schedd kept across a kill of both daemons start in the
// first cycles after the restart; a negotiator restarted alone relearns the
// schedd's jobs without the schedd restarting.
TEST_F(Restart, RecoveredIdleStepsStartAtOnceAndARestartedNegotiatorRelearnsThem) {
    start_negotiator();
    start_schedd();
    const std::string a = submit("quick.cmd"), b = submit("quick.cmd");
    ASSERT_FALSE(b.empty());
    // The schedd's reports of the submissions are through: it is idle now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill_negotiator();
    size_t before = log().size();
    start_negotiator();
    // The schedd did not restart and has nothing new: its heartbeat (4 s)
    // brings its jobs back.
    EXPECT_TRUE(log_has("Step " + b + ".0 enqueued", 10, before)) << log().substr(before);

    kill_negotiator();
    kill_schedd();
    before = log().size();
    start_negotiator();
    start_schedd();
    start_startd();
    ASSERT_TRUE(log_has("Marking startd available in machine object for localhost", 15, before)) << log();
    // NEGOTIATOR_INTERVAL is 2 s; one step at a time, each a moment.
    EXPECT_TRUE(eventually([&] { return order().size() == 2; }, 10)) << log().substr(before);
}

// A job whose dependent step was released before the negotiator died comes
// back with that step idle: the new negotiator takes it as it is (it used
// to end with an internal error at every restart, for good).
TEST_F(Restart, ARestartedNegotiatorTakesBackAReleasedDependentStep) {
    std::ofstream(dir_ + "/dep.cmd") << "#QX wall_clock_limit = 0:05:00\n#QX step_name = first\n#QX executable = " << dir_
                                     << "/quick.sh\n#QX queue\n#QX step_name = second\n#QX dependency = first == 0\n"
                                        "#QX class = nowhere\n#QX queue\n";
    start_negotiator();
    start_schedd();
    start_startd();
    const std::string job = submit("dep.cmd");
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(eventually([&] { return order().size() == 1; }, 15)) << log();
    // The second step is released (idle) and stays so: no machine offers its class.
    auto second_idle = [&] {
        const std::string l = qxq();
        const size_t at = l.find(job + ".1 ");
        return at != std::string::npos && l.find(" I ", at) < l.find('\n', at);
    };
    ASSERT_TRUE(eventually(second_idle, 15)) << qxq();

    kill_negotiator();
    size_t before = log().size();
    start_negotiator();
    EXPECT_TRUE(log_has("Dependent step " + job + ".1 is IDLE and should be NOTQUEUED.", 15, before))
        << log().substr(before);
    // Still up and answering, the step idle as before.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(second_idle()) << qxq() << log().substr(before);
    EXPECT_EQ(order().size(), 1u);
}

// A step past its soft wall-clock limit gets the limit's signal once: a
// negotiator restarted after it finds the limit passed and orders it again,
// and a startd restarted after it takes the task back past its deadline.
TEST_F(Restart, ASoftLimitOrderedAgainByARestartedNegotiatorSignalsOnce) {
    script("trapped.sh", "ulimit -c 0\ntrap 'echo xcpu >> " + dir_ + "/xcpu.txt' XCPU\n"
                         "while :; do sleep 1 & wait $!; done\n");
    std::ofstream(dir_ + "/trapped.cmd") << "#QX wall_clock_limit = 0:01:00,0:00:02\n#QX executable = " << dir_
                                         << "/trapped.sh\n#QX queue\n";
    start_negotiator();
    start_startd();
    start_schedd();
    const std::string job = submit("trapped.cmd");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(reached(step, "Running", 20)) << log();
    ASSERT_TRUE(eventually([&] { return road::file_lines(dir_ + "/xcpu.txt").size() == 1; }, 15)) << log();

    kill_negotiator();
    const size_t before = log().size();
    start_negotiator();
    ASSERT_TRUE(log_has("Step " + step + " has reached soft wallclock limit", 20, before)) << log().substr(before);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(road::file_lines(dir_ + "/xcpu.txt").size(), 1u) << "signalled again";

    programs_->stop_started(startd_, SIGKILL);
    start_startd();
    const std::string adopted = "Step " + step + " on localhost re-adopted";
    auto startd_log = [&] { return road::read_file(dir_ + "/StartdLog"); };
    ASSERT_TRUE(eventually([&] { return startd_log().find(adopted) != std::string::npos; }, 15)) << startd_log();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(road::file_lines(dir_ + "/xcpu.txt").size(), 1u) << "signalled again by the restarted startd";
    EXPECT_NE(qxq().find(step), std::string::npos) << "it runs on to its hard limit";
    EXPECT_EQ(command("qxcancel", {job}).status, 0);
    // Ended before the daemons stop: a task outlives a killed startd.
    EXPECT_TRUE(reached(step, "Removed")) << log();
}

// qxstatus shows the schedd's queue as it is: a running job counts in InQ
// and Act of its machine and in the summary's jobs and running tasks.
TEST_F(Restart, QxstatusCountsARunningJob) {
    start_negotiator();
    start_startd();
    start_schedd();
    const std::string job = submit("long.cmd");
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(reached(job + ".0", "Running", 20)) << log();
    const std::regex row(R"(localhost\s+Avail\s+1\s+1\s+Busy\s+1\s)");
    const std::regex total(R"(Total Machines\s+1 machines\s+1\s+jobs\s+1\s+running tasks)");
    std::string out;
    auto counted = [&] {
        out = command("qxstatus", {}).out;
        return std::regex_search(out, row) && std::regex_search(out, total);
    };
    EXPECT_TRUE(eventually(counted, 10)) << out;
    // Regression: each report of the machine's startd put the counts back to 0.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_TRUE(counted()) << out;
    }
    EXPECT_EQ(command("qxcancel", {job}).status, 0);
    EXPECT_TRUE(reached(job + ".0", "Removed")) << log();
    const std::regex empty_row(R"(localhost\s+Avail\s+0\s+0\s+Idle\s+0\s)");
    EXPECT_TRUE(eventually(
        [&] {
            out = command("qxstatus", {}).out;
            return std::regex_search(out, empty_row);
        },
        10))
        << out;
}
