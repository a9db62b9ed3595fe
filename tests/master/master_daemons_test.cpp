// The master program with stand-in daemons: argument vectors, restarts and their budget, stopping, refusals.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "master/MasterSandbox.h"

using master_test::MasterSandbox;
using master_test::PortHolder;
using master_test::wait_until;

namespace {

// The daemons started with the default settings. Tests that wait for three starts mean these
// three, and the loops below check each of them by name.
const char* const kDaemons[] = {"Quorx_negotiator", "Quorx_schedd", "Quorx_startd"};

bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

}   // namespace

TEST(MasterDaemons, EachDaemonGetsItsArgumentVector) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::pair<const char*, const char*>> keywords;
        const char* negotiator;   // "%s" stands for the communication directory
        const char* schedd;
        const char* startd;
    };
    // A vector is compared as one string with "|" between the arguments. The startd takes -C
    // before -c and the other two after it. A master's -d reaches the startd alone, its -t reaches
    // none of them, and a coredump keyword set to the empty string drops -C together with its
    // value: the startd then gets "-f|-d|-c|%s".
    const Case kCases[] = {
        {"defaults", {"-f", "-t"}, {}, "-f|-c|%s|-C|/tmp", "-f|-c|%s|-C|/tmp", "-f|-C|/tmp|-c|%s"},
        {"startd debug, empty -C values",
         {"-f", "-t", "-d"},
         {{"STARTD_COREDUMP_DIR", ""}, {"SCHEDD_COREDUMP_DIR", ""}},
         "-f|-c|%s|-C|/tmp",
         "-f|-c|%s",
         "-f|-d|-c|%s"},
        {"own -C values",
         {"-f", "-t"},
         {{"NEGOTIATOR_COREDUMP_DIR", "/var/tmp"}, {"STARTD_COREDUMP_DIR", "/var/cores"}},
         "-f|-c|%s|-C|/var/tmp",
         "-f|-c|%s|-C|/tmp",
         "-f|-C|/var/cores|-c|%s"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MasterSandbox box;
        for (auto& [k, v] : c.keywords) box.set(k, v);
        box.start(c.options);
        ASSERT_TRUE(box.wait_starts(3)) << box.out();
        // Puts the sandbox directory in place of the first "%s": with /tmp/x, "-f|-c|%s|-C|/tmp"
        // becomes "-f|-c|/tmp/x|-C|/tmp". A pattern has to contain "%s", because replace throws
        // when find returns npos.
        auto expect = [&](const char* pattern) {
            std::string s = pattern;
            s.replace(s.find("%s"), 2, box.dir());
            return s;
        };
        EXPECT_EQ(box.args_of("Quorx_negotiator"), expect(c.negotiator));
        EXPECT_EQ(box.args_of("Quorx_schedd"), expect(c.schedd));
        EXPECT_EQ(box.args_of("Quorx_startd"), expect(c.startd));
        box.signal(SIGTERM);
        EXPECT_EQ(box.wait_exit(), 0) << box.out();
    }
}

TEST(MasterDaemons, WhatRunsFollowsTheMachineAndTheCentralManagerList) {
    struct Case {
        const char* name;
        const char* field;   // machine stanza line, or ""
        const char* cm_list;
        std::vector<std::string> running;
    };
    // The second case names this machine in the list, but not in first place. That is not enough
    // for a negotiator to be started here.
    const Case kCases[] = {
        {"startd off", "startd_runs_here = false", "localhost", {"Quorx_negotiator", "Quorx_schedd"}},
        {"another central manager", "", "elsewhere localhost", {"Quorx_schedd", "Quorx_startd"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MasterSandbox box;
        if (*c.field) box.machine_field(c.field);
        box.set("CENTRAL_MANAGER_LIST", c.cm_list);
        box.start({"-f", "-t"});
        ASSERT_TRUE(box.wait_starts(static_cast<int>(c.running.size()))) << box.out();
        ASSERT_TRUE(box.wait_for_log("started, pid"));
        // A start that must not happen cannot be waited for. The pause gives an unwanted daemon
        // time to show up before the counts are taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const char* d : kDaemons) {
            bool wanted = std::find(c.running.begin(), c.running.end(), d) != c.running.end();
            // The exact count covers both directions: 1 for a wanted daemon also rules out a
            // restart, and 0 rules out any start of an unwanted one.
            EXPECT_EQ(box.count_events(std::string(d) + " start"), wanted ? 1 : 0) << d;
        }
        box.signal(SIGTERM);
        EXPECT_EQ(box.wait_exit(), 0);
    }
}

TEST(MasterDaemons, SigtermStopsEveryDaemonInTableOrderThenTheMaster) {
    MasterSandbox box;
    box.start({"-f", "-t"});
    ASSERT_TRUE(box.wait_starts(3)) << box.out();
    // The start events come from the daemons and this line from the master. The signal is sent
    // once both sides have spoken.
    ASSERT_TRUE(box.wait_for_log("Quorx_schedd started"));
    box.signal(SIGTERM);
    ASSERT_EQ(box.wait_exit(), 0) << box.out();
    // Every daemon had ended before the master did.
    for (const char* d : kDaemons) EXPECT_EQ(box.count_events(std::string(d) + " term"), 1) << d;
    std::string out = box.out();
    // The order is read from the position of each first "Stopping" line in the output. The three
    // ASSERTs against npos have to come before the comparisons: npos is the largest size_t, so a
    // missing startd line would otherwise satisfy s < t.
    size_t n = out.find("Stopping Quorx_negotiator"), s = out.find("Stopping Quorx_schedd"),
           t = out.find("Stopping Quorx_startd");
    ASSERT_NE(n, std::string::npos) << out;
    ASSERT_NE(s, std::string::npos) << out;
    ASSERT_NE(t, std::string::npos) << out;
    EXPECT_LT(n, s);
    EXPECT_LT(s, t);
    EXPECT_TRUE(contains(out, "Received SIGTERM, shutting down master..."));
}

TEST(MasterDaemons, DeadDaemonIsRestartedWithAnObituaryUnlessKilled) {
    MasterSandbox box;
    box.start({"-f", "-t"});
    ASSERT_TRUE(box.wait_starts(3)) << box.out();
    // Kept so that the daemon running after the restart can be told from the one killed here.
    pid_t first = box.last_pid_of("Quorx_schedd");
    box.signal(SIGKILL, first);
    // The second start event has to be there before last_pid_of is asked again, or it could still
    // give the pid of the killed process.
    ASSERT_TRUE(box.wait_events("Quorx_schedd start", 2)) << box.out();
    EXPECT_NE(box.last_pid_of("Quorx_schedd"), first);
    EXPECT_TRUE(box.wait_for_log("\"Quorx_schedd\" on \"localhost\" died due to signal 9, attempting to restart"));
    // Death by SIGKILL is logged and the daemon restarted, but no mail goes out. This is checked
    // before the next death, which does send one.
    EXPECT_TRUE(box.mails().empty());
    // A first death by another signal is worth an obituary.
    box.signal(SIGUSR1, box.last_pid_of("Quorx_startd"));
    ASSERT_TRUE(box.wait_events("Quorx_startd start", 2)) << box.out();
    // The mail can arrive after the restart, so it is waited for. A count of exactly one also
    // confirms that the earlier SIGKILL has still produced none.
    ASSERT_TRUE(wait_until([&] { return box.mails().size() == 1; }));
    std::string mail = box.mails().front();
    EXPECT_TRUE(contains(mail, "To: " + box.user() + "\n")) << mail;
    EXPECT_TRUE(contains(mail, "Subject: Quorix Problem\n")) << mail;
    EXPECT_TRUE(contains(mail, "\"Quorx_startd\" on \"localhost\" died due to signal " + std::to_string(SIGUSR1)))
        << mail;
    box.signal(SIGTERM);
    EXPECT_EQ(box.wait_exit(), 0);
}

TEST(MasterDaemons, DeathPastTheRestartBudgetMailsAndShutsDown) {
    struct Case {
        const char* name;
        int per_hour;
        int starts;   // of the failing daemon
    };
    // The budget counts restarts and not starts, so the failing daemon starts once more than the
    // limit: with 3 per hour it starts 1 + 3 = 4 times and the fourth death ends the master. With
    // 0 the first death already does.
    const Case kCases[] = {{"three per hour", 3, 4}, {"none", 0, 1}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MasterSandbox box;
        box.set("RESTARTS_PER_HOUR", std::to_string(c.per_hour));
        box.set("OBITUARY_LOG_LENGTH", "2");
        // Three lines against an OBITUARY_LOG_LENGTH of 2: the mails must quote "second to last"
        // and "last words" and leave out "old line". The file is written before the start so that
        // it is there at the first death.
        box.write("SCHEDDLog", "old line\nsecond to last\nlast words\n");
        box.mode("Quorx_schedd", "exit 3");
        box.start({"-f", "-t"});
        // No signal is sent here. The master ends by itself when the budget is exceeded, and its
        // status is still 0.
        ASSERT_EQ(box.wait_exit(), 0) << box.out();
        EXPECT_EQ(box.count_events("Quorx_schedd start"), c.starts);
        // The others were stopped on the way out (a daemon stopped before it
        // reported anything leaves no pid here).
        for (pid_t p : box.pids()) EXPECT_FALSE(master_test::alive(p)) << p;
        std::string out = box.out();
        EXPECT_TRUE(contains(out, "Quorx_schedd daemon exceeded Restarts_Per_Hour")) << out;
        EXPECT_TRUE(contains(out, "\"Quorx_schedd (configured as " QX_FAKE_DAEMON ")\" on \"localhost\" exited with "
                                  "status 3, attempting to restart."))
            << out;
        std::vector<std::string> mails = box.mails();
        // The number of mails does not follow the number of deaths. Four deaths in the first case
        // and a single one in the second both give two mails. An ASSERT, because both elements are
        // indexed below.
        ASSERT_EQ(mails.size(), 2u) << out;   // one obituary (the first death), then the budget
        EXPECT_TRUE(contains(mails[0],
                             "exited with status 3.\n\n***** The last 2 lines of the \"Quorx_schedd\" "
                             "logfile follow: *****\n\nsecond to last\nlast words\n\n ***** End of the "
                             "last 2 lines of the \"Quorx_schedd\" logfile *****\n"))
            << mails[0];
        const std::string& help = mails[1];
        EXPECT_TRUE(contains(help, "HELP!\n\nThe Quorx_master Daemon on [localhost] has exceeded " +
                                       std::to_string(c.per_hour) +
                                       " restarts/hour for [Quorx_schedd]\n"
                                       "Quorix will be terminated.\n"))
            << help;
        EXPECT_TRUE(contains(help, "second to last\nlast words\n")) << help;
    }
}

TEST(MasterDaemons, PortsInUseEndTheStartWithTheirList) {
    MasterSandbox box;
    // Both ports are taken before the master starts and stay taken while the holders live, that
    // is, to the end of the test.
    PortHolder schedd(box.port("SCHEDD_STREAM_PORT"));
    PortHolder master(box.port("MASTER_STREAM_PORT"));
    ASSERT_TRUE(schedd.ok() && master.ok());
    // Not run with -f: the caller sees the outcome of the forked master.
    box.start({"-t"});
    EXPECT_EQ(box.wait_exit(), 1) << box.out();
    // The text is compared as one block, so it also fixes the order of the list: the schedd's line
    // comes before the master's, and "Quorix not started." follows the last entry.
    std::string expected =
        "Quorix daemons are already running on this machine or the ports they require are already in use.\n"
        "The following daemons must be killed, or the corresponding ports made available, before "
        "startup can continue:\n"
        "\tQuorx_schedd, port " +
        std::to_string(box.port("SCHEDD_STREAM_PORT")) +
        "\n"
        "\tQuorx_master, port " +
        std::to_string(box.port("MASTER_STREAM_PORT")) +
        "\n"
        "Quorix not started.\n";
    EXPECT_TRUE(contains(box.out(), expected)) << box.out();
    // The port check has to come before the first daemon is started, so not even the daemons whose
    // ports are free have run.
    EXPECT_EQ(box.count_starts(), 0);
}

TEST(MasterDaemons, ForkedMasterLetsItsCallerGoOnceStarted) {
    MasterSandbox box;
    // Without -f the process started here is the caller, which forks the master and ends. Its pid
    // is therefore not the master's.
    box.start({"-q"});
    // The caller's process ends with 0 while the master runs on.
    EXPECT_EQ(box.wait_exit(), 0) << box.out();
    ASSERT_TRUE(box.wait_starts(3)) << box.out();
    // The daemons report their parent's pid, and that is how the test learns the pid of the forked
    // master. The set has to hold exactly one value: all three daemons are children of the same
    // process.
    std::set<pid_t> parents = box.pids(" ppid=");
    ASSERT_EQ(parents.size(), 1u);
    pid_t master = *parents.begin();
    // The master outlives the process that the sandbox started, so its pid is registered here by
    // hand, before the checks that follow.
    box.forget_on_exit(master);
    EXPECT_TRUE(master_test::alive(master));
    ::kill(master, SIGTERM);
    EXPECT_TRUE(box.wait_events("Quorx_startd term", 1));
    // The master is not a child of the test and cannot be collected with waitpid, so its end is
    // seen by polling for the pid.
    EXPECT_TRUE(wait_until([&] { return !master_test::alive(master); }));
    // -q: no version line and no central-manager line.
    EXPECT_FALSE(contains(box.out(), "CentralManager = ")) << box.out();
}

TEST(MasterDaemons, StartUpRefusalsEndTheCallerWithStatusOne) {
    struct Case {
        const char* name;
        std::function<void(MasterSandbox&)> setup;
        const char* message;
    };
    // Each case changes one setting of a sandbox that otherwise starts, so the expected message
    // belongs to that setting. /etc/passwd serves as the program that exists but cannot be
    // executed: it has no execute bit, and without one the check fails for root as well.
    const Case kCases[] = {
        {"no administrators", [](MasterSandbox& b) { b.unset("QUORX_ADMIN"); },
         "QUORX_ADMIN not specified in config file\n"},
        {"MALLOCTYPE", [](MasterSandbox& b) { b.env("MALLOCTYPE", "buckets"); },
         "Quorix daemons cannot be run with environment variable MALLOCTYPE set. Quorix has NOT been started.\n"},
        {"large pages", [](MasterSandbox& b) { b.env("LDR_CNTRL", "LARGE_PAGE_DATA=Y"); },
         "Quorix daemons cannot be run with large pages enabled.\n"},
        {"master not executable", [](MasterSandbox& b) { b.set("MASTER", "/etc/passwd"); },
         "MASTER=/etc/passwd: cannot execute, accessx rc = -1"},
        {"no central manager", [](MasterSandbox& b) { b.unset("CENTRAL_MANAGER_LIST"); },
         "Cannot get name of Primary Central Manager. Cannot continue.\n"},
        {"schedd not executable", [](MasterSandbox& b) { b.set("SCHEDD", "/etc/passwd"); },
         "Quorx_schedd=/etc/passwd: cannot execute. accessx rc = -1"},
        {"startd without a starter log", [](MasterSandbox& b) { b.unset("STARTER_LOG"); },
         "Quorx_starter log not specified in config file."},
        {"daemons not to be started", [](MasterSandbox& b) { b.set("START_DAEMONS", "false"); },
         "START_DAEMONS flag was set to False.  Exiting.\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MasterSandbox box;
        c.setup(box);
        // Run without -f, so the status seen here is that of the calling process: a refusal has to
        // come back to the caller as 1 and not get lost in the forked master.
        box.start({"-t"});
        EXPECT_EQ(box.wait_exit(), 1) << box.out();
        EXPECT_TRUE(contains(box.out(), c.message)) << box.out();
        EXPECT_EQ(box.count_starts(), 0);
    }
    // Equal MALLOCTYPE and QX_MALLOCTYPE are accepted.
    MasterSandbox box;
    // The same MALLOCTYPE value was refused in the table above. The equal QX_MALLOCTYPE is the one
    // difference, and with it all three daemons start.
    box.env("MALLOCTYPE", "buckets");
    box.env("QX_MALLOCTYPE", "buckets");
    box.start({"-f", "-t"});
    EXPECT_TRUE(box.wait_starts(3)) << box.out();
    box.signal(SIGTERM);
    EXPECT_EQ(box.wait_exit(), 0);
}

TEST(MasterDaemons, MissingDaemonIsReportedAndTheOthersRun) {
    struct Case {
        const char* name;
        std::function<void(MasterSandbox&)> setup;
        const char* message;
        bool helper_runs;
    };
    // QRYHELPER_ENABLED is set in both cases, so the difference lies in where the program is
    // found: without QRYHELPER it is looked for next to the daemons' program, where it does not
    // exist. The remaining daemons start either way.
    const Case kCases[] = {
        {"query helper not installed", [](MasterSandbox&) {},
         "Quorx_qryhelper=" QX_FAKE_DAEMON "_dir/Quorx_qryhelper: the program does not exist", false},
        {"QRYHELPER names it", [](MasterSandbox& b) { b.set("QRYHELPER", QX_FAKE_DAEMON); }, "Quorx_qryhelper started",
         true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MasterSandbox box;
        box.env("QRYHELPER_ENABLED", "1");
        c.setup(box);
        box.start({"-f", "-t"});
        // A running helper counts as a fourth start beside the usual three.
        ASSERT_TRUE(box.wait_starts(c.helper_runs ? 4 : 3)) << box.out();
        std::string msg = c.message;
        size_t dir = msg.find("_dir/");
        if (dir != std::string::npos) {
            std::string prog = QX_FAKE_DAEMON;
            msg.replace(0, dir + 4, "Quorx_qryhelper=" + prog.substr(0, prog.rfind('/')));
        }
        EXPECT_TRUE(box.wait_for_log(msg)) << box.out();
        EXPECT_EQ(box.count_events("Quorx_qryhelper start"), c.helper_runs ? 1 : 0);
        if (c.helper_runs) {
            EXPECT_EQ(box.args_of("Quorx_qryhelper"), "-f|-c|" + box.dir() + "|-C|/tmp");
        }
        box.signal(SIGTERM);
        EXPECT_EQ(box.wait_exit(), 0) << box.out();
    }
}

// The query helper's program comes from the configuration: one named by
// the caller's environment is never run.
TEST(MasterDaemons, QryhelperProgramIsNeverTakenFromTheEnvironment) {
    MasterSandbox box;
    box.env("QRYHELPER_ENABLED", "1");
    // The same name and value as in the test above, but given through the environment instead of
    // the configuration. There it started the helper; here it must have no effect.
    box.env("QRYHELPER", QX_FAKE_DAEMON);
    box.env("CALLER_SETTING", "1");
    box.start({"-f", "-t"});
    ASSERT_TRUE(box.wait_starts(3)) << box.out();
    // The zero counts below mean something only after a daemon has reported its environment, so
    // that report is waited for first.
    ASSERT_TRUE(box.wait_events("Quorx_schedd env", 1)) << box.out();
    // This is how the line about the helper's missing program begins. It shows that the master did
    // want to start the helper and did not use the program named by the caller.
    EXPECT_TRUE(box.wait_for_log("Quorx_qryhelper=")) << box.out();
    EXPECT_EQ(box.count_events("Quorx_qryhelper start"), 0);
    // Nor is anything else of the caller's environment handed on.
    EXPECT_EQ(box.count_events("Quorx_schedd env CALLER_SETTING="), 0);
    box.signal(SIGTERM);
    EXPECT_EQ(box.wait_exit(), 0);
}

TEST(MasterDaemons, SighupReconfiguresAndSigintRestartsTheDaemons) {
    MasterSandbox box;
    // The pid is kept for the check near the end that the daemons' parent is still this process.
    pid_t master = box.start({"-f", "-t"});
    ASSERT_TRUE(box.wait_starts(3)) << box.out();
    ASSERT_TRUE(box.wait_for_log("Quorx_schedd started"));
    // Unchanged configuration: every daemon is told, none is started.
    box.signal(SIGHUP);
    for (const char* d : kDaemons) EXPECT_TRUE(box.wait_events(std::string(d) + " hup", 1)) << d;
    // The startd no longer belongs here: it is stopped, the others stay.
    box.machine_field("startd_runs_here = false");
    // The changed machine stanza has to be in the file before the signal is sent, because the
    // master reads the configuration again on SIGHUP.
    box.write_config();
    box.signal(SIGHUP);
    EXPECT_TRUE(box.wait_events("Quorx_startd term", 1)) << box.out();
    // Event counts add up over the whole test: the schedd's second hup is the one from this
    // reconfiguration, the first came from the unchanged one.
    EXPECT_TRUE(box.wait_events("Quorx_schedd hup", 2)) << box.out();
    box.signal(SIGINT);
    for (const char* d : {"Quorx_negotiator", "Quorx_schedd"}) {
        EXPECT_TRUE(box.wait_events(std::string(d) + " term", 1)) << d;
        // Two starts are the one at the beginning and the one after SIGINT.
        EXPECT_TRUE(box.wait_events(std::string(d) + " start", 2)) << d;
    }
    EXPECT_TRUE(contains(box.out(), "Received SIGINT. Killing and restarting all daemons...")) << box.out();
    // Still the single start from the beginning: the restart follows the configuration read last,
    // in which the startd no longer runs here.
    EXPECT_EQ(box.count_events("Quorx_startd start"), 1);
    // The master itself stays, and its daemons are still its children.
    EXPECT_EQ(box.pids(" ppid="), std::set<pid_t>{master});
    box.signal(SIGTERM);
    EXPECT_EQ(box.wait_exit(), 0) << box.out();
}

// A reconfiguration signalled while a daemon just started has no handler
// yet waits for the handler instead of ending the daemon.
TEST(MasterDaemons, ASighupBeforeADaemonsHandlerWaitsForIt) {
    MasterSandbox box;
    box.mode("Quorx_negotiator", "late");
    box.start({"-f", "-t"});
    // The event marks the time in which the daemon runs but has not set its handler. A SIGHUP that
    // got through now would end it, as that is the signal's default action.
    ASSERT_TRUE(box.wait_events("Quorx_negotiator late", 1)) << box.out();
    box.signal(SIGHUP);
    EXPECT_TRUE(box.wait_events("Quorx_negotiator hup", 1)) << box.out();
    // A negotiator started again would report "late" a second time, so a count of one shows that
    // the first process survived the signal.
    EXPECT_EQ(box.count_events("Quorx_negotiator late"), 1) << box.out();
    EXPECT_FALSE(contains(box.out(), "died due to signal")) << box.out();
    box.signal(SIGTERM);
    EXPECT_EQ(box.wait_exit(), 0) << box.out();
}

TEST(MasterDaemons, DaemonsInheritThePathOrTheDefaultPath) {
    struct Case {
        const char* name;
        const char* path;    // null: unset
        const char* pathx;   // null: unset
        const char* expected;
    };
    const Case kCases[] = {
        {"own PATH", "/opt/x/bin:/bin", nullptr, "/opt/x/bin:/bin"},
        {"no PATH", nullptr, nullptr, "/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"},
        {"only PATHX", nullptr, "1", "-"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MasterSandbox box;
        if (c.path) {
            box.env("PATH", c.path);
        } else {
            // The variable has to be removed explicitly: the case is about a missing PATH, which
            // is not the same as an empty one.
            box.unset_env("PATH");
        }
        if (c.pathx) box.env("PATHX", c.pathx);
        box.start({"-f", "-t"});
        ASSERT_TRUE(box.wait_events("Quorx_schedd env", 1)) << box.out();
        EXPECT_EQ(box.count_events(std::string("Quorx_schedd env PATH=") + c.expected), 1);
        box.signal(SIGTERM);
        EXPECT_EQ(box.wait_exit(), 0);
    }
}

TEST(MasterDaemons, SetUidMasterHandsItsDaemonsOnlyItsOwnSettings) {
    passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root, the user nobody and setpriv";
    MasterSandbox box;
    std::string copy = box.dir() + "/Quorx_master";
    // The set-uid bit goes on a copy so that the built program keeps its mode. The test runs as
    // root here, so the copy belongs to root and runs with root's rights when nobody starts it.
    ASSERT_EQ(std::system(("cp '" QX_MASTER_BIN "' '" + copy + "'").c_str()), 0);
    ::chmod(copy.c_str(), 04755);
    box.set("MASTER", copy);
    // With false as second argument nobody is an ordinary caller and not the administrative user,
    // as in OrdinaryUserRunsOnlyAsTheAdministrativeUser. The rights to start the daemons then come
    // from the set-uid bit alone.
    box.run_as(nobody, false);
    // The caller's configuration counts only where the caller cannot write.
    ::chmod(box.dir().c_str(), 0755);
    box.program(copy);
    box.env("PATH", "/home/caller/bin:/bin");
    box.env("LD_PRELOAD_LIKE", "from the caller");
    box.start({"-f", "-t"});
    struct statvfs fs;
    // On a file system mounted nosuid the kernel ignores the set-uid bit. The master would then
    // run as nobody and the checks below would test something else, hence the skip.
    if (::statvfs(box.dir().c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID) != 0)
        GTEST_SKIP() << "set-uid programs do not run in " << box.dir();
    ASSERT_TRUE(box.wait_starts(3)) << box.out();
    // The caller's PATH of /home/caller/bin:/bin must not show up: the daemons get the default
    // path, the same one as in the "no PATH" case above.
    EXPECT_EQ(box.count_events("Quorx_schedd env PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"), 1) << box.out();
    box.signal(SIGTERM);
    EXPECT_EQ(box.wait_exit(), 0) << box.out();
}

// A set-uid master does not take a configuration that its caller could have
// written: it would name the programs the master runs as root.
TEST(MasterDaemons, SetUidMasterIgnoresAConfigurationTheCallerCouldWrite) {
    passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root, the user nobody and setpriv";
    // With a configuration of the host's own in place, the outcome would no longer depend on the
    // sandbox's files alone.
    if (::access("/etc/Quorx.cfg", F_OK) == 0) GTEST_SKIP() << "this host has a configuration of its own";
    struct Case {
        const char* name;
        mode_t dir_mode;
        const char* writable;   // a file made writable for all, or none
    };
    // Each case opens one way of changing the configuration. A directory writable for all is
    // enough by itself, since anyone could put another file in place of one they cannot write. The
    // other two cases keep the directory closed and open one of the two files.
    const Case kCases[] = {
        {"directory writable for all", 0777, nullptr},
        {"cluster file writable for all", 0755, "cluster.cfg"},
        {"master file writable for all", 0755, "Quorx.cfg"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MasterSandbox box;
        std::string copy = box.dir() + "/Quorx_master";
        ASSERT_EQ(std::system(("cp '" QX_MASTER_BIN "' '" + copy + "'").c_str()), 0);
        ::chmod(copy.c_str(), 04755);
        box.set("MASTER", copy);
        box.run_as(nobody, false);
        box.program(copy);
        // The files are written here, ahead of the start, because their modes can be changed only
        // once they exist.
        box.write_config();
        ::chmod(box.dir().c_str(), c.dir_mode);
        if (c.writable) ::chmod((box.dir() + "/" + c.writable).c_str(), 0666);
        struct statvfs fs;
        if (::statvfs(box.dir().c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID) != 0)
            GTEST_SKIP() << "set-uid programs do not run in " << box.dir();
        box.start({"-f", "-t"});
        // The exact status is left open. What counts is that the master fails, gives the reason
        // and has started no daemon.
        EXPECT_NE(box.wait_exit(), 0) << box.out();
        EXPECT_TRUE(contains(box.out(), "which others than root could have written")) << box.out();
        EXPECT_EQ(box.count_starts(), 0);
    }
}

TEST(MasterOptions, VersionListingRunsBeforeThePortCheck) {
    MasterSandbox box;
    // The held port would end an ordinary start with "Quorix not started.", as in
    // PortsInUseEndTheStartWithTheirList. A listing that ends with 0 and without that line
    // therefore ran before the port check.
    PortHolder held(box.port("SCHEDD_STREAM_PORT"));
    ASSERT_TRUE(held.ok());
    box.set("BIN", box.dir());
    box.start({"-f", "-t", "-V"});
    EXPECT_EQ(box.wait_exit(), 0) << box.out();
    std::string out = box.out();
    EXPECT_TRUE(contains(out, "***********************************************\nlocalhost\nQuorx_master     0.1"))
        << out;
    // The programs are run as they are, with "-v" as their one argument.
    EXPECT_TRUE(contains(out, QX_FAKE_DAEMON " fake 1.0")) << out;
    EXPECT_FALSE(contains(out, "Quorix not started.")) << out;

    // A second sandbox that differs in leaving BIN unset: the listing cannot be made and the
    // status is 1.
    MasterSandbox no_bin;
    no_bin.start({"-f", "-t", "-V"});
    EXPECT_EQ(no_bin.wait_exit(), 1);
    EXPECT_TRUE(contains(no_bin.out(), "BIN not specified in config file; version option cannot complete.\n"))
        << no_bin.out();
}

// The real daemons answer the listing's -v with their version line and end:
// none of them starts (a negotiator that did would take over the running
// one's socket and the listing would never end).
TEST(MasterOptions, VersionListingAsksTheRealDaemonsAndStartsNone) {
    MasterSandbox box;
    box.set("BIN", box.dir());
    // The region manager gets no keyword of its own here. It is put into the BIN directory under
    // its name, while the other programs are set by keyword.
    ASSERT_EQ(::symlink(QX_REGMGR_BIN, (box.dir() + "/Quorx_region_mgr").c_str()), 0);
    box.set("SCHEDD", QX_SCHEDD_BIN);
    box.set("STARTD", QX_STARTD_BIN);
    box.set("STARTER", QX_STARTD_BIN);
    box.set("RESOURCE_MGR", QX_RESMGR_BIN);
    box.set("NEGOTIATOR", QX_NEGOTIATOR_BIN);
    box.start({"-f", "-t", "-V"});
    EXPECT_EQ(box.wait_exit(), 0) << box.out();
    const std::string out = box.out();
    for (const char* line : {"Quorx_region_mgr 0.1  qx0100  ", "Quorx_resource_mgr 0.1  qx0100  ",
                             "Quorx_schedd     0.1  qx0100  ", "Quorx_startd     0.1  qx0100  ",
                             "Quorx_negotiator 0.1  qx0100  "})
        EXPECT_TRUE(contains(out, line)) << line << "\n" << out;
    // A daemon that did not know -v would complain about its argument. The absence of such a line
    // shows that each one took it as the request for its version.
    EXPECT_FALSE(contains(out, "unknown argument")) << out;
    EXPECT_TRUE(box.sandbox_processes().empty()) << "a daemon of the listing is still running";
}

TEST(MasterDaemons, NoDaemonsOptionStartsNothing) {
    MasterSandbox box;
    box.start({"-f", "-t", "-n"});
    // The line names the program and not the daemon. The master itself keeps running under -n,
    // which is why it still has to be ended with SIGTERM.
    ASSERT_TRUE(box.wait_for_log("NOT Starting \"" QX_FAKE_DAEMON "\" because the -n option was specified."))
        << box.out();
    box.signal(SIGTERM);
    EXPECT_EQ(box.wait_exit(), 0) << box.out();
    EXPECT_EQ(box.count_starts(), 0);
}

TEST(MasterDaemons, UnsharedCommunicationDirectoryIsMailedAndEndsTheStart) {
    // Under -n the directory is first checked while the daemon table is
    // being filled, not during the start-up checks.
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    // Both ways of reaching the check must end alike: status 1, one mail and no daemon started.
    const Case kCases[] = {{"daemons", {"-f", "-t"}}, {"no daemons", {"-f", "-t", "-n"}}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MasterSandbox box;
        // Mode 0750 gives other users no access at all. The umask can only take further bits away,
        // so the directory is closed to them whatever its value.
        std::string comm = box.dir() + "/comm";
        ::mkdir(comm.c_str(), 0750);
        box.set("COMM", comm);
        box.set("MAIL_SPOOL", box.dir() + "/mail");
        box.start(c.options);
        EXPECT_EQ(box.wait_exit(), 1) << box.out();
        EXPECT_TRUE(contains(box.out(), "Reporting communication directory access problem to administrators."))
            << box.out();
        std::vector<std::string> mails = box.mails();
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_TRUE(contains(mails[0], "Access is not permitted for all users to the communication directory " + comm))
            << mails[0];
        EXPECT_EQ(box.count_starts(), 0);
    }
}

TEST(MasterOptions, CommandLineChecks) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int status;
        const char* output;
    };
    // The options in the second case are each accepted elsewhere in these tests; six of them
    // together are refused. The version and the configuration check end with 0, the wrong command
    // lines with 1 and the usage text.
    const Case kCases[] = {
        {"version", {"-v"}, 0, "Quorx_master     0.1  qx0100  "},
        {"six options",
         {"-f", "-t", "-q", "-d", "-n", "-t"},
         1,
         "Usage: Quorx_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n"},
        {"unknown option", {"-f", "-x"}, 1, "Usage: Quorx_master"},
        {"not an option", {"-f", "x"}, 1, "Usage: Quorx_master"},
        {"-C without value", {"-f", "-C"}, 1, "Usage: Quorx_master"},
        {"configuration check", {"-c"}, 0, "the configuration is correct"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MasterSandbox box;
        box.start(c.options);
        EXPECT_EQ(box.wait_exit(), c.status) << box.out();
        EXPECT_TRUE(contains(box.out(), c.output)) << box.out();
        // Holds for the successful cases too: -v and -c give their answer and end without starting
        // a daemon.
        EXPECT_EQ(box.count_starts(), 0);
    }
}

TEST(MasterOptions, OrdinaryUserRunsOnlyAsTheAdministrativeUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no user nobody or no setpriv";
    {
        SCOPED_TRACE("not the administrative user");
        MasterSandbox box;
        // The two halves differ in this second argument: with false nobody is not the
        // administrative user and the start is refused, without it the same user may run the
        // master and stop its daemons again.
        box.run_as(nobody, false);
        box.start({"-f", "-t"});
        EXPECT_EQ(box.wait_exit(), 1) << box.out();
        EXPECT_TRUE(
            contains(box.out(), "The Quorx_master binary must be owned by root and have its set-user-id bit set."))
            << box.out();
    }
    {
        SCOPED_TRACE("the administrative user");
        MasterSandbox box;
        box.run_as(nobody);
        box.start({"-f", "-t"});
        ASSERT_TRUE(box.wait_starts(3)) << box.out();
        box.signal(SIGTERM);
        EXPECT_EQ(box.wait_exit(), 0) << box.out();
        EXPECT_EQ(box.count_events("Quorx_startd term"), 1);
    }
}
