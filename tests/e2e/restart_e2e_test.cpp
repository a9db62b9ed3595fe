// Cancels, daemons killed and restarted, and the queue counts, on the real negotiator, schedd, startd and commands.
#include <gtest/gtest.h>
#include <pwd.h>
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

#include "daemon/DaemonTestUtil.h"
#include "e2e/ClusterPrograms.h"
#include "e2e/StepLog.h"

namespace {

using road::eventually;
using road::free_port;
using road::read_file;

std::string commands_dir() {
    std::string submit = QX_QXSUBMIT_BIN;
    return submit.substr(0, submit.rfind('/'));
}

struct Outcome {
    int status = -1;
    std::string out;
};

// One machine, localhost, that runs the schedd and one step at a time, in a
// private directory; the daemons are started and killed by their pids.
class Restart : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        char tmpl[] = "/tmp/qx-restart-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        passwd* pw = ::getpwuid(::geteuid());
        ASSERT_NE(pw, nullptr);
        std::ofstream(dir_ + "/Quorx.cfg") << "QuorxUserid = " << pw->pw_name << "\nQuorxConfig = cluster.cfg\n";
        std::ofstream(dir_ + "/cluster.cfg")
            << "COMM = " << dir_ << "\nLOG = " << dir_ << "\nSPOOL = " << dir_ << "/spool\n"
            << "CENTRAL_MANAGER_LIST = localhost\nQUORX_ADMIN = " << pw->pw_name << "\n"
            << "NEGOTIATOR_STREAM_PORT = " << free_port() << "\nNEGOTIATOR_COLLECTOR_PORT = " << free_port() << "\n"
            << "SCHEDD_STREAM_PORT = " << free_port() << "\nSTARTD_STREAM_PORT = " << free_port() << "\n"
            << "NEGOTIATOR_LOG = " << dir_ << "/NegotiatorLog\nNEGOTIATOR_DEBUG = D_ALWAYS D_QUEUES\n"
            << "SCHEDD_LOG = " << dir_ << "/ScheddLog\nSCHEDD_DEBUG = D_ALWAYS D_QUEUES\n"
            << "STARTD_LOG = " << dir_ << "/StartdLog\nSTARTD_DEBUG = D_ALWAYS\n"
            << "NEGOTIATOR_INTERVAL = 2\nNEGOTIATOR_REMOVE_COMPLETED = 1\n"
            // The schedd's heartbeat every 4 s; the startd reports every second.
            << "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 4\n"
            << "localhost: type = machine\n    class = No_Class(1)\n";
        std::ofstream(dir_ + "/quick.sh") << "#!/bin/sh\necho \"$QX_STEP_ID\" >> " << dir_ << "/order.txt\n";
        std::ofstream(dir_ + "/long.sh") << "#!/bin/sh\necho $$ > " << dir_ << "/long.pid\nexec sleep 300\n";
        // Deaf to SIGTERM: its end comes with the SIGKILL two seconds later.
        std::ofstream(dir_ + "/stubborn.sh") << "#!/bin/sh\ntrap '' TERM\necho $$ > " << dir_
                                             << "/long.pid\nexec sleep 300\n";
        for (const char* script : {"quick", "long", "stubborn"}) {
            ::chmod((dir_ + "/" + script + ".sh").c_str(), 0755);
            std::ofstream(dir_ + "/" + script + ".cmd") << "#QX wall_clock_limit = 0:05:00\n#QX executable = " << dir_
                                                          << "/" << script << ".sh\n#QX queue\n";
        }
        programs_ = std::make_unique<road::ClusterPrograms>(dir_, daemon_test::PrivateMunge::get().socket());
    }

    void TearDown() override {
        programs_.reset();
        if (!dir_.empty() && !HasFailure()) std::system(("rm -rf '" + dir_ + "'").c_str());
        if (HasFailure()) std::fprintf(stderr, "files kept in %s\n", dir_.c_str());
    }

    void start_negotiator() {
        negotiator_ = programs_->start({QX_NEGOTIATOR_BIN, "-c", dir_}, "negotiator.out");
        ASSERT_TRUE(socket_up("negotiator_unix_stream_socket"));
    }
    void start_schedd() {
        schedd_ = programs_->start({QX_SCHEDD_BIN, "-f", "-c", dir_}, "schedd.out");
        ASSERT_TRUE(socket_up("schedd.localhost"));
    }
    void start_startd() {
        startd_ = programs_->start({QX_STARTD_BIN, "-f", "-c", dir_, "-n", "localhost", "-u", "1"}, "startd.out");
    }
    // The schedd is up in the negotiator `times` times in this directory.
    bool schedd_known(int times) {
        return eventually([&] { return count(log(), "Schedd on machine localhost is up") >= times; }, 15);
    }
    void kill(pid_t& pid, const char* socket) {
        programs_->stop_started(pid, SIGKILL);
        pid = -1;
        ::unlink((dir_ + "/" + socket).c_str());
    }
    void kill_negotiator() { kill(negotiator_, "negotiator_unix_stream_socket"); }
    void kill_schedd() { kill(schedd_, "schedd.localhost"); }

    Outcome command(const std::string& name, std::vector<std::string> words) {
        std::vector<std::string> args = {commands_dir() + "/" + name};
        args.insert(args.end(), words.begin(), words.end());
        Outcome r;
        r.status = programs_->run(args, "command.out");
        r.out = read_file(dir_ + "/command.out");
        return r;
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
        return job;
    }

    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }
    std::string log() { return read_file(dir_ + "/NegotiatorLog"); }
    std::string schedd_log() { return read_file(dir_ + "/ScheddLog"); }
    bool log_has(const std::string& text, int seconds = 15, size_t from = 0) {
        return eventually(
            [&] {
                const std::string all = log();
                return all.size() > from && all.find(text, from) != std::string::npos;
            },
            seconds);
    }
    bool socket_up(const std::string& name) {
        return eventually([&] { return ::access((dir_ + "/" + name).c_str(), F_OK) == 0; }, 10);
    }
    // The negotiator logged the step's change into `state` after the first `from` bytes of its log.
    bool reached(const std::string& step, const std::string& state, int seconds = 15, size_t from = 0) {
        return eventually(
            [&] { return road::state_change_at(log(), step, "->" + state + "(new)", from) != std::string::npos; },
            seconds);
    }
    std::vector<std::string> order() { return road::file_lines(dir_ + "/order.txt"); }
    // What qxq lists (the standard listing).
    std::string qxq() { return command("qxq", {}).out; }

    std::string dir_;
    std::unique_ptr<road::ClusterPrograms> programs_;
    pid_t negotiator_ = -1, schedd_ = -1, startd_ = -1;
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

    kill_negotiator();
    kill_schedd();
    const size_t before = log().size();
    start_negotiator();
    start_schedd();
    ASSERT_TRUE(schedd_known(2)) << log();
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
    ASSERT_TRUE(eventually([&] { return !read_file(dir_ + "/long.pid").empty(); }, 10));
    const pid_t task = std::atoi(read_file(dir_ + "/long.pid").c_str());
    ASSERT_GT(task, 0);
    Outcome r = command("qxcancel", {job});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(eventually([&] { return schedd_log().find("JOB_REMOVE of step " + step) != std::string::npos; }, 10))
        << schedd_log();
    kill_negotiator();
    kill_schedd();

    const size_t before = log().size();
    start_negotiator();
    start_schedd();
    ASSERT_TRUE(schedd_known(2)) << log();
    EXPECT_TRUE(eventually([&] { return ::kill(task, 0) != 0 && errno == ESRCH; }, 10)) << "the task still runs";
    EXPECT_TRUE(eventually([&] { return schedd_log().find("Job " + job + " has ended") != std::string::npos; }, 15))
        << schedd_log();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_FALSE(reached(step, "Idle", 0, before)) << log().substr(before);
    EXPECT_FALSE(reached(step, "Running", 0, before)) << log().substr(before);
    EXPECT_EQ(qxq().find(step), std::string::npos) << qxq();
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
