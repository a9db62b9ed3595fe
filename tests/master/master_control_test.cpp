// Control requests to a real master over its real daemons: drain, resume and flush of the machine's startd, the
// administrator check on the connection's credential, and requests the master refuses.
#include <grp.h>
#include <gtest/gtest.h>

#include "daemon/DaemonTestUtil.h"
#include "job/cluster/CtlParms.h"
#include "master/MasterSandbox.h"

using master_test::MasterSandbox;
using master_test::read_file;
using master_test::wait_until;

namespace {

struct Outcome {
    int status;
    std::string out;
};

class MasterControl : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        std::ofstream(box_.dir() + "/task.sh") << "#!/bin/sh\necho started >> " << box_.dir() << "/$1.ran\nsleep 120\n";
        ::chmod((box_.dir() + "/task.sh").c_str(), 0755);
        box_.real_daemons(QX_NEGOTIATOR_BIN, QX_SCHEDD_BIN, QX_STARTD_BIN, daemon_test::PrivateMunge::get().socket());
        box_.set("STARTD_DEBUG", "D_ALWAYS");
        // The startd reports every two seconds: its state follows its steps.
        box_.set("POLLING_FREQUENCY", "1");
        box_.set("POLLS_PER_UPDATE", "2");
        box_.stanzas("other: type = class\n");
        box_.start({"-f"});
        ASSERT_TRUE(wait_until(
            [&] { return log("NEGOTIATORLog").find("Schedd on machine localhost is up") != std::string::npos; },
            30000))
            << box_.master_log();
    }
    void TearDown() override {
        // After a recycle the master runs under the pid its record names.
        if (successor_ > 0) {
            ::kill(successor_, SIGTERM);
            wait_until([&] { return !master_test::alive(successor_); }, 30000);
            return;
        }
        box_.signal(SIGTERM);
        box_.wait_exit(30000);
    }
    pid_t recorded(const std::string& name) const {
        return std::atoi(read_file(box_.dir() + "/" + name + ".pid").c_str());
    }

    std::string log(const std::string& name) const { return read_file(box_.dir() + "/" + name); }

    // Runs a program to its end, as `as` when given.
    Outcome run(const std::string& program, std::vector<std::string> args, const passwd* as = nullptr) {
        const std::string out = box_.dir() + "/command.out";
        // Made here, so that another user may write it.
        std::ofstream(out).close();
        ::chmod(out.c_str(), 0666);
        pid_t pid = ::fork();
        if (pid == 0) {
            if (as && (::setgroups(0, nullptr) != 0 || ::setgid(as->pw_gid) != 0 || ::setuid(as->pw_uid) != 0))
                ::_exit(126);
            ::setenv("QUORX_CONFIG", (box_.dir() + "/Quorx.cfg").c_str(), 1);
            ::setenv("QUORX_MUNGE_SOCKET", daemon_test::PrivateMunge::get().socket().c_str(), 1);
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            ::dup2(o, 1), ::dup2(o, 2);
            args.insert(args.begin(), program);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int st = 0;
        if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return {-1, read_file(out)};
        return {WEXITSTATUS(st), read_file(out)};
    }
    // The master's answer to a control request, -99 when it gave none.
    int control(int code, const passwd* as = nullptr, std::vector<std::string> more = {}) {
        more.insert(more.begin(), std::to_string(code));
        Outcome r = run(QX_CTL_CLIENT, more, as);
        size_t at = r.out.find("answer ");
        return r.status == 0 && at != std::string::npos ? std::atoi(r.out.c_str() + at + 7) : -99;
    }
    std::string submit(const std::string& tag) {
        const std::string file = box_.dir() + "/" + tag + ".cmd";
        std::ofstream(file) << "#QX class = small\n#QX executable = " << box_.dir() << "/task.sh\n#QX arguments = "
                            << tag << "\n#QX queue\n";
        Outcome r = run(QX_QXSUBMIT_BIN, {file});
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    }
    bool ran(const std::string& tag) const { return ::access((box_.dir() + "/" + tag + ".ran").c_str(), F_OK) == 0; }
    bool state_is(const std::string& state) {
        return wait_until([&] { return run(QX_QXSTATUS_BIN, {"-l"}).out.find("State               = " + state + "\n") !=
                                       std::string::npos; },
                          30000);
    }

    MasterSandbox box_;
    pid_t successor_ = 0;
};

}  // namespace

// RECYCLE on the real daemons: the master runs again under a new pid with
// new daemons, and the step that ran goes on running under them.
TEST_F(MasterControl, RecycleRestartsTheDaemonsAndTheRunningStepGoesOn) {
    submit("kept");
    ASSERT_TRUE(wait_until([&] { return ran("kept"); }, 30000)) << log("NEGOTIATORLog");
    const pid_t master = recorded("Quorx_master"), negotiator = recorded("Quorx_negotiator"),
                startd = recorded("Quorx_startd");
    ASSERT_GT(master, 0);
    ASSERT_EQ(control(CtlParms::RECYCLE), 0);
    EXPECT_EQ(box_.wait_exit(60000), 0) << box_.master_log();
    ASSERT_TRUE(wait_until([&] {
        const pid_t now = recorded("Quorx_master");
        if (now > 0 && now != master && master_test::alive(now)) successor_ = now;
        return successor_ > 0;
    }, 30000)) << box_.master_log();
    box_.forget_on_exit(successor_);
    EXPECT_TRUE(wait_until([&] {
        const pid_t n = recorded("Quorx_negotiator"), s = recorded("Quorx_startd");
        return n > 0 && n != negotiator && master_test::alive(n) && s > 0 && s != startd && master_test::alive(s);
    }, 30000)) << box_.master_log();
    EXPECT_TRUE(state_is("Running")) << run(QX_QXSTATUS_BIN, {"-l"}).out << log("STARTDLog");
    EXPECT_EQ(read_file(box_.dir() + "/kept.ran"), "started\n");
}

// An administrator drains the machine: the running step goes on, a new one
// does not start; resumed, it starts. A non-administrator's request is
// answered -1 and changes nothing, whatever name its record claims.
TEST_F(MasterControl, DrainResumeAndFlushReachTheStartdFromAnAdministratorOnly) {
    submit("first");
    ASSERT_TRUE(wait_until([&] { return ran("first"); }, 30000)) << log("NEGOTIATORLog");

    passwd* nobody = ::getpwnam("nobody");
    if (nobody != nullptr && ::geteuid() == 0) {
        EXPECT_EQ(control(CtlParms::DRAIN, nobody), -1);
        EXPECT_TRUE(box_.wait_for_log("Only the Quorix administrator is permitted to issue control commands."));
        EXPECT_EQ(log("STARTDLog").find("Drain: running steps go on"), std::string::npos);
    }

    ASSERT_EQ(control(CtlParms::DRAIN), 0);
    EXPECT_TRUE(box_.wait_for_log("Got DRAIN command from \"" + box_.user() + "\" with uid = " +
                                  std::to_string(::geteuid()) + " on machine \"localhost\""))
        << box_.master_log();
    EXPECT_TRUE(state_is("Draining")) << run(QX_QXSTATUS_BIN, {"-l"}).out;
    submit("second");
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_FALSE(ran("second"));
    EXPECT_EQ(read_file(box_.dir() + "/first.ran"), "started\n");

    ASSERT_EQ(control(CtlParms::RESUME), 0);
    EXPECT_TRUE(wait_until([&] { return ran("second"); }, 30000)) << log("STARTDLog");
    EXPECT_TRUE(state_is("Running")) << run(QX_QXSTATUS_BIN, {"-l"}).out;

    // A flush goes to the negotiator, which flushes the startd.
    ASSERT_EQ(control(CtlParms::FLUSH), 0);
    EXPECT_TRUE(wait_until([&] { return log("STARTDLog").find("Flush: 2 running step(s) vacated") != std::string::npos; },
                           30000))
        << log("STARTDLog") << log("NEGOTIATORLog");
    EXPECT_TRUE(state_is("Flush")) << run(QX_QXSTATUS_BIN, {"-l"}).out;
}

// The administrator's command on the same road: a drain and a resume reach
// the startd through the master; a purge of the machine ends its running step
// at the schedd at once and its task is stopped; a stop ends the
// master. Each says what it sent, and a machine nobody answers for counts
// as a failure.
TEST_F(MasterControl, QxctlDrainsResumesPurgesAndStops) {
    submit("first");
    ASSERT_TRUE(wait_until([&] { return ran("first"); }, 30000)) << log("NEGOTIATORLog");
    // Without the resource manager's control program the master drains and
    // resumes the schedd as well.
    Outcome r = run(QX_QXCTL_BIN, {"drain"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "qxctl: Sent drain command to host localhost\n");
    EXPECT_TRUE(state_is("Draining")) << run(QX_QXSTATUS_BIN, {"-l"}).out;
    EXPECT_TRUE(wait_until([&] { return log("SCHEDDLog").find("The schedd is drained") != std::string::npos; }, 10000))
        << log("SCHEDDLog");
    r = run(QX_QXCTL_BIN, {"-q", "resume"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(state_is("Running")) << run(QX_QXSTATUS_BIN, {"-l"}).out;
    EXPECT_TRUE(wait_until([&] { return log("SCHEDDLog").find("The schedd is resumed") != std::string::npos; }, 10000))
        << log("SCHEDDLog");

    r = run(QX_QXCTL_BIN, {"purge", "localhost"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("qxctl: Sent purge command to host localhost"), std::string::npos) << r.out;
    EXPECT_TRUE(wait_until([&] { return log("SCHEDDLog").find("PURGE of step localhost.1.0 by " + box_.user()) !=
                                        std::string::npos; },
                           10000))
        << log("SCHEDDLog");
    EXPECT_TRUE(wait_until([&] { return log("STARTDLog").find("Step localhost.1.0 ended on localhost") !=
                                        std::string::npos; },
                           10000))
        << log("STARTDLog");
    EXPECT_TRUE(wait_until([&] { return run(QX_QXQ_BIN, {}).out.find("localhost.1.0") == std::string::npos; }, 30000))
        << run(QX_QXQ_BIN, {}).out;

    r = run(QX_QXCTL_BIN, {"-h", "nosuchmachine.invalid", "flush"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("2512-183 Error occurred sending flush command to nosuchmachine.invalid"), std::string::npos)
        << r.out;

    r = run(QX_QXCTL_BIN, {"-g", "stop"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("qxctl: Sent stop command to host localhost"), std::string::npos) << r.out;
    EXPECT_EQ(box_.wait_exit(60000), 0) << box_.master_log();
}

// The startd is Running while one of its four starters is free and Busy
// once all four run a step.
TEST_F(MasterControl, TheStartdIsBusyOnlyWhenEveryStarterRuns) {
    submit("one");
    ASSERT_TRUE(wait_until([&] { return ran("one"); }, 30000)) << log("NEGOTIATORLog");
    EXPECT_TRUE(state_is("Running")) << run(QX_QXSTATUS_BIN, {"-l"}).out << log("STARTDLog");
    for (const char* t : {"two", "three", "four"}) submit(t);
    ASSERT_TRUE(wait_until([&] { return ran("two") && ran("three") && ran("four"); }, 30000))
        << log("NEGOTIATORLog");
    EXPECT_TRUE(state_is("Busy")) << run(QX_QXSTATUS_BIN, {"-l"}).out;
}

// A class drained on the startd through the master: its running step goes
// on, the negotiator shows the class draining and starts no new step of it
// there; resumed, the class takes steps again.
TEST_F(MasterControl, QxctlDrainsAndResumesAClassOnTheStartd) {
    submit("first");
    ASSERT_TRUE(wait_until([&] { return ran("first"); }, 30000)) << log("NEGOTIATORLog");
    Outcome r = run(QX_QXCTL_BIN, {"drain", "startd", "small"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("qxctl: Sent drain command to host localhost"), std::string::npos) << r.out;
    const std::string passed_on = "Drain of class(es) small passed on to the negotiator";
    EXPECT_TRUE(wait_until([&] { return log("STARTDLog").find(passed_on) != std::string::npos; }, 10000))
        << log("STARTDLog");
    // Draining while its step runs, drained once the negotiator holds none of it.
    const auto listed = [&] {
        const std::string out = run(QX_QXSTATUS_BIN, {"-l"}).out;
        return out.find("DrainingClasses     = small") != std::string::npos ||
               out.find("DrainedClasses      = small") != std::string::npos;
    };
    EXPECT_TRUE(wait_until(listed, 30000)) << run(QX_QXSTATUS_BIN, {"-l"}).out;
    submit("second");
    // A few cycles of the negotiator pass it over.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_FALSE(ran("second"));
    EXPECT_EQ(read_file(box_.dir() + "/first.ran"), "started\n");

    r = run(QX_QXCTL_BIN, {"resume", "startd", "small"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(wait_until([&] { return ran("second"); }, 30000)) << log("NEGOTIATORLog") << log("STARTDLog");
    EXPECT_FALSE(listed()) << run(QX_QXSTATUS_BIN, {"-l"}).out;
}

// A drain of the schedd through the master: the running step goes on, the
// schedd shows draining and refuses a new job with a clear word; resumed, it
// takes jobs again and they run. A startd report in between leaves the
// schedd's state as the schedd gave it.
TEST_F(MasterControl, QxctlDrainsAndResumesTheSchedd) {
    submit("first");
    ASSERT_TRUE(wait_until([&] { return ran("first"); }, 30000)) << log("NEGOTIATORLog");
    Outcome r = run(QX_QXCTL_BIN, {"drain", "schedd"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("qxctl: Sent drain command to host localhost"), std::string::npos) << r.out;
    EXPECT_TRUE(box_.wait_for_log("Got DRAINSCHEDD command from")) << box_.master_log();
    EXPECT_TRUE(wait_until([&] { return log("SCHEDDLog").find("The schedd is drained") != std::string::npos; }, 10000))
        << log("SCHEDDLog");
    // Past a few of the startd's reports.
    EXPECT_TRUE(wait_until([&] { return run(QX_QXSTATUS_BIN, {}).out.find("Drning") != std::string::npos; }, 30000))
        << run(QX_QXSTATUS_BIN, {}).out;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_NE(run(QX_QXSTATUS_BIN, {}).out.find("Drning"), std::string::npos) << run(QX_QXSTATUS_BIN, {}).out;

    const std::string file = box_.dir() + "/refused.cmd";
    std::ofstream(file) << "#QX class = small\n#QX executable = " << box_.dir() << "/task.sh\n#QX queue\n";
    r = run(QX_QXSUBMIT_BIN, {file});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("the schedd of localhost is drained: it takes no new job until it is resumed"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(box_.dir() + "/first.ran"), "started\n");

    r = run(QX_QXCTL_BIN, {"resume", "schedd"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(wait_until([&] { return run(QX_QXSTATUS_BIN, {}).out.find("Drning") == std::string::npos; }, 30000))
        << run(QX_QXSTATUS_BIN, {}).out;
    submit("second");
    EXPECT_TRUE(wait_until([&] { return ran("second"); }, 30000)) << log("NEGOTIATORLog");
}

// Requests the master cannot carry out are refused with a line in its log,
// and no daemon is stopped.
TEST_F(MasterControl, UnusableRequestsAreRefusedAndStopNothing) {
    const std::string before = log("STARTDLog");
    struct Case {
        const char* name;
        int code;
        std::vector<std::string> more;
        int answer;
        const char* logged;
    };
    const Case kCases[] = {
        {"unknown code", 9, {}, 0, "Got unknown command from"},
        {"unknown class", CtlParms::DRAINCLASS, {"-", "nosuchclass"}, -1, "class nosuchclass is not configured"},
        {"another machine", CtlParms::DRAIN, {"elsewhere"}, -1, "it names machine elsewhere"},
        {"empty class list", CtlParms::DRAINCLASS, {}, 0, "Class list for DrainClassCommand is empty"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(control(c.code, nullptr, c.more), c.answer);
        EXPECT_TRUE(box_.wait_for_log(c.logged)) << box_.master_log();
    }
    // A record that is not a control request at all, and a number the
    // master has no entry for: neither is answered.
    {
        SCOPED_TRACE("not a control request");
        int answer = 0;
        EXPECT_FALSE(daemon_test::call(daemon_test::connect_tcp(box_.port("MASTER_STREAM_PORT")), 71,
                                       daemon_test::own_credential(71), 7, &answer));
        EXPECT_TRUE(box_.wait_for_log("Master: Cannot receive command parameters, command not executed."))
            << box_.master_log();
    }
    {
        SCOPED_TRACE("number without an entry");
        int answer = 0;
        EXPECT_FALSE(daemon_test::call(daemon_test::connect_tcp(box_.port("MASTER_STREAM_PORT")), 80,
                                       daemon_test::own_credential(80), 0, &answer));
        EXPECT_TRUE(box_.wait_for_log("no such transaction here")) << box_.master_log();
    }
    EXPECT_EQ(log("STARTDLog").find("Drain:"), std::string::npos);
    EXPECT_EQ(box_.log_and_out().find("Stopping Quorx_"), std::string::npos) << box_.master_log();
    EXPECT_TRUE(state_is("Idle"));
}
