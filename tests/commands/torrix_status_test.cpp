// qxstatus's Torrix printers on hand-made machines: the wire order, the map's
// cell width, the name-list wrap and the first-generation partition lines.
#include <gtest/gtest.h>

#include <string>

#include "job/torrix/ZbMachine.h"
#include "log/Printer.h"
#include "support/TorrixStatus.h"

namespace {

ZbWire* wire(const char* id, const char* partition, int state) {
    auto* w = new ZbWire;
    w->id = id;
    w->partition = partition;
    w->partition_state = state;
    return w;
}

ZbBP* bp(const char* id, int x, const char* partition = "", int state = 0) {
    auto* b = new ZbBP;
    b->id = id;
    b->location = Size3D(x, 0, 0);
    b->partition = partition;
    b->partition_state = state;
    return b;
}

std::string longListing(ZbMachine& m) {
    ScopedLogCapture cap(~0u, 0);
    DisplayTorrixLongFormat(&m);
    return cap.text();
}

TEST(TorrixStatusPrint, WiresComeByPartitionDescendingThenById) {
    ZbMachine m;
    m.size_in_bps = Size3D(1, 1, 1);
    m.bps.insert_last(bp("R000", 0));
    m.wires.insert_last(wire("W2", "R001", 2));
    m.wires.insert_last(wire("W9", "", 0));
    m.wires.insert_last(wire("W1", "R001", 2));
    m.wires.insert_last(wire("W5", "R010", 2));
    const std::string out = longListing(m);
    size_t last = 0;
    for (const char* id : {"Wire Id: W5", "Wire Id: W1", "Wire Id: W2", "Wire Id: W9"}) {
        const size_t at = out.find(id);
        ASSERT_NE(at, std::string::npos) << id << "\n" << out;
        EXPECT_GT(at, last) << id;
        last = at;
    }
}

TEST(TorrixStatusPrint, MapCellsWidenToTheLongestText) {
    struct Case {
        const char* partition;
        size_t lineWidth;   // "   " and X * W + 1
    };
    for (const Case& c : {Case{"", 3 + 2 * 13 + 1}, Case{"QX261228101501", 3 + 2 * 17 + 1}}) {
        SCOPED_TRACE(c.partition);
        ZbMachine m;
        m.size_in_bps = Size3D(2, 1, 1);
        m.bps.insert_last(bp("R000", 0, c.partition, 2));
        m.bps.insert_last(bp("R100", 1));
        const std::string out = longListing(m);
        const size_t top = out.find("   +");
        ASSERT_NE(top, std::string::npos) << out;
        EXPECT_EQ(out.find('\n', top) - top, c.lineWidth) << out;
    }
}

TEST(TorrixStatusPrint, NameListsWrapPastColumn4096) {
    SimpleVector<string> items(0, 5);
    const std::string word(1000, 'n');
    for (int i = 0; i < 5; ++i) items.insert(string(word.c_str()));
    ScopedLogCapture cap(~0u, 0);
    FormatZbList(items, "  Users:");
    const std::string out = cap.text();
    // 9 + 4 * 1001 fits; the fifth starts a line indented by the header and a blank.
    const size_t nl = out.find('\n');
    EXPECT_EQ(nl, 9 + 4 * 1001u);
    EXPECT_EQ(out.substr(nl + 1, 9), std::string(9, ' '));
    EXPECT_EQ(out.back(), '\n');
}

TEST(TorrixStatusPrint, FirstGenerationMachinesShowModeAndThreeImages) {
    for (const char* name : {"ZBL-1", "zbl2", "Torrix"}) {
        SCOPED_TRACE(name);
        ZbMachine m;
        m.name = name;
        auto* p = new ZbPartition;
        p->name = "P";
        m.partitions.insert_last(p);
        ScopedLogCapture cap(~0u, 0);
        DisplayTorrixPartitions(&m);
        const bool first = std::string(name) != "Torrix";
        EXPECT_EQ(cap.text().find("  Mode: ") != std::string::npos, first) << cap.text();
        EXPECT_EQ(cap.text().find("  KovamImage: ") != std::string::npos, first);
        EXPECT_EQ(cap.text().find("  CnLoadImage: ") != std::string::npos, !first);
    }
}

}  // namespace
