// The Torrix model: construction, what destruction releases, and the fast form.
#include <gtest/gtest.h>

#include "ModelSamples.h"
#include "ModelTest.h"
#include "job/torrix/ZbMachine.h"

namespace {

// The counter goes up in the constructor and down in the virtual destructor, so a delete through a
// ZbSwitch pointer is counted too. It is static and shared by the tests below, which compare it
// with absolute numbers, so each user must bring it back to 0.
struct CountedSwitch : ZbSwitch {
    static inline int live = 0;
    CountedSwitch() { ++live; }
    ~CountedSwitch() override { --live; }
};
struct CountedPartition : ZbPartition {
    static inline int live = 0;
    CountedPartition() { ++live; }
    ~CountedPartition() override { --live; }
};

TEST(ZbMachine, NewMachineListsCountReferencesAndShapesStartAsGiven) {
    ZbMachine m;
    // Packs a list's ownership and counting state into one tuple, so one comparison covers four
    // values and the four lists are held to the same start.
    auto flags = [](auto& l) { return std::make_tuple(l.owner, l.referenceFlag, l.refCounting, l.count()); };
    auto want = std::make_tuple(0, 0, true, 0);
    EXPECT_EQ(flags(m.bps), want);
    EXPECT_EQ(flags(m.switches), want);
    EXPECT_EQ(flags(m.wires), want);
    EXPECT_EQ(flags(m.partitions), want);
    EXPECT_EQ(m.cnodes_per_bp, Size3D(0, 0, 0));
    EXPECT_EQ(m.cnodes_per_nodecard, Size3D(0, 0, 0));
    // The minimum shape starts at one in each dimension, unlike the other shapes, which start at
    // zero.
    EXPECT_EQ(m.min_shape, Size3D(1, 1, 1));
    EXPECT_EQ(m.size_in_bps, Size3D(0, 0, 0));
    EXPECT_EQ(m.size_in_cnodes, Size3D(0, 0, 0));
    EXPECT_EQ(m.job_count, 0);
    EXPECT_FALSE(m.htc_enabled);
}

TEST(ZbMachine, DestructionReleasesOneReferenceOfEachElement) {
    auto* held = new CountedPartition;   // also held by the test
    held->name = "held";
    // This reference keeps the partition alive past the machine. Without it the machine's release
    // would be the last one, and the display_ref() call after the block would read a deleted
    // object.
    held->get_ref("test");
    auto* only = new CountedPartition;   // held by the machine alone
    only->name = "only";
    auto* sw = new CountedSwitch;
    sw->get_ref("test");
    {
        ZbMachine m;
        // Inserting takes a reference: "held" goes from 1 to 2 and "only" from 0 to 1. Destroying
        // the machine takes one from each, leaving 1 and 0.
        m.partitions.insert_last(held);
        m.partitions.insert_last(only);
        m.switches.insert_last(sw);
        EXPECT_EQ(held->display_ref(), 2);
    }
    EXPECT_EQ(CountedPartition::live, 1);   // "only" went with its last reference
    EXPECT_EQ(held->display_ref(), 1);
    EXPECT_EQ(sw->display_ref(), 1);
    // Drops the last reference, which deletes the partition, so the pointer must not be used after
    // this.
    held->rel_ref("test");
    sw->rel_ref("test");
    EXPECT_EQ(CountedPartition::live, 0);
    EXPECT_EQ(CountedSwitch::live, 0);
}

TEST(ZbPartition, DestructionDeletesItsSwitches) {
    auto* p = new ZbPartition;
    // The test takes no reference of its own here, so nothing else keeps the switches alive once
    // the partition goes.
    p->switches.insert_last(new CountedSwitch);
    p->switches.insert_last(new CountedSwitch);
    p->table().insert("R000", 1);
    EXPECT_EQ(CountedSwitch::live, 2);
    delete p;
    EXPECT_EQ(CountedSwitch::live, 0);
}

TEST(ZbBP, DestructionReleasesItsNodeCardsWithoutDeletingThem) {
    auto* card = new ZbNodeCard;
    card->get_ref("test");
    {
        ZbBP bp;
        bp.node_cards.insert_last(card);
        EXPECT_EQ(card->display_ref(), 2);
    }
    EXPECT_EQ(card->display_ref(), 1);
    card->rel_ref("test");
}

// Builds a machine with at least one element in each list; the caller deletes it. The tests below
// rely on its counts: two base partitions, R000 before R001, each with one node card holding one
// I/O node.
ZbMachine* sample_zb_machine() {
    auto* m = new ZbMachine;
    m->name = "zb1";
    m->size_in_bps = Size3D(2, 1, 1);
    m->cnodes_per_bp = Size3D(8, 8, 8);
    m->job_count = 3;
    m->htc_enabled = true;
    for (const char* id : {"R000", "R001"}) {
        auto* bp = new ZbBP;
        bp->id = id;
        bp->size = Size3D(8, 8, 8);
        auto* card = new ZbNodeCard;
        card->id = "N00";
        card->io_node_count = 1;
        auto* io = new ZbIONode;
        io->id = "J00";
        io->address = "10.2.0.1";
        card->io_nodes.insert_last(io);
        bp->node_cards.insert_last(card);
        m->bps.insert_last(bp);
    }
    m->switches.insert_last(sample_zb_switch("S1"));
    auto* w = new ZbWire;
    w->id = "W1";
    w->from_switch = "S1";
    w->to_switch = "S2";
    m->wires.insert_last(w);
    m->partitions.insert_last(sample_zb_partition("QX-1"));
    return m;
}

Bytes fast_wire_of(Context& c) {
    MemWriter w;
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failure
    // the bytes written so far are still returned.
    EXPECT_TRUE(c.routeFastPath(w.s));
    return w.record();
}

TEST(ZbMachine, FastFormRoundTripsOverEveryChannel) {
    ZbMachine* m = sample_zb_machine();
    Bytes want = fast_wire_of(*m);
    for (auto& ch : all_channels()) {
        SCOPED_TRACE(ch->name());
        ASSERT_TRUE(m->routeFastPath(ch->out()));
        ch->end_record();
        ZbMachine got;
        ASSERT_TRUE(got.routeFastPath(ch->in()));
        // Compares by encoding the decoded machine again, so a field the fast form leaves out
        // would go unnoticed here.
        EXPECT_EQ(hex(fast_wire_of(got)), hex(want));
        // Has to be an ASSERT, since the next lines dereference the first link.
        ASSERT_EQ(got.bps.count(), 2);
        ZbBP* bp = got.bps.list.first_link()->elem;
        ASSERT_EQ(bp->node_cards.count(), 1);
        EXPECT_EQ(bp->node_cards.list.first_link()->elem->io_nodes.count(), 1);
        EXPECT_EQ(got.partitions.list.first_link()->elem->switches.count(), 1);
    }
    delete m;
}

TEST(ZbMachine, TaggedFormIsRefusedAndABasePartitionSwitchedOffIsNotSent) {
    ZbMachine* m = sample_zb_machine();
    MemWriter w;
    EXPECT_FALSE(Element::route_encode(w.s, m));
    ZbBP* first = m->bps.list.first_link()->elem;
    EXPECT_TRUE(first->enableRoute());
    // Turning off R000 makes the encoder pass over it, so the receiver gets one base partition
    // instead of two, and its first is R001.
    first->route_switch = 0;
    EXPECT_FALSE(first->enableRoute());
    MemReader r(fast_wire_of(*m));
    ZbMachine got;
    ASSERT_TRUE(got.routeFastPath(r.s));
    ASSERT_EQ(got.bps.count(), 1);
    EXPECT_EQ(got.bps.list.first_link()->elem->id, "R001");
    delete m;
}

TEST(ZbMachine, TruncatedFastFormFails) {
    ZbMachine* m = sample_zb_machine();
    Bytes full = fast_wire_of(*m);
    delete m;
    // Tries lengths 0, 3, 6 and so on, always below the full size, so the empty input is covered
    // and the complete record never is.
    for (size_t n = 0; n < full.size(); n += 3) {
        MemReader r(Bytes(full.begin(), full.begin() + long(n)));
        ZbMachine got;
        EXPECT_FALSE(got.routeFastPath(r.s)) << n;
    }
}

}  // namespace
