// Configuration of the process object: the values it keeps, the scheduler it chooses once, reconfiguration.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "cm/TestCluster.h"
#include "cm/limits/ClassRec.h"
#include "cm/process/cm.h"
#include "cm/limits/cmFairShare.h"
#include "config/QxClusterConfig.h"
#include "log/Printer.h"
#include "thread/LockGuard.h"

namespace {

bool has(const std::string& log, const char* text) { return log.find(text) != std::string::npos; }

}  // namespace

// Each row builds its own cluster, so the scheduler is chosen afresh from that row's keyword. In
// these rows external_scheduler is 1 for the API type alone and 0 for the two others.
TEST(CmConfig, SchedulerByConfiguredType) {
    struct Case {
        const char* name;
        const char* keyword;
        int type;
        int external;
        const char* line;
    };
    const Case kCases[] = {
        {"backfill", "SCHEDULER_TYPE = BACKFILL", Scheduler::BACKFILL, 0,
         "The BACKFILL scheduler will be used, the bitmap is currently 32 bit long .\n"},
        {"api", "SCHEDULER_TYPE = API", Scheduler::API, 1,
         "The API scheduler will be used, the bitmap is currently 32 bit long .n"},
        {"default", "SCHEDULER_TYPE = HOLD_AND_DEFER", Scheduler::HOLD_AND_DEFER, 0,
         "The Hold_and_Defer scheduler will be used.\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The capture has to exist before the cluster: the scheduler and start-up lines are logged
        // while the TestCluster is being built, and a later capture would miss them.
        ScopedLogCapture cap(D_ALWAYS, 0);
        TestCluster tc(std::string(c.keyword) + "\n");
        ASSERT_NE(tc.process().scheduler, nullptr);
        EXPECT_EQ(tc.process().scheduler->type(), c.type);
        EXPECT_EQ(tc.process().external_scheduler, c.external);
        std::string log = cap.text();
        EXPECT_TRUE(has(log, c.line)) << log;
        EXPECT_TRUE(has(log, "***       QUORX_NEGOTIATOR STARTING UP        ***\n"));
        // With backfill the preempt collection must hold the very scheduler object the process
        // holds; the comparison is by pointer, so a second instance of the same type would not
        // pass.
        if (c.type == Scheduler::BACKFILL) {
            ASSERT_NE(JobStartPreemptCollection::me(), nullptr);
            EXPECT_EQ(JobStartPreemptCollection::me()->scheduler, tc.process().scheduler);
        }
    }
}

// With a cycle delay of 10, a rescan interval of 5 is too short and becomes 30, while 10 is kept,
// so the limit itself is allowed. A parallel hold of 0 counts as not given and becomes 50; 300 is
// kept.
TEST(CmConfig, IntervalsBelowTheMinimumDelayTakeTheirDefaults) {
    struct Case {
        const char* name;
        const char* keywords;
        int rescan;
        int hold;
        bool rescan_line;
        bool hold_line;
    };
    const Case kCases[] = {
        {"rescan too short", "NEGOTIATOR_RESCAN_QUEUE = 5\nNEGOTIATOR_PARALLEL_HOLD = 300\n", 30, 300, true, false},
        {"rescan at the minimum", "NEGOTIATOR_RESCAN_QUEUE = 10\nNEGOTIATOR_PARALLEL_HOLD = 300\n", 10, 300, false,
         false},
        {"hold not given", "NEGOTIATOR_RESCAN_QUEUE = 90\nNEGOTIATOR_PARALLEL_HOLD = 0\n", 90, 50, false, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture cap(D_ALWAYS, 0);
        TestCluster tc(std::string("NEGOTIATOR_CYCLE_DELAY = 10\n") + c.keywords);
        EXPECT_EQ(tc.process().rescan_queue_interval, c.rescan);
        EXPECT_EQ(tc.process().assignedqueue.delay(), c.hold);
        std::string log = cap.text();
        // The expected flag is compared with the result of the search, so a row that keeps its
        // configured value also proves that the warning is absent.
        EXPECT_EQ(has(log, "Invalid Negotiator Rescan Queue Interval = 5 specified, default will be used.\n"),
                  c.rescan_line);
        EXPECT_EQ(has(log, "Negotiator Parallel Hold Interval not specified, default of 50 will be used.\n"),
                  c.hold_line);
    }
}

TEST(CmConfig, CopiedValuesAndTimers) {
    TestCluster tc("NEGOTIATOR_INTERVAL = 30\nNEGOTIATOR_CYCLE_DELAY = 4\nNEGOTIATOR_REMOVE_COMPLETED = 77\n"
                   "NEGOTIATOR_REJECT_DEFER = 15\nMACHINE_UPDATE_INTERVAL = 120\nMAX_TOP_DOGS = 3\n");
    cm& p = tc.process();
    EXPECT_EQ(p.Max_CM_cycle_delay, 30);
    EXPECT_EQ(p.Min_CM_cycle_delay, 4);
    EXPECT_EQ(p.inactivequeue.delay(), 77);
    EXPECT_EQ(p.rejectqueue.delay(), 15);
    // The timer holds the configured 120 multiplied by 1000, unlike the queue delays above, which
    // keep the configured number as it is (77 stays 77).
    EXPECT_EQ(p.monitorMachines.interval(), 120000);
    EXPECT_EQ(p.rebalance.interval(), 0);
    EXPECT_EQ(p.scheduler->max_top_dogs, 3);
    // A cluster configuration without MACHPRIO and SYSPRIO gets the defaults.
    EXPECT_TRUE(static_cast<bool>(QxConfig::this_cluster->machprio_expr()));
    EXPECT_TRUE(static_cast<bool>(QxConfig::this_cluster->sysprio_expr()));
    // Machines are completed and the provisioned one is on the cloud server list.
    EXPECT_EQ(p.Cloudserverpath.count(), 1);
}

// The flag is on for the exact value 1 only: another number, a word such as yes and an unset
// variable all leave it off. The null row stands for the unset variable.
TEST(CmConfig, QueryHelperFlagOnlyForOne) {
    struct Case {
        const char* value;
        bool on;
    };
    const Case kCases[] = {{"1", true}, {"2", false}, {"yes", false}, {nullptr, false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // The environment is prepared before the cluster is built, so the process already finds
        // this row's value when it starts.
        if (c.value)
            setenv("QRYHELPER_ENABLED", c.value, 1);
        else
            unsetenv("QRYHELPER_ENABLED");
        TestCluster tc;
        EXPECT_EQ(tc.process().qryhelper_enabled, c.on);
    }
    // The environment belongs to the whole test program; leaving the variable unset here keeps
    // later tests independent of the order of the rows.
    unsetenv("QRYHELPER_ENABLED");
}

TEST(CmReconfig, SchedulerStaysAndValuesRefresh) {
    TestCluster tc("SCHEDULER_TYPE = BACKFILL\n");
    cm& p = tc.process();
    Scheduler* chosen = p.scheduler;
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before reconfig() reads it. The new interval of 45 shows that the file really was
    // read again, so the unchanged scheduler is not just the result of a reconfiguration that did
    // nothing.
    std::ofstream(tc.dir() + "/Quorx_config", std::ios::app) << "SCHEDULER_TYPE = API\nNEGOTIATOR_INTERVAL = 45\n";
    p.reconfig();
    EXPECT_EQ(p.scheduler, chosen);
    EXPECT_EQ(p.external_scheduler, 0);
    EXPECT_EQ(p.Max_CM_cycle_delay, 45);
}

// The configuration passes hand the fair-share settings to the constants;
// a reconfiguration without shares turns fair share off again.
TEST(CmReconfig, FairShareSettingsFollowTheConfiguration) {
    // The fair-share values are static and outlive a cluster. They are reset before the test, and
    // again at its end once the inner block has destroyed the cluster, so nothing leaks in from or
    // out to other tests.
    cmFairShare::reset();
    {
        TestCluster tc("FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24\n");
        cm& p = tc.process();
        EXPECT_TRUE(cmFairShare::fair_share_on);
        EXPECT_EQ(cmFairShare::fair_share_interval, 24);
        EXPECT_EQ(cmFairShare::fair_share_total_shares, 100);
        cmFairShare::addProcessors(10, string("m2"), "test");
        // Ten processors over an interval of 24 give 10 * 24 * 1200 = 288000, which divided among
        // 100 shares is 2880 for each share.
        EXPECT_DOUBLE_EQ(cmFairShare::cpu_per_share, 10.0 * 24 * 1200 / 100);
        std::ofstream(tc.dir() + "/Quorx_config", std::ios::app) << "FAIR_SHARE_TOTAL_SHARES = 0\n";
        p.reconfig();
        EXPECT_FALSE(cmFairShare::fair_share_on);
        EXPECT_EQ(cmFairShare::fair_share_total_shares, 0);
    }
    cmFairShare::reset();
}

// Rules read again by the reconfiguration walk may name a class without a
// record: it is made once the walk is over, and the rule points at it.
TEST(CmReconfig, PreemptRulesGetTheirNewTargets) {
    TestCluster tc;
    cm& p = tc.process();
    {
        // The guard lives in this block only, so the class path lock is released before reconfig()
        // runs on the same thread.
        WriteGuard g(p.classpath.lock, "test");
        p.classpath.do_get(const_cast<char*>("big"));
        ClassRec::resolvePendingTargets();
    }
    std::ofstream(tc.dir() + "/Quorx_config", std::ios::app) << "PREEMPT_CLASS[big] = ALL:fresh\n";
    p.reconfig();
    WriteGuard g(p.classpath.lock, "test");
    ClassRec* big = p.classpath.do_find(const_cast<char*>("big"));
    ClassRec* fresh = p.classpath.do_find(const_cast<char*>("fresh"));
    ASSERT_NE(big, nullptr);
    ASSERT_NE(fresh, nullptr) << "made after the walk";
    ASSERT_NE(big->preempt_class, nullptr);
    ASSERT_EQ(big->preempt_class->count(), 1);
    // The rule must refer to the record held in the class path itself, not to a copy or a
    // placeholder, hence the comparison of pointers.
    EXPECT_EQ(big->preempt_class->classes[0], fresh);
}

TEST(CmReconfig, ProvisionChangeMovesTheCloudServerList) {
    TestCluster tc;
    cm& p = tc.process();
    // The list must start with one machine, otherwise the count of 0 after the reconfiguration
    // would prove nothing.
    ASSERT_EQ(p.Cloudserverpath.count(), 1);
    ScopedLogCapture cap(D_NEGOTIATE, 0);
    std::string admin;
    {
        std::ifstream in(tc.dir() + "/Quorx_admin");
        std::stringstream ss;
        ss << in.rdbuf();
        admin = ss.str();
    }
    // Both texts are 18 characters long, so the rest of the file keeps its place. If the stanza
    // text were ever missing, find() would return npos and replace() would throw, so the test
    // cannot go on with an unchanged file.
    admin.replace(admin.find("provision_node = 1"), 18, "provision_node = 0");
    // Opened without the append mode, the file is truncated and written anew; appending would
    // leave the old stanza in place.
    std::ofstream(tc.dir() + "/Quorx_admin") << admin;
    p.reconfig();
    EXPECT_EQ(p.Cloudserverpath.count(), 0);
    EXPECT_TRUE(has(cap.text(), "Delete Machine m4 from cloud server list\n")) << cap.text();
}

// Regression: a class stanza with these fields was refused as a whole. Now
// the steps of the class arrive with the marks (the class "small" gains them,
// the "default" class does not).
TEST(CmReconfig, FastpathAndProvisionClassesMarkArrivingSteps) {
    TestCluster tc;
    cm& p = tc.process();
    std::string admin;
    {
        std::ifstream in(tc.dir() + "/Quorx_admin");
        std::stringstream ss;
        ss << in.rdbuf();
        admin = ss.str();
    }
    const std::string small = "small: type = class\n";
    // The two fields go directly below the stanza's header line, so they belong to the class small
    // and to no other stanza.
    admin.replace(admin.find(small), small.size(), small + "    fastpath = true\n    provision = true\n");
    std::ofstream(tc.dir() + "/Quorx_admin") << admin;
    ScopedLogCapture cap(D_ALWAYS, 0);
    p.reconfig();
    StepSpec fast;
    // The first spec keeps its default class, which the log lines below show to be small; only the
    // second is moved to another class. Submitted in this order, they become m1.1.0 and m1.1.1.
    StepSpec plain;
    plain.job_class = "default";
    tc.submit("m1.1", {fast, plain});
    cmStep* a = tc.step("m1.1.0");
    cmStep* b = tc.step("m1.1.1");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(a->fastpath) << cap.text();
    EXPECT_TRUE(a->provision);
    EXPECT_FALSE(b->fastpath);
    EXPECT_FALSE(b->provision);
    EXPECT_TRUE(has(cap.text(), "Step m1.1.0 belongs to fastpath class small.\n")) << cap.text();
    EXPECT_TRUE(has(cap.text(), "Step m1.1.0 belongs to provision job class small.\n"));
}

// With a period other than zero the signal handler only marks the reconfiguration as pending and
// posts the negotiator event. The work is done by performPendingReconfig(), which the test calls
// itself in place of the dispatch thread.
TEST(CmReconfig, SighupWithPeriodIsPerformedByTheDispatchThread) {
    TestCluster tc("NEGOTIATOR_INTERVAL = 60\n");
    cm& p = tc.process();
    ScopedLogCapture cap(D_NEGOTIATE, 0);
    p.handleSighup();
    EXPECT_TRUE(p.needsReconfig());
    EXPECT_TRUE(has(cap.text(), "cm::handleSighup() requests NEGOTIATOR CYCLE\n"));
    {
        WriteGuard g(p.negotiatorEvent.lock(), "test");
        EXPECT_TRUE(p.negotiatorEvent.is_posted());
    }
    EXPECT_TRUE(p.performPendingReconfig());
    EXPECT_FALSE(p.needsReconfig());
    EXPECT_TRUE(has(cap.text(), "Reconfig is pending, perform the reconfig in the dispatch thread.\n"));
    // The first call cleared the request, so a second one finds nothing to do and returns false.
    EXPECT_FALSE(p.performPendingReconfig());
}

TEST(CmReconfig, SighupWithoutPeriodReconfiguresAtOnce) {
    TestCluster tc("NEGOTIATOR_INTERVAL = 0\n");
    cm& p = tc.process();
    // The capture starts after the cluster is built, so the line about reading the file again can
    // come only from handleSighup().
    ScopedLogCapture cap(D_ALWAYS | D_NEGOTIATE, 0);
    // With an interval of 0 the handler reconfigures before it returns: nothing stays pending and
    // the event is not posted.
    p.handleSighup();
    EXPECT_FALSE(p.needsReconfig());
    EXPECT_TRUE(has(cap.text(), "Re reading config file\n"));
    WriteGuard g(p.negotiatorEvent.lock(), "test");
    EXPECT_FALSE(p.negotiatorEvent.is_posted());
}

// The step dump goes to the log directory, replaces what is there (a link
// included) without following it, and is readable by the owner only; with
// neither a log nor a spool directory it is not written anywhere (a shared
// directory such as /tmp would let others plant a file there).
TEST(CmConfig, DebugDumpIsReplacedSafely) {
    TestCluster tc;
    {
        ScopedLogCapture cap(D_ALWAYS | D_DUMPS, 0);
        // The callback must not run at all here; if it does, it fails the test.
        tc.process().write_debug_dump("CM.QxStep", [](const char*) { ADD_FAILURE() << "written without a directory"; });
        EXPECT_NE(cap.text().find("No log or spool directory is configured: CM.QxStep is not written."),
                  std::string::npos)
            << cap.text();
    }
    std::string log_dir = tc.dir() + "/log";
    ASSERT_EQ(::mkdir(log_dir.c_str(), 0700), 0);
    std::ofstream(tc.dir() + "/Quorx_config", std::ios::app) << "LOG = " << log_dir << "\n";
    tc.process().reconfig();
    std::string dump = log_dir + "/CM.QxStep";
    std::string victim = tc.dir() + "/victim";
    // The link points to a file that does not exist. Writing through the link would create that
    // file, which the access() check further down would notice.
    ASSERT_EQ(::symlink(victim.c_str(), dump.c_str()), 0);
    {
        ScopedLogCapture cap(D_ALWAYS | D_DUMPS, 0);
        tc.process().write_debug_dump("CM.QxStep", [](const char* path) { print_cmStep(const_cast<char*>(path)); });
    }
    struct stat st;
    // lstat() looks at the name itself, where stat() would follow a link; a link still in place
    // would therefore fail the regular file check.
    ASSERT_EQ(::lstat(dump.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(::access(victim.c_str(), F_OK), 0);
    // Without the dump flag nothing is written.
    ::unlink(dump.c_str());
    // The capture that switched the dump flag on ended with its block, and the earlier dump has
    // been removed, so a file found here could come only from this call.
    tc.process().write_debug_dump("CM.QxStep", [](const char* path) { print_cmStep(const_cast<char*>(path)); });
    EXPECT_NE(::access(dump.c_str(), F_OK), 0);
}
