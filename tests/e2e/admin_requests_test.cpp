// Administrators' requests against a running cluster: a cycle on demand, draining, resuming and flushing a machine.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/QxRequest.h"
#include "daemon/DaemonTestUtil.h"
#include "e2e/ClusterPrograms.h"
#include "job/cluster/CmdParms.h"
#include "stream/Element.h"
#include "support/Reachable.h"

namespace {

using road::eventually;
using road::read_file;

constexpr uid_t kNobody = 65534;

struct Outcome {
    int status = -1;
    std::string out;
};

// A one-machine cluster whose machine runs two steps at once; every program
// is stopped by its own pid. The user running the test is the administrator.
class AdminRoad : public ::testing::Test {
protected:
    void start_cluster(int interval) {
        REQUIRE_MUNGE();
        char tmpl[] = "/tmp/qx-admin-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        ASSERT_TRUE(road::write_cluster_config(
            dir_, "NEGOTIATOR_INTERVAL = " + std::to_string(interval) +
                      "\nNEGOTIATOR_REMOVE_COMPLETED = 1\nlocalhost: type = machine\n    class = No_Class(2)\n"));
        std::ofstream(dir_ + "/quick.sh") << "#!/bin/sh\necho \"$QX_STEP_ID\" >> " << dir_ << "/order.txt\n";
        // Runs until the file "release" appears, then notes its end.
        std::ofstream(dir_ + "/wait.sh") << "#!/bin/sh\necho \"$QX_STEP_ID start\" >> " << dir_
                                         << "/order.txt\nwhile [ ! -e " << dir_ << "/release ]; do sleep 0.2; done\necho \"$QX_STEP_ID end\" >> "
                                         << dir_ << "/order.txt\n";
        for (const char* script : {"quick", "wait"}) {
            ::chmod((dir_ + "/" + script + ".sh").c_str(), 0755);
            std::ofstream(dir_ + "/" + script + ".cmd") << "#QX wall_clock_limit = 0:05:00\n#QX executable = " << dir_
                                                          << "/" << script << ".sh\n#QX queue\n";
        }
        programs_ = std::make_unique<road::ClusterPrograms>(dir_, daemon_test::PrivateMunge::get().socket());
        programs_->start({QX_NEGOTIATOR_BIN, "-c", dir_}, "negotiator.out");
        programs_->start({QX_SCHEDD_BIN, "-f", "-c", dir_}, "schedd.out");
        programs_->start({QX_STARTD_BIN, "-f", "-c", dir_, "-n", "localhost", "-u", "1"}, "startd.out");
        ASSERT_TRUE(log_has("Schedd on machine localhost is up")) << log();
        ASSERT_TRUE(log_has("Marking startd available in machine object for localhost")) << log();
    }

    void TearDown() override {
        programs_.reset();
        if (!dir_.empty() && !HasFailure()) std::system(("rm -rf '" + dir_ + "'").c_str());
        if (HasFailure()) std::fprintf(stderr, "files kept in %s\n", dir_.c_str());
    }

    // Runs in a child as the test's user or as `uid`, with the cluster's
    // configuration; the child's exit status.
    int as_user(uid_t uid, const std::function<int()>& body, const std::string& out = "command.out") {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("QUORX_CONFIG", (dir_ + "/Quorx.cfg").c_str(), 1);
            ::setenv("QUORX_MUNGE_SOCKET", daemon_test::PrivateMunge::get().socket().c_str(), 1);
            int o = ::open((dir_ + "/" + out).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1), ::dup2(o, 2);
            if (::chdir(dir_.c_str()) != 0) _exit(125);
            if (uid != static_cast<uid_t>(-1)) {
                passwd* pw = ::getpwuid(uid);
                if (pw == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(uid) != 0)
                    _exit(125);
            }
            _exit(body());
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    Outcome command(const std::string& name, std::vector<std::string> words, uid_t uid = static_cast<uid_t>(-1)) {
        const std::string submit = QX_QXSUBMIT_BIN;
        std::vector<std::string> args = {qxtest::reachable_program(submit.substr(0, submit.rfind('/')) + "/" + name, dir_)};
        args.insert(args.end(), words.begin(), words.end());
        Outcome r;
        r.status = as_user(uid, [&] {
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            return 127;
        });
        r.out = read_file(dir_ + "/command.out");
        return r;
    }

    // What the master forwards: transaction `number` from this machine,
    // with the class list for the class requests. 0 when sent.
    int machine_request(int number, uid_t uid = static_cast<uid_t>(-1), std::vector<std::string> classes = {}) {
        return as_user(uid, [&] {
            CmConnection c;
            if (c.open(number) != 0) return 2;
            QxStream& s = *c.stream();
            if (number == 85 || number == 86) {
                QueryParms p;
                for (const std::string& n : classes) p.classes.insert(string(n.c_str()));
                if (!Element::route_encode(s, &p)) return 3;
            }
            if (!s.endofrecord(1)) return 4;
            // The request has no answer: wait for the negotiator to hang up.
            s.decode();
            int ignored = 0;
            (void)s.route(ignored);
            return 0;
        }, "request.out");
    }

    std::string submit(const char* file) {
        Outcome r = command("qxsubmit", {dir_ + "/" + file});
        size_t a = r.out.find("The job \""), b = a == std::string::npos ? a : r.out.find('"', a + 9);
        if (r.status != 0 || b == std::string::npos) {
            ADD_FAILURE() << "qxsubmit: " << r.out;
            return "";
        }
        const std::string job = r.out.substr(a + 9, b - a - 9);
        EXPECT_TRUE(log_has("Step " + job + ".0 enqueued")) << log();
        return job + ".0";
    }

    std::string log() { return read_file(dir_ + "/NegotiatorLog"); }
    bool log_has(const std::string& text, int seconds = 20) {
        return eventually([&] { return log().find(text) != std::string::npos; }, seconds);
    }
    std::string ran() { return read_file(dir_ + "/order.txt"); }
    bool ran_has(const std::string& text, int seconds = 20) {
        return eventually([&] { return ran().find(text) != std::string::npos; }, seconds);
    }
    // Nothing of `text` shows in what ran for `seconds` (a step that would
    // start gets several cycles of a one-second interval).
    bool stays_out(const std::string& text, int seconds = 4) {
        return !eventually([&] { return ran().find(text) != std::string::npos; }, seconds);
    }

    std::string dir_;
    std::unique_ptr<road::ClusterPrograms> programs_;
};

}  // namespace

// Without a cycle timer a submitted step waits for a cycle; only an
// administrator's request starts one.
TEST_F(AdminRoad, RunSchedulerStartsTheCycleOnlyForAnAdministrator) {
    start_cluster(0);
    const std::string step = submit("quick.cmd");
    EXPECT_TRUE(stays_out(step));

    Outcome r = command("qxrunscheduler", {}, kNobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("2512-716 You are not authorized to issue the qxrunscheduler command."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("qxrunscheduler: request has not been sent to Quorix."), std::string::npos) << r.out;
    EXPECT_TRUE(log_has("has no permissions to issue RunScheduler command"));
    EXPECT_TRUE(stays_out(step));

    r = command("qxrunscheduler", {});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "qxrunscheduler: request has been sent to Quorix.\n");
    EXPECT_TRUE(ran_has(step)) << log();
    EXPECT_EQ(command("qxrunscheduler", {"-q"}).out, "");
}

TEST_F(AdminRoad, RunSchedulerIsRefusedWhileTheCycleTimerRuns) {
    start_cluster(1);
    Outcome r = command("qxrunscheduler", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("request has not been sent to Quorix."), std::string::npos) << r.out;
    EXPECT_TRUE(log_has("Negotiator interval must be zero to issue RunScheduler command"));
    r = command("qxrunscheduler", {"-x", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Usage: qxrunscheduler"), std::string::npos) << r.out;
}

// A drained machine finishes what it runs and starts nothing new; resume
// opens it again; a flush vacates its steps, which wait until it resumes.
// Another user's requests change nothing.
TEST_F(AdminRoad, DrainResumeAndFlushOfTheMachine) {
    start_cluster(1);
    EXPECT_EQ(machine_request(45, kNobody), 0);
    EXPECT_TRUE(log_has("has no permissions to issue Drain command"));
    const std::string first = submit("wait.cmd");
    ASSERT_TRUE(ran_has(first + " start")) << log();

    // The negotiator hangs up once it has acted.
    ASSERT_EQ(machine_request(45), 0);
    const std::string second = submit("quick.cmd");
    EXPECT_TRUE(stays_out(second));
    // The drained machine keeps offering its slots, none of them free.
    Outcome classes = command("qxclass", {});
    EXPECT_NE(classes.out.find("No_Class             undefined      undefined     0     2"), std::string::npos)
        << classes.out;
    std::ofstream(dir_ + "/release") << "";
    EXPECT_TRUE(ran_has(first + " end"));
    EXPECT_TRUE(stays_out(second));
    EXPECT_EQ(machine_request(46, kNobody), 0);
    EXPECT_TRUE(log_has("has no permissions to issue Resume command"));
    EXPECT_TRUE(stays_out(second));

    EXPECT_EQ(machine_request(46), 0);
    EXPECT_TRUE(ran_has(second)) << log();

    ::unlink((dir_ + "/release").c_str());
    const std::string third = submit("wait.cmd");
    ASSERT_TRUE(ran_has(third + " start"));
    EXPECT_EQ(machine_request(47, kNobody), 0);
    EXPECT_TRUE(log_has("has no permissions to issue Flush command"));
    EXPECT_EQ(machine_request(47), 0);
    // Vacated: the step is idle again and does not start on the flushed machine.
    const std::string startd_log = dir_ + "/StartdLog";
    EXPECT_TRUE(eventually([&] { return read_file(startd_log).find("1 running step(s) vacated") != std::string::npos; }, 20));
    EXPECT_TRUE(eventually([&] {
        const std::string l = log();
        const size_t at = l.rfind("QX: Step " + third + ": state change ");
        return at != std::string::npos && l.substr(at, l.find('\n', at) - at).find("->Idle(new)") != std::string::npos;
    }, 20)) << log();
    ::unlink((dir_ + "/order.txt").c_str());
    EXPECT_TRUE(stays_out(third));
    EXPECT_EQ(machine_request(46), 0);
    EXPECT_TRUE(ran_has(third + " start")) << log();
}

// A drained class takes no new step on the machine across the startd's
// reports; resuming the class opens it again. Unknown names are passed over.
TEST_F(AdminRoad, DrainAndResumeOfAClass) {
    start_cluster(1);
    EXPECT_EQ(machine_request(85, kNobody, {"allclasses"}), 0);
    EXPECT_TRUE(log_has("has no permissions to issue DrainClass command"));
    ASSERT_EQ(machine_request(85, static_cast<uid_t>(-1), {"allclasses"}), 0);
    const std::string step = submit("quick.cmd");
    EXPECT_TRUE(stays_out(step));
    ASSERT_EQ(machine_request(86, static_cast<uid_t>(-1), {"allclasses_not", "nosuchclass"}), 0);
    EXPECT_TRUE(stays_out(step));
    ASSERT_EQ(machine_request(86, static_cast<uid_t>(-1), {"nosuchclass", "No_Class"}), 0);
    EXPECT_TRUE(ran_has(step)) << log();
}
