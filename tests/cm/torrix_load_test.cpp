// Loading a simulated Torrix machine: orders, shapes and wirings against
// hand-made golden files, updates in place and rebuilds, faulty link cards,
// the drain file, the control system's jobs and injected faults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "cm/torrix/cmZbMachine.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "support/Golden.h"
#include "cm/TorrixSim.h"

using qxtest::TorrixSim;

namespace {
// Loads simulated Torrix machines into the cmZbMachine model and checks the tables, the log lines
// and the result codes. A test writes a machine description, and often a list of faults, through
// TorrixSim, calls load, and reads sim.machine or sim.manager afterwards. Loading again on the
// same simulator either updates the model in place or rebuilds it, so several tests load twice and
// compare. Many tests end by asking for zero live handles, meaning that whatever the load took
// from the simulated control system was given back.
std::string fixture(const std::string& name) { return std::string(QX_SOURCE_DIR) + "/tests/fixtures/torrix/" + name; }

// The simulator's id of the base partition at a physical position.
std::string bpIdAt(int x, int y, int z) {
    // One hex digit per coordinate, so each must be 0 to 15. Position 1, 0, 1 gives R101.
    static const char hex[] = "0123456789ABCDEF";
    return std::string("R") + hex[x] + hex[y] + hex[z];
}

// A file that cannot be opened gives an empty string, not an error.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

TEST(TorrixLoad, SmallMachinesGiveTheHandMadeTables) {
    struct Case {
        const char* name;
    };
    // Each name stands for a pair of fixture files, the .machine description that is loaded and
    // the .golden text that the tables must equal.
    for (const Case& c : {Case{"m112"}, Case{"m222"}, Case{"m224"}}) {
        SCOPED_TRACE(c.name);
        TorrixSim sim;
        ASSERT_TRUE(sim.ready());
        sim.machineFile(readAll(fixture(std::string(c.name) + ".machine")));
        ASSERT_EQ(sim.load(), 0);
        qxtest::expect_golden(fixture(std::string(c.name) + ".golden"), sim.machine.tablesText());
        EXPECT_EQ(sim.liveHandles(), 0);
        EXPECT_EQ(sim.badUses(), 0);
    }
}

// The control system reports every coordinate permuted; the cabling gives
// the true order back, and rmToQXloc maps each reported location to it.
TEST(TorrixLoad, PermutedLocationsAreOrderedByTheCabling) {
    TorrixSim sim;
    ASSERT_TRUE(sim.ready());
    sim.machineFile("size 4 4 8\npermute x 0 2 3 1\npermute y 0 3 1 2\npermute z 0 5 2 7 1 4 3 6\n");
    ASSERT_EQ(sim.load(), 0);
    const cmZbMachine& m = sim.machine;
    for (int z = 0; z < 8; ++z)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                cmZbBP* bp = m.bpAt(x, y, z);
                ASSERT_NE(bp, nullptr);
                // The id carries the physical position, so it shows whether the order found from
                // the cabling is the real one, whatever location was reported.
                EXPECT_EQ(bp->id, bpIdAt(x, y, z));
                EXPECT_EQ(bp->orderedLocation, (ZbSize3D{x, y, z}));
                const ZbSize3D& l = bp->location;
                // Both sides are flat indexes: the reported location is the position in the table,
                // and the true one is the value stored there.
                EXPECT_EQ((*m.rmToQXloc)[m.index(l.x, l.y, l.z)], m.index(x, y, z));
            }
    std::string text = m.tablesText();
    // These are the box shapes with eight base partitions that fit into 4x4x8. Seven is prime, so
    // its only shape is a row of seven, which needs the dimension that is eight long.
    EXPECT_NE(text.find("size 8: 1x1x8 1x2x4 2x2x2\n"), std::string::npos);
    EXPECT_NE(text.find("size 7: 1x1x7\n"), std::string::npos);
    // Every line's wires are sorted and numbered by their place.
    for (int d = 0; d < 3; ++d) {
        const std::vector<cmZbWire*>* line = m.wireLine(d, 0, 0);
        ASSERT_NE(line, nullptr);
        for (size_t i = 0; i < line->size(); ++i) {
            EXPECT_EQ((*line)[i]->lineIndex, static_cast<int>(i));
            if (i > 0) {
                // Only a wire smaller than its predecessor is an error, so neighbours that compare
                // equal are accepted.
                EXPECT_FALSE(*(*line)[i] < *(*line)[i - 1]);
            }
        }
    }
    // Along X the full loop of 4 also gives the ring that passes through
    // the switch of position 1 without its base partition.
    const std::vector<cmZbWiring>* x3 = m.wiringsOf(ZB_TORUS, ZB_DIM_X, 3);
    ASSERT_NE(x3, nullptr);
    bool derived = false;
    // The place of this wiring in the list does not matter, one match is enough. The mask has
    // three of four bits set and leaves out position 1.
    for (const cmZbWiring& w : *x3) derived |= bitText(w.bp_mask) == "1011";
    EXPECT_TRUE(derived);
    EXPECT_EQ(sim.liveHandles(), 0);
}

// With the split pair's far end reported first, the X order comes out
// reversed: still a run of split pairs, each joined both ways.
TEST(TorrixLoad, XOrderKeepsSplitPairsTogether) {
    TorrixSim sim;
    ASSERT_TRUE(sim.ready());
    sim.machineFile("size 8 1 1\npermute x 3 1 7 0 5 4 2 6\n");
    ASSERT_EQ(sim.load(), 0);
    std::vector<int> phys;
    // The character after the R is the X digit. Subtracting '0' is enough here, as X stays below
    // 8.
    for (int x = 0; x < 8; ++x) phys.push_back(sim.machine.bpAt(x, 0, 0)->id[1] - '0');
    for (int m = 0; m < 4; ++m) {
        SCOPED_TRACE(m);
        // Neighbours in the order must be physical pairs 0-1, 2-3, 4-5 or 6-7, either way round. 7
        // then 6 passes, while 2 then 1 fails because the smaller one is odd.
        EXPECT_EQ(std::min(phys[2 * m], phys[2 * m + 1]) % 2, 0);
        EXPECT_EQ(std::abs(phys[2 * m] - phys[2 * m + 1]), 1);
    }
    // The pair checks alone would accept the same pair twice, so all eight positions must differ
    // as well.
    EXPECT_EQ(std::set<int>(phys.begin(), phys.end()).size(), 8u);
}

TEST(TorrixLoad, SecondLoadUpdatesInPlaceAndAnAddedWireRebuilds) {
    TorrixSim sim;
    ASSERT_TRUE(sim.ready());
    sim.machineFile("size 2 2 2\n");
    ASSERT_EQ(sim.load(), 0);
    // Kept to tell an update from a rebuild: after an update the same object must still be in its
    // place, with the new state in it.
    cmZbBP* before = sim.machine.bpAt(1, 0, 0);
    // Only a state changes, while the counts of base partitions and wires stay the same, so no
    // rebuild is called for.
    sim.machineFile("size 2 2 2\nbp R100 state 1\n");
    {
        ScopedLogCapture cap(D_ALWAYS, 0);
        ASSERT_EQ(sim.load(), 0);
        EXPECT_EQ(cap.text().find("Must wipe old info"), std::string::npos);
    }
    EXPECT_EQ(sim.machine.bpAt(1, 0, 0), before);
    EXPECT_EQ(before->state, 1);

    // One wire more than the 72 the model holds. A differing count cannot be updated in place, so
    // this load wipes the model and builds it again.
    sim.machineFile("size 2 2 2\naddwire extra X_R000 6 X_R100 7\n");
    {
        ScopedLogCapture cap(D_ALWAYS, 0);
        ASSERT_EQ(sim.load(), 0);
        EXPECT_NE(cap.text().find("ZB: orig wire count 72 doesn't match 73 from bridge. Must re-init!"),
                  std::string::npos);
        EXPECT_NE(cap.text().find("resources have changed. Must wipe old info and re-init!"), std::string::npos);
    }
    EXPECT_TRUE(sim.machine.initialized());
    EXPECT_EQ(sim.machine.wireList().size(), 73u);
    // Looked up again instead of read through the old pointer, since the rebuild has wiped the old
    // model. The state is 0 because the new description no longer sets it.
    EXPECT_EQ(sim.machine.bpAt(1, 0, 0)->state, 0);
    EXPECT_EQ(sim.liveHandles(), 0);
}

TEST(TorrixLoad, FaultyWiresMarkTheMidplaneTheyShare) {
    struct Case {
        const char* name;
        const char* wires;
        const char* marked;   // "" none
        const char* line;
    };
    // Two faulty wires that share a midplane put the blame on that midplane, here R000, which both
    // names contain. A single faulty wire marks nothing and logs nothing, and two without a common
    // midplane are logged but mark nothing.
    const Case cases[] = {
        {"one faulty wire", "wire X_R000_s state 3\n", "", ""},
        {"two sharing R000", "wire X_R000_s state 3\nwire Y_R000_p state 3\n", "R000",
         "Detected errors in link card for midplane R000."},
        {"two apart", "wire X_R000_s state 3\nwire X_R010_s state 3\n", "",
         "multiple midplanes with link card errors"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TorrixSim sim;
        ASSERT_TRUE(sim.ready());
        sim.machineFile(std::string("size 2 2 2\n") + c.wires);
        ScopedLogCapture cap(D_ALWAYS, 0);
        ASSERT_EQ(sim.load(), 0);
        // Checks every base partition, so a mark on the wrong one fails just like a missing mark.
        for (cmZbBP* bp : sim.machine.bpList())
            EXPECT_EQ(bp->state, bp->id == c.marked ? 3 : 0) << bp->id;
        if (*c.line) {
            EXPECT_NE(cap.text().find(c.line), std::string::npos);
        } else {
            EXPECT_EQ(cap.text().find("link card"), std::string::npos);
        }
    }
}

TEST(TorrixLoad, DrainFileDrainsWhatItNames) {
    TorrixSim sim;
    ASSERT_TRUE(sim.ready());
    sim.machineFile("size 2 2 2\n");
    ASSERT_EQ(sim.load(), 0);
    std::string longLine(300, 'x');
    struct Case {
        const char* name;
        const char* var;        // null: unset
        std::string file;       // written when var names "drain"
        int rc;
        std::set<std::string> drained;
    };
    // Without a readable file the result is -1, while an empty file is a valid one that drains
    // nothing. The names are patterns: the dot in R1.0 stands for any character, so R100 and R110
    // match, but R101 and R111 do not. The indented R111 followed by a # drains nothing either.
    const Case cases[] = {
        {"unset", nullptr, "", -1, {}},
        {"empty value", "", "", -1, {}},
        {"missing file", "nofile", "", -1, {}},
        {"empty file", "drain", "", 0, {}},
        {"pattern, comment, empty line", "drain", "R1.0\n# R000\n\n  R111 # not this\n", 0, {"R100", "R110"}},
        // A long line is skipped; the lines after it still count.
        {"long third line", "drain", "R000\nR001\n" + longLine + "\nR111\n", 0, {"R000", "R001", "R111"}},
    };
    // All rows share one loaded machine, so each read also has to clear what the row before had
    // drained. R100 and R110 must be free again in the last row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the name "drain" gets a file written. The path for "nofile" is set in the
        // environment but leads nowhere.
        std::string path = sim.path(c.var ? c.var : "none");
        if (c.var && std::string(c.var) == "drain") sim.dir().write("drain", c.file);
        if (c.var == nullptr) ::unsetenv("QX_BP_DRAIN_FILE");
        else ::setenv("QX_BP_DRAIN_FILE", *c.var ? path.c_str() : "", 1);
        ScopedLogCapture cap(D_ALWAYS, 0);
        EXPECT_EQ(sim.manager.readBPDrainFile(&sim.machine), c.rc);
        std::set<std::string> got;
        for (cmZbBP* bp : sim.machine.bpList()) {
            EXPECT_EQ(bp->drained, bp->drainedMark == 1);
            if (bp->drained) got.insert(bp->id);
        }
        EXPECT_EQ(got, c.drained);
        // The machine's own table must have as many entries as there are marked base partitions.
        EXPECT_EQ(sim.machine.drainedTable().size(), c.drained.size());
        if (std::string(c.name) == "long third line") {
            EXPECT_NE(cap.text().find("line 3 of drain bp file"), std::string::npos);
        }
        if (std::string(c.name) == "missing file") {
            EXPECT_NE(cap.text().find("Cannot open drain bp file"), std::string::npos);
        }
    }
}

// Each injected fault reaches its error line and result; no load leaves a
// handle open, and a load after the fault is gone builds the machine.
TEST(TorrixLoad, InjectedFaultsReachTheirErrorLines) {
    struct Case {
        const char* fault;
        int rc;
        const char* line;
    };
    // Faults in reading the machine, base partitions, switches or wires end the load with 1. The
    // last two rows hit a node card and an I/O node, where the error is logged but the load still
    // returns 0.
    const Case cases[] = {
        {"fail rm_get_ZB rc -1", 1, "ZB: ERROR - rm_get_ZB failed (rc=-1)"},
        {"fail rm_get_ZB rc -1 handout", 1, "ZB: ERROR - rm_get_ZB failed (rc=-1)"},
        {"fail rm_free_ZB", 1, "ZB: ERROR - rm_free_ZB failed (rc=-1)"},
        {"fail rm_get_data code 1001", 1, "ZB: ERROR - failed to read machine size from bridge (rc=-1)"},
        {"fail rm_get_data code 1000", 1, "ZB: ERROR - failed to read BP size from bridge (rc=-1)"},
        {"fail rm_get_data code 1002", 1, "ZB: ERROR - failed to read BPCount from bridge (rc=-1)"},
        {"fail rm_get_data code 1008", 1, "ZB: ERROR - failed to read WireCount from bridge (rc=-1)"},
        {"fail rm_get_data code 1004 skip 2", 1, "ZB: ERROR - Failed to get the next BP from DB"},
        {"fail rm_get_data code 2001 id R100", 1, "ZB: ERROR - Failed to initialize BP"},
        {"fail rm_get_data code 1007 skip 3", 1, "ZB: ERROR - Failed to get the next Switch from DB"},
        {"fail rm_get_data code 6004 id Y_R000", 1, "ZB: ERROR - Failed to initialize Switch"},
        {"fail rm_get_data code 1010", 1, "ZB: ERROR - Failed to get the next Wire from DB"},
        {"fail rm_get_data code 7002 id Z_R000_p", 1, "ZB: ERROR - Failed to get Wire info from DB"},
        {"fail rm_get_data code 2009 id R000", 1, "ZB: ERROR - Failed to update BP"},
        {"fail rm_get_data code 6002 id X_R000", 1, "ZB: ERROR - could not get switch state from the Bridge API."},
        {"fail rm_get_data code 7001 id X_R000_o", 1, "ZB: ERROR - Failed to get wire state from the Bridge API."},
        {"fail rm_get_data code 4001 id R000-N03", 0,
         "ZB: ERROR in ZbManager::return_codes cmZbNodeCard::initResources(cmZbBP*, rm_nodecard_t*) when "
         "initializing resources."},
        {"fail rm_get_data code 5002 id R000-N00-J01", 0,
         "ZB: ERROR in ZbManager::return_codes cmZbIONode::initResources(cmZbNodeCard*, rm_ionode_t*) when "
         "initializing resources."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        TorrixSim sim;
        ASSERT_TRUE(sim.ready());
        sim.machineFile("size 2 2 2\n");
        // Set before the load, as the fault has to strike while the model is being built.
        sim.faults(std::string(c.fault) + "\n");
        {
            ScopedLogCapture cap(D_ALWAYS, 0);
            EXPECT_EQ(sim.load(), c.rc);
            EXPECT_NE(cap.text().find(c.line), std::string::npos) << cap.text().substr(0, 2000);
        }
        // Holds for the loads that broke off halfway too, so the error paths have to release their
        // handles as well.
        EXPECT_EQ(sim.liveHandles(), 0);
        // The same simulator and machine are used again without the fault, so nothing left by the
        // failed load may stand in the way of a complete model.
        sim.faults("");
        EXPECT_EQ(sim.load(), 0);
        EXPECT_TRUE(sim.machine.initialized());
        EXPECT_EQ(sim.machine.bpList().size(), 8u);
        EXPECT_EQ(sim.liveHandles(), 0);
        EXPECT_EQ(sim.badUses(), 0);
    }
}

TEST(TorrixLoad, BadMachinesAreRefusedWithAnErrorLine) {
    struct Case {
        const char* name;
        const char* machine;
        const char* line;
    };
    // Moving R100 to x 0 keeps the count at eight, so the size check passes and the gap at 1x0x0
    // has to be found from the locations. Leaving out R110 gives seven against 2 * 2 * 2 = 8 and
    // is caught by the count. Location 5 lies outside a machine that is two wide.
    const Case cases[] = {
        {"BP size above 8", "size 2 2 2\nbpsize 16 8 8\n", "is outside 1 to 8 c-nodes per dimension"},
        {"location outside", "size 2 2 2\nbp R100 x 5\n", "ZB: ERROR - BP R100 location 5x0x0 is outside the machine"},
        {"missing BP", "size 2 2 2\nnobp R110\n", "ZB: ERROR - machine size mismatch (BPs_in_ZB=8 rmbpnum=7)"},
        {"two at one place", "size 2 2 2\nbp R100 x 0\n", "ZB: ERROR - inconsistent rm locations. Missing BP at 1x0x0."},
        {"wire between two BPs", "size 2 2 2\naddwire bad R000 1 R100 1\n", "Illegal to connect two BPs."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TorrixSim sim;
        ASSERT_TRUE(sim.ready());
        sim.machineFile(c.machine);
        ScopedLogCapture cap(D_ALWAYS, 0);
        EXPECT_EQ(sim.load(), 1);
        EXPECT_NE(cap.text().find(c.line), std::string::npos) << cap.text().substr(0, 3000);
        // A refused machine must not count as initialized, even though part of it was read before
        // the error.
        EXPECT_FALSE(sim.machine.initialized());
        EXPECT_EQ(sim.liveHandles(), 0);
    }
}

TEST(TorrixLoad, JobsFillTheTwoMaps) {
    TorrixSim sim;
    ASSERT_TRUE(sim.ready());
    // The fields are the job's name, its number, its state and its partition, as the checks below
    // read them back.
    sim.machineFile("size 1 1 1\njob J1 11 3 P1\njob J2 12 2 P2\njob J3 13 1 -\n");
    ASSERT_EQ(sim.load(), 0);
    // The answers stand at the index of the name asked for, not in the order of the control
    // system. The unknown name in the middle ends with -1 in both lists and does not shift J1.
    std::vector<std::string> names{"J2", "nope", "J1"};
    std::vector<int> numbers{-1, -1, -1}, states{-1, -1, -1};
    ASSERT_EQ(sim.manager.loadJobs(names, numbers, states), 0);
    EXPECT_EQ(numbers, (std::vector<int>{12, -1, 11}));
    EXPECT_EQ(states, (std::vector<int>{2, -1, 3}));
    // The lookups below return pointers, so the read lock is held while they are followed.
    ReadGuard g(sim.manager.lock(), "test");
    ASSERT_NE(sim.manager.partitionToJob("P2"), nullptr);
    EXPECT_EQ(*sim.manager.partitionToJob("P2"), "J2");
    EXPECT_EQ(sim.manager.partitionToJob("P1"), nullptr);   // state 3 keeps it out
    // J3 was not among the names asked for, so the map has to cover all the jobs the control
    // system reported.
    ASSERT_NE(sim.manager.jobToDbJob("J3"), nullptr);
    EXPECT_EQ(*sim.manager.jobToDbJob("J3"), 13);
    EXPECT_EQ(sim.liveHandles(), 0);
}

TEST(TorrixLoad, JobCountsSkipTerminatedSteps) {
    cmZbManager m(true, "");
    struct Step {
        bool enqueue;
        int state;
        int jobs, running;
    };
    // One manager runs through the rows, so each starts from the counts of the row before. State
    // 14 changes neither count, on entering or leaving, state 3 changes both, and state 0 raises
    // only the number of jobs. The counts go 0/0, 1/1, 2/1, 1/0 and stay at 1/0.
    const Step steps[] = {{true, 14, 0, 0}, {true, 3, 1, 1}, {true, 0, 2, 1}, {false, 3, 1, 0}, {false, 14, 1, 0}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.state);
        if (s.enqueue) m.incrementZbJobCounts(s.state);
        else m.decrementZbJobCounts(s.state);
        // Start values that no count can have, so a call that left either one unwritten would
        // fail.
        int jobs = -1, running = -1;
        m.getZbJobCounts(jobs, running);
        EXPECT_EQ(jobs, s.jobs);
        EXPECT_EQ(running, s.running);
    }
}

TEST(TorrixLoad, SupportOffOrNoLibrary) {
    cmZbMachine machine;
    cmZbManager off(false, QX_TORRIXSIM);
    cmZbManager missing(true, "/nonexistent/libnothing.so");
    WriteGuard g(machine.lock(), "test");
    // The switch decides before the library does: with support off the result is 2 although the
    // simulator's library is named. A library that cannot be opened gives 3.
    EXPECT_EQ(off.loadResources(&machine, 1), 2);
    EXPECT_EQ(missing.loadResources(&machine, 1), 3);
}

// An up base partition's node cards are read again only on the query
// machine (use 2) or when its state or SDB flag is or was set.
TEST(TorrixLoad, NodeCardsAreReadAgainOnlyWhenNeeded) {
    struct Case {
        const char* name;
        const char* machine;
        int use;
        int reads;   // rm_get_nodecards over two loads
    };
    // The machine has a single base partition, so 1 means its node cards were read once over both
    // loads, and 3 means two further reads.
    const Case cases[] = {
        {"scheduling machine, up", "size 1 1 1\n", 1, 1},
        {"query machine, up", "size 1 1 1\n", 2, 3},
        {"scheduling machine, down", "size 1 1 1\nbp R000 state 1\n", 1, 3},
        {"scheduling machine, SDB", "size 1 1 1\nbp R000 sdb 1\n", 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TorrixSim sim;
        ASSERT_TRUE(sim.ready());
        sim.machineFile(c.machine);
        ASSERT_EQ(sim.load(c.use), 0);
        ASSERT_EQ(sim.load(c.use), 0);
        std::string log = readAll(sim.path("calls.log"));
        int reads = 0;
        // The blank after the name keeps calls whose names merely begin the same way out of the
        // count. Stepping one past each hit lets the search go on.
        for (size_t at = 0; (at = log.find("rm_get_nodecards ", at)) != std::string::npos; ++at) ++reads;
        EXPECT_EQ(reads, c.reads);
        // The shape tables exist for scheduling only, so on the query machine the lookup gives
        // null.
        EXPECT_EQ(sim.machine.shapesOfSize(1) != nullptr, c.use == 1);
    }
}

// A node card the model does not know makes the update ask for a rebuild.
TEST(TorrixLoad, AnUnknownNodeCardRebuildsTheMachine) {
    TorrixSim sim;
    ASSERT_TRUE(sim.ready());
    // R001 is down so that the second load reads its node cards again, as the test above shows.
    // That is how the renamed card comes to light.
    sim.machineFile("size 1 1 2\nbp R001 state 1\n");
    ASSERT_EQ(sim.load(), 0);
    sim.machineFile("size 1 1 2\nbp R001 state 1\nnodecard R001 N03 id N99\n");
    ScopedLogCapture cap(D_ALWAYS, 0);
    // The rebuild happens within this one load, which still returns 0, and the new card is in the
    // table straight after it.
    ASSERT_EQ(sim.load(), 0);
    EXPECT_NE(cap.text().find("failed to locate nodecard N99! Must re-init."), std::string::npos);
    EXPECT_NE(cap.text().find("resources have changed"), std::string::npos);
    // The base partition is looked up after the rebuild, and the null check stops the test before
    // the next line would follow the pointer.
    ASSERT_NE(sim.machine.bpAt(0, 0, 1), nullptr);
    EXPECT_EQ(sim.machine.bpAt(0, 0, 1)->nodeCardTable.count("N99"), 1u);
}
