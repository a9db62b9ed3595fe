// The master's signals and control requests over stand-in daemons: one shutdown for two SIGTERMs, the recycle that
// re-executes the master, and reconfigurations that move daemons.
#include <gtest/gtest.h>

#include "daemon/DaemonTestUtil.h"
#include "job/cluster/CtlParms.h"
#include "master/MasterSandbox.h"
#include "stream/TransactionNumbers.h"

using master_test::alive;
using master_test::MasterSandbox;
using master_test::read_file;
using master_test::wait_until;

namespace {

const char* const kDaemons[] = {"Quorx_negotiator", "Quorx_schedd", "Quorx_startd"};

// The master's answer to a control request from this (root or administrative) user; -99 for none.
int control(MasterSandbox& box, int code) {
    const std::string out = box.dir() + "/ctl.out";
    ::unlink(out.c_str());
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("QUORX_CONFIG", (box.dir() + "/Quorx.cfg").c_str(), 1);
        ::setenv("QUORX_MUNGE_SOCKET", daemon_test::PrivateMunge::get().socket().c_str(), 1);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1), ::dup2(o, 2);
        const std::string c = std::to_string(code);
        ::execl(QX_CTL_CLIENT, QX_CTL_CLIENT, c.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int st = 0;
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return -99;
    const std::string text = read_file(out);
    size_t at = text.find("answer ");
    return at == std::string::npos ? -99 : std::atoi(text.c_str() + at + 7);
}

// The pid the master's record in COMM names.
pid_t recorded_master(const MasterSandbox& box) { return std::atoi(read_file(box.dir() + "/Quorx_master.pid").c_str()); }

class MasterSignals : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        box_.env("QUORX_MUNGE_SOCKET", daemon_test::PrivateMunge::get().socket());
    }
    MasterSandbox box_;
};

}   // namespace

// A second SIGTERM while the first shutdown runs is only logged: every
// daemon is stopped once and the master ends with status 0.
TEST_F(MasterSignals, SecondSigtermOnlyLogs) {
    box_.mode("Quorx_startd", "slowterm");
    box_.start({"-f", "-t"});
    ASSERT_TRUE(box_.wait_starts(3)) << box_.out();
    ASSERT_TRUE(box_.wait_for_log("Quorx_startd started"));
    box_.signal(SIGTERM);
    ASSERT_TRUE(box_.wait_events("Quorx_negotiator term", 1)) << box_.out();
    box_.signal(SIGTERM);
    ASSERT_EQ(box_.wait_exit(), 0) << box_.out();
    for (const char* d : kDaemons) EXPECT_EQ(box_.count_events(std::string(d) + " term"), 1) << d;
    const std::string out = box_.out();
    size_t first = out.find("Received SIGTERM, shutting down master...");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find("Received SIGTERM, shutting down master...", first + 1), std::string::npos) << out;
}

// RECYCLE stops every daemon, executes the master again, and the new master
// (a new process) starts the daemons anew; SIGTERM to it stops them all.
TEST_F(MasterSignals, RecycleReExecutesTheMasterWithNewDaemons) {
    const pid_t first = box_.start({"-f"});
    ASSERT_TRUE(box_.wait_starts(3)) << box_.out();
    ASSERT_TRUE(wait_until([&] { return recorded_master(box_) == first; })) << box_.master_log();
    const std::set<pid_t> before = box_.pids();
    ASSERT_EQ(control(box_, CtlParms::RECYCLE), 0) << box_.master_log();
    // The process that re-executed itself ends once its successor runs.
    EXPECT_EQ(box_.wait_exit(30000), 0) << box_.master_log();
    pid_t second = 0;
    ASSERT_TRUE(wait_until([&] {
        second = recorded_master(box_);
        return second > 0 && second != first && alive(second);
    }, 30000)) << box_.master_log();
    box_.forget_on_exit(second);
    ASSERT_TRUE(box_.wait_starts(6)) << box_.master_log();
    for (const char* d : kDaemons) {
        EXPECT_EQ(box_.count_events(std::string(d) + " term"), 1) << d;
        pid_t now = box_.last_pid_of(d);
        EXPECT_EQ(before.count(now), 0u) << d;
    }
    EXPECT_NE(box_.master_log().find("Got RECYCLE command from"), std::string::npos) << box_.master_log();
    EXPECT_EQ(box_.master_log().find("Quorix not started"), std::string::npos) << box_.master_log();
    ::kill(second, SIGTERM);
    EXPECT_TRUE(wait_until([&] { return !alive(second); }, 30000)) << box_.master_log();
    for (const char* d : kDaemons) EXPECT_EQ(box_.count_events(std::string(d) + " term"), 2) << d;
}

// RECONFIG re-reads the configuration: a schedd no longer configured here is
// stopped, a startd now configured is started, the negotiator is told.
TEST_F(MasterSignals, ReconfigMovesTheDaemons) {
    box_.machine_field("startd_runs_here = false");
    box_.start({"-f", "-t"});
    ASSERT_TRUE(box_.wait_starts(2)) << box_.out();
    ASSERT_TRUE(box_.wait_for_log("Quorx_schedd started"));
    EXPECT_EQ(box_.count_events("Quorx_startd start"), 0);
    box_.clear_machine_fields();
    box_.machine_field("schedd_runs_here = false");
    box_.write_config();
    ASSERT_EQ(control(box_, CtlParms::RECONFIG), 0) << box_.out();
    EXPECT_TRUE(box_.wait_events("Quorx_schedd term", 1)) << box_.out();
    EXPECT_TRUE(box_.wait_events("Quorx_startd start", 1)) << box_.out();
    EXPECT_TRUE(box_.wait_events("Quorx_negotiator hup", 1)) << box_.out();
    EXPECT_TRUE(box_.wait_for_log("Got RECONFIG command from")) << box_.out();
    EXPECT_TRUE(box_.wait_for_log("Stopping Quorx_schedd")) << box_.out();
    EXPECT_TRUE(box_.wait_for_log("Quorx_startd started")) << box_.out();
    box_.signal(SIGTERM);
    EXPECT_EQ(box_.wait_exit(), 0) << box_.out();
}

// A daemon's report that it cannot write its save-log directory mails the
// administrators once, and once more after a reconfiguration. A protocol
// reset from a user who is not a daemon is refused.
TEST_F(MasterSignals, SavelogFailureMailsOncePerReconfigurationAndResetsComeFromDaemonsOnly) {
    box_.start({"-f", "-t"});
    ASSERT_TRUE(box_.wait_starts(3)) << box_.out();
    const int port = box_.port("MASTER_STREAM_PORT");
    auto report = [&] {
        daemon_test::call(daemon_test::connect_tcp(port), kDisableSavelog, daemon_test::own_credential(kDisableSavelog),
                          0, nullptr);
    };
    auto savelog_mails = [&] {
        int n = 0;
        for (const std::string& m : box_.mails())
            if (m.find("2512-434 There is an error attempting to write to the SAVELOG directory") != std::string::npos)
                ++n;
        return n;
    };
    report();
    ASSERT_TRUE(wait_until([&] { return savelog_mails() == 1; })) << box_.out();
    report();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(savelog_mails(), 1);
    box_.signal(SIGHUP);
    ASSERT_TRUE(box_.wait_events("Quorx_schedd hup", 1)) << box_.out();
    report();
    EXPECT_TRUE(wait_until([&] { return savelog_mails() == 2; })) << box_.out();

    const std::string nobody = daemon_test::nobody_credential(kProtocolReset);
    if (!nobody.empty()) {
        daemon_test::call(daemon_test::connect_tcp(port), kProtocolReset, nobody, 0, nullptr);
        EXPECT_TRUE(box_.wait_for_log("a daemon transaction without a daemon's credential")) << box_.out();
    }
    box_.signal(SIGTERM);
    EXPECT_EQ(box_.wait_exit(), 0) << box_.out();
    for (const char* d : kDaemons) EXPECT_EQ(box_.count_events(std::string(d) + " term"), 1) << d;
}
