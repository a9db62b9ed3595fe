// The Torrix model's inventory print: what the per-cycle refresh writes
// under the dispatch-cycle flag, on a simulated machine of eight base
// partitions with one booted partition, a switch and a wire down.
#include <gtest/gtest.h>

#include <string>

#include "cm/BackfillCycleHelpers.h"
#include "cm/TorrixSim.h"
#include "cm/process/cm.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "cm/torrix/cmZbPartition.h"
#include "log/Log.h"
#include "log/Printer.h"

using backfill_fixture::BackfillCluster;
using backfill_fixture::cycle;
using qxtest::TorrixSim;

namespace {

// Runs dispatch cycles against a simulated Torrix machine and searches the captured log for the
// inventory lines that each set of log flags should bring out. The machine and state files are
// written before the model is loaded, and every cycle then refreshes and prints it. A last test
// calls the print directly with no machine loaded.
bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

}  // namespace

TEST(TorrixInventory, TheCycleRefreshPrintsTheModel) {
    TorrixSim sim;
    ASSERT_TRUE(sim.ready());
    // Two by two by two gives the eight base partitions. State 1 is what the print shows as DOWN,
    // for the switch as for the wire.
    sim.machineFile("size 2 2 2\nionodes 2\nswitch Y_R001 state 1\nwire X_R001_o state 1\n");
    sim.dir().write("state", std::string("partition\tONE\t2\t0\t0\t0\talice\t\t") + cmZbPartition::kQuorixDescription +
                                 "\tR001\t\t\t\n");
    BackfillCluster c(("BACKFILL\n" + TorrixSim::keywords()).c_str());
    ASSERT_EQ(TorrixSim::loadInto(c.process()), 0);
    struct Case {
        const char* name;
        unsigned flags, flags2;
        bool printed, wires;
    };
    // D_NEGOTIATE in the first flag word brings out the model, and 0x100 in the second adds the
    // wires.
    const Case kCases[] = {
        {"without the dispatch-cycle flag", D_ALWAYS, 0, false, false},
        {"with it", D_ALWAYS | D_NEGOTIATE, 0, true, false},
        {"with the wires too", D_ALWAYS | D_NEGOTIATE, 0x100, true, true},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        std::string text;
        {
            ScopedLogCapture cap(k.flags, k.flags2);
            cycle(c);
            // Copied out while the capture is still open, so each row sees the output of its own
            // cycle only.
            text = cap.text();
        }
        // Comparing with the flag checks both ways: the line must be there when printed is set and
        // absent when it is not.
        EXPECT_EQ(has(text, "QX: ZB: PT=ONE(READY) ex="), k.printed) << text;
        EXPECT_EQ(has(text, "QX's=T"), k.printed) << text;
        EXPECT_EQ(has(text, "shape=1x1x1 sz=512 conn=MESH"), k.printed) << text;
        EXPECT_EQ(has(text, "QX: ZB: BP=R000(UP) SDB=N"), k.printed) << text;
        EXPECT_EQ(has(text, "QX: ZB: BP=R001(UP) SDB=N ex="), k.printed) << text;
        EXPECT_EQ(has(text, "PT=ONE(READY)\n"), k.printed) << text;
        EXPECT_EQ(has(text, "QX: ZB: Switch id=Y_R001 bp_id=R001 state=DOWN dim=Y\n"), k.printed) << text;
        EXPECT_FALSE(has(text, "Switch id=X_R001")) << "a switch that is up is left out";
        EXPECT_EQ(has(text, "ZB: WIRE=X_R001_o(DOWN) ex="), k.wires) << text;
        EXPECT_FALSE(has(text, "ZB: WIRE=X_R000_o")) << "a wire nothing uses is left out";
        EXPECT_FALSE(has(text, "inventory ERROR")) << text;
    }
}

TEST(TorrixInventory, WithoutATorrixMachineOnlyTheErrorIsPrinted) {
    BackfillCluster c("BACKFILL");
    ScopedLogCapture cap(D_ALWAYS, 0x100);
    PreemptResourcesTracker::printTorrixInventory();
    // Full equality, so the print has to stop after the error.
    EXPECT_EQ(cap.text(), "ZB: inventory ERROR: cm::thecm->zbMachine() is NULL!\n");
}
