// Machine grouping of the backfill scheduler as the startd reports drive it: groups kept, created and reused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/PlacementCluster.h"
#include "cm/ProtoExchange.h"
#include "cm/StartdReport.h"
#include "cm/machines/cmMachineGroup.h"
#include "cm/protocol/MachineReports.h"
#include "job/machine/QxMachine.h"
#include "log/Printer.h"

using namespace proto;

namespace {

// Builds the bytes of one machine's report. Reports for the same name differ only in cpus, so a
// regrouping between them comes from that value.
std::vector<uint8_t> startd_report(const char* name, int cpus) {
    return record([&](QxStream& w) {
        QxMachine m;
        m.set_name(name);
        m.init(m.name());
        m.set_startd_state("Idle");
        m.cpus = cpus;
        write_machine_group_instance(w, m);
        EXPECT_TRUE(Element::route_encode(w, &m));
    });
}

// Runs the report through the inbound transaction and then the pending work, so callers can read
// the machine's group as soon as this returns.
void report(PlacementCluster& tc, const char* name, int cpus) {
    run<StartdInfoInboundTransaction>(20, tc.machine(name), startd_report(name, cpus));
    tc.process().processPendingWork();
}

TEST(MachineGrouping, ReportsKeepCreateAndReuseGroups) {
    PlacementCluster tc;
    for (const char* n : PlacementCluster::names()) report(tc, n, 8);
    cmMachine* m2 = tc.machine("m2");
    cmMachineGroup* common = m2->getMachineGroup();
    ASSERT_NE(common, nullptr);
    EXPECT_EQ(tc.machine("m3")->getMachineGroup(), common);
    // Kept by value, so a row can tell that the group kept its number as well as its address.
    const int common_number = common->number();
    const int groups = static_cast<int>(tc.process().machineGroups.size());
    const int members = common->countAll();

    struct Case {
        const char* name;
        int cpus;
        const char* group;   // "common", "new", "same": what m2 ends in
        int more_groups;     // groups in the table beyond those of the first reports
        int fewer_members;   // members the common group lost
    };
    // The rows run in order on one cluster, each starting where the last left m2: 8, 16, 32, then
    // 8 cpus. The differences count from the first reports, not from the row before, so the third
    // row still expects one more group, not two.
    const Case kCases[] = {
        {"an unchanged machine stays", 8, "common", 0, 0},
        {"a changed machine founds a group", 16, "new", 1, 1},
        {"the only member changes again and gets its group back", 32, "same", 1, 1},
        {"back to the common group, the empty group goes", 8, "common", 0, 0},
    };
    // Set by the "new" row and compared by the "same" row, which therefore has to come later.
    cmMachineGroup* solo = nullptr;
    int solo_number = -1;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each row, opened before the report, so the lines found below come
        // from this report.
        ScopedLogCapture cap(0, 0x200);
        report(tc, "m2", c.cpus);
        EXPECT_NE(cap.text().find("grouping machine m2 entered"), std::string::npos);
        EXPECT_NE(cap.text().find("grouping machine m2 exiting."), std::string::npos);
        cmMachineGroup* g = m2->getMachineGroup();
        ASSERT_NE(g, nullptr);
        const std::string want = c.group;
        if (want == "common") {
            EXPECT_EQ(g, common);
            EXPECT_EQ(g->number(), common_number);
        } else if (want == "new") {
            EXPECT_NE(g, common);
            solo = g;
            solo_number = g->number();
        } else {
            EXPECT_EQ(g, solo);
            EXPECT_EQ(g->number(), solo_number);
        }
        EXPECT_FALSE(g->isPending(m2));
        EXPECT_EQ(static_cast<int>(tc.process().machineGroups.size()), groups + c.more_groups);
        // Reads common even while m2 is elsewhere; m3 never reports again and remains its member.
        EXPECT_EQ(common->countAll(), members - c.fewer_members);
    }
}

}  // namespace
