// End to end: the real negotiator, schedd and startd; jobs and machines read back through qx_query; qxsubmit -s.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/ApiProcess.h"
#include "api/QxError.h"
#include "api/QxQuery.h"
#include "api/QxRequest.h"
#include "job/cluster/CmdParms.h"
#include "daemon/DaemonTestUtil.h"
#include "daemon/NetSockets.h"
#include "e2e/ClusterPrograms.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/QxMachine.h"
#include "job/step/Job.h"
#include "job/step/Step.h"

namespace {

using road::eventually;
using road::free_port;
using road::read_file;

// The other programs sit beside the negotiator in the build tree.
std::string program(const char* dir, const char* name) {
    // Cuts the negotiator's path at its last "/cm/" and appends the other directory: /b/cm/neg
    // with "schedd" and "x" gives /b/schedd/x. A path without "/cm/" would be kept whole as the
    // root.
    std::string neg = QX_NEGOTIATOR;
    std::string root = neg.substr(0, neg.rfind("/cm/"));
    return root + "/" + dir + "/" + name;
}

// One cluster in a private directory, with the programs this test started,
// each stopped by its own pid.
class RequestEndToEnd : public ::testing::Test {
protected:
    // Writes a complete configuration and the command files before any program starts. Each
    // ofstream is a temporary, so its file is flushed and closed at the end of its statement. No
    // daemon is started here: the tests for an absent cluster depend on that.
    void SetUp() override {
        REQUIRE_MUNGE();
        // A missing program skips the test. The skip comes before the directory is made, so
        // TearDown then finds dir_ empty and programs_ null.
        for (const std::string& p : {std::string(QX_NEGOTIATOR), schedd_bin(), startd_bin(), qxsubmit_bin()})
            if (::access(p.c_str(), X_OK) != 0) GTEST_SKIP() << p << " is not built";
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qx-query-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        // The user running the test becomes both the Quorx user and the administrator; the first
        // test later checks that a query is answered as one from an administrator.
        passwd* pw = ::getpwuid(::geteuid());
        ASSERT_NE(pw, nullptr);
        user_ = pw->pw_name;
        std::ofstream(dir_ + "/Quorx.cfg") << "QuorxUserid = " << user_ << "\nQuorxConfig = cluster.cfg\n";
        // The ports are picked afresh for every test, so no fixed port number is needed. The
        // single machine, localhost, offers four initiators of class small, enough for the three
        // steps that the query test submits.
        std::ofstream(dir_ + "/cluster.cfg")
            << "COMM = " << dir_ << "\nLOG = " << dir_ << "\nCENTRAL_MANAGER_LIST = localhost\n"
            << "QUORX_ADMIN = " << user_ << "\n"
            << "NEGOTIATOR_STREAM_PORT = " << free_port() << "\nNEGOTIATOR_COLLECTOR_PORT = " << free_port() << "\n"
            << "SCHEDD_STREAM_PORT = " << free_port() << "\nSTARTD_STREAM_PORT = " << free_port() << "\n"
            << "NEGOTIATOR_LOG = " << dir_ << "/NegotiatorLog\nNEGOTIATOR_DEBUG = D_ALWAYS D_QUEUES\n"
            << "SCHEDD_LOG = " << dir_ << "/ScheddLog\nSCHEDD_DEBUG = D_ALWAYS\n"
            << "STARTD_LOG = " << dir_ << "/StartdLog\nSTARTD_DEBUG = D_ALWAYS\n"
            << "NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 1\n"
            << "default: type = machine\n    class = small(4)\nsmall: type = class\n"
            << "localhost: type = machine\n";
        // One step that sleeps for 30 seconds, so the job is still known to the negotiator while
        // the queries run.
        std::ofstream(dir_ + "/long.cmd") << "#QX job_name = long\n#QX class = small\n#QX wall_clock_limit = 0:05:00\n"
                                          << "#QX executable = /bin/sleep\n#QX arguments = 30\n#QX queue\n";
        // Both steps run /bin/true and end at once, which suits the test that waits for the end of
        // a job.
        std::ofstream(dir_ + "/two.cmd") << "#QX job_name = two\n#QX class = small\n#QX wall_clock_limit = 0:05:00\n"
                                         << "#QX step_name = first\n#QX executable = /bin/true\n#QX queue\n"
                                         << "#QX step_name = second\n#QX executable = /bin/true\n#QX queue\n";
        // Completed jobs leave the negotiator at once: a job to read back runs on meanwhile.
        std::ofstream(dir_ + "/pair.cmd") << "#QX job_name = pair\n#QX class = small\n#QX wall_clock_limit = 0:05:00\n"
                                          << "#QX executable = /bin/sleep\n#QX arguments = 30\n"
                                          << "#QX step_name = first\n#QX queue\n#QX step_name = second\n#QX queue\n";
        ::setenv("QUORX_CONFIG", (dir_ + "/Quorx.cfg").c_str(), 1);
        ::setenv("QUORX_MUNGE_SOCKET", daemon_test::PrivateMunge::get().socket().c_str(), 1);
        programs_ = std::make_unique<road::ClusterPrograms>(dir_, daemon_test::PrivateMunge::get().socket());
    }

    // The programs go first, since they write their logs into the directory that is removed
    // afterwards. The API state of this process is dropped as well, because the next test has
    // another directory and other ports. After a failure the directory stays and its path is
    // printed.
    void TearDown() override {
        programs_.reset();
        ApiProcess::destroy();
        if (!dir_.empty() && !HasFailure()) std::system(("rm -rf '" + dir_ + "'").c_str());
        if (HasFailure() && !dir_.empty()) std::fprintf(stderr, "files kept in %s\n", dir_.c_str());
    }

    static std::string schedd_bin() { return program("schedd", "Quorx_schedd"); }
    static std::string startd_bin() { return program("startd", "Quorx_startd"); }
    static std::string qxsubmit_bin() { return program("commands", "qxsubmit"); }

    // Negotiator, startd and schedd, up and known to each other.
    void start_cluster() {
        // Returns only when the schedd's file exists in the COMM directory and the negotiator has
        // logged the startd as available. A job submitted before that could find no schedd to take
        // it or no machine to run on.
        programs_->start({QX_NEGOTIATOR, "-c", dir_}, "negotiator.out");
        programs_->start({startd_bin(), "-f", "-c", dir_, "-n", "localhost", "-u", "1"}, "startd.out");
        programs_->start({schedd_bin(), "-f", "-c", dir_}, "schedd.out");
        ASSERT_TRUE(eventually([&] { return ::access((dir_ + "/schedd.localhost").c_str(), F_OK) == 0; }, 10));
        ASSERT_TRUE(log_has("Marking startd available in machine object for localhost")) << log();
    }

    // Runs qxsubmit with `args` to its end (at most `seconds`); its exit
    // status, -1 when it had to be killed. Its output goes to `out`.
    int qxsubmit(std::vector<std::string> args, const std::string& out, int seconds) {
        // The program's own path goes in front, so callers pass only the arguments.
        args.insert(args.begin(), qxsubmit_bin());
        pid_t pid = programs_->start(args, out);
        int st = 0;
        // WNOHANG makes each poll return at once. The poll that gets the pid back also reaps the
        // child and fills st; the pid is then free for the system to reuse, so it must not be
        // signalled afterwards.
        bool ended = eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, seconds);
        // A reaped program is only forgotten (signal 0); one still running is killed.
        programs_->stop_started(pid, ended ? 0 : SIGKILL);
        // A program that ended by a signal of its own also gives -1, so -1 means that there is no
        // exit status to report.
        return ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string submitted_job(const std::string& out) {
        std::string text = read_file(dir_ + "/" + out);
        // The opening text with its quote is 9 characters long, so the name starts at a + 9. For
        // an output of The job "h.1" the values are a = 0 and b = 12, and the 3 characters from 9
        // on are h.1. Without both quotes the result is empty, which lets callers poll until the
        // name has been written in full.
        size_t a = text.find("The job \""), b = a == std::string::npos ? a : text.find('"', a + 9);
        return b == std::string::npos ? "" : text.substr(a + 9, b - a - 9);
    }

    std::string log() { return read_file(dir_ + "/NegotiatorLog"); }
    bool log_has(const std::string& text, int seconds = 15) {
        // Reads the whole log again on each poll, so text written before the call counts too. A
        // caller that needs a new event must look for text that cannot have appeared earlier, such
        // as a job's own name.
        return eventually([&] { return log().find(text) != std::string::npos; }, seconds);
    }

    std::string dir_;
    std::string user_;
    std::unique_ptr<road::ClusterPrograms> programs_;
};

// "id:state,state" of every job a job query answered.
std::string shape(QxQueryJobs& q, Job* first) {
    std::string out;
    // The first job comes from getObjs and the rest from nextObj on the same query, so this walk
    // uses up the answer and can be done once per query.
    for (Job* j = first; j; j = q.nextObj()) {
        out += (out.empty() ? "" : " ") + std::string(j->id.c_str()) + ":";
        // A fresh null cursor for each job; getFirstStep and getNextStep carry their place in the
        // step list through it.
        UiLink<Step>* c = nullptr;
        bool lead = true;
        for (Step* s = j->getFirstStep(c); s; s = j->getNextStep(c)) {
            // Commas go only between steps and spaces only between jobs, so a comma proves that
            // some job has at least two steps.
            out += (lead ? "" : ",") + std::string(Step::stateName(s->state));
            lead = false;
        }
    }
    return out;
}

TEST_F(RequestEndToEnd, JobsMachinesAndTheClusterReadBackThroughTheQueryCalls) {
    start_cluster();
    ASSERT_EQ(qxsubmit({"long.cmd"}, "long.out", 20), 0) << read_file(dir_ + "/long.out");
    const std::string first_job = submitted_job("long.out");
    // A job of two sleeping steps, so it is still there when its id is queried below.
    ASSERT_EQ(qxsubmit({"pair.cmd"}, "long2.out", 20), 0);
    const std::string second = submitted_job("long2.out");
    for (const std::string& j : {first_job, second})
        ASSERT_TRUE(log_has("Job " + j + " is to be put in jobpath Btree")) << log();

    {
        // The log line comes just before the job goes into the tree.
        std::unique_ptr<QxQueryJobs> q;
        // q is declared outside the polling lambda because the jobs are read through it later, by
        // shape. Each attempt replaces it with a new query, so no state from an early, incomplete
        // answer is carried over.
        Job* first = nullptr;
        int count = 0, err = 0;
        eventually([&] {
            q = std::make_unique<QxQueryJobs>();
            if (q->setRequest(QX_QUERY_ALL, nullptr, 0) != 0) return false;
            first = q->getObjs(QX_CM, nullptr, &count, &err);
            return err == QX_QUERY_OK && count == 2;
        }, 10);
        // The result of the poll is not checked itself; err and count still hold the last
        // attempt's values, so a timeout shows up here with its cause.
        ASSERT_EQ(err, QX_QUERY_OK);
        EXPECT_EQ(count, 2);
        std::string got = shape(*q, first);
        // Whatever the steps' states are by now, each job comes with all its steps.
        EXPECT_NE(got.find(first_job + ":"), std::string::npos) << got;
        // The other job has one step and adds no comma, so a comma found after this position
        // belongs to the two-step job, in whichever order the two jobs came.
        size_t at = got.find(second + ":");
        ASSERT_NE(at, std::string::npos) << got;
        EXPECT_NE(got.find(',', at), std::string::npos) << "two steps: " << got;
        EXPECT_EQ(q->endingInteger(), 1) << "the test's user is the administrator";
    }
    {
        // The same query through the plain function interface, narrowed to one job id.
        QxQuery* q = qx_query(QX_QUERY_JOBS);
        ASSERT_NE(q, nullptr);
        std::string id = second;
        // The filter is a list of writable strings ended by a null pointer, hence the local copy
        // of the id. The other filters below are built the same way.
        char* ids[] = {id.data(), nullptr};
        ASSERT_EQ(qx_set_request(q, QX_QUERY_JOBIDS, ids, 0), 0);
        int count = 0, err = 0;
        Element* job = qx_get_objs(q, QX_CM, nullptr, &count, &err);
        ASSERT_EQ(err, QX_QUERY_OK);
        ASSERT_EQ(count, 1);
        char* text = nullptr;
        ASSERT_EQ(qx_get_data(job, Job::kId, &text), 0);
        EXPECT_EQ(std::string(text), second);
        // The string returned by qx_get_data belongs to the caller and is released with free; the
        // objects and then the query have calls of their own.
        std::free(text);
        qx_free_objs(q);
        qx_deallocate(q);
    }
    {
        QxQueryJobs q;
        char other[] = "nobody-here";
        char* users[] = {other, nullptr};
        ASSERT_EQ(q.setRequest(QX_QUERY_USERS, users, 0), 0);
        int count = 0, err = 0;
        // An answer without matches is a null pointer with its own code, distinct from the code
        // for a manager that cannot be reached.
        EXPECT_EQ(q.getObjs(QX_CM, nullptr, &count, &err), nullptr);
        EXPECT_EQ(err, QX_QUERY_NO_OBJECTS);
    }
    {
        QxQueryMachines q;
        char host[] = "localhost";
        char* hosts[] = {host, nullptr};
        ASSERT_EQ(q.setRequest(QX_QUERY_HOSTS, hosts, 0), 0);
        int count = 0, err = 0;
        QxMachine* m = q.getObjs(QX_CM, nullptr, &count, &err);
        ASSERT_EQ(err, QX_QUERY_OK);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(std::string(m->name().c_str()), "localhost");
    }
    {
        QxQuery q(QX_QUERY_CLUSTER);
        ASSERT_EQ(q.setRequest(QX_QUERY_ALL, nullptr, 0), 0);
        int count = 0, err = 0;
        Element* c = q.getObjs(QX_CM, nullptr, &count, &err);
        ASSERT_EQ(err, QX_QUERY_OK);
        // getObjs returns the general Element type here, so the cast checks that the object
        // decoded is really a cluster.
        EXPECT_NE(dynamic_cast<QxCluster*>(c), nullptr);
    }
    EXPECT_NE(log().find("qxq: by " + user_ + " from localhost: start"), std::string::npos) << log();
}

// start_cluster is not called, so nothing listens on the configured ports and the connection
// itself must fail.
TEST_F(RequestEndToEnd, UnreachableCentralManagerIsReportedAsSuch) {
    QxQueryJobs q;
    ASSERT_EQ(q.setRequest(QX_QUERY_ALL, nullptr, 0), 0);
    int count = 0, err = 0;
    EXPECT_EQ(q.getObjs(QX_CM, nullptr, &count, &err), nullptr);
    EXPECT_EQ(err, QX_QUERY_CANNOT_CONNECT);
    ASSERT_NE(q.lastError(), nullptr);
    EXPECT_NE(std::string(q.lastError()->text().c_str()).find("cannot reach the central manager localhost"),
              std::string::npos);

    // The job-list requests go the same way and say so.
    QxJobListCommand prio("qxprio", 38);
    CmdParms parms;
    // The return value here is 0 although the request failed; the failure is seen in lastError,
    // which is why that is checked next.
    EXPECT_EQ(prio.sendTransaction(parms), 0);
    ASSERT_NE(prio.lastError(), nullptr);
    EXPECT_NE(std::string(prio.lastError()->text().c_str()).find("cannot reach the central manager"),
              std::string::npos);
}

TEST_F(RequestEndToEnd, SubmitWithWaitThatFailsToSubmitWaitsForNothing) {
    // No schedd runs: the job is not submitted, and no notice is awaited.
    EXPECT_NE(qxsubmit({"-s", "two.cmd"}, "fail.out", 20), -1) << "qxsubmit -s must not wait";
    // The helper's -1 would have meant that the command was still running after 20 seconds. The
    // text checked here shows that it stopped because the submission failed, and not for some
    // other reason.
    EXPECT_NE(read_file(dir_ + "/fail.out").find("2512-051 This job has not been submitted"), std::string::npos)
        << read_file(dir_ + "/fail.out");
}

TEST_F(RequestEndToEnd, SubmitWithWaitEndsWhenEveryStepHasEnded) {
    start_cluster();
    // Started directly and not through the qxsubmit helper, which would block until the command
    // ends, while this test has to follow the log as the command waits.
    pid_t pid = programs_->start({qxsubmit_bin(), "-s", "two.cmd"}, "wait.out");
    ASSERT_TRUE(eventually([&] { return !submitted_job("wait.out").empty(); }, 15)) << read_file(dir_ + "/wait.out");
    const std::string job = submitted_job("wait.out");
    // Long enough for a start the schedd has to retry on a loaded host. A
    // step that ends at once may be reported ended without running first.
    const bool started = eventually(
        [&] {
            // One copy of the log serves both searches, so they judge the same moment.
            const std::string text = log();
            return text.find("QX: Step " + job + ".0: Running from Schedd") != std::string::npos ||
                   text.find("QX: Step " + job + ".0: Completed from Schedd") != std::string::npos;
        },
        30);
    if (!started) {
        // FAIL leaves the test at once, so the waiting command is killed before it.
        programs_->stop_started(pid, SIGKILL);
        FAIL() << "the negotiator started no step of the job: " << read_file(dir_ + "/ScheddLog");
    }
    int st = 0;
    const bool ended = eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 30);
    // Comes before the assertion, which would return early on a timeout and leave the command
    // running.
    programs_->stop_started(pid, ended ? 0 : SIGKILL);
    ASSERT_TRUE(ended) << "qxsubmit -s still waits: " << read_file(dir_ + "/wait.out") << read_file(dir_ + "/ScheddLog");
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << read_file(dir_ + "/wait.out");
    // It ended because both steps ended, and not before.
    EXPECT_TRUE(log_has("QX: Step " + job + ".1: Completed from Schedd", 5)) << log();
}

}  // namespace
