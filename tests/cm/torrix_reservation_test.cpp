// The Torrix side of advance reservations on the simulated control system:
// the reserved partition's elements booked aside, the include marks of its
// bound steps, its partition made again from the reservation's record, the
// selection of a partition for a reservation and the setup mail's text.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "cm/TestCluster.h"
#include "cm/TorrixSim.h"
#include "cm/base/ReasonList.h"
#include "cm/base/Services.h"
#include "cm/cycle/Scheduler.h"
#include "cm/limits/ClassRec.h"
#include "cm/process/cm.h"
#include "cm/reservation/cmReservation.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/TorrixReservations.h"
#include "cm/scheduler/TorrixSupport.h"
#include "cm/steps/cmStep.h"
#include "cm/torrix/cmZbMachine.h"
#include "cm/torrix/cmZbPartition.h"
#include "cm/torrix/cmZbPartitionManager.h"
#include "job/torrix/ZbPartition.h"
#include "log/Printer.h"

using qxtest::TorrixSim;

namespace {

std::string reasons() { return SchedulingReasons::reasons.joined().joined().c_str(); }

// A runtime partition as a reservation records it.
Ref<ZbPartition> recorded(std::initializer_list<const char*> bps, std::initializer_list<const char*> cards,
                          std::initializer_list<const char*> io, std::initializer_list<const char*> wires, int size) {
    auto* p = new ZbPartition;
    for (const char* b : bps) p->bps.insert(string(b));
    for (const char* c : cards) p->node_cards.insert(string(c));
    for (const char* i : io) p->io_nodes.insert(string(i));
    for (const char* w : wires) p->wires.insert(string(w));
    p->size = size;
    p->small = cards.size() > 0;
    return Ref<ZbPartition>(p, "test");
}

// ---- the model alone ----

class ReservedModel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.ready());
        sim.machineFile("size 2 2 2\nionodes 2\n");
        ASSERT_EQ(sim.load(), 0);
        bp = m().findBP("R000");
        ASSERT_NE(bp, nullptr);
        card0 = bp->nodeCards[0].get();
        card1 = bp->nodeCards[1].get();
        wire = m().wireList()[0]->id;
    }
    cmZbMachine& m() { return sim.machine; }

    ScopedVirtualSpaces spaces{{0, 1}, 0, 1};
    TorrixSim sim;
    cmZbBP* bp = nullptr;
    cmZbNodeCard* card0 = nullptr;
    cmZbNodeCard* card1 = nullptr;
    std::string wire;
};

// Whole base partitions hold the base partitions and wires; node cards hold
// the base partition partly and the cards; one card below 32 c-nodes holds
// the card partly and its I/O nodes. Each booking applies one, whatever the
// element held before, and the real apply reaches the later spaces.
TEST_F(ReservedModel, AReservedPartitionBooksEachOfItsElementsOnce) {
    struct Case {
        const char* name;
        bool wholeBPs;
        int cards, size;
        int bpReserved, bpPartly, cardReserved, cardPartly, ioReserved, wireReserved;
    };
    const Case kCases[] = {
        {"two base partitions and a wire", true, 0, 1024, 1, 0, 0, 0, 0, 1},
        {"two node cards", false, 2, 64, 0, 1, 1, 0, 0, 0},
        {"one card of 16", false, 1, 16, 0, 1, 0, 1, 1, 0},
        {"one card of 32", false, 1, 32, 0, 1, 1, 0, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        m().cleanPartitionData();
        const std::string io = card0->ioNodes[0]->id;
        Ref<ZbPartition> r =
            c.wholeBPs ? recorded({"R000", "R100"}, {}, {}, {wire.c_str()}, c.size)
            : c.cards == 2 ? recorded({"R000"}, {card0->id.c_str(), card1->id.c_str()}, {}, {}, c.size)
                           : recorded({"R000"}, {card0->id.c_str()}, {io.c_str()}, {}, c.size);
        for (int twice = 1; twice <= 2; ++twice) {
            ASSERT_EQ(m().decreaseRealResourcesByReservedPartition(r.get()), 0);
            EXPECT_EQ(bp->reserved.getReal(), twice * c.bpReserved);
            EXPECT_EQ(bp->reserved.getVirtual(1), twice * c.bpReserved);
            EXPECT_EQ(bp->partlyReserved.getReal(), twice * c.bpPartly);
            EXPECT_EQ(card0->reserved.getReal(), twice * c.cardReserved);
            EXPECT_EQ(card0->partlyReserved.getReal(), twice * c.cardPartly);
            EXPECT_EQ(card0->ioNodes[0]->reserved.getReal(), twice * c.ioReserved);
            EXPECT_EQ(m().findWire(wire)->reserved.getReal(), twice * c.wireReserved);
            EXPECT_EQ(bp->exclusive.getReal(), 0) << "a step's amounts are not a reservation's";
        }
        ASSERT_EQ(m().increaseRealResourcesByReservedPartition(r.get()), 0);
        EXPECT_EQ(bp->reserved.getReal() + bp->partlyReserved.getReal(), 1);
        // The virtual forms change the current range only.
        m().cleanPartitionData();
        spaces.setRange(1, 1);
        ASSERT_EQ(m().decreaseVirtualResourcesByReservedPartition(r.get()), 0);
        EXPECT_EQ(bp->reserved.getReal() + bp->partlyReserved.getReal(), 0);
        EXPECT_EQ(bp->reserved.getVirtual(1) + bp->partlyReserved.getVirtual(1), 1);
        ASSERT_EQ(m().increaseVirtualResourcesByReservedPartition(r.get()), 0);
        EXPECT_EQ(bp->reserved.getVirtual(1) + bp->partlyReserved.getVirtual(1), 0);
        spaces.setRange(0, 1);
    }
}

// An unknown element stops the walk with 1 and its message; what came
// before it stays booked. No partition: 1 without a message.
TEST_F(ReservedModel, AnUnknownElementStopsTheBooking) {
    EXPECT_EQ(m().decreaseRealResourcesByReservedPartition(nullptr), 1);
    Ref<ZbPartition> badWire = recorded({"R000"}, {}, {}, {"NOWIRE"}, 512);
    Ref<ZbPartition> badBP = recorded({"R000", "R999"}, {}, {}, {wire.c_str()}, 1024);
    Ref<ZbPartition> badCard = recorded({"R000"}, {"N99"}, {}, {}, 32);
    ScopedLogCapture cap(D_ALWAYS, 0);
    EXPECT_EQ(m().decreaseRealResourcesByReservedPartition(badWire.get()), 1);
    EXPECT_EQ(bp->reserved.getReal(), 0) << "the wires come first";
    EXPECT_EQ(m().decreaseVirtualResourcesByReservedPartition(badBP.get()), 1);
    EXPECT_EQ(m().findWire(wire)->reserved.getVirtual(1), 1);
    EXPECT_EQ(m().increaseRealResourcesByReservedPartition(badCard.get()), 1);
    const std::string log = cap.text().c_str();
    EXPECT_NE(log.find("RES: decreaseRealResourcesByReservedPartition() ERROR: wire \"NOWIRE\" not found in zb machine"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("RES: decreaseVirtualResourcesByReservedPartition() ERROR: bp \"R999\" not found in zb machine"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("RES: increaseRealResourcesByReservedPartition() ERROR: nc \"N99\" not found in bp \"R000\" of "
                       "zb machine"),
              std::string::npos)
        << log;
}

// The marks of one reservation: its node cards and their base partition
// partly; clearing takes every mark away. Without a partition: 1.
TEST_F(ReservedModel, TheIncludeMarksAreThoseOfTheReservationsPartition) {
    auto* res = new cmReservation();
    Ref<cmReservation> held(res, "test");
    res->reservation_id = "m1.1.r";
    EXPECT_EQ(m().addReservationToIncludeResources(res), 1);
    Ref<ZbPartition> r = recorded({"R000"}, {card0->id.c_str(), card1->id.c_str()}, {}, {}, 64);
    res->setReservationZbPartition(r.get());
    ASSERT_EQ(m().addReservationToIncludeResources(res), 0);
    EXPECT_TRUE(bp->reservationPartlyIncluded);
    EXPECT_FALSE(bp->reservationIncluded);
    EXPECT_TRUE(card0->reservationIncluded && card1->reservationIncluded);
    EXPECT_TRUE(card0->ioNodes[0]->reservationIncluded);
    EXPECT_FALSE(bp->nodeCards[2]->reservationIncluded);
    m().initializeReservationIncludeResources();
    EXPECT_FALSE(bp->reservationPartlyIncluded || card0->reservationIncluded || card0->ioNodes[0]->reservationIncluded);
    res->setReservationZbPartition(nullptr);
}

// The reservation's record gives back the partition it was made from; an
// unknown node card or no machine gives 0.
TEST_F(ReservedModel, APartitionIsMadeAgainFromTheReservationsRecord) {
    cmZbPartition planned(&m());
    planned.small = 1;
    planned.cnodeCount = 16;
    planned.bps = {bp};
    planned.bpIds = {bp->id};
    planned.nodeCards = {card0};
    planned.nodeCardIds = {card0->id};
    planned.ioNodes = {card0->ioNodes[1].get()};
    planned.ioNodeIds = {card0->ioNodes[1]->id};
    planned.setDefaultParameters();
    Ref<ZbPartition> r(planned.routed(), "test");
    cmZbPartition again(&m());
    ASSERT_EQ(again.initializeFromZbPartition(r.get()), 1);
    EXPECT_EQ(again.bps, planned.bps);
    EXPECT_EQ(again.nodeCards, planned.nodeCards);
    EXPECT_EQ(again.ioNodes, planned.ioNodes);
    EXPECT_EQ(again.cnodeCount, 16);
    EXPECT_EQ(again.small, 1);
    EXPECT_TRUE(again.initialized);
    EXPECT_FALSE(again.qxCreated);

    r->node_cards.clear();
    r->node_cards.insert(string("N99"));
    ScopedLogCapture cap(D_ALWAYS, 0);
    EXPECT_EQ(again.initializeFromZbPartition(r.get()), 0);
    cmZbPartition loose(nullptr);
    EXPECT_EQ(loose.initializeFromZbPartition(r.get()), 0);
    const std::string log = cap.text().c_str();
    EXPECT_NE(log.find("cmZbPartition::initializeFromZbPartition() ERROR: nc \"N99\" not found in bp \"R000\" of "
                       "zb_mach"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("cmZbPartition::initializeFromZbPartition() ERROR: zb_mach == NULL"), std::string::npos) << log;
}

// ---- the selection, on the negotiator's Torrix objects ----

class ReservedSelection : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.ready());
        sim.machineFile("size 2 2 2\nionodes 2\n");
        tc = std::make_unique<TestCluster>("SCHEDULER_TYPE = BACKFILL\n" + TorrixSim::keywords());
        ASSERT_NE(dynamic_cast<Hard*>(Scheduler::current()), nullptr);
        ASSERT_EQ(TorrixSim::loadInto(tc->process()), 0);
    }
    void TearDown() override {
        for (cmStep* s : steps_) {
            s->class_rec = nullptr;
            s->rel_ref(nullptr);
        }
    }
    cmZbMachine& machine() { return *tc->process().zbMachine; }
    cmStep* step(int size) {
        auto* s = new cmStep;
        s->get_ref(nullptr);
        s->id = ("host.1." + std::to_string(steps_.size())).c_str();
        s->mode = Step::TORRIX;
        s->class_rec = &cls_;
        s->stepVars()->zb_size = size;
        steps_.push_back(s);
        return s;
    }
    Ref<ZbPartition> select(int cnodes, cmReservation* existing = nullptr) {
        SchedulingReasons::reasons.clear();
        return Ref<ZbPartition>::adopt(torrix::selectTorrixResourcesForReservation(cnodes, 1000, 4600, existing,
                                                                                   cmMachine::RES_FREE),
                                       "test");
    }
    static std::set<std::string> cards(const ZbPartition& p) {
        std::set<std::string> out;
        for (int i = 0; i < p.node_cards.size(); ++i) out.insert(p.node_cards[i].c_str());
        return out;
    }

    ScopedVirtualSpaces spaces{{0, 1}, 0, 0};
    TorrixSim sim;
    std::unique_ptr<TestCluster> tc;
    ClassRec cls_{"No_Class"};
    std::vector<cmStep*> steps_;
};

// 100 c-nodes get a quarter of 128. Once it is set aside, a step of the
// whole machine is told so, a small step and the next reservation take
// other node cards, and a size of 0 tests the reservation's own partition.
TEST_F(ReservedSelection, AQuarterIsSetAsideAndTheOwnPartitionTestedAgain) {
    Ref<ZbPartition> first = select(100);
    ASSERT_TRUE(first) << reasons();
    EXPECT_EQ(first->size, 128);
    EXPECT_EQ(first->small, 1);
    EXPECT_EQ(first->node_cards.size(), 4);
    {
        WriteGuard g(machine().lock(), "test");
        ASSERT_EQ(machine().decreaseRealResourcesByReservedPartition(first.get()), 0);
    }
    cmStep* all = step(4096);
    auto* acc = new Accumulator(1);
    acc->get_ref("test");
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(dynamic_cast<Hard*>(Scheduler::current())->schedule_torrix(all, acc, 0), -1);
    EXPECT_NE(reasons().find("BP \"" + std::string(first->bps[0].c_str()) + "\" is set aside for advance reservation.\n"),
              std::string::npos)
        << reasons();
    acc->rel_ref("test");

    Ref<ZbPartition> second = select(100);
    ASSERT_TRUE(second) << reasons();
    if (second->bps[0] == first->bps[0]) {
        for (const std::string& c : cards(*second)) EXPECT_EQ(cards(*first).count(c), 0u) << c;
    }

    auto* res = new cmReservation();
    Ref<cmReservation> held(res, "test");
    res->reservation_id = "m1.1.r";
    EXPECT_FALSE(select(0, res)) << "a reservation without a partition";
    res->setReservationZbPartition(first.get());
    {
        // Its own partition does not stand in its way.
        WriteGuard g(machine().lock(), "test");
        ASSERT_EQ(machine().increaseRealResourcesByReservedPartition(first.get()), 0);
    }
    Ref<ZbPartition> again = select(0, res);
    ASSERT_TRUE(again) << reasons();
    EXPECT_EQ(cards(*again), cards(*first));
    EXPECT_EQ(tc->process().zbPartitionManager->findPartition("m1.1.r"), nullptr) << "the test's entry is gone";
    res->setReservationZbPartition(nullptr);
}

// A reservation of 16 holds one I/O node and its card partly: a step of
// 16 takes the other I/O node, a step of 32 another card.
TEST_F(ReservedSelection, AReservationOf16HoldsOneIONode) {
    Ref<ZbPartition> held = select(16);
    ASSERT_TRUE(held) << reasons();
    ASSERT_EQ(held->io_nodes.size(), 1);
    {
        WriteGuard g(machine().lock(), "test");
        ASSERT_EQ(machine().decreaseRealResourcesByReservedPartition(held.get()), 0);
    }
    const std::string card = held->node_cards[0].c_str(), io = held->io_nodes[0].c_str();
    for (int size : {16, 32}) {
        SCOPED_TRACE(size);
        auto* acc = new Accumulator(1);
        acc->get_ref("test");
        SchedulingReasons::reasons.clear();
        ASSERT_EQ(dynamic_cast<Hard*>(Scheduler::current())->schedule_torrix(step(size), acc, 0), 0) << reasons();
        const cmZbPartition& p = *acc->zb_partition;
        const bool sameCard = p.bpIds[0] == std::string(held->bps[0].c_str()) && p.nodeCardIds[0] == card;
        EXPECT_FALSE(size == 32 && sameCard) << card;
        EXPECT_FALSE(size == 16 && sameCard && p.ioNodeIds[0] == io) << io;
        acc->rel_ref("test");
    }
}

// A real step keeps its wall-clock limit and reservation; a step that is
// not a Torrix one and a size of nothing give nothing.
TEST_F(ReservedSelection, TheStepFormLeavesTheStepAsItWas) {
    cmStep* s = step(600);
    s->stepVars()->wall_clock_limit.hard = 77;
    s->reservation_id = "other.r";
    auto* res = new cmReservation();
    Ref<cmReservation> held(res, "test");
    res->reservation_id = "m1.2.r";
    Ref<ZbPartition> p = Ref<ZbPartition>::adopt(
        torrix::selectTorrixResourcesForReservation(s, 1000, 4600, res, cmMachine::RES_FREE), "test");
    ASSERT_TRUE(p) << reasons();
    EXPECT_EQ(p->size, 1024);
    EXPECT_EQ(p->bps.size(), 2);
    EXPECT_EQ(s->stepVars()->wall_clock_limit.hard, 77);
    EXPECT_EQ(std::string(s->reservation_id.c_str()), "other.r");
    cmStep* serial = step(100);
    serial->mode = Step::SERIAL;
    EXPECT_EQ(torrix::selectTorrixResourcesForReservation(serial, 1000, 4600, nullptr, cmMachine::RES_FREE), nullptr);
    EXPECT_FALSE(select(0));
    EXPECT_EQ(torrix::selectTorrixResourcesForReservation(static_cast<cmStep*>(nullptr), 1000, 4600, nullptr,
                                                          cmMachine::RES_FREE),
              nullptr);
}

// The setup mail's text: nothing for a reservation of machines or one
// whose base partitions are up; the base partitions that are not up, each
// followed by a blank, under their heading.
TEST_F(ReservedSelection, TheSetupMailNamesTheBasePartitionsThatAreNotUp) {
    services::Partitions& ps = *Services::current().partitions;
    auto* res = new cmReservation();
    Ref<cmReservation> held(res, "test");
    res->reservation_id = "m1.3.r";
    EXPECT_EQ(std::string(ps.check_zb_resources(res).c_str()), "");
    Ref<ZbPartition> r = recorded({"R000", "R100", "R999"}, {}, {}, {}, 1536);
    res->setReservationZbPartition(r.get());
    EXPECT_EQ(std::string(ps.check_zb_resources(res).c_str()),
              "2544-812 The following Torrix components are not in the UP state:\n\nBP       : R999 \n");
    machine().findBP("R100")->state = 1;
    EXPECT_EQ(std::string(ps.check_zb_resources(res).c_str()),
              "2544-812 The following Torrix components are not in the UP state:\n\nBP       : R100 R999 \n");
    r->bps.clear();
    r->bps.insert(string("R000"));
    EXPECT_EQ(std::string(ps.check_zb_resources(res).c_str()), "");
    res->setReservationZbPartition(nullptr);
}

// Without Torrix support the text says only that.
TEST(ReservedSetupMail, WithoutTorrixSupportTheTextSaysSo) {
    TestCluster tc;
    auto* res = new cmReservation();
    Ref<cmReservation> held(res, "test");
    Ref<ZbPartition> r = recorded({"R000"}, {}, {}, {}, 512);
    res->setReservationZbPartition(r.get());
    EXPECT_EQ(std::string(Services::current().partitions->check_zb_resources(res).c_str()),
              "Quorix: 2512-305 Support for Torrix is not enabled.\n");
    res->setReservationZbPartition(nullptr);
}

}  // namespace
