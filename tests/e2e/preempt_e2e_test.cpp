// qxpreempt on loopback: a running step's tasks stopped and continued, also across restarts
// of the schedd and the startd, its history, vacate, and another user's refusal.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/RoadTest.h"

namespace {

using road::eventually;
using road::read_file;

// The state letter of /proc/<pid>/stat ("T" stopped), empty when the process is gone.
std::string proc_state(const std::string& pid) {
    std::string stat = read_file("/proc/" + pid + "/stat");
    size_t close = stat.rfind(')');
    if (pid.empty() || close == std::string::npos || close + 2 >= stat.size()) return "";
    return stat.substr(close + 2, 1);
}

// One machine running real processes of class "real", one step at a time.
class Preempt : public road::RoadTest {
protected:
    Preempt() { change_wait_ = 30; }

    void SetUp() override {
        REQUIRE_MUNGE();
        // Other users write their command output here too.
        ASSERT_NO_FATAL_FAILURE(open_dir("preempt", 01777));
        // The task writes its pid and runs for $2 seconds of its own time:
        // short sleeps, so that time it spends stopped does not count.
        script("task.sh", "echo $$ > \"$1\"\ni=0\nwhile [ $i -lt $(($2 * 4)) ]; do sleep 0.25; i=$((i + 1)); done\n");
    }

    // A job that sleeps `seconds` under a wall-clock limit of `limit`; `extra` adds statements.
    std::string submit(const std::string& name, int seconds, const std::string& limit, const std::string& extra = "") {
        std::ofstream(dir_ + "/" + name + ".cmd")
            << "#QX job_name = " << name << "\n#QX class = real\n#QX wall_clock_limit = " << limit << "\n" << extra
            << "#QX executable = " << dir_ << "/task.sh\n#QX arguments = " << dir_ << "/" << name << ".pid "
            << seconds << "\n#QX output = " << dir_ << "/" << name << ".out\n#QX queue\n";
        const std::string job = qxsubmit(dir_ + "/" + name + ".cmd");
        return job.empty() ? "" : job + ".0";
    }

    void start_cluster(const std::string& scheduler = "BACKFILL") {
        ASSERT_TRUE(road::write_cluster_config(
            dir_, "SCHEDULER_TYPE = " + scheduler + "\nNEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 0\n"
                  "real: type = class\nlocalhost: type = machine\n    class = real(1)\n"));
        negotiator_ = start_negotiator();
        startd_ = start_local_startd({"-M", ""});
        schedd_ = start_schedd();
        ASSERT_TRUE(socket_up("schedd.localhost"));
        ASSERT_TRUE(startd_known("localhost", 30));
    }

    // The task's pid, once it runs.
    std::string task_pid(const std::string& name) {
        std::string pid;
        eventually(
            [&] {
                pid = read_file(dir_ + "/" + name + ".pid");
                while (!pid.empty() && pid.back() == '\n') pid.pop_back();
                return !proc_state(pid).empty();
            },
            30);
        return pid;
    }

    // Submits a step and waits until its task runs: the step's id and the task's pid.
    void run_step(const std::string& name, int seconds, const std::string& limit, std::string& step,
                  std::string& pid, const std::string& extra = "") {
        step = submit(name, seconds, limit, extra);
        ASSERT_FALSE(step.empty());
        ASSERT_TRUE(changed(step, "Starting(cur)->Running(new)")) << log();
        pid = task_pid(name);
        ASSERT_FALSE(pid.empty());
    }

    // Suspends the running step and waits until its task has stopped.
    void suspend(const std::string& step, const std::string& pid) {
        std::string out;
        ASSERT_EQ(preempt({step}, out), 0) << out;
        ASSERT_TRUE(changed(step, "Preempt Pending(cur)->Preempted(new)")) << log();
        ASSERT_TRUE(eventually([&] { return proc_state(pid) == "T"; }, 20)) << proc_state(pid);
    }

    int preempt(std::vector<std::string> args, std::string& out, const std::string& file = "qxpreempt.out") {
        args.insert(args.begin(), QX_QXPREEMPT_BIN);
        int st = programs_->run(args, file);
        out = read_file(dir_ + "/" + file);
        return st;
    }
    std::string qxq(std::vector<std::string> args) {
        args.insert(args.begin(), QX_QXQ_BIN);
        programs_->run(args, "qxq.out");
        return read_file(dir_ + "/qxq.out");
    }

    pid_t startd_ = -1;
};

// Under each scheduler.
class PreemptUnder : public Preempt, public ::testing::WithParamInterface<const char*> {};

// The step sleeps 8 s under a 12 s limit and is suspended for 8 s: its
// tasks stop (state T), qxq shows it preempted with its history; resumed,
// they run again, its end moves on by the time it was stopped, and it
// completes instead of reaching the limit.
TEST_P(PreemptUnder, SuspendedStepStopsResumesAndCompletesPastItsLimit) {
    start_cluster(GetParam());
    std::string step, pid;
    ASSERT_NO_FATAL_FAILURE(run_step("long", 8, "0:00:12", step, pid));

    std::string out;
    ASSERT_EQ(preempt({step}, out), 0) << out;
    EXPECT_NE(out.find("request has been sent"), std::string::npos) << out;
    ASSERT_TRUE(eventually([&] { return proc_state(pid) == "T"; }, 20)) << proc_state(pid);
    ASSERT_TRUE(changed(step, "Preempt Pending(cur)->Preempted(new)")) << log();
    const std::string listing = qxq({step});
    EXPECT_NE(listing.find(" E  "), std::string::npos) << listing;
    EXPECT_NE(listing.find("1 preempted"), std::string::npos) << listing;
    EXPECT_NE(qxq({"-l", step}).find("Preempted (user-initiated)"), std::string::npos) << qxq({"-l", step});
    const std::string history = qxq({"-p", step});
    EXPECT_NE(history.find("Preemptor"), std::string::npos) << history;
    EXPECT_NE(history.find("P     "), std::string::npos) << history;
    EXPECT_NE(history.find("user"), std::string::npos) << history;
    // Stopped for 8 s; the wall clock is not counting meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    EXPECT_EQ(proc_state(pid), "T");

    ASSERT_EQ(preempt({"-r", step}, out), 0) << out;
    ASSERT_TRUE(changed(step, "Resume Pending(cur)->Running(new)")) << log();
    EXPECT_TRUE(eventually([&] { return proc_state(pid) != "T"; }, 5)) << proc_state(pid);
    const std::string resumed = qxq({"-p", step});
    EXPECT_NE(resumed.find("R     "), std::string::npos) << resumed;
    ASSERT_TRUE(changed(step, "Running(cur)->Completed(new)", 30)) << log();
    EXPECT_EQ(read_file(dir_ + "/ScheddLog").find("reached its wall-clock limit"), std::string::npos);
    EXPECT_NE(log().find("Step " + step + " resumed after "), std::string::npos);
    EXPECT_EQ(log().find("exceeded the hard wallclock limit"), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(Schedulers, PreemptUnder, ::testing::Values("BACKFILL", "HOLD_AND_DEFER"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param) == "BACKFILL" ? "Backfill" : "HoldAndDefer";
                         });

// Under the default scheduler the resume goes out from its next cycle: the
// stopped tasks run again and the step runs on to its end.
TEST_F(Preempt, UnderTheDefaultSchedulerAResumedStepRunsOnToItsEnd) {
    start_cluster("HOLD_AND_DEFER");
    std::string step, pid;
    ASSERT_NO_FATAL_FAILURE(run_step("plain", 4, "0:05:00", step, pid));
    ASSERT_NO_FATAL_FAILURE(suspend(step, pid));
    std::string out;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(proc_state(pid), "T");
    ASSERT_EQ(preempt({"-r", step}, out), 0) << out;
    ASSERT_TRUE(changed(step, "Resume Pending(cur)->Running(new)")) << log();
    EXPECT_TRUE(eventually([&] { return proc_state(pid) != "T"; }, 5)) << proc_state(pid);
    EXPECT_TRUE(changed(step, "Running(cur)->Completed(new)")) << log();
}

// A request that names a running step and one that does not exist acts on
// the first, says it was sent, and names the other with exit status 1.
TEST_F(Preempt, ARequestCarriedOutInPartSaysWhatItCouldNotDo) {
    start_cluster();
    std::string step, pid;
    ASSERT_NO_FATAL_FAILURE(run_step("part", 30, "0:05:00", step, pid));
    std::string out;
    EXPECT_EQ(preempt({step, "localhost.9999.0"}, out), 1) << out;
    EXPECT_NE(out.find("request has been sent"), std::string::npos) << out;
    EXPECT_NE(out.find("nothing was done to localhost.9999.0"), std::string::npos) << out;
    EXPECT_EQ(out.find("has not been sent"), std::string::npos) << out;
    ASSERT_TRUE(changed(step, "Preempt Pending(cur)->Preempted(new)")) << log();
}

// A step the central manager does not act on is named with the causes its
// answer leaves open, those of a preempt or of a resume.
TEST_F(Preempt, AStepNotActedOnIsNamedWithTheCausesOfItsRequest) {
    start_cluster();
    std::string step, pid;
    ASSERT_NO_FATAL_FAILURE(run_step("fixed", 60, "0:05:00", step, pid, "#QX preemptable = no\n"));
    const std::string preempt_why = "nothing was done to " + step +
                                    ": there is no such job or step, it is not running, or it may not be preempted: "
                                    "it is marked non-preemptable, stages data or cannot be suspended\n";
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string says;
    };
    const Case kCases[] = {
        {"suspend", {step}, preempt_why},
        {"vacate", {"-m", "vc", step}, preempt_why},
        {"resume of a running step", {"-r", step},
         "nothing was done to " + step + ": there is no such job or step, or it is not preempted\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(preempt(c.words, out), 255) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_NE(out.find("request has not been sent"), std::string::npos) << out;
    }
    const std::string running = proc_state(pid);
    EXPECT_TRUE(!running.empty() && running != "T") << "the task runs on: " << running;
    EXPECT_NE(log().find("Step " + step + " has been marked non preemptable"), std::string::npos) << log();
}

// Vacate ends the step's tasks and puts it back to be started again.
TEST_F(Preempt, VacateEndsTheTasksAndRequeuesTheStep) {
    start_cluster();
    std::string step, pid;
    ASSERT_NO_FATAL_FAILURE(run_step("vac", 60, "0:05:00", step, pid));
    std::string out;
    ASSERT_EQ(preempt({"-m", "vc", step}, out), 0) << out;
    ASSERT_TRUE(changed(step, "Running(cur)->Vacate Pending(new)")) << log();
    EXPECT_TRUE(eventually([&] { return proc_state(pid).empty() || proc_state(pid) == "Z"; }, 20));
    EXPECT_TRUE(changed(step, "Vacate Pending(cur)->Idle(new)")) << log();
}

// A schedd killed while the step is suspended takes its course from the
// spool when it comes back: the resume reaches the stopped tasks.
TEST_F(Preempt, ScheddRestartedWhileTheStepIsSuspendedResumesIt) {
    start_cluster();
    std::string step, pid;
    ASSERT_NO_FATAL_FAILURE(run_step("kept", 3, "0:05:00", step, pid));
    ASSERT_NO_FATAL_FAILURE(suspend(step, pid));
    std::string out;

    programs_->stop_started(schedd_, SIGKILL);
    schedd_ = programs_->start({QX_SCHEDD_BIN, "-f", "-c", dir_}, "schedd.out");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(proc_state(pid), "T");
    // Its report of the suspend is sent again, in case the stop came before
    // it went: this negotiator had it, and only says so.
    EXPECT_TRUE(eventually(
        [&] { return log().find("Step " + step + " not found in preempt pending state by JobPreempted") !=
                     std::string::npos; },
        10))
        << log();
    ASSERT_EQ(preempt({"-r", step}, out), 0) << out;
    ASSERT_TRUE(changed(step, "Resume Pending(cur)->Running(new)")) << log();
    EXPECT_TRUE(changed(step, "Running(cur)->Completed(new)")) << log();
}

// A negotiator started while the step is suspended learns from the schedd
// since when: the resume moves the step's end by the seconds it was
// stopped, not by the whole clock.
TEST_F(Preempt, NegotiatorRestartedWhileTheStepIsSuspendedKnowsSinceWhen) {
    start_cluster();
    std::string step, pid;
    ASSERT_NO_FATAL_FAILURE(run_step("since", 3, "0:05:00", step, pid));
    ASSERT_NO_FATAL_FAILURE(suspend(step, pid));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    kill_program(negotiator_, "negotiator_unix_stream_socket");
    const size_t before = log().size();
    negotiator_ = start_negotiator();
    ASSERT_TRUE(eventually(
        [&] { return log().find("Step " + step + ": Preempted from Schedd", before) != std::string::npos; }, 20))
        << log().substr(before);
    std::string out;
    ASSERT_EQ(preempt({"-r", step}, out), 0) << out;
    ASSERT_TRUE(changed(step, "Resume Pending(cur)->Running(new)")) << log();
    const std::string resumed = "Step " + step + " resumed after ";
    const size_t at = log().find(resumed, before);
    ASSERT_NE(at, std::string::npos) << log().substr(before);
    const long stopped = std::atol(log().c_str() + at + resumed.size());
    EXPECT_GE(stopped, 3);
    EXPECT_LT(stopped, 120);
    EXPECT_TRUE(changed(step, "Running(cur)->Completed(new)")) << log();
}

// A startd killed while the step is suspended finds its tasks stopped when
// it comes back, and the time stopped still does not count: the step that
// needs 8 s of its 12 s limit, stopped for over 8 s, completes.
TEST_F(Preempt, StartdRestartedWhileTheStepIsSuspendedKeepsItsLimitPaused) {
    start_cluster();
    std::string step, pid;
    ASSERT_NO_FATAL_FAILURE(run_step("paused", 8, "0:00:12", step, pid));
    ASSERT_NO_FATAL_FAILURE(suspend(step, pid));
    std::string out;

    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(restart_local_startd(startd_, {"-M", ""}));
    std::this_thread::sleep_until(stopped + std::chrono::seconds(8));
    EXPECT_EQ(proc_state(pid), "T");
    ASSERT_EQ(preempt({"-r", step}, out), 0) << out;
    ASSERT_TRUE(changed(step, "Resume Pending(cur)->Running(new)")) << log();
    EXPECT_TRUE(eventually([&] { return proc_state(pid) != "T"; }, 5)) << proc_state(pid);
    ASSERT_TRUE(changed(step, "Running(cur)->Completed(new)", 30)) << log();
    EXPECT_EQ(read_file(dir_ + "/ScheddLog").find("reached its wall-clock limit"), std::string::npos);
    EXPECT_NE(read_file(dir_ + "/StartdLog").find("re-adopted"), std::string::npos);
}

// Another user's qxpreempt of the step is refused with a clear error, and
// the step runs on untouched; the command's own bad words exit 255.
TEST_F(Preempt, AnotherUsersRequestIsRefusedAndChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a command as another user needs root: skipped";
    passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no user nobody here: skipped";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    start_cluster();
    std::string step, pid;
    ASSERT_NO_FATAL_FAILURE(run_step("mine", 60, "0:05:00", step, pid));

    // The binaries are copied where another user may run them.
    ::mkdir((dir_ + "/bin").c_str(), 0755);
    ASSERT_EQ(std::system(("cp '" + std::string(QX_QXPREEMPT_BIN) + "' '" + dir_ + "/bin/'").c_str()), 0);
    programs_->run_as(uid, gid);
    int st = programs_->run({dir_ + "/bin/qxpreempt", step}, "nobody.out");
    programs_->run_as(static_cast<uid_t>(-1), static_cast<gid_t>(-1));
    const std::string out = read_file(dir_ + "/nobody.out");
    EXPECT_NE(st, 0) << out;
    EXPECT_NE(out.find("refused"), std::string::npos) << out;
    EXPECT_NE(out.find("request has not been sent"), std::string::npos) << out;
    ASSERT_TRUE(eventually([&] { return log().find("may not preempt or resume the steps of other users") !=
                                        std::string::npos; },
                           10))
        << log();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_NE(proc_state(pid), "T");
    EXPECT_FALSE(changed(step, "Running(cur)->Preempt Pending(new)", 1));
    EXPECT_EQ(qxq({"-p", step}).find("user"), std::string::npos);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    const Case kCases[] = {
        {"nothing named", {}, 255},
        {"an unknown method", {"-m", "zz", step}, 255},
        {"-h without machines", {"-h"}, 255},
        {"-?", {"-?"}, 1},
        {"-H", {"-H"}, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string text;
        EXPECT_EQ(preempt(c.args, text), c.status) << text;
    }
    EXPECT_NE(proc_state(pid), "T");
}

}  // namespace
