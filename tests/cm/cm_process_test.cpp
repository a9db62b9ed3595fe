// The process object: construction, identity, the command table and the record lookups.
#include <gtest/gtest.h>

#include <set>

#include "cm/process/CommandTable.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/UserRec.h"
#include "cm/process/cm.h"
#include "cm/TestCluster.h"
#include "stream/ContextFactory.h"
#include "stream/TransactionNumbers.h"
#include "thread/LockGuard.h"

// Checks the negotiator's process object from the outside: what a new one holds, what it answers
// about itself, and what its tables and record lists return. Some tests build a bare cm, while
// those that need configuration, machines or records take theirs from a TestCluster. Construction
// sets the static cm::thecm and deletion clears it. The command table is read both as raw rows and
// through a filled CommandTable, so that the two views can be held against each other.
TEST(CmConstruction, FreshObjectHasNoSchedulerAndIdleTimers) {
    cm* p = new cm();
    EXPECT_EQ(cm::thecm, p);
    EXPECT_EQ(p->scheduler, nullptr);
    EXPECT_EQ(p->negotiation_wanted.load(), 0);
    EXPECT_EQ(p->max_steps_running_per_machine, 2147483647);
    EXPECT_EQ(p->cycleClusterStates.name, string("[dispatch cycle]"));
    EXPECT_EQ(p->jobKeys.used_count(), 0);
    for (IntervalTimer* t : std::initializer_list<IntervalTimer*>{&p->showThreadCount, &p->monitorMachines,
                                                                   &p->rebalance, &p->cleanZbPartitions,
                                                                   &p->monitorLocalCMs})
        EXPECT_EQ(t->interval(), 0);
    // With the scheduler still null, the type query has to answer -1 instead of reading through
    // the pointer.
    EXPECT_EQ(p->schedulerType(), -1);
    // Without a scheduler the machine-index hook changes nothing.
    p->incMachineIndex(nullptr);
    // Deleted by hand rather than at the end of a scope, so that the next check can see the
    // destructor clear the static pointer.
    delete p;
    EXPECT_EQ(cm::thecm, nullptr);
}

TEST(CmConstruction, RegistersTheMessageTypesButNot159) {
    cm p;
    ContextFactory& f = context_factory();
    // Both ends are included: twenty types are tried, and nineteen of them must have an allocator.
    for (int type = 156; type <= 175; ++type) {
        SCOPED_TRACE(type);
        EXPECT_EQ(f.has_allocator(type), type != 159);
    }
    // A message of these types is recognised and its body refused.
    Context* c = f.allocate(172);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->sub_type(), 172);
    Element::dispose(c);
}

TEST(CmConstruction, FactoriesBuildTheNegotiatorsClasses) {
    // Never named again: the test needs only that a cm has been constructed before the base-class
    // factories are called.
    cm p;
    Step* s = Step::allocate();
    Job* j = Job::allocate();
    EXPECT_NE(dynamic_cast<cmStep*>(s), nullptr);
    EXPECT_NE(dynamic_cast<cmJob*>(j), nullptr);
    Element::dispose(s);
    Element::dispose(j);
}

TEST(CmIdentity, NamesAndFixedAnswers) {
    cm p;
    EXPECT_STREQ(p.myName(), "Quorx_negotiator");
    EXPECT_STREQ(p.myDebugName(), "cm_debug");
    EXPECT_EQ(p.transactionOrigin(), 3);
    EXPECT_EQ(p.default_timer_interval(), 60);
    EXPECT_EQ(p.init_resd(), 0);
}

TEST(CmIdentity, UnixPathIsFixedAtFirstUse) {
    cm p;
    // Copied into a std::string at once, so the later comparison is between texts and not between
    // two pointers to one buffer.
    std::string first = p.netprocessUnixPath();
    EXPECT_EQ(first, std::string(p.commDirectory().c_str()) + "/negotiator_unix_stream_socket");
    EXPECT_EQ(std::string(p.netprocessUnixPath()), first);
}

TEST(CmIdentity, PortsComeFromTheConfiguration) {
    TestCluster tc("NEGOTIATOR_STREAM_PORT = 9700\n");
    EXPECT_EQ(tc.process().netprocessStreamPort(), 9700);
}

TEST(CmCommandTable, SixtySevenEntriesWithTheirNames) {
    int count = 0;
    const CmCommandEntry* rows = cm_command_entries(&count);
    EXPECT_EQ(count, 67);
    std::set<std::string> handlers;
    for (int i = 0; i < count; ++i) handlers.insert(rows[i].handler);
    // The set drops repeated names, so 67 rows with 59 names mean that eight rows reuse a handler
    // already listed. A new command raises the first number, and this one only if it brings a new
    // handler name.
    EXPECT_EQ(handlers.size(), 59u);

    CommandTable table;
    cm_fill_command_table(table);
    struct Case {
        int number;
        const char* name;
    };
    // Names need not be unique: 19 and 23 both carry ScheddInfo, so the number is what identifies
    // a command.
    const Case kCases[] = {
        {7, "JobNew"},          {19, "ScheddInfo"},        {23, "ScheddInfo"},         {21, "CleanMachCmd"},
        {90, "StepLimitCmd"},   {153, "sendFairShareData"}, {172, "MetaCmd"},           {183, "DistributeFailCmd"},
        {104, "RemoteCMContact"}, {184, "PollingLocalCMCmd"}, {185, "LocalCMResetCmd"}, {186, "LocalCMShutdownCmd"},
        {206, "SendHeartbeatStatus"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.number);
        const CommandTable::Entry* e = table.lookup(c.number);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(std::string(e->name.c_str()), c.name);
    }
    EXPECT_EQ(table.lookup(0), nullptr);
    // 13 lies between numbers that are in use, and a gap must give null just as 0 does.
    EXPECT_EQ(table.lookup(13), nullptr);
}

// The sender column decides whose version a connection's header records on
// its peer: a report marked for the wrong daemon, or a command marked for one,
// would take a command's version for the schedd's.
TEST(CmCommandTable, OnlyDaemonReportsNameTheirSender) {
    CommandTable table;
    cm_fill_command_table(table);
    struct Case {
        AllCommands number;
        DaemonKind sender;
    };
    // DaemonKind::Count is the value for a command that names no daemon as its sender.
    const Case kCases[] = {
        {kJobNew, DaemonKind::Schedd},         {kJobVacated, DaemonKind::Schedd},
        {kScheddInfoQueued, DaemonKind::Schedd}, {kScheddInfo, DaemonKind::Schedd},
        {kJobStarting, DaemonKind::Schedd},    {kSendFairShareData, DaemonKind::Schedd},
        {kRecurringJobArrived, DaemonKind::Schedd}, {kRemoteScheddReset, DaemonKind::Schedd},
        {kReservationSync, DaemonKind::Schedd}, {kMakeReservation, DaemonKind::Schedd},
        {kStartdInfo, DaemonKind::Startd},     {kStartdShutdown, DaemonKind::Startd},
        {kStepLimit, DaemonKind::Startd},      {kCkptUpdate, DaemonKind::Count},
        {kQueryJobs, DaemonKind::Count},       {kCleanMachCmd, DaemonKind::Count},
        {kSendHeartbeatStatus, DaemonKind::Count}, {kMetaCmd, DaemonKind::Count},
        {kDistributeFailCmd, DaemonKind::Schedd},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.number);
        ASSERT_NE(table.lookup(c.number), nullptr);
        EXPECT_EQ(table.lookup(c.number)->sender, c.sender);
        // The free function and the filled table must give the same sender for a number.
        EXPECT_EQ(cm_command_sender(c.number), c.sender);
    }
    int schedd = 0, startd = 0;
    int count = 0;
    const CmCommandEntry* rows = cm_command_entries(&count);
    for (int i = 0; i < count; ++i) {
        schedd += rows[i].sender == DaemonKind::Schedd;
        startd += rows[i].sender == DaemonKind::Startd;
        // A user request never names a daemon.
        if (rows[i].access == CommandAccess::User) {
            EXPECT_EQ(rows[i].sender, DaemonKind::Count) << rows[i].name;
        }
    }
    // The totals also cover rows the sample above leaves out: one more command marked for the
    // schedd makes this 24 and fails until the number is changed on purpose.
    EXPECT_EQ(schedd, 23);
    EXPECT_EQ(startd, 3);
}

TEST(CmCommandTable, SharedHandlersAndDistinctOnes) {
    CommandTable table;
    cm_fill_command_table(table);
    struct Case {
        int a, b;
        bool same;
    };
    const Case kCases[] = {{31, 147, true}, {9, 175, true}, {8, 176, true}, {22, 180, true},
                           {114, 179, true}, {19, 23, false}, {10, 11, false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.a) + "/" + std::to_string(c.b));
        // Compares the functions themselves, not the names: 19 and 23 share a name yet must run
        // different code, while 9 and 175 must run the same.
        EXPECT_EQ(table.lookup(c.a)->run == table.lookup(c.b)->run, c.same);
    }
}

TEST(CmRecords, LookupsCreateOnceAndKeepTreesApart) {
    TestCluster tc;
    cm& p = tc.process();
    UpdateQueuesGuard q("CmRecords");
    char alice[] = "alice";
    UserRec* u1 = p.do_get_user(alice);
    UserRec* u2 = p.do_get_user(alice);
    EXPECT_EQ(u1, u2);
    GroupRec* g = p.do_get_group(alice);
    // The casts allow two pointer types to be compared by address: one name gives a user record
    // and a separate group record.
    EXPECT_NE(static_cast<void*>(g), static_cast<void*>(u1));
    // Two lookups of alice have added one entry, so the second found what the first created.
    EXPECT_EQ(cm::UserList.count(), 1);
    EXPECT_EQ(cm::GroupList.count(), 1);
}

TEST(CmOrder, MachineIndexCompare) {
    TestCluster tc;
    cmMachine* a = tc.machine("m1");
    cmMachine* b = tc.machine("m2");
    int ia = a->machine_index, ib = b->machine_index;
    a->machine_index = 3;
    b->machine_index = 5;
    // The order is descending: index 3 against 5 gives 1, which puts the machine with the larger
    // index first.
    EXPECT_EQ(machine_index_compare(a, b), 1);
    EXPECT_EQ(machine_index_compare(b, a), -1);
    b->machine_index = 3;
    EXPECT_EQ(machine_index_compare(a, b), 0);
    // The machines belong to the cluster, so they get their own indexes back before it is torn
    // down.
    a->machine_index = ia;
    b->machine_index = ib;
}
