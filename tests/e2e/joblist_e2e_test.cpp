// The job-list commands against a running cluster: cancel, hold and release, priorities, favours, and refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/RoadTest.h"

// The job-list commands are built next to qxsubmit.
#ifndef QX_COMMANDS_DIR
#define QX_COMMANDS_DIR ""
#endif

namespace {

using road::eventually;
using road::Outcome;
using road::read_file;

std::string commands_dir() {
    std::string d = QX_COMMANDS_DIR;
    return d.empty() ? road::command_path(QX_QXSUBMIT_BIN, "") : d + "/";
}

// One cluster of one machine that runs one step at a time, in a private
// directory; every program the test starts is stopped by its own pid.
// The negotiator's QUORX_ADMIN names the user running the test only when
// `owner_is_admin`.
class JobListRoad : public road::RoadTest {
protected:
    void start_cluster(bool owner_is_admin) {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("joblist"));
        me_ = road::user_name();
        ASSERT_FALSE(me_.empty());
        const std::string admin = owner_is_admin ? me_ : "qxadmin";
        const road::ClusterPorts ports;
        road::ClusterLogs logs;
        logs.startd = "D_ALWAYS";
        auto cluster = [&](const std::string& admins) {
            return road::cluster_head(dir_, admins, ports, logs) +
                   "NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 1\n"
                   "localhost: type = machine\n    class = No_Class(1)\n";
        };
        ASSERT_TRUE(road::write_config(dir_, cluster(admin)));
        // What the second user's commands read: they may think themselves
        // administrators; the negotiator decides by its own list.
        ASSERT_TRUE(road::write_config(dir_, cluster(admin + " nobody"), "Other.cfg", "other.cfg"));
        quick_script();
        script("long.sh", "echo $$ > " + dir_ + "/long.pid\nexec sleep 300\n");
        for (const char* name : {"quick", "long"}) script_job(name);
        start_daemons();
    }

    // The negotiator and the schedd, once the schedd has reported to the
    // negotiator `resets` times in this directory.
    void start_daemons(int resets = 1) { start_central(resets); }
    void kill_daemons() { kill_central(); }

    void start_startd() { start_local_startd(); }

    // Runs a command to its end as the user running the test, or as `uid`
    // (the test then runs as root) with the second user's configuration.
    Outcome command(const std::string& name, std::vector<std::string> words, uid_t uid = static_cast<uid_t>(-1)) {
        std::vector<std::string> args = {commands_dir() + name};
        args.insert(args.end(), words.begin(), words.end());
        if (uid != static_cast<uid_t>(-1)) return command_as(uid, args, "Other.cfg");
        Outcome r;
        r.status = programs_->run(args, "command.out");
        r.out = read_file(dir_ + "/command.out");
        return r;
    }

    // The job id of a submission, empty (and a failure) when it failed.
    std::string submit(const char* file) { return queued_job(command("qxsubmit", {dir_ + "/" + file})); }

    std::string me_;
};

const std::string kSentCancel = "qxcancel: Cancel command has been sent to the central manager.\n";
const std::string kNotAuthorized = "You are not authorized to issue this command.";
constexpr uid_t kNobody = 65534;

}  // namespace

// The owner of the jobs is an ordinary user here: it cancels, holds,
// releases and reorders its own jobs; a second user may touch none of them.
TEST_F(JobListRoad, OwnersRequestsAndAnotherUsersRefusals) {
    start_cluster(false);
    if (IsSkipped() || HasFatalFailure()) return;
    // No startd yet: everything submitted stays idle.
    const std::string a = submit("quick.cmd"), b = submit("quick.cmd"), c = submit("quick.cmd");
    const std::string held = submit("quick.cmd"), idle = submit("quick.cmd"), kept = submit("quick.cmd");
    ASSERT_FALSE(kept.empty());

    // A job number alone is a job of this machine, as the configuration
    // names it ("localhost"), whatever the host calls itself.
    Outcome r = command("qxcancel", {idle.substr(idle.find('.') + 1)});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, kSentCancel);
    EXPECT_TRUE(reached(idle + ".0", "Removed")) << log();

    for (const std::string& job : {held, kept}) {
        r = command("qxhold", {job});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(reached(job + ".0", "Hold")) << log();
    }
    r = command("qxhold", {"-s", a});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("2512-229"), std::string::npos) << r.out;

    // a 40, b 70, c 80: the reverse of the order they came in.
    EXPECT_EQ(command("qxprio", {"-10", a}).status, 0);
    EXPECT_EQ(command("qxprio", {"+20", b}).status, 0);
    r = command("qxprio", {"-p", "80", c});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "qxprio: Priority command has been sent to the central manager.\n");
    ASSERT_TRUE(log_has("Changed priority of step " + c + ".0 to 80")) << log();
    EXPECT_TRUE(log_has("Changed priority of step " + a + ".0 to 40")) << log();

    // The second user: refused, and nothing changes.
    if (::geteuid() == 0) {
        r = command("qxcancel", {kept}, kNobody);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(kNotAuthorized), std::string::npos) << r.out;
        EXPECT_TRUE(log_has("User nobody cannot remove step " + kept + ".0")) << log();
        r = command("qxprio", {"-p", "99", kept}, kNobody);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(kNotAuthorized), std::string::npos) << r.out;
        r = command("qxhold", {"-r", kept}, kNobody);
        EXPECT_TRUE(log_has("User nobody cannot hold or release step " + kept + ".0")) << log();
        r = command("qxfavorjob", {kept}, kNobody);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(log_has("Quorix administrator must issue ORDER_JOB command")) << log();
    }

    start_startd();
    ASSERT_TRUE(eventually([&] { return order().size() >= 3; }, 20)) << log();
    EXPECT_EQ(order(), (std::vector<std::string>{c + ".0", b + ".0", a + ".0"})) << log();
    // The held jobs never started; released, one runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(order().size(), 3u);
    r = command("qxhold", {"-r", held});
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(eventually([&] { return order().size() == 4; }, 15)) << log();
    EXPECT_EQ(order().back(), held + ".0");
    EXPECT_TRUE(log().find("QX: Step " + kept + ".0: state change Hold(cur)") == std::string::npos)
        << "the second user's release changed nothing";

    // A running job: its process ends and the step is removed.
    const std::string running = submit("long.cmd");
    ASSERT_TRUE(reached(running + ".0", "Running", 20)) << log();
    const pid_t task = written_pid("long.pid");
    ASSERT_GT(task, 0);
    EXPECT_EQ(::kill(task, 0), 0);
    // So are a user's jobs without -h.
    r = command("qxcancel", {"-u", me_});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(reached(running + ".0", "Removed", 15)) << log();
    EXPECT_TRUE(process_gone(task)) << "the task still runs";
}

// An administrator favours a job and a user: the favoured job runs first.
TEST_F(JobListRoad, AdministratorFavoursAJobAndAUser) {
    start_cluster(true);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string x = submit("quick.cmd"), y = submit("quick.cmd"), z = submit("quick.cmd");
    ASSERT_FALSE(z.empty());
    Outcome r = command("qxfavorjob", {z});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "qxfavorjob: Favorjob command has been sent to the central manager.\n");
    EXPECT_TRUE(log_has("Ordered step " + z + ".0")) << log();
    r = command("qxfavoruser", {me_});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(log_has("Ordered user " + me_)) << log();
    r = command("qxfavorjob", {z});
    EXPECT_TRUE(log_has("Step " + z + ".0 already ordered")) << log();
    if (::geteuid() == 0) {
        r = command("qxfavoruser", {"nobody"}, kNobody);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("2512-225"), std::string::npos) << r.out;
        EXPECT_TRUE(log_has("Quorix administrator must issue ORDER_USER command")) << log();
    }
    start_startd();
    ASSERT_TRUE(eventually([&] { return order().size() >= 3; }, 20)) << log();
    EXPECT_EQ(order(), (std::vector<std::string>{z + ".0", x + ".0", y + ".0"})) << log();
}

// Steps of equal priority queued in the same second start in the order they
// were submitted: step 10 of a job after step 9, not after step 1 as their
// ids' text would have it.
TEST_F(JobListRoad, StepsOfEqualPriorityStartInTheOrderTheyWereSubmitted) {
    start_cluster(false);
    if (IsSkipped() || HasFatalFailure()) return;
    constexpr int kSteps = 12;
    std::ofstream job(dir_ + "/twelve.cmd");
    job << "#QX wall_clock_limit = 0:05:00\n#QX executable = " << dir_ << "/quick.sh\n";
    for (int i = 0; i < kSteps; ++i) job << "#QX queue\n";
    job.close();
    const std::string id = submit("twelve.cmd");
    ASSERT_FALSE(id.empty());
    std::vector<std::string> expected;
    for (int i = 0; i < kSteps; ++i) expected.push_back(id + "." + std::to_string(i));
    // Waiting alike, they are listed in that order too.
    const Outcome q = command("qxq", {});
    ASSERT_EQ(q.status, 0) << q.out;
    size_t last = 0;
    for (const std::string& step : expected) {
        const size_t at = q.out.find(step + " ");
        ASSERT_NE(at, std::string::npos) << q.out;
        EXPECT_GT(at, last) << step << "\n" << q.out;
        last = at;
    }
    start_startd();
    ASSERT_TRUE(eventually([&] { return order().size() >= kSteps; }, 40)) << log();
    EXPECT_EQ(order(), expected);
}

// A hold reaches the schedd's spool: after both daemons are killed and come
// back, the negotiator learns the job from the schedd and keeps it held.
TEST_F(JobListRoad, AHeldJobStaysHeldWhenTheDaemonsComeBack) {
    start_cluster(false);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string held = submit("quick.cmd"), free = submit("quick.cmd");
    ASSERT_FALSE(free.empty());
    Outcome r = command("qxhold", {held});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(reached(held + ".0", "Hold")) << log();
    ASSERT_TRUE(eventually([&] { return read_file(dir_ + "/ScheddLog").find("JobFlags") != std::string::npos ||
                                        log().find("Sent JOB_FLAGS (4) for " + held + ".0") != std::string::npos; },
                           10));
    // The flags are spooled before the schedd answers the order.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill_daemons();
    const size_t before = log().size();
    start_daemons(2);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(reached(held + ".0", "Hold", 15, before)) << log().substr(before);
    start_startd();
    ASSERT_TRUE(eventually([&] { return order().size() == 1; }, 20)) << log();
    EXPECT_EQ(order().front(), free + ".0");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(order().size(), 1u) << "the held job ran";
    EXPECT_EQ(command("qxhold", {"-r", held}).status, 0);
    ASSERT_TRUE(eventually([&] { return order().size() == 2; }, 15)) << log();
    EXPECT_EQ(order().back(), held + ".0");
}
