// CPU, MCM and processor-core selection on synthetic machines: fit counts, grouping, borrowing, affinity, siblings.
#include <gtest/gtest.h>

#include "MachineFixture.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmMcmManager.h"
#include "cm/machines/cmPCoreManager.h"

using namespace machine_fixture;

namespace {

// Keeps one synthetic machine for the length of a scope and gives back the reference from
// makeMachine at the end, under the tag that the fixture uses. Managers reached through it are
// valid only while the holder lives.
struct MachineHolder {
    explicit MachineHolder(const Shape& s, const char* name = "m") : m(makeMachine(name, s)) {}
    ~MachineHolder() { m->rel_ref("machine_fixture"); }
    cmMachine* m;
    cmCpuManager* cpu() { return m->cmCpuMgr(); }
};

// One MCM with cores * smt CPUs, numbered core by core: oneMcm(4, 2, ...) has CPUs 0-7, and core 2
// owns CPUs 4-5. With consumable false the CPUs are shared, so tasks may overlap on them.
Shape oneMcm(int cores, int smt, bool consumable) {
    Shape s;
    s.mcms = 1;
    s.cores_per_mcm = cores;
    s.smt = smt;
    s.consumable = consumable;
    return s;
}

// ---- CPU manager ------------------------------------------------------------------

TEST(CpuManager, FitCounts) {
    struct Case {
        const char* name;
        bool consumable;
        // cpt is the CPUs per task and needed the least number of tasks that is of use; max_tasks
        // caps the answer. when is 1 for "could it ever fit" and 0 for "does it fit now".
        int cpt, needed, max_tasks, when;
        int expect;
        int records;   // 815 records made
    };
    // Consumable CPUs divide: 8 / 3 = 2 tasks and 8 / 2 = 4. When 3 tasks are needed, those 2 are
    // not enough, so the answer drops to 0 and message 815 is recorded. Shared CPUs do not limit
    // the count, so max_tasks, 10, comes back.
    const Case kCases[] = {
        {"at all, consumable: 8 CPUs hold two tasks of 3", true, 3, 1, 10, 1, 2, 0},
        {"at all, shared CPUs: every task fits", false, 3, 1, 10, 1, 10, 0},
        {"at all, consumable, 3 needed: shortfall recorded", true, 3, 3, 10, 1, 0, 1},
        {"now, consumable", true, 2, 1, 10, 0, 4, 0},
        {"now, shared CPUs never fall short", false, 3, 1, 10, 0, 10, 0},
        {"unknown when counts nothing", true, 2, 0, 10, 7, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MachineHolder h(oneMcm(4, 2, c.consumable));
        ResultCapture rec;
        CpuUsageList u;
        EXPECT_EQ(h.cpu()->check_usage(c.cpt, c.needed, c.max_tasks, u, nullptr, c.when), c.expect);
        // The exact number of messages is compared, so a row that expects none also fails on a
        // stray one.
        EXPECT_EQ(static_cast<int>(rec.numbers.size()), c.records);
        if (c.records) {
            EXPECT_EQ(rec.numbers[0], 815);
        }
        release(u);
    }
}

TEST(CpuManager, EmptyWorkSetFitsNothingAndRecordsNothing) {
    MachineHolder h(oneMcm(4, 2, true));
    ResultCapture rec;
    CpuUsageList u;
    // A work set of 8 bits with none set is not the same as nullptr: nullptr leaves the whole
    // machine open, while this set leaves no CPU at all. Both this case and a CPU count of 0 must
    // end in 0 tasks without a message, although one task is needed.
    BitArray none(8);
    EXPECT_EQ(h.cpu()->check_usage(2, 1, 4, u, &none, 0), 0);
    h.cpu()->cpu_count = 0;
    EXPECT_EQ(h.cpu()->check_usage(2, 1, 4, u, nullptr, 0), 0);
    EXPECT_TRUE(u.empty());
    EXPECT_TRUE(rec.numbers.empty());
}

TEST(CpuManager, GroupsCpusIntoTasks) {
    MachineHolder h(oneMcm(4, 2, true));
    CpuUsageList u;
    // Up to 10 tasks are allowed, but 8 CPUs in pairs make only 4, handed out from the lowest CPU
    // upwards.
    EXPECT_EQ(h.cpu()->check_usage(2, 1, 10, u, nullptr, 0), 4);
    EXPECT_EQ(texts(u), (std::vector<string>{"0-1", "2-3", "4-5", "6-7"}));
    release(u);
    // No CPUs per task: every usage holds the whole set.
    EXPECT_EQ(h.cpu()->check_usage(0, 1, 3, u, nullptr, 0), 3);
    EXPECT_EQ(texts(u), (std::vector<string>{"0-7", "0-7", "0-7"}));
    release(u);
}

TEST(CpuManager, LaterSpaceTakesBusyNowCpusFirst) {
    ScopedVirtualSpaces vs({0, 1}, 1, 1);
    MachineHolder h(oneMcm(4, 2, true));
    Ref<CpuUsage> busy = cpuset::newUsage(cpuSet({0, 1, 2}, 8));
    h.cpu()->decreaseRealResources(busy.get());   // busy now and in both spaces
    // The pending requirements are cleared, filled with the busy CPUs and then applied, in that
    // order; whatever was still pending from earlier would be applied to the virtual space as
    // well.
    h.cpu()->initializeRequirementsOnResources();
    h.cpu()->increaseRequirementsOnResources(busy.get());
    h.cpu()->increaseVirtualResourcesByRequirements();   // free again in V1
    CpuUsageList u;
    EXPECT_EQ(h.cpu()->check_usage(2, 1, 3, u, nullptr, 0), 3);
    // CPUs 0, 1 and 2 are the busy ones that come free later, so they go first: 0-1 makes a task,
    // and the leftover 2 is completed with 7 from the other end. The third task then starts at 3,
    // the lowest CPU left.
    EXPECT_EQ(texts(u), (std::vector<string>{"0-1", "2,7", "3-4"}));
    release(u);
    busy.reset("test");
}

TEST(CpuManager, SharedCpusAreBorrowedAfterTheLastFreedCpu) {
    MachineHolder h(oneMcm(4, 2, false));
    Ref<CpuUsage> all = cpuset::newUsage(cpuSet({0, 1, 2, 3, 4, 5, 6, 7}, 8));
    Ref<CpuUsage> last = cpuset::newUsage(cpuSet({2, 3}, 8));
    // Taking all CPUs and then freeing 2-3 sets the last freed CPU to 3, the highest of the freed
    // set.
    h.cpu()->decreaseRealResources(all.get());
    h.cpu()->increaseRealResources(last.get());   // CPUs 2-3 free, 3 freed last
    EXPECT_EQ(h.cpu()->lastFreedCpu(), 3);
    // Taking CPUs must not move the last-freed mark. It stays at 3, which is why the search below
    // begins at 4 even though nothing is free.
    h.cpu()->decreaseRealResources(last.get());   // every CPU busy again
    CpuUsageList u;
    EXPECT_EQ(h.cpu()->check_usage(2, 2, 2, u, nullptr, 0), 2);
    // Borrowing starts at CPU 4 and wraps around.
    EXPECT_EQ(texts(u), (std::vector<string>{"4-5", "6-7"}));
    release(u);
    all.reset("test");
    last.reset("test");
}

TEST(CpuManager, BookingsOfUsagesAndRequirements) {
    // Three spaces with 1 and 2 as the range: bookings made through requirements land in V1 and V2
    // and leave V0 and the real use untouched.
    ScopedVirtualSpaces vs({0, 1, 2}, 1, 2);
    MachineHolder h(oneMcm(4, 2, true));
    cmCpuManager* c = h.cpu();
    // a and b share CPU 1, which is enough for b to be refused while a is pending; CPU 5 is clear
    // of both.
    Ref<CpuUsage> a = cpuset::newUsage(cpuSet({0, 1}, 8));
    Ref<CpuUsage> b = cpuset::newUsage(cpuSet({1, 2}, 8));
    Ref<CpuUsage> far = cpuset::newUsage(cpuSet({12}, 16));   // longer than the sets

    c->initializeRequirementsOnResources();
    c->increaseRequirementsOnResources(a.get());
    EXPECT_FALSE(c->test_schedule_with_requirements(b.get())) << "overlaps the pending CPUs";
    Ref<CpuUsage> free_one = cpuset::newUsage(cpuSet({5}, 8));
    EXPECT_TRUE(c->test_schedule_with_requirements(free_one.get()));

    c->decreaseVirtualResourcesByRequirements();
    EXPECT_EQ(c->usedInSpace(1).to_string(), string("0-1"));
    EXPECT_EQ(c->usedInSpace(2).to_string(), string("0-1"));
    EXPECT_FALSE(c->usedInSpace(0).any());
    EXPECT_FALSE(c->usedCpusBArray().any());

    // CPU 12 lies beyond the machine's 8 CPUs, so the booking has to lengthen the used sets rather
    // than drop the bit or write past their end.
    c->decreaseRealResources(far.get());
    EXPECT_TRUE(c->usedCpusBArray().test(12));
    EXPECT_TRUE(c->usedInSpace(0).test(12));
    // Setting up V1 again rebuilds it from the real use: the 0-1 booked through requirements
    // disappears and only the really busy CPU 12 remains.
    c->initializeVirtualResources(1);
    EXPECT_EQ(c->usedInSpace(1).to_string(), string("12"));
    for (Ref<CpuUsage>* x : {&a, &b, &far, &free_one}) x->reset("test");
}

// ---- processor-core manager -------------------------------------------------------

TEST(PCoreManager, CoreSelection) {
    struct Case {
        const char* name;
        Shape shape;
        PCoreRequest req;
        int max_tasks;
        int expect;
        std::vector<string> usages;
        int record;   // the message number recorded, 0 none
    };
    // Kind 1 counts whole cores and kind 2 counts CPUs, which are still taken core by core. Three
    // CPUs on cores of two therefore use 0-2 and leave CPU 3 idle, and the next task starts on a
    // fresh core at 4.
    PCoreRequest whole2;
    whole2.kind = 1;
    whole2.count = 2;
    PCoreRequest cpus3;
    cpus3.kind = 2;
    cpus3.count = 3;
    PCoreRequest one_per_core = whole2;
    // Two cores with one CPU each give 0,2 and then 4,6; the second thread of each core stays
    // unused.
    one_per_core.cpus_per_core = 1;
    PCoreRequest threads = whole2;
    // Two cores of two threads offer a task 4 CPUs, so 8 parallel threads are too many.
    threads.parallel_threads = 8;
    PCoreRequest fallback = whole2;
    fallback.count = 5;   // more cores than the machine has
    fallback.cpu_fallback = 1;
    Shape no_smt = oneMcm(4, 2, true);
    // This shape is paired with the fallback request: the count of 5 is then read as plain CPUs,
    // so 8 CPUs hold one task, 0-4, and not the two asked for.
    no_smt.smt_state = 0;
    Shape smt_off = oneMcm(4, 2, true);
    smt_off.smt_state = 2;
    const Case kCases[] = {
        {"whole cores: two tasks of two cores", oneMcm(4, 2, true), whole2, 2, 2, {"0-3", "4-7"}, 0},
        {"shared CPUs: the first two cores yield both", oneMcm(4, 2, false), whole2, 2, 2, {"0-3", "0-3"}, 0},
        {"CPUs core by core: two cores per task", oneMcm(4, 2, true), cpus3, 2, 2, {"0-2", "4-6"}, 0},
        {"one CPU of each core", oneMcm(4, 2, true), one_per_core, 2, 2, {"0,2", "4,6"}, 0},
        {"too many parallel threads", oneMcm(4, 2, true), threads, 2, 0, {}, 791},
        {"SMT not supported without fallback", smt_off, whole2, 2, 0, {}, 796},
        {"fallback to plain CPUs", no_smt, fallback, 2, 1, {"0-4"}, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MachineHolder h(c.shape);
        ResultCapture rec;
        CpuUsageList u;
        int found = -1;
        const int needed = 1;
        EXPECT_EQ(h.m->cmPCoreMgr()->check_usage(c.req, needed, c.max_tasks, u, nullptr, 0, found), c.expect);
        EXPECT_EQ(texts(u), c.usages);
        if (c.record) {
            // An ASSERT, because back() on an empty vector is undefined; the last message is the
            // one compared, as others may come before it.
            ASSERT_FALSE(rec.numbers.empty());
            EXPECT_EQ(rec.numbers.back(), c.record);
        }
        release(u);
    }
}

TEST(PCoreManager, AccumulatorsAndBusyCoresFirstLater) {
    {
        MachineHolder h(oneMcm(4, 2, true));
        PCoreRequest r;
        r.kind = 1;
        r.count = 2;
        CpuUsageList u;
        int found = 0;
        const int needed = 1, max_tasks = 2;
        h.m->cmPCoreMgr()->check_usage(r, needed, max_tasks, u, nullptr, 0, found);
        // Two tasks of two cores cover all four cores once, so each accumulator must stand at
        // exactly 1.
        for (cmPCore* core : h.m->cmPCoreMgr()->coreList()) EXPECT_EQ(core->tasks_running_acc, 1);
        release(u);
    }
    ScopedVirtualSpaces vs({0, 1}, 1, 1);
    MachineHolder h(oneMcm(4, 2, true));
    // Core 2 (CPUs 4-5) is busy now but free in V1: it is tried first.
    Ref<CpuUsage> busy = cpuset::newUsage(cpuSet({4, 5}, 8));
    h.cpu()->decreaseRealResources(busy.get());
    h.cpu()->initializeRequirementsOnResources();
    h.cpu()->increaseRequirementsOnResources(busy.get());
    h.cpu()->increaseVirtualResourcesByRequirements();
    PCoreRequest r;
    r.kind = 1;
    r.count = 1;
    CpuUsageList u;
    int found = 0;
    const int needed = 1, max_tasks = 1;
    // On an idle machine the first core, 0-1, would be chosen, so 4-5 can only come from
    // preferring the core that is busy now.
    EXPECT_EQ(h.m->cmPCoreMgr()->check_usage(r, needed, max_tasks, u, nullptr, 0, found), 1);
    EXPECT_EQ(texts(u), (std::vector<string>{"4-5"}));
    release(u);
    busy.reset("test");
}

TEST(PCoreManager, SiblingCount) {
    MachineHolder h(oneMcm(4, 2, true));
    // The sibling count is the number of CPUs per core, 2 for this shape. With the core list
    // emptied there is no core to ask, and the answer has to be 0.
    EXPECT_EQ(h.m->getPCoreMgrSiblingCnt(), 2);
    h.m->pcoreManager()->cores.clear();
    EXPECT_EQ(h.m->getPCoreMgrSiblingCnt(), 0);
}

// ---- MCM manager ------------------------------------------------------------------

McmReq mcmReq(int memory, int adapter, int task_mode, int cpt) {
    // As the row names below show, memory mode 0 means required and 1 preferred, and task mode 7
    // deals the tasks out in turn. The CPU count goes into both cpus_per_task and rset_cpus.
    McmReq r;
    r.memory_mode = memory;
    r.adapter_mode = adapter;
    r.task_mode = task_mode;
    r.cpus_per_task = cpt;
    r.rset_cpus = cpt;
    return r;
}

TEST(McmManager, AffinityPlacement) {
    struct Case {
        const char* name;
        McmReq req;
        int needed, max_tasks;
        // expect_rc is 0 when enough tasks were placed and -2 when none can be; expect_pref is
        // compared only in the first case.
        int expect_rc, expect_met, expect_pref;
        std::vector<string> usages;
        int record;
    };
    // 2 MCMs of 4 cores with 2 SMT threads: CPUs 0-7 and 8-15.
    const Case kCases[] = {
        {"memory required, tasks fit in single MCMs", mcmReq(0, 5, 0, 4), 1, 4, 0, 4, 0,
         {"0-3", "4-7", "8-11", "12-15"}, 0},
        {"round robin over two MCMs", mcmReq(0, 5, 7, 2), 4, 4, 0, 4, 0, {"0-1", "8-9", "2-3", "10-11"}, 0},
        {"required, a task larger than any MCM", mcmReq(0, 5, 0, 10), 1, 1, -2, 0, 0, {}, 815},
        {"preferred: the rest goes into the pair after relaxing", mcmReq(1, 5, 0, 3), 5, 5, 0, 5, -1,
         {"0-2", "3-5", "8-10", "11-13", "6-7,14"}, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MachineHolder h(Shape{});
        ResultCapture rec;
        std::vector<RSetUsage*> result;
        // Both start at values that no row expects, so a call that leaves them unset is caught.
        int met = -1, pref = 99;
        const int when = 0;
        EXPECT_EQ(h.m->cmMcmMgr()->check_usage(c.req, c.needed, c.max_tasks, result, nullptr, when, met, pref),
                  c.expect_rc);
        EXPECT_EQ(met, c.expect_met);
        if (c.expect_rc == 0) {
            EXPECT_EQ(pref, c.expect_pref);
        }
        std::vector<string> got;
        // The order matters as well as the sets. In the last row, tasks of 3 CPUs fit twice into
        // each MCM of 8, leaving 6-7 and 14-15; the fifth task takes 6-7,14 across both, and the
        // preference result becomes -1.
        for (RSetUsage* r : result) got.push_back(r->usage()->cpus.to_string());
        EXPECT_EQ(got, c.usages);
        if (c.record) {
            ASSERT_FALSE(rec.numbers.empty());
            EXPECT_EQ(rec.numbers.back(), c.record);
            // Message 815 is shared by several checks, so its text is needed to tell which one
            // refused.
            EXPECT_NE(rec.texts.back().find("memory/adapter affinity(cpu)"), std::string::npos);
        }
        for (RSetUsage* r : result) delete r;
    }
}

TEST(McmManager, NoRequirementAtAllWithSharedCpus) {
    MachineHolder h(Shape{2, 4, 2, false, 1});
    std::vector<RSetUsage*> result;
    int met = 0, pref = 0;
    const int needed = 1, max_tasks = 7, when = 1;
    EXPECT_EQ(h.m->cmMcmMgr()->check_usage(mcmReq(1, 5, 0, 2), needed, max_tasks, result, nullptr, when, met, pref), 0);
    // Asked whether the tasks could ever fit, with shared CPUs and mere preferences, the manager
    // returns max_tasks and builds no usages, since there is nothing to place.
    EXPECT_EQ(met, 7);
    EXPECT_TRUE(result.empty());
}

TEST(McmManager, BookingsCountTasksPerMcm) {
    ScopedVirtualSpaces vs({0, 1}, 1, 1);
    MachineHolder h(Shape{});
    cmMcmManager* mgr = h.m->cmMcmMgr();
    Ref<CpuUsage> span = cpuset::newUsage(cpuSet({7, 8}, 16));   // touches both MCMs
    Ref<CpuUsage> low = cpuset::newUsage(cpuSet({0}, 16));
    mgr->decreaseRealResources(span.get());
    mgr->initializeRequirementsOnResources();
    mgr->increaseRequirementsOnResources(low.get());
    mgr->decreaseVirtualResourcesByRequirements();
    cmMcm* m0 = mgr->getMCM(0);
    cmMcm* m1 = mgr->getMCM(1);
    EXPECT_EQ(m0->tasks.getReal(), 1);
    EXPECT_EQ(m1->tasks.getReal(), 1);
    // V1 holds the real task plus the pending one: MCM 0 has span and low, which makes 2, while
    // MCM 1 has span alone. A usage counts once on each MCM it touches, however many CPUs it has
    // there.
    EXPECT_EQ(m0->tasks.getVirtual(1), 2);
    EXPECT_EQ(m1->tasks.getVirtual(1), 1);
    mgr->increaseRealResources(span.get());
    EXPECT_EQ(m0->tasks.getReal(), 0);
    span.reset("test");
    low.reset("test");
}

// ---- the machine's resource-set check ------------------------------------------

TEST(MachineRSet, AdmissionAndTypes) {
    struct Case {
        const char* name;
        int support;
        int type;
        int core_kind;
        int expect_rc;
        int expect_ins;
        int record;
    };
    // In the accepted row 4 is both max_tasks and 8 CPUs / 2 per task. A type that needs no check
    // reports the largest int, meaning that resource sets put no limit on the tasks.
    const Case kCases[] = {
        {"type 3 without a core request is accepted", 1, 3, 0, 0, 4, 0},
        {"type 0 on support type 1 is refused", 1, 0, 0, -2, 0, 720},
        {"a core request on support type 1 is refused", 1, 3, 1, -2, 0, 815},
        {"type 2 needs no check", 2, 2, 0, 0, 2147483647, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MachineHolder h(oneMcm(4, 2, true));
        h.m->rset_support_type = c.support;
        ResultCapture rec;
        RSetReq req;
        req.type = c.type;
        req.mcm = mcmReq(0, 5, 0, 2);
        req.mcm.core.kind = c.core_kind;
        req.mcm.core.count = 1;
        std::vector<RSetUsage*> result;
        int ins = -1, pref = 0;
        EXPECT_EQ(h.m->checkRSetUsage(req, 1, 4, result, 1, ins, pref), c.expect_rc);
        EXPECT_EQ(ins, c.expect_ins);
        if (c.record) {
            ASSERT_FALSE(rec.numbers.empty());
            EXPECT_EQ(rec.numbers[0], c.record);
        }
        if (c.record == 815) {
            EXPECT_NE(rec.texts[0].find("Task Affinity"), std::string::npos);
        }
        for (RSetUsage* r : result) delete r;
    }
}

TEST(MachineRSet, McmAffinityNeedsEnoughFreeCpus) {
    struct Case {
        const char* name;
        int busy;   // CPUs 0 .. busy-1 in use
        int expect;
    };
    // 4 CPUs per task, 3 tasks: 12 CPUs wanted.
    const Case kCases[] = {{"10 free CPUs hold at least one task", 6, -1}, {"3 free CPUs hold none", 13, -2}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MachineHolder h(Shape{});
        h.m->smt_state = 1;
        h.m->rset_support_type = 0;
        BitArray b(16);
        for (int i = 0; i < c.busy; ++i) b.set(i);
        Ref<CpuUsage> u = cpuset::newUsage(b);
        h.cpu()->decreaseRealResources(u.get());
        RSetReq req;
        req.type = RSetReq::RSET_MCM_AFFINITY;
        req.mcm = mcmReq(0, 5, 0, 4);
        std::vector<RSetUsage*> result;
        int ins = -1, pref = 0;
        EXPECT_EQ(h.m->checkRSetUsage(req, 3, 3, result, 0, ins, pref), c.expect);
        // The instance count is 0 for -1 too, so a caller cannot read from it how many tasks would
        // have fitted.
        EXPECT_EQ(ins, 0);
        u.reset("test");
    }
}

}  // namespace
