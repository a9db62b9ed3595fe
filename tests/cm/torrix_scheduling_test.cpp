// Torrix steps placed by the backfill scheduler on the simulated control
// system: the use amounts of the model, the placement checks with their
// why-not texts, and the searches by size, shape and reuse.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "cm/TestCluster.h"
#include "cm/TorrixSim.h"
#include "cm/base/ReasonList.h"
#include "cm/cycle/Scheduler.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/process/cm.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/TorrixSupport.h"
#include "cm/steps/cmStep.h"
#include "cm/torrix/cmZbPartition.h"
#include "cm/torrix/cmZbPartitionManager.h"
#include "cm/MachineHeld.h"
#include "cm/machines/cmMachine.h"
#include "job/step/Task.h"
#include "log/Printer.h"
#include "thread/LockGuard.h"

using qxtest::TorrixSim;

namespace {

std::string reasons() { return SchedulingReasons::reasons.joined().joined().c_str(); }

// ---- the use amounts, on the machine alone ----

class TorrixAccounting : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.ready());
        sim.machineFile("size 2 2 2\nionodes 2\n");
        ASSERT_EQ(sim.load(), 0);
    }
    // A small partition of `cards` node cards of R000, first card `first`.
    cmZbPartition* small(int cards, int cnodes, int first = 0) {
        auto* p = new cmZbPartition(&sim.machine);
        p->small = 1;
        p->cnodeCount = cnodes;
        cmZbBP* bp = sim.machine.findBP("R000");
        p->bps.push_back(bp);
        for (int i = 0; i < cards; ++i) p->nodeCards.push_back(bp->nodeCards[first + i].get());
        if (cnodes < 32) p->ioNodes.push_back(p->nodeCards[0]->ioNodes[0].get());
        p->get_ref(nullptr);
        return p;
    }
    ScopedVirtualSpaces spaces{{0, 1}, 0, 1};
    TorrixSim sim;
};

TEST_F(TorrixAccounting, BookingTwiceCountsTwiceAndTheRealApplyMarksAndFreesTheList) {
    auto* p = new cmZbPartition(&sim.machine);
    p->get_ref(nullptr);
    p->id = "BIG";
    p->state = RM_PARTITION_READY;
    p->bps = {sim.machine.findBP("R000"), sim.machine.findBP("R100")};
    p->wires = {sim.machine.wireList()[0].get()};
    cmZbMachine& m = sim.machine;
    m.initializeRequirementsOnResources(nullptr);
    m.increaseRequirementsOnResourcesBy(p);
    m.increaseRequirementsOnResourcesBy(p);
    EXPECT_EQ(p->bps[0]->exclusive.getAmountRequirement(), 2);
    EXPECT_EQ(p->bps[0]->stepsRunning.getAmountRequirement(), 2);
    EXPECT_EQ(p->wires[0]->exclusive.getAmountRequirement(), 2);
    EXPECT_EQ(m.requirementPartitions().size(), 2u);
    EXPECT_EQ(p->refCount(), 3);
    cmStep owner;
    m.decreaseRealResourcesByRequirements(&owner, p);
    EXPECT_EQ(p->step, &owner);
    EXPECT_EQ(p->refCount(), 1);
    EXPECT_TRUE(m.requirementPartitions().empty());
    EXPECT_EQ(p->bps[1]->exclusive.getReal(), 2);
    EXPECT_EQ(p->bps[1]->exclusive.getVirtual(1), 2);
    EXPECT_EQ(p->bps[1]->currentPartitionId, "BIG");
    EXPECT_EQ(p->wires[0]->currentPartitionState, RM_PARTITION_READY);
    EXPECT_EQ(m.findBP("R010")->exclusive.getReal(), 0);
    m.cleanPartitionData();
    EXPECT_EQ(p->bps[1]->exclusive.getReal(), 0);
    EXPECT_EQ(p->bps[1]->exclusive.getVirtual(1), 0);
    EXPECT_EQ(p->bps[1]->currentPartitionId, "");
    p->step = nullptr;
    p->rel_ref(nullptr);
}

TEST_F(TorrixAccounting, SmallPartitionsBookCardsIONodesAndQuarters) {
    struct Case {
        const char* name;
        int cards, cnodes;
        int cardExclusive, ioExclusive, q1, q2;
    };
    const Case kCases[] = {
        {"16: an I/O node", 1, 16, 0, 1, 1, 0},
        {"31 or fewer: the I/O nodes", 1, 31, 0, 1, 1, 0},
        {"32: the card", 1, 32, 1, 0, 1, 0},
        {"2 cards: the first quarter", 2, 64, 1, 0, 1, 0},
        {"8 cards: the first and the fifth card's quarters", 8, 256, 1, 0, 1, 1},
    };
    cmZbMachine& m = sim.machine;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cmZbPartition* p = small(c.cards, c.cnodes);
        m.initializeRequirementsOnResources(nullptr);
        m.increaseRequirementsOnResourcesBy(p);
        cmZbBP* bp = p->bps[0];
        cmZbNodeCard* card = p->nodeCards[0];
        EXPECT_EQ(bp->exclusive.getAmountRequirement(), 0);
        EXPECT_EQ(bp->stepsRunning.getAmountRequirement(), 1);
        EXPECT_EQ(card->exclusive.getAmountRequirement(), c.cardExclusive);
        EXPECT_EQ(card->stepsRunning.getAmountRequirement(), 1);
        EXPECT_EQ(card->ioNodes[0]->exclusive.getAmountRequirement(), c.ioExclusive);
        EXPECT_EQ(bp->quarters[0].stepsRunning.getAmountRequirement(), c.q1);
        EXPECT_EQ(bp->quarters[1].stepsRunning.getAmountRequirement(), c.q2);
        // Applied to the spaces of the range only, and given back whole.
        m.decreaseVirtualResourcesByRequirements(nullptr);
        EXPECT_EQ(card->stepsRunning.getVirtual(1), 1);
        EXPECT_EQ(card->stepsRunning.getReal(), 0);
        m.increaseVirtualResourcesByRequirements(nullptr);
        EXPECT_EQ(card->stepsRunning.getVirtual(1), 0);
        // Withdrawn below nothing applies as nothing.
        m.decreaseRequirementsOnResourcesBy(p);
        m.decreaseRequirementsOnResourcesBy(p);
        m.decreaseVirtualResourcesByRequirements(nullptr);
        EXPECT_EQ(bp->stepsRunning.getVirtual(1), 0);
        m.initializeRequirementsOnResources(nullptr);
        p->rel_ref(nullptr);
    }
}

// Two small partitions share R000, a wide one holds R100 and a wire; the
// machine-wide apply books each element once per booking, not once per
// partition that names it; the machine-wide reset clears what a reset of
// one partition left, and the clean-up clears a value held in V1 alone.
TEST_F(TorrixAccounting, MachineWideAppliesAndResetsReachEveryBookedElementOnce) {
    cmZbMachine& m = sim.machine;
    cmZbPartition* a = small(1, 32, 0);
    cmZbPartition* b = small(1, 32, 4);
    auto* wide = new cmZbPartition(&m);
    wide->get_ref(nullptr);
    wide->bps = {m.findBP("R100")};
    wide->wires = {m.wireList()[0].get()};
    m.initializeRequirementsOnResources(nullptr);
    for (cmZbPartition* p : {a, b, wide}) m.increaseRequirementsOnResourcesBy(p);
    m.decreaseVirtualResourcesByRequirements(nullptr);
    cmZbBP* shared = a->bps[0];
    EXPECT_EQ(shared->stepsRunning.getVirtual(1), 2);
    EXPECT_EQ(a->nodeCards[0]->stepsRunning.getVirtual(1), 1);
    EXPECT_EQ(b->nodeCards[0]->exclusive.getVirtual(1), 1);
    EXPECT_EQ(wide->bps[0]->exclusive.getVirtual(1), 1);
    EXPECT_EQ(wide->wires[0]->exclusive.getVirtual(1), 1);
    EXPECT_EQ(m.findBP("R010")->stepsRunning.getVirtual(1), 0);
    EXPECT_EQ(shared->stepsRunning.getReal(), 0);

    m.initializeRequirementsOnResources(a);
    m.decreaseRequirementsOnResourcesBy(wide);
    m.initializeRequirementsOnResources(nullptr);
    EXPECT_EQ(b->nodeCards[0]->stepsRunning.getAmountRequirement(), 0);
    EXPECT_EQ(shared->stepsRunning.getAmountRequirement(), 0);
    EXPECT_EQ(wide->bps[0]->exclusive.getAmountRequirement(), 0);
    EXPECT_EQ(wide->wires[0]->exclusive.getAmountRequirement(), 0);
    m.decreaseVirtualResourcesByRequirements(nullptr);
    EXPECT_EQ(shared->stepsRunning.getVirtual(1), 2);

    m.cleanPartitionData();
    EXPECT_EQ(shared->stepsRunning.getVirtual(1), 0);
    EXPECT_EQ(b->nodeCards[0]->exclusive.getVirtual(1), 0);
    EXPECT_EQ(wide->wires[0]->exclusive.getVirtual(1), 0);
    for (cmZbPartition* p : {a, b, wide}) p->rel_ref(nullptr);
}

TEST_F(TorrixAccounting, ASpaceStartsFromTheOneBefore) {
    cmZbPartition* p = small(1, 32);
    cmZbMachine& m = sim.machine;
    m.initializeRequirementsOnResources(nullptr);
    m.increaseRequirementsOnResourcesBy(p);
    m.decreaseRealResourcesByRequirements(nullptr, nullptr);
    cmZbNodeCard* card = p->nodeCards[0];
    card->stepsRunning.increaseVirtual(2, 0, 0);
    m.initializeVirtualResourcesFromVirtualSpace(1);
    EXPECT_EQ(card->stepsRunning.getVirtual(1), 3);
    m.initializeVirtualResourcesFromVirtualSpace(0);
    EXPECT_EQ(card->stepsRunning.getVirtual(0), 1);
    p->rel_ref(nullptr);
}

// ---- the searches, in a negotiator with the simulator configured ----

class TorrixSearch : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim.ready()); }
    void TearDown() override {
        for (cmStep* s : steps_) {
            s->zbPartition(nullptr);
            if (s->start_accumulator) s->start_accumulator.reset("test");
            s->class_rec = nullptr;
            s->rel_ref(nullptr);
        }
        for (Accumulator* a : accs_) a->rel_ref("test");
    }
    void start(const std::string& machineFile, const std::string& keywords = "") {
        sim.machineFile(machineFile);
        tc = std::make_unique<TestCluster>("TORRIX_ENABLED = true\nTORRIX_ACTIVE = true\nTORRIX_LIBRARY = " +
                                           std::string(QX_TORRIXSIM) + "\n" + keywords);
        cm& p = tc->process();
        ASSERT_NE(p.zbManager, nullptr);
        p.zbManager->setZbActive(true);
        ASSERT_EQ(p.zbManager->loadCycle(p.zbMachine, p.zbPartitionManager), 0);
    }
    cmZbMachine& machine() { return *tc->process().zbMachine; }
    cmStep* step(int size, int conn = 0) {
        auto* s = new cmStep;
        s->get_ref(nullptr);
        s->id = ("host.1." + std::to_string(steps_.size())).c_str();
        s->mode = Step::TORRIX;
        s->class_rec = &cls_;
        s->stepVars()->zb_size = size;
        s->stepVars()->zb_connection = conn;
        steps_.push_back(s);
        return s;
    }
    Accumulator* acc() {
        auto* a = new Accumulator(1);
        a->get_ref("test");
        accs_.push_back(a);
        return a;
    }
    // The partition of a placed step booked as running now.
    void run(cmZbPartition* p) {
        cmZbMachine& m = machine();
        m.initializeRequirementsOnResources(nullptr);
        m.increaseRequirementsOnResourcesBy(p);
        m.decreaseRealResourcesByRequirements(nullptr, nullptr);
    }
    int place(cmStep* s, Accumulator* a) {
        SchedulingReasons::reasons.clear();
        return hard.schedule_torrix(s, a, 0);
    }
    // m1..m4 verified and on the server path, as a cycle wants them.
    void serve() {
        cm& p = tc->process();
        for (const char* n : {"m1", "m2", "m3", "m4"}) {
            cmMachine* m = tc->machine(n);
            WriteGuard sp(p.serverpath.lock, "test");
            MachineWriteGuard g(m, "test");
            m->set_initiators();
            m->clearFlag(cmMachine::NOT_VERIFIED);
            if (!m->flagSet(cmMachine::ON_SERVERPATH)) {
                p.serverpath.do_enqueue(m, m);
                m->setFlag(cmMachine::ON_SERVERPATH);
            }
        }
    }
    // Job `id` of one step of one task, a Torrix one of `zbSize` c-nodes
    // unless 0, sent as its schedd would; its step "<id>.0".
    cmStep* submit(const std::string& id, const StepSpec& spec, int zbSize, int queueDate) {
        cmJob* job = TestCluster::makeJob(id, {spec}, "bob", "physics", queueDate);
        UiLink<Step>* c = nullptr;
        Step* st = job->getFirstStep(c);
        st->nodes.at(0)->tasks.append(new Task());
        if (zbSize > 0) {
            st->mode = Step::TORRIX;
            st->stepVars()->zb_size = zbSize;
        }
        std::vector<uint8_t> bytes = TestCluster::encodeJobs({job});
        job->rel_ref("TestCluster::makeJob");
        JobRefList got;
        EXPECT_NE(tc->receive(bytes, got), 0);
        tc->deliver(got);
        return tc->step(id + ".0");
    }
    // KEPT, booted on R000 and R100 and used by no step: reusable.
    void keepReusable() {
        sim.dir().write("state", "partition\tKEPT\t2\t0\t0\t0\troot\t\tQuorix Partition\tR000 R100\t\t\t\n");
    }

    ScopedVirtualSpaces spaces{{0, 1}, 0, 0};
    TorrixSim sim;
    std::unique_ptr<TestCluster> tc;
    Hard hard;
    ClassRec cls_{"No_Class"};
    std::vector<cmStep*> steps_;
    std::vector<Accumulator*> accs_;
};

TEST_F(TorrixSearch, SizesGiveTheirPartitions) {
    ASSERT_NO_FATAL_FAILURE(start("size 2 2 2\nionodes 2\n"));
    struct Case {
        int size, conn;
        int cnodes, bps, cards, small, torus;
    };
    const Case kCases[] = {
        {600, 0, 1024, 2, 0, 0, 0},   // two base partitions
        {1024, 0, 1024, 2, 0, 0, 0},
        {100, 0, 128, 1, 4, 1, 0},    // a quarter
        {16, 0, 16, 1, 1, 1, 0},      // an I/O node
        {600, torrix::kPreferTorus, 1024, 2, 0, 0, 1},
        {2048, 0, 2048, 4, 0, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.size);
        cmStep* s = step(c.size, c.conn);
        Accumulator* a = acc();
        ASSERT_EQ(place(s, a), 0) << reasons();
        cmZbPartition* p = a->zb_partition;
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->cnodeCount, c.cnodes);
        EXPECT_EQ(static_cast<int>(p->bps.size()), c.bps);
        EXPECT_EQ(static_cast<int>(p->nodeCards.size()), c.cards);
        EXPECT_EQ(p->small, c.small);
        EXPECT_EQ(p->isPartitionTORUS(), c.torus == 1);
        EXPECT_TRUE(p->qxCreated);
        EXPECT_EQ(p->refCount(), 1);
    }
    // Bigger than the machine, and a torus below a base partition.
    cmStep* huge = step(8 * 512 + 1);
    EXPECT_EQ(place(huge, acc()), -1);
    EXPECT_NE(reasons().find("request more c-nodes than this machine physically contains (step req 4097, zb has 4096)."),
              std::string::npos)
        << reasons();
    cmStep* torus = step(100, 1);
    EXPECT_EQ(place(torus, acc()), -1);
    EXPECT_NE(reasons().find("zb_connection=TORUS not supported for small partitions."), std::string::npos);
}

// The configured minimum is what gets rounded above 256 c-nodes, not the
// step's own size.
TEST_F(TorrixSearch, TheConfiguredMinimumIsRoundedNotTheStepsSize) {
    ASSERT_NO_FATAL_FAILURE(start("size 2 2 2\nionodes 2\n", "TORRIX_MIN_PARTITION_SIZE = 600\n"));
    EXPECT_EQ(torrix::requiredSize(machine(), 300), 600);
    EXPECT_EQ(torrix::allowedSize(machine(), 600), 1024);
    cmStep* s = step(300);
    Accumulator* a = acc();
    ASSERT_EQ(place(s, a), 0) << reasons();
    EXPECT_EQ(a->zb_partition->cnodeCount, 1024);
}

TEST_F(TorrixSearch, SmallStepsPackIntoTheFullestBasePartition) {
    ASSERT_NO_FATAL_FAILURE(start("size 2 2 2\nionodes 2\n"));
    cmStep* first = step(100);
    Accumulator* a = acc();
    ASSERT_EQ(place(first, a), 0);
    const std::string bp = a->zb_partition->bpIds[0];
    run(a->zb_partition);
    cmStep* second = step(100);
    Accumulator* b = acc();
    ASSERT_EQ(place(second, b), 0);
    EXPECT_EQ(b->zb_partition->bpIds[0], bp);
    EXPECT_NE(b->zb_partition->nodeCards[0], a->zb_partition->nodeCards[0]);
}

// The why-not texts of drained, busy and later-taken base partitions.
TEST_F(TorrixSearch, RefusedBasePartitionsSayWhy) {
    ASSERT_NO_FATAL_FAILURE(start("size 1 1 2\nionodes 2\n"));
    cmZbMachine& m = machine();
    cmZbBP* r000 = m.findBP("R000");
    cmZbBP* r001 = m.findBP("R001");
    ASSERT_TRUE(r000 && r001);
    r000->drained = true;
    cmStep* wide = step(1024);
    EXPECT_EQ(place(wide, acc()), -1);
    EXPECT_NE(reasons().find("BP \"R000\" is on drain list.\n"), std::string::npos) << reasons();
    r000->drained = false;

    auto* running = new cmZbPartition(&m);
    running->id = "RUN";
    running->bps = {r001};
    running->get_ref(nullptr);
    run(running);
    EXPECT_EQ(place(wide, acc()), -1);
    EXPECT_NE(reasons().find("BP \"R001\" is busy.\n"), std::string::npos) << reasons();

    // Free now, taken in the later space of the range: held for a top dog.
    m.cleanPartitionData();
    m.initializeRequirementsOnResources(nullptr);
    m.increaseRequirementsOnResourcesBy(running);
    spaces.setRange(1, 1);
    m.decreaseVirtualResourcesByRequirements(nullptr);
    spaces.setRange(0, 1);
    EXPECT_EQ(place(wide, acc()), -1);
    EXPECT_NE(reasons().find("BP \"R001\" is set aside for top-dog.\n"), std::string::npos) << reasons();
    // The small search says the same of the quarter it cannot have.
    m.initializeRequirementsOnResources(nullptr);
    spaces.setRange(0, 0);
    m.cleanPartitionData();
    r000->drained = true;
    run(running);
    EXPECT_EQ(place(step(128), acc()), -1);
    EXPECT_NE(reasons().find("All BPs are busy and/or drained.\n"), std::string::npos) << reasons();
    EXPECT_NE(reasons().find("BP \"R001\" is busy.\n"), std::string::npos) << reasons();
    running->rel_ref(nullptr);
}

// With reuse on, a booted partition that nobody uses serves the next step
// of its size; a step of another size is placed elsewhere.
TEST_F(TorrixSearch, ReusablePartitionsServeStepsOfTheirSize) {
    keepReusable();
    ASSERT_NO_FATAL_FAILURE(start("size 2 2 2\nionodes 2\n", "TORRIX_PARTITION_REUSE = true\n"));
    // The cycle's refresh gives the idle partition back in the virtual spaces.
    hard.initializeTorrixResources(nullptr);
    cm& p = tc->process();
    cmZbPartition* kept = p.zbPartitionManager->findPartition("KEPT");
    ASSERT_NE(kept, nullptr);
    ASSERT_TRUE(kept->isReusable());
    cmStep* same = step(1024);
    Accumulator* a = acc();
    ASSERT_EQ(place(same, a), 0) << reasons();
    EXPECT_EQ(a->zb_partition, kept);
    cmStep* other = step(2048);
    Accumulator* b = acc();
    ASSERT_EQ(place(other, b), 0) << reasons();
    EXPECT_NE(b->zb_partition, kept);
    EXPECT_EQ(hard.check_torrix_reusable_partition(step(100), kept), -1);
}

// One backfill cycle with three idle steps that fit the machine together:
// each start must take its base partitions from the steps after it in the
// same cycle, or the next one is planned on the same hardware and its boot
// is refused.
TEST_F(TorrixSearch, ACycleStartsEveryStepThatFitsBesideTheOnesItStarted) {
    ASSERT_NO_FATAL_FAILURE(start("size 2 2 2\nionodes 2\n", "SCHEDULER_TYPE = BACKFILL\n"));
    cm& p = tc->process();
    serve();
    const int sizes[] = {32, 512, 1024};
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        const std::string id = "t" + std::to_string(i);
        ASSERT_NE(submit(id, StepSpec(), sizes[i], 1000 + i), nullptr);
        ids.push_back(id + ".0");
    }
    ScopedLogCapture log(D_ALWAYS, 0);
    p.scheduler->do_dispatching();
    EXPECT_EQ(log.text().find("could not be booted"), std::string::npos) << log.text();
    EXPECT_EQ(p.scheduler->steps_started, 3);
    std::set<std::string> bps;
    int taken = 0;
    for (const std::string& id : ids) {
        cmStep* st = tc->step(id);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->state, Step::PENDING) << id;
        ASSERT_NE(st->zb_partition, nullptr) << id;
        EXPECT_NE(st->zb_partition->id, "") << id;
        EXPECT_EQ(st->zb_partition_id, st->zb_partition->id.c_str()) << id << ": its start names its partition";
        for (cmZbBP* b : st->zb_partition->bps) bps.insert(b->id.c_str());
        taken += static_cast<int>(st->zb_partition->bps.size());
    }
    EXPECT_EQ(static_cast<int>(bps.size()), taken) << "two steps share a base partition";
}

// KEPT is free for the cycle's plans and taken again at its end. r holds
// m1..m4, one task each, for 100 s; w wants the whole Torrix machine, so
// it waits as top dog at r's end on a partition over KEPT, which the cycle
// marks as in its way. After the cycle V0 says of KEPT what the real
// amounts say: taken.
TEST_F(TorrixSearch, ACycleMarksWhatStandsInTheTopDogsWayAndBooksItsReusablePartitionsAgain) {
    keepReusable();
    ASSERT_NO_FATAL_FAILURE(
        start("size 2 2 2\nionodes 2\n", "SCHEDULER_TYPE = BACKFILL\nTORRIX_PARTITION_REUSE = true\n"));
    cm& p = tc->process();
    serve();
    StepSpec busy;
    busy.state = Step::RUNNING;
    busy.machines = {"m1", "m2", "m3", "m4"};
    busy.dispatch_time = static_cast<int>(::time(nullptr));
    busy.hard_limit = 100;
    cmStep* r = submit("r", busy, 0, 1000);
    ASSERT_NE(r, nullptr);
    for (const char* n : {"m1", "m2", "m3", "m4"}) {
        cmMachine* m = tc->machine(n);
        m->max_starters = 1;
        if (RunClassRec* rc = machine_held::runclass(m, r->class_rec)) rc->max_initiators = 1;
    }
    cmStep* w = submit("w", StepSpec(), 4096, 1001);
    ASSERT_NE(w, nullptr);
    cmZbPartition* kept = p.zbPartitionManager->findPartition("KEPT");
    ASSERT_NE(kept, nullptr);
    ASSERT_TRUE(kept->isReusable());

    ScopedLogCapture log(D_QUEUES, 0);
    p.scheduler->do_dispatching();
    string why;
    w->getMessages(why);
    ASSERT_NE(std::string(why.c_str()).find("This step is a top-dog.\n"), std::string::npos) << why.c_str();
    EXPECT_TRUE(kept->topDogInterference);
    EXPECT_NE(log.text().find("ZB: -V(KEPT) (reusable)\n"), std::string::npos) << log.text();
    for (const char* id : {"R000", "R100"}) {
        cmZbBP* b = machine().findBP(id);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->exclusive.getReal(), 1) << id;
        EXPECT_EQ(b->exclusive.getVirtual(0), 1) << id;
    }
    EXPECT_EQ(kept->exclusive.getVirtual(0), 1);
}

// KEPT is booted on R000 and R100 and used by nobody. A step of its size
// reuses it and starts at once. A step of the whole machine is placed over
// it: it waits as a starting step while KEPT stands in its way, the second
// cycle destroys KEPT, and once the control system has it free the step's
// own partition boots and the step starts in the third.
TEST_F(TorrixSearch, AStepPlacedOverAReusablePartitionStartsOnceItIsDestroyed) {
    struct Case {
        const char* name;
        int size;
        const char* partition;   // the one it starts on; empty: a new one
        const char* waitsFor;
        int startsInCycle;
    };
    const Case kCases[] = {
        {"on KEPT itself", 1024, "KEPT", "", 1},
        {"over KEPT", 4096, "", "KEPT", 3},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        tc.reset();
        keepReusable();
        ASSERT_NO_FATAL_FAILURE(
            start("size 2 2 2\nionodes 2\n", "SCHEDULER_TYPE = BACKFILL\nTORRIX_PARTITION_REUSE = true\n"));
        cm& p = tc->process();
        serve();
        cmStep* w = submit("w", StepSpec(), c.size, 1000);
        ASSERT_NE(w, nullptr);
        ScopedLogCapture log(D_ALWAYS, 0);
        for (int n = 1; n <= 3; ++n) {
            SCOPED_TRACE(n);
            // The dispatch loop reads the control system before each cycle.
            if (n > 1) {
                ASSERT_EQ(p.zbManager->loadCycle(p.zbMachine, p.zbPartitionManager), 0);
            }
            p.scheduler->do_dispatching();
            EXPECT_EQ(w->state, n >= c.startsInCycle ? Step::PENDING : Step::IDLE) << log.text();
            EXPECT_EQ(w->starting, n >= c.startsInCycle ? 0 : 1);
            if (n == 1 && w->state == Step::IDLE) {
                std::string waits;
                for (const string& id : w->interfering_partitions) waits += id.c_str();
                EXPECT_EQ(waits, c.waitsFor);
            }
        }
        EXPECT_EQ(log.text().find("could not be booted"), std::string::npos) << log.text();
        ASSERT_NE(w->zb_partition, nullptr);
        EXPECT_NE(log.text().find("QX: ZB: Step w.0: assigned partition " + w->zb_partition->id + "\n"),
                  std::string::npos);
        EXPECT_EQ(w->zb_partition->cnodeCount, c.size);
        if (*c.partition) {
            EXPECT_EQ(w->zb_partition->id, c.partition);
        }
        EXPECT_EQ(w->zb_partition_id, w->zb_partition->id.c_str());
        EXPECT_TRUE(w->interfering_partitions.empty());
        WriteGuard pg(p.zbPartitionManager->lock(), "test");
        EXPECT_EQ(p.zbPartitionManager->findPartition("KEPT") != nullptr, *c.partition != 0)
            << "KEPT is in use or gone";
    }
}

// The rule of a reusable partition in the top dog's way, both directions:
// with the range from V0 into a later space it is booked in V0 alone; a
// range that begins later, or ends in V0, books every partition in one pass.
TEST_F(TorrixSearch, APartitionInTheTopDogsWayIsBookedInV0Only) {
    keepReusable();
    ASSERT_NO_FATAL_FAILURE(start("size 2 2 2\nionodes 2\n", "TORRIX_PARTITION_REUSE = true\n"));
    cm& p = tc->process();
    hard.initializeTorrixResources(nullptr);
    cmZbPartitionManager& pm = *p.zbPartitionManager;
    cmZbPartition* kept = pm.findPartition("KEPT");
    ASSERT_NE(kept, nullptr);
    cmZbBP* r000 = machine().findBP("R000");
    struct Case {
        const char* name;
        int current, last;
        bool inTheWay;
        int v0, v1;          // R000 taken after the decrease
        const char* line;    // the decrease's line
    };
    const Case kCases[] = {
        {"V0 into V1, in the way", 0, 1, true, 1, 0, "ZB: -V(KEPT) (reusable, interferes with top-dog)\n"},
        {"V0 into V1, not in the way", 0, 1, false, 1, 1, "ZB: -V(KEPT) (reusable)\n"},
        {"V1 alone, in the way", 1, 1, true, 0, 1, "ZB: -V(KEPT) (reusable)\n"},
        {"V0 alone, in the way", 0, 0, true, 1, 0, "ZB: -V(KEPT) (reusable)\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        kept->topDogInterference = c.inTheWay;
        spaces.setRange(0, 1);
        ASSERT_EQ(r000->exclusive.getVirtual(0), 0);
        machine().initializeVirtualResourcesFromVirtualSpace(1);
        spaces.setRange(c.current, c.last);
        ScopedLogCapture log(D_QUEUES, 0);
        {
            WriteGuard mg(machine().lock(), "test");
            ReadGuard pg(pm.lock(), "test");
            pm.decreaseVirtualByReusablePartitions();
        }
        EXPECT_EQ(r000->exclusive.getVirtual(0), c.v0);
        EXPECT_EQ(r000->exclusive.getVirtual(1), c.v1);
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
        // Given back by the same rule, the range is as it was.
        {
            WriteGuard mg(machine().lock(), "test");
            ReadGuard pg(pm.lock(), "test");
            pm.increaseVirtualByReusablePartitions();
        }
        EXPECT_EQ(r000->exclusive.getVirtual(0), 0);
        EXPECT_EQ(r000->exclusive.getVirtual(1), 0);
        std::string back = c.line;
        back[4] = '+';
        EXPECT_NE(log.text().find(back), std::string::npos) << log.text();
    }
    spaces.setRange(0, 0);
}

}  // namespace
