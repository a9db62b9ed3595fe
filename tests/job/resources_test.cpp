// Resources, processor usage, fair-share entries and the small lock-guarded records.
#include <gtest/gtest.h>

#include <string>

#include "ModelTest.h"
#include "job/machine/Adapter.h"
#include "job/machine/CpuManager.h"
#include "job/cluster/FairShareData.h"
#include "job/machine/MachineGroup.h"
#include "job/NodeMachineUsage.h"
#include "job/machine/Resource.h"
#include "log/Printer.h"

namespace {

// The record is written while u still holds both references, and u is compared with back before
// "a" is released, because the release that brings the count to 0 deletes the object. That is also
// why u, back and cut are created with new and never deleted here.
TEST(CpuUsage, LastReleaseFreesItAndTheFormRoundTrips) {
    auto* u = new CpuUsage;
    u->cpus.resize(16);
    u->cpus.set(3);
    u->cpus.set(12);
    u->numbers = {7, 9};
    EXPECT_EQ(u->get_ref("a"), 1);
    EXPECT_EQ(u->get_ref("b"), 2);
    EXPECT_EQ(u->display_ref(), 2);
    MemWriter w;
    ASSERT_TRUE(u->route(w.s));
    Bytes payload = w.record();
    EXPECT_EQ(u->rel_ref("b"), 1);
    auto* back = new CpuUsage;
    {
        MemReader r(payload);
        ASSERT_TRUE(back->route(r.s));
    }
    EXPECT_EQ(back->cpus, u->cpus);
    EXPECT_EQ(back->numbers, u->numbers);
    EXPECT_EQ(back->cpus.to_string(), "3,12");
    // Tries each proper prefix of the record, from 0 bytes up to one byte short of the whole, and
    // expects route to report failure for it. The single reference taken on cut lets rel_ref
    // dispose of the half-filled object.
    for (size_t n = 0; n < payload.size(); ++n) {
        CpuUsage* cut = new CpuUsage;
        cut->get_ref("t");
        MemReader r(Bytes(payload.begin(), payload.begin() + long(n)));
        EXPECT_FALSE(cut->route(r.s)) << n;
        cut->rel_ref("t");
    }
    EXPECT_EQ(u->rel_ref("a"), 0);
    back->get_ref("t");
    back->rel_ref("t");
}

TEST(NodeMachineUsageDeathTest, ANegativeCountIsAProgramError) {
    NodeMachineUsage u;
    u.count(0);
    EXPECT_EQ(u.count(), 0);
    // The statement runs in a child process, so u keeps its count of 0 here; the pattern has to
    // match the failed condition printed on stderr.
    EXPECT_DEATH(u.count(-1), "c>=0");
}

TEST(QxResource, DisplayTextAndFlags) {
    struct Case {
        const char* name;
        int own_flags;
        bool listed;
        const char* text;
        int flags;
    };
    // The amounts read as free, then total: 4096 - 1024 used = 3072. In the last row the result 5
    // is 1 for being listed plus 4 for GENERATED, and the marks appear in the order * then #.
    const Case kCases[] = {
        {"plain", 0, false, "ConsumableMemory(3072,4096)", 0},
        {"named by the by-resources list, any letter case", 0, true, "ConsumableMemory(3072,4096)*", 1},
        {"from the startd", QxResource::FROM_STARTD, false, "ConsumableMemory(3072,4096)+", 2},
        {"generated and listed", QxResource::GENERATED, true, "ConsumableMemory(3072,4096)*#", 5},
    };
    Vector<string> by(0, 5);
    by.insert("consumablememory");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        QxResource r("ConsumableMemory", 4096);
        r.used = 1024;
        r.flags = c.own_flags;
        // Starts with text in it to show that display replaces the string and does not append to
        // it.
        string text = "old";
        EXPECT_EQ(r.display(text, c.listed ? &by : nullptr, 1), c.flags);
        EXPECT_STREQ(text.c_str(), c.text);
    }
}

TEST(FairShare, TableHoldsOneReferencePerEntryAndTracesItsLife) {
    ScopedLogCapture cap(0, D2_FAIRSHARE | D2_REFCOUNT);
    auto* t = new FairShareHashtable(nullptr);
    EXPECT_EQ(t->name(), "NewTable");
    auto* a = new FairShareData("USER_alice", "alice");
    a->get_ref("test");
    t->insert(a);
    EXPECT_EQ(a->display_ref(), 2);
    auto* a2 = new FairShareData("USER_alice", "alice2");
    t->insert(a2);   // replaces a, whose table reference goes
    EXPECT_EQ(a->display_ref(), 1);
    // find hands out a reference of its own: the table's plus this one make 2. The caller has to
    // release it, or a2 would outlive the table and the closing "decremented to 0" line would be
    // missing.
    FairShareData* found = t->find("USER_alice");
    EXPECT_EQ(found, a2);
    EXPECT_EQ(found->display_ref(), 2);
    found->rel_ref("test");
    EXPECT_EQ(t->find("USER_bob"), nullptr);
    delete t;   // a2 goes with the table's reference
    a->rel_ref("test");
    std::string log = cap.text();
    EXPECT_EQ(log.find("FAIRSHARE: FairShareHashtable NewTable has been created.\n"), 0u) << log;
    EXPECT_NE(log.find("-REF(FAIRSHARE): alice2: count decremented to 0"), std::string::npos) << log;
}

TEST(FairShare, PrintDataLine) {
    FairShareData d("USER_alice", "alice");
    d.cpu_share = 1.5;
    d.zb_share = 0.25;
    d.time_stamp = 0;
    ScopedLogCapture cap(0, D2_FAIRSHARE);
    d.printData("caller");
    std::string line = cap.text();
    EXPECT_EQ(line.find("FAIRSHARE: caller: alice: Cpu: 1.500000, Zbu: 0.250000, Time Stamp: 0("), 0u) << line;
    cap.clear();
    // Without an argument the line carries the signature of printData itself where the caller's
    // name would stand.
    d.printData();
    EXPECT_EQ(cap.text().find("FAIRSHARE: void FairShareData::printData(const char*): alice:"), 0u) << cap.text();
}

TEST(NamedLocks, WindowConsiderFlagAndGroupMembersUseTheirNamedLocks) {
    ScopedLogCapture cap(D_LOCKING, 0);
    QxWindowIds w;
    w.setConsiderFlag(true);
    EXPECT_TRUE(w.considerFlag());
    QxMachineGroupInstance g;
    // A null member counts like another, so size() gives 1 without a machine having to be built.
    g.add(nullptr);
    EXPECT_EQ(g.size(), 1);
    std::string log = cap.text();
    EXPECT_NE(log.find("LOCK: (void QxWindowIds::setConsiderFlag(bool)) Attempting to lock Adapter Window List for "
                       "write."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("LOCK: (int QxMachineGroupInstance::size()) Attempting to lock memberMachinesLock for read."),
              std::string::npos)
        << log;
}

}  // namespace
