// Fair share: the per-share constants, merging the schedds' tables, and the share queries.
#include <gtest/gtest.h>

#include <cfloat>
#include <ctime>

#include "StepFixture.h"
#include "cm/limits/cmFairShare.h"
#include "cm/limits/cmFairShareHashtable.h"
#include "cm/machines/cmMachine.h"
#include "log/Printer.h"

using step_fixture::Negotiator;

namespace {

long now() { return static_cast<long>(time(nullptr)); }

// The factor is processors * interval * 1200 / shares. With zero shares there is nothing to divide
// by, and the factor becomes DBL_MAX, so any usage divided by it truncates to 0 shares. With zero
// processors it is plainly 0.
TEST(FairShareConstants, FactorsFromCapacityIntervalAndShares) {
    struct Case {
        const char* name;
        int processors;
        int interval;
        int shares;
        double expected;
    };
    const Case kCases[] = {
        {"64 cpus, a day, 1000 shares", 64, 24, 1000, 64.0 * 24 * 1200 / 1000},
        {"no shares", 64, 24, 0, DBL_MAX},
        {"no processors", 0, 24, 1000, 0.0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // These settings are static and outlive a test, so each case starts from a reset and the
        // test ends with one.
        cmFairShare::reset();
        cmFairShare::configure(true, c.interval, c.shares);
        cmFairShare::number_of_processors = c.processors;
        // Assigning the processor count is a plain store. The factor is derived here, so the
        // interval, the shares and the count must all be set before this call.
        cmFairShare::calculateCpuPerShare("test");
        EXPECT_DOUBLE_EQ(cmFairShare::cpu_per_share, c.expected);
    }
    // Pins the figure 1843.2 that the table tests below rely on when they work out used shares.
    EXPECT_NEAR(64.0 * 24 * 1200 / 1000, 1843.2, 1e-9);
    cmFairShare::reset();
}

// A change line is expected only when fair share is on and a value really changes. Each capture
// has its own block, so a check sees only the output of its own calls.
TEST(FairShareConstants, ChangeLinesOnlyForChanges) {
    cmFairShare::reset();
    cmFairShare::configure(true, 24, 0);
    {
        ScopedLogCapture cap(0, D2_FAIRSHARE);
        cmFairShare::calculateCpuPerShare("test");   // already the largest double
        EXPECT_EQ(cap.text(), "");
    }
    {
        ScopedLogCapture cap(0, D2_FAIRSHARE);
        cmFairShare::setNumberOfZbCnodes(0, "test");   // the current count
        EXPECT_EQ(cap.text(), "");
    }
    // While fair share is off the counts are still kept, but nothing is logged and both factors
    // stay at DBL_MAX.
    cmFairShare::configure(false, 24, 10);
    {
        ScopedLogCapture cap(0, D2_FAIRSHARE);
        cmFairShare::setNumberOfZbCnodes(512, "test");
        cmFairShare::addProcessors(8, "node1", "test");
        EXPECT_EQ(cap.text(), "");
    }
    EXPECT_EQ(cmFairShare::number_of_ZB_cnodes, 512);
    EXPECT_EQ(cmFairShare::number_of_processors, 8);
    EXPECT_EQ(cmFairShare::cnode_seconds_per_share, DBL_MAX);   // not recomputed while off
    EXPECT_EQ(cmFairShare::cpu_per_share, DBL_MAX);
    cmFairShare::configure(true, 24, 10);
    {
        ScopedLogCapture cap(0, D2_FAIRSHARE);
        // The 8 processors added while fair share was off still count: 8 + 8 = 16. The total is 16
        // * 24 * 1200 = 460800 seconds, and over 10 shares that makes 46080 per share, replacing
        // DBL_MAX.
        cmFairShare::addProcessors(8, "node2", "test");
        EXPECT_NE(cap.text().find("FAIRSHARE: test: number_of_processors has been changed from 8 to 16; Machine node2 "
                                  "has 8 processors.\n"),
                  std::string::npos)
            << cap.text();
        EXPECT_NE(cap.text().find("FAIRSHARE: static void cmFairShare::addProcessors(int, const String&, const char*): "
                                  "cpu_per_share has changed from"),
                  std::string::npos);
        EXPECT_NE(cap.text().find("total_effective_cpu = 460800 seconds.\n"), std::string::npos) << cap.text();
    }
    EXPECT_DOUBLE_EQ(cmFairShare::cpu_per_share, 16.0 * 24 * 1200 / 10);
    cmFairShare::reset();
}

// The count is usage / factor, cut down to an int: 99.9 / 10 gives 9. A zero factor and a NaN
// usage both yield 0, and 1e300 stops at the largest int, because converting an out-of-range
// double to int is undefined.
TEST(FairShareConstants, UsedShareCountsAreClamped) {
    struct Case {
        const char* name;
        double usage;
        double factor;
        int expected;
    };
    const Case kCases[] = {
        {"truncated", 99.9, 10, 9},
        {"no factor", 500, 0, 0},
        {"largest factor", 1e300, DBL_MAX, 0},
        {"huge usage", 1e300, 1.0, 2147483647},
        {"not a number", 0.0 / 0.0, 1.0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fair_share_count(c.usage, c.factor), c.expected);
    }
}

class FairShareTable : public Negotiator {
protected:
    void SetUp() override {
        Negotiator::SetUp();
        cmFairShare::configure(true, 24, 1000);
        cmFairShare::number_of_processors = 64;
        cmFairShare::calculateCpuPerShare("test");
        cmFairShare::number_of_ZB_cnodes = 0;
        // Set by hand rather than derived from the count of 0 above, so that c-node usage has a
        // simple divisor.
        cmFairShare::cnode_seconds_per_share = 10.0;
    }
    // One schedd's report of one entry.
    void report(const char* schedd, const char* name, int type, double cpu, long stamp, double zbu = 0) {
        // This table lives only for the call. The contribution that the negotiator's table keeps
        // survives it by holding its own reference on the entry.
        cmFairShareHashtable t("report");
        FairShareData* e = fairshare::makeEntry(name, cpu, stamp, type, zbu);
        {
            // Filled under its lock, as a received report is.
            cmFairShareHashtable::Guard g(t, "test", true);
            // The guard ends with this block, so the table is no longer locked by this function
            // when it is handed to receiveNewData.
            t.do_insert(e->key_name, e, "test");
        }
        table()->receiveNewData(schedd, &t, "test");
    }
    cmFairShareHashtable* table() { return cm_->fairShareTable; }
    // Takes the full key, such as USER_u1, not the bare name, and yields null for an unknown key.
    // The guard is gone on return, so the pointer is good only while the table keeps the entry.
    cmFairShareData* entry(const char* key) {
        cmFairShareHashtable::Guard g(*table(), "test", false);
        return dynamic_cast<cmFairShareData*>(table()->do_find(string(key)));
    }
};

// A reports 100 s, then B 50 s: the entry holds their sum; A's later 120 s
// replace its old contribution; an older report of A changes nothing.
TEST_F(FairShareTable, SchedsContributionsMergeAndOutdatedReportsAreDropped) {
    // One base time for all the reports, so that their order depends on the offsets alone and not
    // on how long the test runs.
    long t = now();
    report("schedA", "u1", 0, 100, t);
    report("schedB", "u1", 0, 50, t);
    cmFairShareData* e = entry("USER_u1");
    ASSERT_NE(e, nullptr);
    EXPECT_NEAR(e->cpu_share, 150, 0.01);
    EXPECT_EQ(e->scheddContributions->count(), 2);
    EXPECT_EQ(table()->contributing_schedds.size(), 2u);

    // The new 120 replaces schedA's 100 instead of adding to it: 120 + 50 = 170. The pointer
    // fetched earlier shows the new sum, since the merge updates the entry in place.
    report("schedA", "u1", 0, 120, t + 1);
    EXPECT_NEAR(e->cpu_share, 170, 0.01);
    EXPECT_EQ(e->scheddContributions->count(), 2);

    ScopedLogCapture cap(0, D2_FAIRSHARE);
    report("schedA", "u1", 0, 5000, t - 100);
    EXPECT_NEAR(e->cpu_share, 170, 0.01);
    EXPECT_NE(cap.text().find("FAIRSHARE: Newly Received Data is Outdated: u1: Cpu:"), std::string::npos);

    // The same stamp replaces the contribution.
    report("schedB", "u1", 0, 10, t);
    // Only a strictly older stamp is refused, so schedB's 50 becomes 10: 120 + 10 = 130.
    EXPECT_NEAR(e->cpu_share, 130, 0.01);
    EXPECT_EQ(table()->count(), 1);
}

TEST_F(FairShareTable, UsedSharesOfKnownAndUnknownKeys) {
    long t = now();
    // 1843.2 s per share: 20000 s are 10 shares; 35 c-node seconds at 10 are 3.
    report("schedA", "u1", 0, 20000, t, 35);
    // Starts at -1 so that the check proves the call wrote the output, also for an unknown key,
    // where it must become 0.
    int zb = -1;
    EXPECT_EQ(table()->get_used_shares("USER_u1", zb), 10);
    EXPECT_EQ(zb, 3);
    zb = -1;
    EXPECT_EQ(table()->get_used_shares("USER_nobody", zb), 0);
    EXPECT_EQ(zb, 0);
}

TEST_F(FairShareTable, WithoutSharesEveryCountIsZero) {
    cmFairShare::configure(true, 24, 0);
    // Replaces the fixture's 1843.2 with DBL_MAX, so that even 1e9 seconds come to 0 shares.
    cmFairShare::calculateCpuPerShare("test");
    report("schedA", "u1", 0, 1e9, now());
    int zb = 0;
    EXPECT_EQ(table()->get_used_shares("USER_u1", zb), 0);
}

TEST_F(FairShareTable, QueriesAnswerAllEntriesAndNamedOnes) {
    long t = now();
    report("schedA", "alice", 0, 20000, t);
    report("schedA", "chem", 1, 4000, t);
    // The vectors run in parallel: index i describes the same entry in each of them.
    Vector<string> names(0, 5);
    Vector<int> types(0, 5), allocated(0, 5), used(0, 5), used_zb(0, 5);
    UpdateQueuesGuard q("test");   // the allocated shares are read from the user and group records
    EXPECT_EQ(table()->getQueryData(names, types, allocated, used, used_zb), 2);
    // Entries are matched by name because the test assumes no order for the table walk. The used
    // shares are 20000 / 1843.2 = 10.85, cut to 10, and 4000 / 1843.2 = 2.17, cut to 2.
    for (int i = 0; i < names.size(); i++) {
        SCOPED_TRACE(names[i].c_str());
        if (names[i] == "alice") {
            EXPECT_EQ(types[i], 0);
            EXPECT_EQ(allocated[i], 30);
            EXPECT_EQ(used[i], 10);
        } else {
            EXPECT_EQ(names[i], "chem");
            EXPECT_EQ(types[i], 1);
            EXPECT_EQ(allocated[i], 40);
            EXPECT_EQ(used[i], 2);
        }
    }

    // A user no step ever named: the record is made for its shares, 0 used.
    Vector<string> users(0, 5), groups(0, 5);
    users.insert(string("zed"));
    users.insert(string("alice"));
    groups.insert(string("chem"));
    Vector<string> n2(0, 5);
    Vector<int> t2(0, 5), a2(0, 5), u2(0, 5), z2(0, 5);
    // The named query answers users first and then groups, in the order given, with a row even for
    // a name that has no entry in the table.
    EXPECT_EQ(table()->getQueryData(users, groups, n2, t2, a2, u2, z2), 3);
    EXPECT_EQ(n2[0], "zed");
    EXPECT_EQ(a2[0], 5);   // the "default" user stanza
    EXPECT_EQ(u2[0], 0);
    EXPECT_EQ(n2[1], "alice");
    EXPECT_EQ(u2[1], 10);
    EXPECT_EQ(n2[2], "chem");
    EXPECT_EQ(t2[2], 1);
}

// State 0 puts a schedd among the ups as a machine, and state 7 puts it among the downs by name.
// One whose machine can't be found is in neither list and only causes the warning.
TEST_F(FairShareTable, ContributingScheddsAreSortedByTheirState) {
    report("schedUp", "u1", 0, 1, now());
    report("schedDown", "u1", 0, 1, now());
    report("schedGone", "u1", 0, 1, now());
    cmMachine* up = dynamic_cast<cmMachine*>(Machine::get_machine("schedUp"));
    cmMachine* down = dynamic_cast<cmMachine*>(Machine::get_machine("schedDown"));
    ASSERT_NE(up, nullptr);
    ASSERT_NE(down, nullptr);
    up->schedd_state = 0;
    down->schedd_state = 7;
    Vector<cmMachine*> ups(0, 5);
    Vector<string> downs(0, 5);
    ScopedLogCapture cap(D_ALWAYS, 0);
    EXPECT_EQ(table()->checkSchedds(ups, downs), 1);
    ASSERT_EQ(ups.size(), 1);
    EXPECT_EQ(ups[0], up);
    ASSERT_EQ(downs.size(), 1);
    EXPECT_EQ(downs[0], "schedDown");
    EXPECT_NE(cap.text().find("FAIRSHARE_WARNING: int cmFairShareHashtable::checkSchedds(Vector<cmMachine*>&, "
                              "Vector<String>&): Can't find cmMachine for schedGone\n"),
              std::string::npos)
        << cap.text();
    // Gives back the references that the get_machine calls above returned.
    up->rel_ref("test");
    down->rel_ref("test");
}

// A schedd's table as the runtime builds it is walked through the base.
TEST_F(FairShareTable, RuntimeTablesAreMergedLikeOwnOnes) {
    FairShareHashtable runtime("runtime report");
    FairShareData* e = fairshare::makeEntry("alice", 100, now(), 0, 0);
    runtime.insert(e);
    FairShareData* g = fairshare::makeEntry("physics", 40, now(), 1, 0);
    runtime.insert(g);
    table()->receiveNewData("schedA", &runtime, "test");
    EXPECT_EQ(table()->count(), 2);
    cmFairShareData* a = entry(e->key_name.c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_DOUBLE_EQ(a->cpu_share, 100);
    // Two entries came from the one schedd, which is recorded once.
    EXPECT_EQ(table()->contributing_schedds.size(), 1u);
    // The walk gave its references back: the runtime table and the schedd's
    // contribution in the merged entry hold one each.
    EXPECT_EQ(e->get_ref("probe"), 3);
    e->rel_ref("probe");
}

// Destroyed through the base, the negotiator's table still releases its entries.
TEST(FairShareTableLifetime, DeletedThroughTheBaseReleasesItsEntries) {
    FairShareData* e = fairshare::makeEntry("bob", 5, now(), 0, 0);
    // The test's own reference keeps the entry alive after the table is deleted, so that its count
    // can still be read.
    e->get_ref("test");
    auto* own = new cmFairShareHashtable("owned");
    {
        cmFairShareHashtable::Guard g(*own, "test", true);
        own->do_insert(e->key_name, e, "test");
    }
    EXPECT_EQ(e->get_ref("probe"), 3);
    e->rel_ref("probe");
    FairShareHashtable* base = own;
    // The count drops from 3 to 2 only if the derived table's cleanup runs, which needs a virtual
    // destructor in the base. The guard above must have ended by now, as it works on this table.
    delete base;
    EXPECT_EQ(e->get_ref("probe"), 2);
    e->rel_ref("probe");
    e->rel_ref("test");
}

TEST_F(FairShareTable, NullTablesAndEntriesAreIgnored) {
    // The casts choose the parameter type, so null is tried both as the negotiator's own table
    // type and as the base type.
    table()->receiveNewData("schedA", static_cast<cmFairShareHashtable*>(nullptr), "test");
    table()->receiveNewData("schedA", static_cast<FairShareHashtable*>(nullptr), "test");
    {
        cmFairShareHashtable::Guard g(*table(), "test", true);
        // Called directly rather than through receiveNewData, so the test takes the table's guard
        // itself.
        table()->updateOneRecord("schedA", nullptr, "test");
    }
    EXPECT_EQ(table()->count(), 0);
    // A null report must not even register schedA as a contributor.
    EXPECT_EQ(table()->contributing_schedds.size(), 0u);
}

}  // namespace
