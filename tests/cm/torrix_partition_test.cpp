// Torrix partitions on the simulated control system: reading them back,
// the life of a planned partition, the registry reload, the clean-up and
// the reuse data; with bad control-system states.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "cm/TorrixSim.h"
#include "cm/torrix/cmZbPartition.h"
#include "cm/torrix/cmZbPartitionManager.h"
#include "job/torrix/ZbMachine.h"
#include "log/Log.h"
#include "log/Printer.h"

using qxtest::TorrixSim;

namespace {

// A file that cannot be opened comes back as an empty string, not as an error, so defined() is
// then false for any id.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One partition line of the simulator's state file.
std::string partLine(const std::string& id, int state, int small, const std::string& owner, const std::string& desc,
                     const std::string& bps, const std::string& cards = "", const std::string& switches = "",
                     const std::string& users = "") {
    // The columns are positional: id, state, a fixed 0, the small flag, a fixed 0, owner, boot
    // option, description, base partitions, node cards, switches, users. The boot option stays
    // empty here, hence the two tabs after the owner. The three image columns that may follow are
    // left out; SetImageForHTCFollowsTheBootOption needs both and so writes its line by hand.
    return "partition\t" + id + "\t" + std::to_string(state) + "\t0\t" + std::to_string(small) + "\t0\t" + owner +
           "\t\t" + desc + "\t" + bps + "\t" + cards + "\t" + switches + "\t" + users + "\n";
}

// This description is what marks a partition as made by the negotiator: a line that carries it
// reads back with qxCreated set, and the clean-up and the undoing of a failed boot depend on it.
const char* const kQx = cmZbPartition::kQuorixDescription;

class TorrixPartitions : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works on a
        // simulator that did not come up.
        ASSERT_TRUE(sim.ready());
        // The machine description has to be in place before load() reads it. A test that needs
        // another machine writes the file again and repeats the load.
        sim.machineFile("size 2 2 2\n");
        ASSERT_EQ(sim.load(), 0);
    }
    void state(const std::string& text) { sim.dir().write("state", text); }
    std::string stateText() const { return readAll(sim.path("state")); }
    // The tab after the id makes the match exact; without it, looking for "P1" would also find a
    // partition "P10".
    bool defined(const std::string& id) const { return stateText().find("partition\t" + id + "\t") != std::string::npos; }

    // The partition manager's table holds a reference; so does the caller
    // of a planned one until it is registered.
    cmZbPartition* planned(const std::vector<std::string>& bps) {
        // The id is drawn here, before the definition, so that a test can note it and compare:
        // definePartition() may replace it when the control system calls it a duplicate.
        auto* p = new cmZbPartition(&sim.machine);
        p->setDefaultParameters();
        p->id = generatePartitionID();
        p->bpIds = bps;
        return p;
    }

    // The order of these two members matters. The manager is built with the address of
    // sim.machine, so sim must be constructed before it and destroyed after it.
    TorrixSim sim;
    cmZbPartitionManager manager{&sim.machine};
};

TEST_F(TorrixPartitions, ReadBackGivesCountsShapesAndIONodes) {
    // With 2 I/O nodes on a card, the 16 cards of a base partition give the 32 expected below. The
    // second load replaces the plain machine of SetUp.
    sim.machineFile("size 2 2 2\nionodes 2\n");
    ASSERT_EQ(sim.load(), 0);
    // The digits of a base partition id are its X, Y and Z position. BIG varies the first two and
    // keeps Z at 0, which gives the shape 2 x 2 x 1.
    state(partLine("BIG", 2, 0, "alice", "admin's", "R000 R100 R010 R110") +
          partLine("ONE", 2, 0, "bob", kQx, "R001") +
          partLine("SMALL", 2, 1, "carol", kQx, "R011", "N00"));
    // BIG counts 4 * 32 = 128 I/O nodes but is expected to list only 32 names. SMALL owns one card
    // of R011, so it has 512 * 2 / 32 = 32 compute nodes and 2 I/O nodes, and its shape stays 0 x
    // 0 x 0 because it does not fill a base partition.
    struct Case {
        const char* id;
        int cnodes, ioNodes;
        ZbSize3D shape;
        bool qx;
        size_t ioNames;
    };
    // 32 psets (16 cards of 2): a whole base partition of 512 has 32 I/O nodes.
    const Case kCases[] = {
        {"BIG", 4 * 512, 4 * 32, {2, 2, 1}, false, 32},
        {"ONE", 512, 32, {1, 1, 1}, true, 32},
        {"SMALL", 512 * 2 / 32, 2, {0, 0, 0}, true, 2},
    };
    WriteGuard g(manager.lock(), "test");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.id);
        cmZbPartition p(&sim.machine);
        p.id = c.id;
        ASSERT_EQ(p.loadResources(), 0);
        EXPECT_EQ(p.cnodeCount, c.cnodes);
        EXPECT_EQ(p.ioNodeCount, c.ioNodes);
        EXPECT_EQ(p.shape, c.shape);
        EXPECT_EQ(p.qxCreated, c.qx);
        EXPECT_EQ(p.ioNodeIds.size(), c.ioNames);
        EXPECT_TRUE(p.inDatabase);
    }
    // SMALL is read once more to look at the names: each is the card's id and a J number, so the
    // two I/O nodes of N00 become N00-J00 and N00-J01.
    cmZbPartition small(&sim.machine);
    small.id = "SMALL";
    ASSERT_EQ(small.loadResources(), 0);
    EXPECT_EQ(small.ioNodeIds, (std::vector<std::string>{"N00-J00", "N00-J01"}));
    ASSERT_EQ(small.nodeCards.size(), 1u);
    EXPECT_EQ(small.ioNodes.size(), 2u);
    // The partition objects still in scope must not hold on to control-system handles:
    // loadResources() gives back what it opened before it returns.
    EXPECT_EQ(sim.liveHandles(), 0);
}

// Define (through a duplicate id), boot, users, destroy, remove.
TEST_F(TorrixPartitions, PlannedPartitionLivesItsWholeLife) {
    // Only the first rm_add_partition is answered with -6, the duplicate id, so the second try
    // goes through under a new id.
    sim.faults("fail rm_add_partition rc -6 times 1\n");
    cmZbPartition* p = planned({"R000", "R100"});
    // A copy is needed, since definePartition() overwrites p->id with the id that was accepted.
    const std::string first = p->id;
    WriteGuard g(manager.lock(), "test");
    {
        ScopedLogCapture cap(D_ALWAYS, 0x100);
        ASSERT_EQ(manager.definePartition(p, nullptr), 0);
        // Ten tries are allowed in a row; after the first duplicate the log shows the nine that
        // are left.
        EXPECT_NE(cap.text().find("ZB: PT: partition ID " + first + " is a duplicate, num_retries=9"),
                  std::string::npos);
        EXPECT_NE(cap.text().find("partition ID: new=" + p->id + " old=" + first), std::string::npos);
    }
    EXPECT_NE(p->id, first);
    EXPECT_EQ(manager.findPartition(p->id), p);
    // The table must know the partition under its final id only. An entry left under the refused
    // id would name something the control system does not have.
    EXPECT_EQ(manager.findPartition(first), nullptr);
    EXPECT_TRUE(defined(p->id));
    // planned() filled in only the ids in bpIds; the definition is what fills the bps list from
    // them.
    EXPECT_EQ(p->bps.size(), 2u);
    EXPECT_EQ(p->description, kQx);

    ASSERT_EQ(p->createPartition(), 0);
    ASSERT_EQ(p->addUser("dave"), 0);
    EXPECT_EQ(p->addUser("dave"), 0);   // already a user: nothing more
    // The partition is read back before its state and users are checked, so the values come from
    // the simulator and not from what createPartition() and addUser() may have set in the object.
    ASSERT_EQ(p->loadResources(), 0);
    EXPECT_EQ(p->state, RM_PARTITION_READY);
    EXPECT_EQ(p->users, std::vector<std::string>{"dave"});
    EXPECT_TRUE(p->checkUser("dave"));
    EXPECT_FALSE(p->checkUser("eve"));

    ASSERT_EQ(p->destroyPartition(), 0);
    EXPECT_FALSE(p->notFreed);
    ASSERT_EQ(p->loadResources(), 0);
    EXPECT_EQ(p->state, RM_PARTITION_FREE);
    ASSERT_EQ(p->removePartition(), 0);
    // removePartition() on the partition takes it out of the control system only. The manager's
    // table still holds its reference, so p can be read here.
    EXPECT_FALSE(defined(p->id));
    EXPECT_EQ(sim.liveHandles(), 0);
    EXPECT_EQ(sim.badUses(), 0);
}

// The switches a plan passes through travel with the definition and come
// back with the wires they join.
TEST_F(TorrixPartitions, SwitchesOfAPlanComeBackWithTheirWires) {
    cmZbPartition* p = planned({"R000", "R100"});
    cmZbWire* in = sim.machine.findWire("X_R000_o");
    cmZbWire* split = sim.machine.findWire("X_R000_s");
    cmZbWire* back = sim.machine.findWire("X_R000_i");
    ASSERT_TRUE(in && split && back);
    // The first argument is the wire the path is on, the second the wire it goes to. Both calls
    // leave from the same wire and pass through switch X_R000, so the second adds a connection to
    // the entry the first one made.
    p->updateSwitches(in, split);
    p->updateSwitches(in, back);
    ASSERT_EQ(p->switchList.size(), 1u);   // two connections through one switch
    EXPECT_EQ(p->switchList[0].connections.size(), 2u);
    p->updateSwitches(split, in);   // a next wire from a base partition adds nothing
    WriteGuard g(manager.lock(), "test");
    ASSERT_EQ(manager.definePartition(p, nullptr), 0);
    ASSERT_EQ(p->switchList.size(), 1u);
    EXPECT_EQ(p->switchList[0].id, "X_R000");
    EXPECT_EQ(p->switchList[0].dimension, 0);
    // The order of the wires is not part of the contract, so a copy is sorted before the
    // comparison. The wire that takes part in both connections must appear once, giving three
    // names and not four.
    std::vector<std::string> wires = p->wireIds;
    std::sort(wires.begin(), wires.end());
    EXPECT_EQ(wires, (std::vector<std::string>{"X_R000_i", "X_R000_o", "X_R000_s"}));
    EXPECT_EQ(sim.liveHandles(), 0);
}

TEST_F(TorrixPartitions, TenDuplicateIdsLeaveNothingDefined) {
    // Without a "times" count the fault answers each rm_add_partition, so the retries run out.
    sim.faults("fail rm_add_partition rc -6\n");
    cmZbPartition* p = planned({"R000"});
    WriteGuard g(manager.lock(), "test");
    ScopedLogCapture cap(D_ALWAYS, 0);
    // After a refusal the manager has let the partition go, so p must not be used from here on.
    EXPECT_EQ(manager.definePartition(p, nullptr), 1);
    EXPECT_NE(cap.text().find("10 partition IDs in a row were duplicates"), std::string::npos);
    EXPECT_EQ(manager.size(), 0u);
    EXPECT_EQ(stateText().find("partition\t"), std::string::npos);
}

// A failed boot takes back only a definition the negotiator made.
TEST_F(TorrixPartitions, FailedBootRemovesOnlyWhatTheNegotiatorDefined) {
    // ADMIN has a description other than the negotiator's, which is what must save it when its
    // boot fails. The state 0 means free, so a boot is a sensible request.
    state(partLine("ADMIN", 0, 0, "root", "admin's", "R000"));
    sim.faults("fail pm_create_partition\n");
    cmZbPartition admin(&sim.machine);
    admin.id = "ADMIN";
    ASSERT_EQ(admin.loadResources(), 0);
    EXPECT_EQ(admin.createPartition(), 1);
    EXPECT_TRUE(defined("ADMIN"));

    // The same boot failure now hits a partition defined through the manager; createPartition()
    // must then undo that definition, or a free partition nobody uses would stay behind.
    cmZbPartition* ours = planned({"R100"});
    WriteGuard g(manager.lock(), "test");
    ASSERT_EQ(manager.definePartition(ours, nullptr), 0);
    ASSERT_TRUE(defined(ours->id));
    EXPECT_EQ(ours->createPartition(), 1);
    EXPECT_FALSE(defined(ours->id));
}

TEST_F(TorrixPartitions, ReloadSkipsABadPartitionAndAFailedReadKeepsTheTable) {
    // BADNC names a card that R001 does not have and is dropped with a log line. FREE is sound but
    // in state 0, and the registry takes in no free partitions, so GOOD and TWO remain.
    state(partLine("GOOD", 2, 0, "root", kQx, "R000") + partLine("BADNC", 2, 1, "root", kQx, "R001", "N99") +
          partLine("TWO", 1, 0, "root", kQx, "R100 R110") + partLine("FREE", 0, 0, "root", kQx, "R111"));
    {
        ScopedLogCapture cap(D_ALWAYS, 0);
        ASSERT_EQ(manager.loadPartitions(), 0);
        EXPECT_NE(cap.text().find("nodecard N99 not found in BP R001"), std::string::npos);
        EXPECT_NE(cap.text().find("Failed to initialize partition. Skipping current partition."), std::string::npos);
    }
    {
        ReadGuard g(manager.lock(), "test");
        EXPECT_EQ(manager.partitionIds(), (std::vector<std::string>{"GOOD", "TWO"}));
    }
    // Now the list itself cannot be read, unlike the single bad partition above. The load returns
    // 1 and must leave the two entries of the earlier load in place rather than empty the table.
    sim.faults("fail rm_get_partitions\n");
    {
        ScopedLogCapture cap(D_ALWAYS, 0);
        EXPECT_EQ(manager.loadPartitions(), 1);
        EXPECT_NE(cap.text().find("failed to read partition list (rm_get_partitions) from bridge"), std::string::npos);
    }
    ReadGuard g(manager.lock(), "test");
    EXPECT_EQ(manager.size(), 2u);
    EXPECT_EQ(sim.liveHandles(), 0);
}

// Unknown states and dangling parts in the control system's partitions.
TEST_F(TorrixPartitions, BadControlSystemStatesAreLoggedAndSkipped) {
    struct Case {
        const char* name;
        // The line is a std::string because partLine() returns a temporary; a plain pointer into
        // it would dangle once the table is built.
        std::string line;
        const char* log;
    };
    // A readable partition has a known state and either whole base partitions or cards of a single
    // one. GONE names a base partition the machine does not have, MIX pairs two base partitions
    // with a card, and WIRED passes through a switch that does not exist.
    const Case kCases[] = {
        {"unknown state", partLine("ODD", 6, 0, "root", kQx, "R000"), "partition ODD has the unknown state 6"},
        {"unknown base partition", partLine("GONE", 2, 0, "root", kQx, "RFFF"),
         "Partition GONE has BPNum=1 and NodeCardNum=0"},
        {"two base partitions and a card", partLine("MIX", 2, 1, "root", kQx, "R000 R100", "N00"),
         "Partition MIX has BPNum=2 and NodeCardNum=1"},
        {"dangling switch", partLine("WIRED", 2, 0, "root", kQx, "R000 R100", "", "X_RFFF:1-0"),
         "ZB: ERROR - Failed to get Switch info from DB"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The sound partition after the bad one shows that the load goes on past the fault and
        // still returns 0.
        state(c.line + partLine("OK", 2, 0, "root", kQx, "R011"));
        ScopedLogCapture cap(D_ALWAYS, 0);
        ASSERT_EQ(manager.loadPartitions(), 0);
        EXPECT_NE(cap.text().find(c.log), std::string::npos) << cap.text();
        ReadGuard g(manager.lock(), "test");
        EXPECT_EQ(manager.partitionIds(), std::vector<std::string>{"OK"});
    }
    EXPECT_EQ(sim.liveHandles(), 0);
}

TEST_F(TorrixPartitions, CleanUpRemovesOnlyUnregisteredFreePartitionsTheNegotiatorMade) {
    // Each line but the first two fails one condition for removal: QXKEPT is registered below,
    // QXBUSY is in state 2, and ADMIN has a foreign description. QXERR shows that state 5 is
    // cleaned up as well as state 0, which makes the count 2.
    state(partLine("QXFREE", 0, 0, "root", kQx, "R000") + partLine("QXERR", 5, 0, "root", kQx, "R001") +
          partLine("QXKEPT", 0, 0, "root", kQx, "R100") + partLine("QXBUSY", 2, 0, "root", kQx, "R101") +
          partLine("ADMIN", 0, 0, "root", "admin's", "R110"));
    {
        WriteGuard g(manager.lock(), "test");
        // getPartition() makes an entry for an id the table does not have yet, where
        // findPartition() would return null. The guard ends with this block, before the collector
        // runs.
        manager.getPartition("QXKEPT");
    }
    {
        ScopedLogCapture cap(D_ALWAYS | D_QUEUES, 0);
        EXPECT_EQ(manager.garbageCollector(), 2);
        EXPECT_NE(cap.text().find("ZB: Partition cleanup completed, 2 partitions removed."), std::string::npos);
    }
    EXPECT_FALSE(defined("QXFREE"));
    EXPECT_FALSE(defined("QXERR"));
    for (const char* kept : {"QXKEPT", "QXBUSY", "ADMIN"}) EXPECT_TRUE(defined(kept)) << kept;
    EXPECT_EQ(sim.liveHandles(), 0);
}

// The cycle's load names the control-system job on each partition; a
// partition with a job is not reusable.
TEST_F(TorrixPartitions, CycleLoadGivesPartitionsTheirControlSystemJobs) {
    // The job line ties job J1 to partition USED; IDLE has the same state and description, so the
    // job alone makes the difference in isReusable().
    sim.machineFile("size 2 2 2\njob J1 42 2 USED\n");
    state(partLine("USED", 2, 0, "root", kQx, "R000") + partLine("IDLE", 2, 0, "root", kQx, "R001"));
    // sim.manager is the simulator's own manager and not the fixture's partition manager, which is
    // passed in to have its table filled.
    ASSERT_EQ(sim.manager.loadCycle(&sim.machine, &manager), 0);
    ReadGuard g(manager.lock(), "test");
    ASSERT_NE(manager.findPartition("USED"), nullptr);
    EXPECT_EQ(manager.findPartition("USED")->controlSystemJob, "J1");
    EXPECT_FALSE(manager.findPartition("USED")->isReusable());
    EXPECT_EQ(manager.findPartition("IDLE")->controlSystemJob, "");
    EXPECT_TRUE(manager.findPartition("IDLE")->isReusable());
}

TEST_F(TorrixPartitions, TerminatingListKeepsOnlyBusyRegisteredPartitions) {
    // DONE is free, so loadPartitions() does not register it; it can still be put on the
    // terminating list by its id.
    state(partLine("BUSY", 1, 0, "root", kQx, "R000") + partLine("DONE", 0, 0, "root", kQx, "R001"));
    ASSERT_EQ(manager.loadPartitions(), 0);
    WriteGuard g(manager.lock(), "test");
    // The empty id and the second BUSY must leave no trace: four calls give a list of two. The
    // list accepts DONE without looking it up; only the re-initialisation checks the table and
    // drops it.
    manager.addTerminatingAndAvailablePartition("");
    manager.addTerminatingAndAvailablePartition("BUSY");
    manager.addTerminatingAndAvailablePartition("BUSY");
    manager.addTerminatingAndAvailablePartition("DONE");
    EXPECT_EQ(manager.terminatingAndAvailable(), (std::vector<std::string>{"BUSY", "DONE"}));
    manager.reinitTerminatingAndAvailablePartitions();
    EXPECT_EQ(manager.terminatingAndAvailable(), std::vector<std::string>{"BUSY"});
}

TEST_F(TorrixPartitions, ReusablePartitionsComeTorusFirst) {
    WriteGuard g(manager.lock(), "test");
    const struct {
        const char* id;
        int connection;
    } kParts[] = {{"A", ZB_MESH}, {"B", ZB_TORUS}, {"C", ZB_MESH}, {"D", ZB_TORUS}, {"E", ZB_TORUS}};
    for (const auto& k : kParts) {
        cmZbPartition* p = manager.getPartition(k.id);
        // A partition fresh from getPartition() has not been read from the control system, so the
        // fields that make it reusable are set by hand: ready, made by the negotiator, and below
        // its connection.
        p->state = RM_PARTITION_READY;
        p->qxCreated = true;
        p->connection = k.connection;
    }
    manager.findPartition("E")->htcType = ZB_SMP;   // not reusable
    std::vector<cmZbPartition*> out;
    manager.getReusablePartitions(out);
    std::vector<std::string> ids;
    for (cmZbPartition* p : out) ids.push_back(p->id);
    // Within each kind the order is the reverse of the ids: the tori B and D come out as D, B,
    // then the meshes A and C as C, A. E is a torus too but drops out through its type.
    EXPECT_EQ(ids, (std::vector<std::string>{"D", "B", "C", "A"}));
}

// A planned partition takes the configuration's default images, or in the
// Linux-SMP mode its three Linux-SMP images, which it cannot do without.
TEST_F(TorrixPartitions, DefinedPartitionsCarryTheImagesOfTheirMode) {
    struct Case {
        const char* name;
        const char* machine;
        int type;
        int rc;
        const char* line;   // what the state line ends with, or the log line of the refusal
    };
    // The default images end the state line as first boot image, then the two load images, so
    // "kern" does not appear there. The Linux-SMP mode needs three names of its own; with only lb
    // and lc the definition is refused and does not fall back to the defaults.
    const Case kCases[] = {
        {"HPC", "bootimages mload kern\nloadimages cn io\nlinuxsmpimages lb lc li\n", ZB_HPC, 0, "\tmload\tcn\tio\n"},
        {"SMP", "bootimages mload\nloadimages cn io\n", ZB_SMP, 0, "\tmload\tcn\tio\n"},
        {"Linux-SMP", "bootimages mload\nloadimages cn io\nlinuxsmpimages lb lc li\n", ZB_LINUX_SMP, 0,
         "\tlb\tlc\tli\n"},
        {"Linux-SMP without its images", "bootimages mload\nloadimages cn io\nlinuxsmpimages lb lc\n", ZB_LINUX_SMP, 1,
         "ZB: ZbManager::return_codes cmZbPartition::addPartition(cmStep*): The bridge configuration file does not "
         "contain all required parameter."},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        sim.machineFile(std::string("size 2 2 2\n") + c.machine);
        // The previous round's partitions are wiped first, so that the text searched below can
        // only come from this definition.
        state("");
        ASSERT_EQ(sim.load(), 0);
        cmZbPartition* p = planned({"R000"});
        // The id is copied while p is certainly valid: on a refusal the manager drops the
        // partition, and the check that nothing was defined still needs its id.
        const std::string id = p->id;
        WriteGuard g(manager.lock(), "test");
        ScopedLogCapture cap(D_ALWAYS, 0);
        ASSERT_EQ(manager.definePartition(p, nullptr, c.type), c.rc);
        if (c.rc != 0) {   // the manager let the partition go
            EXPECT_NE(cap.text().find(c.line), std::string::npos) << cap.text();
            EXPECT_FALSE(defined(id)) << "nothing is defined";
            continue;
        }
        const std::string text = stateText();
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        // The object must carry the same images as the control system: the three fields joined
        // with tabs have to equal the tail of the state line.
        EXPECT_EQ("\t" + p->bootImages[0] + "\t" + p->loadImages[0] + "\t" + p->loadImages[1] + "\n", c.line);
        // Two removals are needed, in this order: the first takes the definition out of the
        // control system through p, the second drops the manager's table entry, after which p may
        // be gone.
        EXPECT_EQ(p->removePartition(), 0);
        manager.removePartition(id);
    }
    EXPECT_EQ(sim.liveHandles(), 0);
}

// An existing partition's images follow its boot option: the Linux-SMP
// images for "l", the default ones for any other; a failed read or change
// is logged and leaves the partition's fields alone.
TEST_F(TorrixPartitions, SetImageForHTCFollowsTheBootOption) {
    const std::string fn = "ZbManager::return_codes cmZbPartition::SetImageForHTC()";
    struct Case {
        const char* name;
        // The option is given once as "L" and otherwise as "l", since either case of the letter
        // has to select the Linux-SMP images.
        const char* option;
        const char* machine;
        const char* faults;
        int rc;
        const char* expect;   // images on success, else the log line
    };
    const std::string images = "bootimages mload\nloadimages cn io\n";
    // In the last case "skip 1" lets the first rm_modify_partition pass and fails the next. The
    // object must still show its old images, so its fields may be set only after the whole change
    // has succeeded.
    const Case kCases[] = {
        {"SMP", "s", "linuxsmpimages lb lc li\n", "", 0, "mload cn io"},
        {"Linux-SMP", "L", "linuxsmpimages lb lc li\n", "", 0, "lb lc li"},
        {"Linux-SMP without its images", "l", "", "", 1, "The bridge configuration file does not contain all required parameter."},
        {"boot option unreadable", "s", "", "fail rm_get_data code 10009\n", 1, "The rm_get_data_p can not get the partition boot option."},
        {"change refused", "s", "", "fail rm_modify_partition\n", 1, "failure setting partition boot images for HTC mode"},
        {"Linux-SMP change refused", "l", "linuxsmpimages lb lc li\n", "fail rm_modify_partition skip 1\n", 1,
         "failure setting partition boot images for LINUX_SMP mode."},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        sim.machineFile("size 2 2 2\n" + images + c.machine);
        // Faults of the previous round are cleared before the set-up and the new ones come in only
        // after loadResources(), so they hit SetImageForHTC() and nothing else.
        sim.faults("");
        state(std::string("partition\tADM\t0\t0\t0\t0\troot\t") + c.option + "\tadmin\tR000\t\t\t\told\told\told\n");
        ASSERT_EQ(sim.load(), 0);
        cmZbPartition p(&sim.machine);
        p.id = "ADM";
        ASSERT_EQ(p.loadResources(), 0);
        sim.faults(c.faults);
        ScopedLogCapture cap(D_ALWAYS, 0);
        ASSERT_EQ(p.SetImageForHTC(), c.rc);
        sim.faults("");
        const std::string now = p.bootImages[0] + " " + p.loadImages[0] + " " + p.loadImages[1];
        if (c.rc == 0) {
            EXPECT_EQ(now, c.expect);
            // A second object reads the partition afresh, which shows that the images reached the
            // control system and not just the fields of p.
            cmZbPartition back(&sim.machine);
            back.id = "ADM";
            ASSERT_EQ(back.loadResources(), 0);
            EXPECT_EQ(back.bootImages[0] + " " + back.loadImages[0] + " " + back.loadImages[1], c.expect);
        } else {
            EXPECT_NE(cap.text().find(c.expect), std::string::npos) << cap.text();
            EXPECT_NE(cap.text().find(fn), std::string::npos) << cap.text();
            EXPECT_EQ(now, "old old old");
        }
    }
    EXPECT_EQ(sim.liveHandles(), 0);
}

TEST(TorrixPartitionReuse, WeightVectorsCompareHeaviestFirst) {
    // Weights are compared from the heaviest down. {1, 3} against {2, 3} ties on 3 and loses on 1
    // < 2. When one vector runs out first, the longer one is heavier, so {1, 1, 3} beats {1, 3}.
    // The text lists each weight once, while |W1| and |W2| count the entries of weight 1 and 2:
    // two entries of weight 1 print as {1, 3} with |W1|=2.
    struct Case {
        std::vector<std::pair<int, const char*>> a, b;
        bool aHeavier, bHeavier;
        const char* aText;
    };
    const Case kCases[] = {
        {{{1, "P"}, {3, "Q"}}, {{2, "P"}, {3, "Q"}}, false, true, "{1, 3},|W2|=0,|W1|=1"},
        {{{3, "Q"}}, {{1, "P"}, {3, "Q"}}, false, true, "{3},|W2|=0,|W1|=0"},
        {{{1, "P"}, {1, "R"}, {3, "Q"}}, {{1, "P"}, {3, "Q"}}, true, false, "{1, 3},|W2|=0,|W1|=2"},
        {{{2, "P"}}, {{1, "P"}}, true, false, "{2},|W2|=1,|W1|=0"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.aText);
        // The reuse weights need no machine, so a null one will do and the test runs without the
        // simulator.
        cmZbPartition a(nullptr), b(nullptr);
        for (auto& [w, id] : c.a) a.reuse_weight_vector_insert(w, id);
        for (auto& [w, id] : c.b) b.reuse_weight_vector_insert(w, id);
        // Both directions are checked, because a comparison that held both ways could not be used
        // for sorting.
        EXPECT_EQ(a.compare_reuse_weight_vector(&b), c.aHeavier);
        EXPECT_EQ(b.compare_reuse_weight_vector(&a), c.bHeavier);
        EXPECT_EQ(a.reuse_weight_vector_string(), c.aText);
    }
}

TEST(TorrixPartitionId, CounterRunsToNinetyNineAndStartsAgain) {
    // The counter moves on before it is used: from 98 the first id ends in 99 and the next in 01,
    // so 00 is never given out at the wrap. The declarators below are evaluated from left to
    // right, which makes a the earlier id.
    setPartitionIDCounter(98);
    const std::string a = generatePartitionID(), b = generatePartitionID();
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(a.substr(0, 2), "QX");
    EXPECT_EQ(a.substr(14), "99");
    EXPECT_EQ(b.substr(14), "01");
}

// The query's partition answer: named ids, one missing, and "all".
TEST_F(TorrixPartitions, QueryLoadTakesTheNamedPartitionsOrAll) {
    // P2 is free and has a foreign description, yet "all" counts it: the query reports what the
    // control system has, while the registry load leaves free partitions out.
    state(partLine("P1", 2, 0, "root", kQx, "R000") + partLine("P2", 0, 0, "root", "other", "R001"));
    struct Case {
        std::vector<std::string> ids;
        int count;
    };
    // An id that does not exist is passed over without failing the load, so P1 and NOPE give a
    // count of 1 and a return of 0. The word for all partitions works in either case.
    for (const Case& c : {Case{{"P1", "NOPE"}, 1}, Case{{"ALL"}, 2}, Case{{"all"}, 2}}) {
        SCOPED_TRACE(c.ids[0]);
        ZbMachine target;
        // The lock taken is that of the machine read from; the target is local to this round and
        // starts empty, so the counts do not add up across cases.
        WriteGuard g(sim.machine.lock(), "test");
        ASSERT_EQ(manager.loadPartitions(&target, c.ids, &sim.machine), 0);
        EXPECT_EQ(target.partitions.count(), c.count);
    }
    EXPECT_EQ(sim.liveHandles(), 0);
}

}  // namespace
