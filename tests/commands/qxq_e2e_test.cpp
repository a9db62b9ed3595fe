// qxq against a running negotiator and schedd: a job submitted with qxsubmit is listed, long-listed and analysed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>

#include "daemon/DaemonTestUtil.h"
#include "e2e/ClusterPrograms.h"
#include "qxq_program.h"

namespace {

using qxqtest::built_program;
using qxtest::eventually;
using qxqtest::read_text;
using qxqtest::Outcome;

// A cluster without startds in a private directory: the job stays Idle.
// The daemons this test started are stopped by their own pids.
class QxqCluster : public ::testing::Test {
protected:
    // A skip or failed assertion here skips the test body, but TearDown still runs, so it must
    // cope with an empty dir_ or with only some daemons started.
    void SetUp() override {
        for (const char* p : {"cm/Quorx_negotiator", "schedd/Quorx_schedd", "commands/qxsubmit", "commands/qxq"})
            if (access(built_program(p).c_str(), X_OK) != 0) GTEST_SKIP() << p << " is not built";
        REQUIRE_MUNGE();
        dir_ = road::make_test_dir("qxq-e2e");
        ASSERT_FALSE(dir_.empty());
        user_ = road::user_name();
        ASSERT_FALSE(user_.empty());
        const road::ClusterPorts ports{qxqtest::closed_port(), qxqtest::closed_port(), qxqtest::closed_port(),
                                       qxqtest::closed_port()};
        const road::ClusterLogs logs{"D_ALWAYS", "D_ALWAYS", ""};
        // The stanza named small is the class that one.cmd asks for, and localhost is the one
        // machine. The two names must stay in step with the job file and with the schedd.localhost
        // file awaited below.
        ASSERT_TRUE(road::write_config(
            dir_, road::cluster_head(dir_, user_, ports, logs) +
                                       "NEGOTIATOR_INTERVAL = 1\nsmall: type = class\nlocalhost: type = machine\n"));
        // The temporary stream closes at the end of this statement, so the file is complete before
        // qxsubmit reads it. The single queue line yields one step, which is why the summaries
        // below expect exactly 1 job step.
        std::ofstream(dir_ + "/one.cmd") << "#QX job_name = listed\n#QX class = small\n#QX executable = /bin/true\n"
                                         << "#QX queue\n";
        start({built_program("cm/Quorx_negotiator"), "-c", dir_}, "negotiator.out");
        start({built_program("schedd/Quorx_schedd"), "-f", "-c", dir_}, "schedd.out");
        // start() returns before a daemon is ready, so the existence of this file is taken as the
        // sign that the schedd is up.
        ASSERT_TRUE(eventually([&] { return access((dir_ + "/schedd.localhost").c_str(), F_OK) == 0; }, 10))
            << read_text(dir_ + "/schedd.out");
    }

    void TearDown() override {
        for (pid_t p : pids_) {
            // SIGKILL cannot be caught or ignored, so the blocking waitpid that follows does not
            // depend on the daemon shutting down by itself.
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        // Runs after the daemons have been reaped, so neither of them is still writing into the
        // directory.
        road::drop_test_dir(dir_, HasFailure());
    }

    // Daemons and commands get the same list, so they share one configuration and one munge
    // socket.
    std::vector<std::string> env() const {
        return {"QUORX_CONFIG=" + dir_ + "/Quorx.cfg", "TZ=UTC",
                "QUORX_MUNGE_SOCKET=" + daemon_test::PrivateMunge::get().socket()};
    }

    // Forks and executes a daemon without waiting for it. args is taken by value because execv
    // needs pointers to writable characters.
    void start(std::vector<std::string> args, const std::string& out) {
        pid_t pid = fork();
        if (pid == 0) {
            // putenv keeps the pointer it is given, and the strings from env() die with this loop,
            // so each needs a copy that lasts until execv.
            for (const std::string& e : env()) putenv(strdup(e.c_str()));
            // _exit leaves the child without running the exit handlers or flushing the stdio
            // buffers inherited from the test process.
            if (chdir(dir_.c_str()) != 0) _exit(126);
            int o = open((dir_ + "/" + out).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0), dup2(o, 1), dup2(o, 2);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails.
            _exit(127);
        }
        pids_.push_back(pid);
    }

    // Each call truncates qxq.out, so an Outcome holds the output of its own run only.
    Outcome qxq(const std::vector<std::string>& words) {
        return qxqtest::run_program(built_program("commands/qxq"), words, env(), dir_ + "/qxq.out");
    }

    std::string dir_;
    std::string user_;
    std::vector<pid_t> pids_;
};

TEST_F(QxqCluster, SubmittedJobIsListedLongListedAndAnalysed) {
    Outcome sub =
        qxqtest::run_program(built_program("commands/qxsubmit"), {dir_ + "/one.cmd"}, env(), dir_ + "/sub.out");
    ASSERT_EQ(sub.status, 0) << sub.out;
    const std::string job = road::submitted_job(sub.out);
    ASSERT_FALSE(job.empty()) << sub.out;
    // The part after the last dot, so a job "host.12" gives "12" and the loop below looks for
    // ".12.0 ", its first step.
    const std::string number = job.substr(job.rfind('.') + 1);

    Outcome list;
    // The job need not show up in the first listing, so qxq is run again until it does. list is
    // captured by reference and keeps the last attempt, which the checks after the loop examine.
    ASSERT_TRUE(eventually(
        [&] {
            list = qxq({});
            return list.out.find("." + number + ".0 ") != std::string::npos;
        },
        15))
        << list.out << read_text(dir_ + "/NegotiatorLog");
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find(" " + user_ + " "), std::string::npos) << list.out;
    // With no startd to run it, the step stays Idle and is counted as waiting.
    EXPECT_NE(list.out.find("1 job step(s) in queue, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted\n"),
              std::string::npos)
        << list.out;

    // A listing narrowed by user says "in query" where the full one says "in queue".
    Outcome mine = qxq({"-u", user_});
    EXPECT_NE(mine.out.find("1 job step(s) in query, 1 waiting"), std::string::npos) << mine.out;
    // A user without jobs is no error: the exit status is 0 and the message is the entire output.
    Outcome nobody = qxq({"-u", "nobody-here"});
    EXPECT_EQ(nobody.status, 0);
    EXPECT_EQ(nobody.out, "qxq: There is currently no job status to report.\n");

    // Here -l gets the job identifier without a step and still reports step 0, while -r and -s
    // below are given the full step identifier.
    Outcome lng = qxq({"-l", job});
    EXPECT_EQ(lng.status, 0);
    EXPECT_NE(lng.out.find("===== Job Step " + job + ".0 =====\n"), std::string::npos) << lng.out;
    EXPECT_NE(lng.out.find("           Job Name: listed\n"), std::string::npos) << lng.out;
    EXPECT_NE(lng.out.find("             Status: Idle\n"), std::string::npos) << lng.out;

    Outcome raw = qxq({"-r", "%jn", "%st", "%c", job + ".0"});
    EXPECT_EQ(raw.out, "listed!I!small\n");

    Outcome why = qxq({"-s", job + ".0"});
    EXPECT_EQ(why.status, 0);
    EXPECT_NE(why.out.find("===== EVALUATIONS FOR JOB STEP " + job + ".0 =====\n\n"), std::string::npos) << why.out;
    EXPECT_NE(why.out.find("Step state                       : Idle\n"), std::string::npos) << why.out;
}

}  // namespace
