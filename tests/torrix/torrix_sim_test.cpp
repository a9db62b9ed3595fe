// The simulated Torrix control system through its C calls: boots and frees
// in both time modes, the refusal of an overlapping boot, handle counts and
// late uses, injected faults, the state directory and bad descriptions, the
// jobs on partitions and the boot images.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "torrix/api/RmApi.h"

namespace {

// The library's calls, found by name as the negotiator finds them.
struct Sim {
    // Stays null when the library cannot be loaded. The other members are then unset, so a test
    // checks this before it makes a call.
    void* lib = nullptr;
    template <class F>
    F get(const char* name) {
        void* p = ::dlsym(lib, name);
        F f;
        // Copies the bits because standard C++ does not promise a cast from an object pointer to a
        // function pointer. POSIX gives both the same size. A name that is not found yields a null
        // function.
        std::memcpy(&f, &p, sizeof p);
        return f;
    }
    // The types come from the declarations in RmApi.h without calling or linking to them, so a
    // changed signature shows up when the tests are compiled.
    decltype(&rm_get_ZB) getZB;
    decltype(&rm_free_ZB) freeZB;
    decltype(&rm_get_data) getData;
    decltype(&rm_set_data) setData;
    decltype(&rm_new_partition) newPartition;
    decltype(&rm_add_partition) addPartition;
    decltype(&rm_free_partition) freePartition;
    decltype(&rm_get_partition) getPartition;
    decltype(&rm_remove_partition) removePartition;
    decltype(&rm_new_BP) newBP;
    decltype(&rm_free_BP) freeBP;
    decltype(&pm_create_partition) create;
    decltype(&pm_destroy_partition) destroy;
    decltype(&rm_modify_partition) modify;
    decltype(&rm_add_part_user) addUser;
    decltype(&rm_get_jobs) getJobs;
    decltype(&rm_free_job_list) freeJobs;
    decltype(&rm_add_job) addJob;
    decltype(&rm_remove_job) removeJob;
    // These start as null because the destructor tests reset, also after a failed load.
    int (*live)() = nullptr;
    int (*bad)() = nullptr;
    void (*reset)() = nullptr;

    // The directory is put into the environment before the library is loaded, so it is there
    // whenever the library looks. Tests write the machine file before they construct this object.
    explicit Sim(const qxtest::TempDir& dir) {
        ::setenv("QX_TORRIX_SIM_DIR", dir.dir().c_str(), 1);
        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test;
        // RTLD_LOCAL keeps the library's names from serving other modules.
        lib = ::dlopen(QX_TORRIXSIM, RTLD_NOW | RTLD_LOCAL);
        if (!lib) return;
        getZB = get<decltype(getZB)>("rm_get_ZB");
        freeZB = get<decltype(freeZB)>("rm_free_ZB");
        getData = get<decltype(getData)>("rm_get_data");
        setData = get<decltype(setData)>("rm_set_data");
        newPartition = get<decltype(newPartition)>("rm_new_partition");
        addPartition = get<decltype(addPartition)>("rm_add_partition");
        freePartition = get<decltype(freePartition)>("rm_free_partition");
        getPartition = get<decltype(getPartition)>("rm_get_partition");
        removePartition = get<decltype(removePartition)>("rm_remove_partition");
        newBP = get<decltype(newBP)>("rm_new_BP");
        freeBP = get<decltype(freeBP)>("rm_free_BP");
        create = get<decltype(create)>("pm_create_partition");
        destroy = get<decltype(destroy)>("pm_destroy_partition");
        modify = get<decltype(modify)>("rm_modify_partition");
        addUser = get<decltype(addUser)>("rm_add_part_user");
        getJobs = get<decltype(getJobs)>("rm_get_jobs");
        freeJobs = get<decltype(freeJobs)>("rm_free_job_list");
        addJob = get<decltype(addJob)>("rm_add_job");
        removeJob = get<decltype(removeJob)>("rm_remove_job");
        live = get<int (*)()>("torrixsim_live_handles");
        bad = get<int (*)()>("torrixsim_bad_uses");
        reset = get<void (*)()>("torrixsim_reset");
        // A library that is still loaded keeps its data across dlopen, so each test begins by
        // dropping what an earlier one left.
        reset();
    }
    ~Sim() {
        // Has to come before dlclose, since the function lives in the library.
        if (reset) reset();
        if (lib) ::dlclose(lib);
    }

    // Defines a partition of these base partitions; the call's result.
    int define(const char* id, const std::vector<std::string>& bps) {
        rm_partition* p = nullptr;
        // The value -100 is this helper's own mark that no partition handle could be made.
        if (newPartition(&p) != 0) return -100;
        setData(p, RM_PartitionID, const_cast<char*>(id));
        bool first = true;
        for (const std::string& b : bps) {
            rm_BP* bp = nullptr;
            newBP(&bp);
            setData(bp, RM_BPID, const_cast<char*>(b.c_str()));
            // The first base partition goes in under one code and the rest under another: for
            // {"R000", "R100"}, R000 is set as First and R100 as Next.
            setData(p, first ? RM_PartitionFirstBP : RM_PartitionNextBP, bp);
            // The handle is freed as soon as it has been handed over, so the partition must not
            // depend on it afterwards.
            freeBP(bp);
            first = false;
        }
        // The result is kept until the handle is freed, so a refusal leaks nothing. Results of the
        // setters are dropped, so an unknown base partition has to be reported by this call.
        int rc = addPartition(p);
        freePartition(p);
        return rc;
    }
    int state(const char* id) {
        rm_partition* p = nullptr;
        // Here -100 means the partition could not be fetched, which is how the tests see that it
        // was removed; -1 means it was fetched but its state was not read.
        if (getPartition(id, &p) != 0) return -100;
        int s = -1;
        getData(p, RM_PartitionState, &s);
        freePartition(p);
        return s;
    }
    // A text field of a partition; "?" when it cannot be read.
    std::string text(const char* id, int code) {
        rm_partition* p = nullptr;
        if (getPartition(id, &p) != 0) return "?";
        char* t = nullptr;
        // Reads as (call succeeded and t is set) ? t : "?". The string copies the text before it
        // is freed below; freeing a null pointer does nothing.
        std::string v = getData(p, code, &t) == 0 && t ? t : "?";
        std::free(t);
        freePartition(p);
        return v;
    }
    // The jobs as the negotiator reads them: "name number state partition" each.
    std::vector<std::string> jobs() {
        std::vector<std::string> out;
        rm_job_list* list = nullptr;
        // A single "?" keeps a failed call apart from an empty list of jobs.
        if (getJobs(RM_JOB_ALL_STATES, &list) != 0) return {"?"};
        rm_job* j = nullptr;
        // Asks for the first job, then for the next until the call fails, so an empty list ends at
        // once. The job handles are not freed singly; the list is freed after the loop.
        for (int i = 0; getData(list, i == 0 ? RM_JobListFirstJob : RM_JobListNextJob, &j) == 0; ++i) {
            char* name = nullptr;
            char* part = nullptr;
            int number = 0, state = 0;
            getData(j, RM_JobID, &name);
            getData(j, RM_JobPartitionID, &part);
            getData(j, RM_JobDBJobID, &number);
            getData(j, RM_JobState, &state);
            // A job with no partition leaves part null and prints as "-", which gives "admin 7 1
            // -" for the job named in the machine file.
            out.push_back(std::string(name ? name : "") + " " + std::to_string(number) + " " + std::to_string(state) +
                          " " + (part ? part : "-"));
            std::free(name);
            std::free(part);
        }
        freeJobs(list);
        return out;
    }
    // One load, as the negotiator's cycle makes it: time moves on.
    void tick() {
        rm_ZB* zb = nullptr;
        // The record is freed at once so that ticks do not add to the live handle count.
        if (getZB(&zb) == 0) freeZB(zb);
    }
};

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(TorrixSim, BootsRefuseOverlapsAndFreeInBothTimeModes) {
    struct Case {
        const char* name;
        const char* time;
        int ticks;   // loads until a boot or a free is done
    };
    // Immediate mode finishes a boot or a free inside the call, so its tick loops run zero times;
    // the other mode needs two loads.
    for (const Case& c : {Case{"immediate", "time immediate\n", 0}, Case{"step-wise", "time steps 2\n", 2}}) {
        SCOPED_TRACE(c.name);
        qxtest::TempDir dir("torrixsim");
        dir.write("machine", std::string("size 2 2 2\n") + c.time);
        Sim sim(dir);
        ASSERT_NE(sim.lib, nullptr);
        ASSERT_EQ(sim.define("QX1", {"R000", "R100"}), 0);
        ASSERT_EQ(sim.define("QX2", {"R100", "R110"}), 0);
        // The id alone decides: QX1 is refused although R010 belongs to no other partition.
        EXPECT_EQ(sim.define("QX1", {"R010"}), RM_DUPLICATE);
        EXPECT_EQ(sim.define("QX3", {"R999"}), RM_NOT_FOUND);
        ASSERT_EQ(sim.create("QX1"), 0);
        EXPECT_EQ(sim.state("QX1"), c.ticks ? RM_PARTITION_CONFIGURING : RM_PARTITION_READY);
        // QX2 shares R100 with QX1, which is not free: a double booking.
        EXPECT_EQ(sim.create("QX2"), RM_BUSY);
        // A refused boot must leave the partition as it was.
        EXPECT_EQ(sim.state("QX2"), RM_PARTITION_FREE);
        for (int i = 0; i < c.ticks; ++i) sim.tick();
        EXPECT_EQ(sim.state("QX1"), RM_PARTITION_READY);
        // A booted partition cannot be removed; it has to be freed first.
        EXPECT_EQ(sim.removePartition("QX1"), RM_BUSY);
        ASSERT_EQ(sim.destroy("QX1"), 0);
        // In immediate mode QX1 is free by now and this call really boots QX2. That is why the
        // later boot is made only in step-wise mode.
        EXPECT_EQ(sim.create("QX2"), c.ticks ? RM_BUSY : 0);   // still deallocating
        for (int i = 0; i < c.ticks; ++i) sim.tick();
        EXPECT_EQ(sim.state("QX1"), RM_PARTITION_FREE);
        if (c.ticks) {
            EXPECT_EQ(sim.create("QX2"), 0);
        }
        // QX1 is free, so it can go although QX2 is now using the shared R100.
        EXPECT_EQ(sim.removePartition("QX1"), 0);
        EXPECT_EQ(sim.state("QX1"), -100);

        // The booted partition shows on its base partitions.
        rm_ZB* zb = nullptr;
        ASSERT_EQ(sim.getZB(&zb), 0);
        rm_BP* bp = nullptr;
        std::string owner;
        for (int i = 0; sim.getData(zb, i == 0 ? RM_FirstBP : RM_NextBP, &bp) == 0; ++i) {
            char* id = nullptr;
            char* part = nullptr;
            sim.getData(bp, RM_BPID, &id);
            sim.getData(bp, RM_BPPartID, &part);
            // R110 belongs to QX2 alone, so its owner tells which partition was booted. R100 is in
            // both definitions and would say less.
            if (std::strcmp(id, "R110") == 0 && part) owner = part;
            std::free(id);
            std::free(part);
        }
        sim.freeZB(zb);
        EXPECT_EQ(owner, "QX2");
        // Also covers the handles made inside define(), state() and tick().
        EXPECT_EQ(sim.live(), 0);
        // The table is on disk, whole: a new library state reads it back.
        std::string state = readFile(dir.path("state"));
        EXPECT_NE(state.find("partition\tQX2\t"), std::string::npos);
        // QX1 was removed, so its name must be gone from the whole file, not just from the
        // partition lines.
        EXPECT_EQ(state.find("QX1"), std::string::npos);
        sim.reset();
        // In step-wise mode QX2 has seen one load since its boot, the record read above. It needs
        // two, so it is still configuring, and that progress must survive the reset.
        EXPECT_EQ(sim.state("QX2"), c.ticks ? RM_PARTITION_CONFIGURING : RM_PARTITION_READY);
    }
}

TEST(TorrixSim, HandlesAreCountedAndLateUsesReported) {
    qxtest::TempDir dir("torrixsim");
    dir.write("machine", "size 1 1 2\n");
    Sim sim(dir);
    ASSERT_NE(sim.lib, nullptr);
    rm_ZB* zb = nullptr;
    ASSERT_EQ(sim.getZB(&zb), 0);
    rm_BP* bp = nullptr;
    ASSERT_EQ(sim.getData(zb, RM_FirstBP, &bp), 0);
    // The machine record counts as one handle; the base partition read from it adds none, as it
    // belongs to the record.
    EXPECT_EQ(sim.live(), 1);
    int state = -1;
    EXPECT_EQ(sim.getData(bp, RM_BPState, &state), 0);
    // An unknown code on a live handle is a different error from a dead handle and is not counted
    // as a bad use, as the zero below shows.
    EXPECT_EQ(sim.getData(bp, 9999, &state), RM_BAD_CODE);
    ASSERT_EQ(sim.freeZB(zb), 0);
    EXPECT_EQ(sim.live(), 0);
    EXPECT_EQ(sim.bad(), 0);
    // The machine record and what came from it are gone.
    EXPECT_EQ(sim.getData(zb, RM_BPNum, &state), RM_BAD_HANDLE);
    EXPECT_EQ(sim.getData(bp, RM_BPState, &state), RM_BAD_HANDLE);
    EXPECT_EQ(sim.freeZB(zb), RM_BAD_HANDLE);
    // Three late uses: two reads, one through the record and one through its base partition, and
    // the second free.
    EXPECT_EQ(sim.bad(), 3);
}

TEST(TorrixSim, FaultsHitTheirCallAndRecord) {
    qxtest::TempDir dir("torrixsim");
    dir.write("machine", "size 1 1 2\n");
    // Names the call, the code, the record, the result to give and how often, so reads of other
    // records must pass untouched.
    dir.write("faults", "fail rm_get_data code 2001 id R001 rc 7 times 1\n");
    Sim sim(dir);
    ASSERT_NE(sim.lib, nullptr);
    // The second round makes the same calls again to show that the fault has been used up.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        rm_ZB* zb = nullptr;
        ASSERT_EQ(sim.getZB(&zb), 0);
        std::vector<int> rcs;
        rm_BP* bp = nullptr;
        for (int i = 0; sim.getData(zb, i == 0 ? RM_FirstBP : RM_NextBP, &bp) == 0; ++i) {
            int s = 0;
            // The result is collected, not asserted. The machine has two base partitions, so the
            // first round gives {0, 7} and the second {0, 0}.
            rcs.push_back(sim.getData(bp, RM_BPState, &s));
        }
        sim.freeZB(zb);
        // Only R001's state, and only once.
        EXPECT_EQ(rcs, (std::vector<int>{0, round == 0 ? 7 : 0}));
    }
    std::string log = readFile(dir.path("calls.log"));
    // The injected result is logged with the record and code it hit, so the log shows the fault as
    // the caller saw it.
    EXPECT_NE(log.find("rm_get_data R001 2001 rc=7"), std::string::npos);
    EXPECT_NE(log.find("rm_free_ZB"), std::string::npos);
}

TEST(TorrixSim, BadDescriptionsAreRefused) {
    struct Case {
        const char* name;
        const char* machine;
    };
    // Each text breaks one rule. "permute x 0 0" names 0 twice and so leaves 1 out; five boot
    // images are one more than the four places read in the images test below.
    const Case cases[] = {
        {"unknown line", "size 2 2 2\nfrobnicate\n"},
        {"size word", "size 2 x 2\n"},
        {"not a permutation", "size 2 2 2\npermute x 0 0\n"},
        {"no such BP", "size 2 2 2\nbp R900 state 1\n"},
        {"five boot images", "size 2 2 2\nbootimages a b c d e\n"},
        {"no load image", "size 2 2 2\nloadimages\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qxtest::TempDir dir("torrixsim");
        dir.write("machine", c.machine);
        Sim sim(dir);
        ASSERT_NE(sim.lib, nullptr);
        rm_ZB* zb = nullptr;
        // The library loads in spite of the bad text; the refusal comes with the first request for
        // the machine record.
        EXPECT_EQ(sim.getZB(&zb), RM_NO_MACHINE);
        // A refused call must not hand out a pointer that the caller might free.
        EXPECT_EQ(zb, nullptr);
        EXPECT_EQ(sim.live(), 0);
    }
}

// A job runs only on a booted partition, for its owner or one of its users,
// one at a time; it stays in the state directory until it is removed.
TEST(TorrixSim, JobsRunOnBootedPartitionsOfTheirUsers) {
    qxtest::TempDir dir("torrixsim");
    dir.write("machine", "size 1 1 2\njob admin 7 1 -\n");
    Sim sim(dir);
    ASSERT_NE(sim.lib, nullptr);
    ASSERT_EQ(sim.define("QX1", {"R000"}), 0);
    ASSERT_EQ(sim.modify("QX1", RM_MODIFY_OWNER, "ann"), 0);
    ASSERT_EQ(sim.addUser("QX1", "bob"), 0);
    int number = -1;
    // Ann owns the partition, so the refusal can only be about it not being booted.
    EXPECT_EQ(sim.addJob("QX1", "ann.1.0", "ann", &number), RM_NOT_READY);
    ASSERT_EQ(sim.create("QX1"), 0);
    struct Case {
        const char* name;
        const char* partition;
        const char* job;
        const char* user;
        int rc;
    };
    // These run while QX1 is booted and has no job, so neither RM_NOT_READY nor RM_BUSY can hide
    // the reason under test. The state file separates its fields with tabs, which a tab in a name
    // would upset.
    const Case refused[] = {
        {"no such partition", "QX9", "ann.1.0", "ann", RM_NOT_FOUND},
        {"a stranger", "QX1", "eve.1.0", "eve", RM_DENIED},
        {"a name the control system has", "QX1", "admin", "ann", RM_DUPLICATE},
        {"a blank user", "QX1", "ann.1.0", "", RM_ERR},
        {"a tab in the name", "QX1", "ann\t1", "ann", RM_ERR},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sim.addJob(c.partition, c.job, c.user, &number), c.rc);
    }
    // Bob was added as a user and is not the owner, so this covers the other way to be allowed.
    ASSERT_EQ(sim.addJob("QX1", "bob.2.0", "bob", &number), 0);
    // One above the 7 of the machine file's job; the refused attempts before it used up no number.
    EXPECT_EQ(number, 8);
    EXPECT_EQ(sim.addJob("QX1", "ann.1.0", "ann", &number), RM_BUSY) << "one job at a time";
    EXPECT_EQ(sim.jobs(), (std::vector<std::string>{"admin 7 1 -", "bob.2.0 8 1 QX1"}));
    sim.reset();   // read back from the state directory
    // The two jobs come back by different ways: admin from the machine file, bob.2.0 with its
    // number and state from the state file.
    EXPECT_EQ(sim.jobs(), (std::vector<std::string>{"admin 7 1 -", "bob.2.0 8 1 QX1"}));
    EXPECT_EQ(sim.removeJob("bob.2.0"), 0);
    EXPECT_EQ(sim.removeJob("bob.2.0"), RM_NOT_FOUND);
    EXPECT_EQ(sim.removeJob("admin"), RM_NOT_FOUND) << "the description's jobs are not ours to remove";
    EXPECT_EQ(sim.jobs(), (std::vector<std::string>{"admin 7 1 -"}));
    // Admin is still listed at this point, yet the file has no job line: jobs from the description
    // are not written there.
    EXPECT_EQ(readFile(dir.path("state")).find("job\t"), std::string::npos);
    EXPECT_EQ(sim.live(), 0);
}

// The configuration's default images answer on the machine record; a
// partition's images and boot mode change while it is free, not once booted.
TEST(TorrixSim, ImagesComeFromTheConfigurationAndChangeOnlyOnAFreePartition) {
    qxtest::TempDir dir("torrixsim");
    dir.write("machine", "size 1 1 2\nbootimages mload kern\nloadimages cn io\nlinuxsmpimages lboot lcn lio\n");
    Sim sim(dir);
    ASSERT_NE(sim.lib, nullptr);
    rm_ZB* zb = nullptr;
    ASSERT_EQ(sim.getZB(&zb), 0);
    std::vector<std::string> images;
    // Relies on the nine codes being consecutive: four boot images, two load images and three
    // Linux SMP images. Slots the file does not fill must still answer 0, with an empty text and
    // not a null pointer.
    for (int code = RM_DefaultBootImage; code < RM_DefaultLinuxSmpImage + 3; ++code) {
        char* t = nullptr;
        EXPECT_EQ(sim.getData(zb, code, &t), 0);
        images.push_back(t ? t : "?");
        std::free(t);
    }
    sim.freeZB(zb);
    EXPECT_EQ(images, (std::vector<std::string>{"mload", "kern", "", "", "cn", "io", "lboot", "lcn", "lio"}));

    // Built by hand because define() sets no images. It has no base partitions, and it can still
    // be added and booted.
    rm_partition* p = nullptr;
    ASSERT_EQ(sim.newPartition(&p), 0);
    sim.setData(p, RM_PartitionID, const_cast<char*>("QX1"));
    EXPECT_EQ(sim.setData(p, RM_PartitionBootImage, const_cast<char*>("mload")), 0);
    EXPECT_EQ(sim.setData(p, RM_PartitionLoadImage1, const_cast<char*>("cn")), 0);
    EXPECT_EQ(sim.setData(p, RM_PartitionLoadImage2, const_cast<char*>("io")), 0);
    // A line break is refused and must leave the earlier "io" in place, which is checked once the
    // partition has been added.
    EXPECT_EQ(sim.setData(p, RM_PartitionLoadImage2, const_cast<char*>("i\no")), RM_ERR);
    ASSERT_EQ(sim.addPartition(p), 0);
    sim.freePartition(p);
    EXPECT_EQ(sim.text("QX1", RM_PartitionBootImage), "mload");
    EXPECT_EQ(sim.text("QX1", RM_PartitionLoadImage2), "io");

    // A field is changed under one set of codes and read back under another, so each case pairs
    // the two.
    struct Change {
        int field;
        const char* value;
        int code;   // the field it shows in
    };
    const Change changes[] = {{RM_MODIFY_BOOT_IMAGE, "lboot", RM_PartitionBootImage},
                              {RM_MODIFY_LOAD_IMAGE1, "lcn", RM_PartitionLoadImage1},
                              {RM_MODIFY_LOAD_IMAGE2, "lio", RM_PartitionLoadImage2},
                              {RM_MODIFY_BOOT_OPTIONS, "l", RM_PartitionBootOptions}};
    for (const Change& c : changes) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(sim.modify("QX1", c.field, c.value), 0);
        EXPECT_EQ(sim.text("QX1", c.code), c.value);
    }
    // Tried while the partition is free, so the answer is about the unknown field and not about a
    // booted partition.
    EXPECT_EQ(sim.modify("QX1", 1, "x"), RM_BAD_CODE);
    ASSERT_EQ(sim.create("QX1"), 0);
    for (const Change& c : changes) {
        SCOPED_TRACE(c.field);
        // The refusal alone is not enough: the next check makes sure that the value set while the
        // partition was free is still there.
        EXPECT_EQ(sim.modify("QX1", c.field, "other"), RM_BUSY);
        EXPECT_EQ(sim.text("QX1", c.code), c.value);
    }
    EXPECT_EQ(sim.modify("QX1", RM_MODIFY_OWNER, "ann"), 0) << "the owner may change on a booted partition";
    sim.reset();
    // The value is "lcn" from the change and not the "cn" the partition was added with, so changes
    // are saved as well as new partitions.
    EXPECT_EQ(sim.text("QX1", RM_PartitionLoadImage1), "lcn") << "kept in the state directory";
    EXPECT_EQ(sim.live(), 0);
}
