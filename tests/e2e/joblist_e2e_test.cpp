// The job-list commands against a running cluster: cancel, hold and release, priorities, favours, and refusals.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/DaemonTestUtil.h"
#include "e2e/ClusterPrograms.h"
#include "e2e/StepLog.h"
#include "support/Reachable.h"

// The job-list commands are built next to qxsubmit.
#ifndef QX_COMMANDS_DIR
#define QX_COMMANDS_DIR ""
#endif

namespace {

using road::eventually;
using road::free_port;
using road::read_file;

std::string commands_dir() {
    std::string d = QX_COMMANDS_DIR;
    if (!d.empty()) return d;
    std::string submit = QX_QXSUBMIT_BIN;
    return submit.substr(0, submit.rfind('/'));
}

// What a command printed and how it ended.
struct Outcome {
    int status = -1;
    std::string out;
};

// One cluster of one machine that runs one step at a time, in a private
// directory; every program the test starts is stopped by its own pid.
// The negotiator's QUORX_ADMIN names the user running the test only when
// `owner_is_admin`.
class JobListRoad : public ::testing::Test {
protected:
    void start_cluster(bool owner_is_admin) {
        REQUIRE_MUNGE();
        char tmpl[] = "/tmp/qx-joblist-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        passwd* pw = ::getpwuid(::geteuid());
        ASSERT_NE(pw, nullptr);
        me_ = pw->pw_name;
        const std::string admin = owner_is_admin ? me_ : "qxadmin";
        const int neg = free_port(), col = free_port(), schedd = free_port(), startd = free_port();
        auto cluster = [&](const std::string& admins) {
            std::ostringstream c;
            c << "COMM = " << dir_ << "\nLOG = " << dir_ << "\nCENTRAL_MANAGER_LIST = localhost\n"
              << "QUORX_ADMIN = " << admins << "\n"
              << "NEGOTIATOR_STREAM_PORT = " << neg << "\nNEGOTIATOR_COLLECTOR_PORT = " << col << "\n"
              << "SCHEDD_STREAM_PORT = " << schedd << "\nSTARTD_STREAM_PORT = " << startd << "\n"
              << "NEGOTIATOR_LOG = " << dir_ << "/NegotiatorLog\nNEGOTIATOR_DEBUG = D_ALWAYS D_QUEUES\n"
              << "SCHEDD_LOG = " << dir_ << "/ScheddLog\nSCHEDD_DEBUG = D_ALWAYS D_QUEUES\n"
              << "STARTD_LOG = " << dir_ << "/StartdLog\nSTARTD_DEBUG = D_ALWAYS\n"
              << "NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 1\n"
              << "localhost: type = machine\n    class = No_Class(1)\n";
            return c.str();
        };
        std::ofstream(dir_ + "/Quorx.cfg") << "QuorxUserid = " << me_ << "\nQuorxConfig = cluster.cfg\n";
        std::ofstream(dir_ + "/cluster.cfg") << cluster(admin);
        // What the second user's commands read: they may think themselves
        // administrators; the negotiator decides by its own list.
        std::ofstream(dir_ + "/Other.cfg") << "QuorxUserid = " << me_ << "\nQuorxConfig = other.cfg\n";
        std::ofstream(dir_ + "/other.cfg") << cluster(admin + " nobody");
        std::ofstream(dir_ + "/quick.sh") << "#!/bin/sh\necho \"$QX_STEP_ID\" >> " << dir_ << "/order.txt\n";
        std::ofstream(dir_ + "/long.sh") << "#!/bin/sh\necho $$ > " << dir_ << "/long.pid\nexec sleep 300\n";
        ::chmod((dir_ + "/quick.sh").c_str(), 0755);
        ::chmod((dir_ + "/long.sh").c_str(), 0755);
        for (const char* script : {"quick", "long"})
            std::ofstream(dir_ + "/" + script + ".cmd") << "#QX wall_clock_limit = 0:05:00\n#QX executable = " << dir_
                                                          << "/" << script << ".sh\n#QX queue\n";
        programs_ = std::make_unique<road::ClusterPrograms>(dir_, daemon_test::PrivateMunge::get().socket());
        start_daemons();
    }

    // The negotiator and the schedd; true once the schedd has reported to
    // the negotiator `resets` times in this directory.
    void start_daemons(int resets = 1) {
        negotiator_ = programs_->start({QX_NEGOTIATOR_BIN, "-c", dir_}, "negotiator.out");
        schedd_ = programs_->start({QX_SCHEDD_BIN, "-f", "-c", dir_}, "schedd.out");
        for (const char* socket : {"schedd.localhost", "negotiator_unix_stream_socket"})
            ASSERT_TRUE(eventually([&] { return ::access((dir_ + "/" + socket).c_str(), F_OK) == 0; }, 10)) << socket;
        ASSERT_TRUE(eventually([&] { return count(log(), "Schedd on machine localhost is up") >= resets; }, 15))
            << log();
    }

    // Both daemons die at once, without a word: only the schedd's spool is left.
    void kill_daemons() {
        programs_->stop_started(negotiator_, SIGKILL);
        programs_->stop_started(schedd_, SIGKILL);
        for (const char* socket : {"schedd.localhost", "negotiator_unix_stream_socket"}) ::unlink((dir_ + "/" + socket).c_str());
    }

    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }

    void start_startd() { programs_->start({QX_STARTD_BIN, "-f", "-c", dir_, "-n", "localhost", "-u", "1"}, "startd.out"); }

    void TearDown() override {
        programs_.reset();
        if (!dir_.empty() && !HasFailure()) std::system(("rm -rf '" + dir_ + "'").c_str());
        if (HasFailure()) std::fprintf(stderr, "files kept in %s\n", dir_.c_str());
    }

    // Runs a command to its end as the user running the test, or as `uid`
    // (the test then runs as root) with the second user's configuration.
    Outcome command(const std::string& name, std::vector<std::string> words, uid_t uid = static_cast<uid_t>(-1)) {
        std::vector<std::string> args = {commands_dir() + "/" + name};
        args.insert(args.end(), words.begin(), words.end());
        Outcome r;
        if (uid == static_cast<uid_t>(-1)) {
            r.status = programs_->run(args, "command.out");
        } else {
            args[0] = qxtest::reachable_program(args[0], dir_);
            pid_t pid = ::fork();
            if (pid == 0) {
                ::setenv("QUORX_CONFIG", (dir_ + "/Other.cfg").c_str(), 1);
                ::setenv("QUORX_MUNGE_SOCKET", daemon_test::PrivateMunge::get().socket().c_str(), 1);
                int o = ::open((dir_ + "/command.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ::dup2(o, 1), ::dup2(o, 2);
                passwd* pw = ::getpwuid(uid);
                if (::chdir(dir_.c_str()) != 0 || pw == nullptr || ::setgroups(0, nullptr) != 0 ||
                    ::setgid(pw->pw_gid) != 0 || ::setuid(uid) != 0)
                    _exit(125);
                std::vector<char*> argv;
                for (std::string& a : args) argv.push_back(a.data());
                argv.push_back(nullptr);
                ::execv(argv[0], argv.data());
                _exit(127);
            }
            int st = 0;
            ::waitpid(pid, &st, 0);
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        r.out = read_file(dir_ + "/command.out");
        return r;
    }

    // The job id of a submission, empty (and a failure) when it failed.
    std::string submit(const char* file) {
        Outcome r = command("qxsubmit", {dir_ + "/" + file});
        size_t a = r.out.find("The job \""), b = a == std::string::npos ? a : r.out.find('"', a + 9);
        if (r.status != 0 || b == std::string::npos) {
            ADD_FAILURE() << "qxsubmit: " << r.out;
            return "";
        }
        const std::string job = r.out.substr(a + 9, b - a - 9);
        // Filed in the negotiator's queues: requests find it from now on.
        EXPECT_TRUE(log_has("Step " + job + ".0 enqueued")) << log();
        return job;
    }

    std::string log() { return read_file(dir_ + "/NegotiatorLog"); }
    bool log_has(const std::string& text, int seconds = 15) {
        return eventually([&] { return log().find(text) != std::string::npos; }, seconds);
    }
    // The negotiator logged the step's change into `state` ("Removed",
    // "Hold"), after the first `from` bytes of its log.
    bool reached(const std::string& step, const std::string& state, int seconds = 15, size_t from = 0) {
        return eventually(
            [&] { return road::state_change_at(log(), step, "->" + state + "(new)", from) != std::string::npos; },
            seconds);
    }
    // The steps that ran, in the order they ran.
    std::vector<std::string> order() { return road::file_lines(dir_ + "/order.txt"); }

    std::string dir_;
    std::string me_;
    std::unique_ptr<road::ClusterPrograms> programs_;
    pid_t negotiator_ = -1;
    pid_t schedd_ = -1;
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

    Outcome r = command("qxcancel", {idle});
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
    ASSERT_TRUE(eventually([&] { return !read_file(dir_ + "/long.pid").empty(); }, 10));
    const pid_t task = std::atoi(read_file(dir_ + "/long.pid").c_str());
    ASSERT_GT(task, 0);
    EXPECT_EQ(::kill(task, 0), 0);
    r = command("qxcancel", {running});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(reached(running + ".0", "Removed", 15)) << log();
    EXPECT_TRUE(eventually([&] { return ::kill(task, 0) != 0 && errno == ESRCH; }, 10)) << "the task still runs";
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
