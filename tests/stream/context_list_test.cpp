// ContextList<T>: both wire forms at every protocol gate, update modes, refusals, flags.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/FakeItems.h"
#include "support/WireTest.h"
#include "log/Printer.h"
#include "stream/ContextList.h"
#include "stream/PeerVersion.h"
#include "stream/ValueElement.h"

namespace {

using Items = std::vector<std::pair<const char*, int>>;

// The leak check runs in TearDown, when the locals of the test body are already gone, so a list
// that frees its items on destruction passes. A test that keeps a pointer or a reference of its
// own must give it up before it returns.
class ContextListTest : public ::testing::Test {
protected:
    void SetUp() override { register_fake_types(); }
    void TearDown() override {
        EXPECT_EQ(FakeItem::live, 0) << "items leaked or deleted twice";
        EXPECT_EQ(FakeOther::live, 0);
    }
};

// A counting list holding new items.
void fill(ContextList<FakeItem>& l, const Items& items) {
    // The flag goes on before the first insert because only a counting list takes a reference
    // there. A new item starts at 0, so the list then holds its only reference and the item dies
    // with the list.
    l.refCounting = true;
    for (const auto& [n, v] : items) l.insert_last(new FakeItem(n, v));
}

// Renders the list in link order, so a comparison checks order, names and values at once: items a
// and c give "a=1 c=3", an empty list gives "".
std::string contents(ContextList<FakeItem>& l) {
    std::string s;
    for (auto* c = l.list.first_link(); c; c = c->next) {
        if (!s.empty()) s += ' ';
        s += std::string(c->elem->name.c_str()) + "=" + std::to_string(c->elem->value);
    }
    return s;
}

// The fast form writes the key as a string element, then the sub-type and the bare field values.
// It has no field numbers and no closing 0, so reader and writer must agree on the field order.
Bytes fast_entry(const char* name, int value, int sub = FakeItem::kSubType) {
    return Xdr().str_elem(name).i(sub).s(name).i(value);
}

// A whole context element: the tag 17, the sub-type, pairs of field number and element (9101 the
// name, 9102 the value), and a 0 in the place of the next field number that closes it.
Bytes tagged_body(const char* name, int value, int sub = FakeItem::kSubType) {
    return Xdr().i(17).i(sub).i(9101).str_elem(name).i(9102).int_elem(value).i(0);
}

// The name appears twice: as the key the receiving list matches on, and again as field 9101 inside
// the body.
Bytes tagged_entry(const char* name, int value, int sub = FakeItem::kSubType) {
    return Xdr().str_elem(name).raw(tagged_body(name, value, sub));
}

// Runs f with the thread's peer at `version` (kNoPeerVersion: none recorded).
template <class F>
void with_peer(int version, F f) {
    // With no version to record, f runs without any scope object. Otherwise the scope object lives
    // until f returns, so an encode and a decode made inside f see the same version.
    if (version == kNoPeerVersion) {
        f();
    } else {
        ScopedPeerVersion peer(version);
        f();
    }
}

// The fast form at each version gate, written exactly and read back on
// every transport. Item b is not routable: neither written nor counted.
TEST_F(ContextListTest, FastFormAtEachVersion) {
    struct Case {
        const char* name;
        int peer;
        bool empty;
        Bytes wire;
    };
    // The header words are reference flag, owner flag and update mode. Peer 90 gets no reference
    // flag. Peers 150 and 90 get an entry count after the header, while 212 and an unrecorded peer
    // get an end key after the entries. For peer 150 the items a and c give 1 0 0 2 and two
    // entries; the count is 2, not 3, because b is left out.
    const Case kCases[] = {
        {"212 empty", 212, true, Xdr().i(1).i(0).i(0).end_key()},
        {"150 empty", 150, true, Xdr().i(1).i(0).i(0).i(0)},
        {"90 empty", 90, true, Xdr().i(0).i(0).i(0)},
        {"212", 212, false, Xdr().i(1).i(0).i(0).raw(fast_entry("a", 1)).raw(fast_entry("c", 3)).end_key()},
        {"no peer", kNoPeerVersion, false,
         Xdr().i(1).i(0).i(0).raw(fast_entry("a", 1)).raw(fast_entry("c", 3)).end_key()},
        {"150", 150, false, Xdr().i(1).i(0).i(0).i(2).raw(fast_entry("a", 1)).raw(fast_entry("c", 3))},
        {"90", 90, false, Xdr().i(0).i(0).i(2).raw(fast_entry("a", 1)).raw(fast_entry("c", 3))},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        with_peer(c.peer, [&] {
            ContextList<FakeItem> l;
            // A value other than the default 0, so that the reading side shows whether the flag
            // really travelled.
            l.referenceFlag = 1;
            if (!c.empty) {
                fill(l, {{"a", 1}, {"b", 2}, {"c", 3}});
                l.list.first_link()->next->elem->routable = 0;
            }
            // The memory writer pins the exact bytes first; the channels below then only have to
            // prove that the same form survives a real write and read.
            MemWriter w;
            ASSERT_TRUE(l.routeFastPath(w.s));
            EXPECT_EQ(hex(w.record()), hex(c.wire));
            for (auto& ch : all_channels()) {
                SCOPED_TRACE(ch->name());
                ASSERT_TRUE(l.routeFastPath(ch->out()));
                // The record has to be complete before the same channel is read back.
                ch->end_record();
                ContextList<FakeItem> back;
                // The decode makes new items. Counting gives the list the reference that frees
                // them when it goes out of scope.
                back.refCounting = true;
                ASSERT_TRUE(back.routeFastPath(ch->in()));
                EXPECT_EQ(contents(back), c.empty ? "" : "a=1 c=3");
                // Peer 90 is sent no reference flag, so the reader keeps its default 0 although
                // the sender had 1.
                EXPECT_EQ(back.referenceFlag, c.peer == 90 ? 0 : 1);
            }
        });
    }
}

// The tagged form: [5004] 5003 5002 5001, key and whole element per entry,
// the end key, and the context's closing field number.
TEST_F(ContextListTest, TaggedFormAtEachVersion) {
    struct Case {
        const char* name;
        int peer;
        Bytes wire;
    };
    // Field 5003 is the owner flag and 5002 the update mode, each followed by an integer element.
    // 5001 has no single value after it: the entries follow directly until the end key.
    const Bytes flags = Xdr().i(5003).int_elem(0).i(5002).int_elem(0).i(5001);
    const Bytes entries = Xdr().raw(tagged_entry("a", 1)).raw(tagged_entry("c", 3)).end_key().i(0);
    // Only field 5004, the reference flag, depends on the version. Unlike the fast form, the
    // tagged form ends with the end key for peers 150 and 90 too and carries no entry count.
    const Case kCases[] = {
        {"212", 212, Xdr().i(17).i(17).i(5004).int_elem(1).raw(flags).raw(entries)},
        {"150", 150, Xdr().i(17).i(17).i(5004).int_elem(1).raw(flags).raw(entries)},
        {"90", 90, Xdr().i(17).i(17).raw(flags).raw(entries)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        with_peer(c.peer, [&] {
            ContextList<FakeItem> l;
            l.referenceFlag = 1;
            fill(l, {{"a", 1}, {"b", 2}, {"c", 3}});
            // The tagged encode has to leave out an item that is not routable just as the fast one
            // does, so the wire holds a and c alone.
            l.list.first_link()->next->elem->routable = 0;
            MemWriter w;
            ASSERT_TRUE(l.route(w.s));
            EXPECT_EQ(hex(w.record()), hex(c.wire));
            for (auto& ch : all_channels()) {
                SCOPED_TRACE(ch->name());
                ASSERT_TRUE(l.route(ch->out()));
                ch->end_record();
                ContextList<FakeItem> back;
                back.refCounting = true;
                ASSERT_TRUE(back.route(ch->in()));
                EXPECT_EQ(contents(back), "a=1 c=3");
                EXPECT_EQ(back.referenceFlag, c.peer == 90 ? 0 : 1);
            }
        });
    }
}

TEST_F(ContextListTest, StreamOverridesDecideTheWrittenFlags) {
    struct Case {
        const char* name;
        int ref_override;
        int owner_override;
        int ref_written;
        int owner_written;
    };
    // An override of 0 writes 0, 2 lets the list's own flag through, and another non-zero value
    // writes 1 rather than itself. With the list at reference 1 and owner 0, the pair 0 and 5
    // gives 0 and 1, while 2 and 2 gives the list's own 1 and 0.
    const Case kCases[] = {
        {"0 and 5", 0, 5, 0, 1},
        {"both 2", 2, 2, 1, 0},
        {"7 and 0", 7, 0, 1, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ContextList<FakeItem> l;
        // The two flags differ so that "both 2" shows each word coming from its own flag, and so
        // that 0 and 5 visibly turn both of them round.
        l.referenceFlag = 1;
        l.owner = 0;
        MemWriter fast;
        fast.s.refFlagOverride = c.ref_override;
        fast.s.ownerOverride = c.owner_override;
        ASSERT_TRUE(l.routeFastPath(fast.s));
        // Encoding reads the override but must not use it up or rewrite it: 5 stays 5 on the
        // stream although 1 was written.
        EXPECT_EQ(fast.s.refFlagOverride, c.ref_override);
        EXPECT_EQ(fast.s.ownerOverride, c.owner_override);
        // The list is empty, so the end key follows the three header words at once. The third word
        // is the stream's update mode, 0 here because the test leaves it alone.
        EXPECT_EQ(hex(fast.record()), hex(Xdr().i(c.ref_written).i(c.owner_written).i(0).end_key()));

        MemWriter tagged;
        tagged.s.refFlagOverride = c.ref_override;
        tagged.s.ownerOverride = c.owner_override;
        ASSERT_TRUE(l.route(tagged.s));
        EXPECT_EQ(tagged.s.refFlagOverride, c.ref_override);
        // The same two flags in the tagged form, as fields 5004 and 5003, followed by mode 0 in
        // 5002 and an entry section that holds nothing but its end key.
        EXPECT_EQ(hex(tagged.record()), hex(Xdr()
                                                .i(17)
                                                .i(17)
                                                .i(5004)
                                                .int_elem(c.ref_written)
                                                .i(5003)
                                                .int_elem(c.owner_written)
                                                .i(5002)
                                                .int_elem(0)
                                                .i(5001)
                                                .end_key()
                                                .i(0)));
    }
}

// Incoming b=20 and d=40 against a receiving list a, b, c.
TEST_F(ContextListTest, UpdateModesOnAnExistingList) {
    struct Case {
        const char* name;
        int mode;
        const char* after;
    };
    // Entries are matched by key. In mode 1, b finds its item and changes 2 to 20 in place, while
    // d finds none and is appended. In mode 2 the unmatched d is read and dropped. In mode 7
    // nothing is matched, so a second b is appended behind the old one.
    const Case kCases[] = {
        {"mode 0 replaces", 0, "b=20 d=40"},
        {"mode 1 updates and adds", 1, "a=1 b=20 c=3 d=40"},
        {"mode 2 only updates", 2, "a=1 b=20 c=3"},
        {"other modes add everything", 7, "a=1 b=2 c=3 b=20 d=40"},
    };
    for (bool fast : {true, false}) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + (fast ? " (fast)" : " (tagged)"));
            ContextList<FakeItem> sent;
            fill(sent, {{"b", 20}, {"d", 40}});
            MemoryChannel ch;
            // The mode is set on the sending stream only. It travels in the record, and the
            // receiver acts on what it reads there.
            ch.out().listUpdateMode = c.mode;
            ASSERT_TRUE(fast ? sent.routeFastPath(ch.out()) : sent.route(ch.out()));
            ch.end_record();
            ContextList<FakeItem> l;
            fill(l, {{"a", 1}, {"b", 2}, {"c", 3}});
            ASSERT_TRUE(fast ? l.routeFastPath(ch.in()) : l.route(ch.in()));
            EXPECT_EQ(contents(l), c.after);
            // The sender holds 2 items and the rest must all be in the list. In mode 0 that is 2 +
            // 2, so the three replaced items are gone; in mode 2 it is 2 + 3, so the item built
            // for d was freed as well.
            EXPECT_EQ(FakeItem::live, 2 + l.count());
        }
    }
}

// Mode 0 empties the receiving list by its own flags, whatever owner flag
// the sender wrote: an owning list deletes, a counting one gives its
// references back, and a list that owns nothing deletes nothing.
TEST_F(ContextListTest, ModeZeroFollowsTheReceiversOwnerFlag) {
    // The sent owner flag is the opposite of the receiver's in each case, so a decode that
    // followed the wire instead of the list's own flag would give the wrong outcome.
    struct Case {
        const char* name;
        int sent_owner;
        int own;          // the receiving list's owner flag
        bool counting;
        bool alive_after;   // the three elements the list held
    };
    const Case kCases[] = {
        {"owning, not counting: deleted", 0, 1, false, false},
        {"not owning, not counting, the sender owns: kept", 1, 0, false, true},
        {"not owning, counting: released", 1, 0, true, true},
        {"owning, counting: released", 0, 1, true, true},
    };
    for (bool fast : {true, false}) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + (fast ? " (fast)" : " (tagged)"));
            // Nothing is inserted here: the record has only flags and mode 0, and whatever happens
            // to the receiver's elements comes from the clearing alone.
            ContextList<FakeItem> sent;
            sent.owner = c.sent_owner;
            MemoryChannel ch;
            ASSERT_TRUE(fast ? sent.routeFastPath(ch.out()) : sent.route(ch.out()));
            ch.end_record();

            std::vector<FakeItem*> held;
            ContextList<FakeItem> l;
            l.owner = c.own;
            l.refCounting = c.counting;
            for (const char* n : {"a", "b", "c"}) {
                auto* it = new FakeItem(n, 0);
                // The test's own reference. With the list's it makes 2, so the clearing leaves 1
                // and the item can still be inspected; without it the list's release would delete
                // the item.
                if (c.counting) it->get_ref("test");
                held.push_back(it);
                l.insert_last(it);
            }
            ASSERT_TRUE(fast ? l.routeFastPath(ch.in()) : l.route(ch.in()));
            EXPECT_EQ(l.count(), 0);
            // The decode reads the sender's owner flag but does not store it over the list's own.
            EXPECT_EQ(l.owner, c.own);
            EXPECT_EQ(FakeItem::live, c.alive_after ? 3 : 0);
            // After a deletion the pointers in held are dangling, so they must not be touched.
            if (!c.alive_after) continue;
            for (FakeItem* it : held) {
                // Nobody counted this item, so no release can free it. The list did not own it
                // either, which leaves a plain delete to the test.
                if (!c.counting) {
                    delete it;
                    continue;
                }
                EXPECT_EQ(it->display_ref(), 1);
                // The item keeps the label of its last reference call. The full text is compared,
                // so it shows that the release came from clearList and not from another path.
                EXPECT_EQ(it->last_label, "void ContextList<Object>::clearList() [with Object = FakeItem]");
                it->rel_ref("test");
            }
        }
    }
}

// An owning list that does not count keeps owning what its decode made when
// the sender says it owns nothing: the elements go with the list.
TEST_F(ContextListTest, AnOwningListDeletesWhatItsDecodeMade) {
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast" : "tagged");
        ContextList<FakeItem> sent;
        fill(sent, {{"a", 1}, {"b", 2}});
        sent.owner = 0;
        MemoryChannel ch;
        // Mode 1 adds the entries to the empty list by the matching path rather than by the
        // clearing one.
        ch.out().listUpdateMode = 1;
        ASSERT_TRUE(fast ? sent.routeFastPath(ch.out()) : sent.route(ch.out()));
        ch.end_record();
        {
            // Reference counting stays off, so the owner flag alone decides whether the decoded
            // items are freed at the end of this block.
            ContextList<FakeItem> l;
            l.owner = 1;
            ASSERT_TRUE(fast ? l.routeFastPath(ch.in()) : l.route(ch.in()));
            EXPECT_EQ(contents(l), "a=1 b=2");
            EXPECT_EQ(l.owner, 1);
            // The sender's two items and the two that the decode made.
            EXPECT_EQ(FakeItem::live, 4);
        }
        EXPECT_EQ(FakeItem::live, 2);   // the sender's two
    }
}

// An item whose name or value arrives as a context drops that context.
TEST_F(ContextListTest, ContextValuesOfItemFieldsAreDisposedOf) {
    struct Case {
        const char* name;
        int field;
        bool ok;
    };
    const Case kCases[] = {
        {"name", 9101, true},
        {"value", 9102, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // An item whose single field holds an empty context of another type: 17, the sub-type and
        // its closing 0. The last 0 closes the item itself.
        Bytes wire = Xdr().i(17).i(FakeItem::kSubType).i(c.field).i(17).i(FakeOther::kSubType).i(0).i(0);
        MemReader r(wire);
        Element* e = nullptr;
        // A context in place of the name is tolerated and the item still decodes; in place of the
        // value it makes the whole decode fail. Both ways the inner object has been built by then
        // and has to be freed.
        EXPECT_EQ(Element::route_decode(r.s, e) != 0, c.ok);
        EXPECT_EQ(FakeOther::live, 0);
        // Frees the item of the accepted case. The refused case gets here too, with nothing left
        // to free.
        Element::dispose(e);
    }
}

// A peer names a type the list cannot hold: the decode fails and the list
// keeps exactly what it had.
TEST_F(ContextListTest, WrongAndUnknownSubTypesAreRefused) {
    struct Case {
        const char* name;
        bool fast;
        Bytes wire;
    };
    // Mode 1 matters in these records: mode 0 would empty the list before the bad entry is
    // reached. The key x matches nothing in the list, so the decoder has to build an object from
    // the sub-type it was sent. The tagged records leave out 5004 and 5003, which a decode does
    // not require.
    const Case kCases[] = {
        {"fast: another type", true, Xdr().i(1).i(0).i(1).raw(fast_entry("x", 1, FakeOther::kSubType)).end_key()},
        {"fast: unknown type", true, Xdr().i(1).i(0).i(1).raw(fast_entry("x", 1, 4711)).end_key()},
        {"fast: plain context", true, Xdr().i(1).i(0).i(1).raw(fast_entry("x", 1, 17)).end_key()},
        {"tagged: another type", false,
         Xdr().i(17).i(17).i(5002).int_elem(1).i(5001).str_elem("x").i(17).i(FakeOther::kSubType).i(0).end_key().i(0)},
        {"tagged: unknown type", false,
         Xdr().i(17).i(17).i(5002).int_elem(1).i(5001).str_elem("x").i(17).i(4711).i(0).end_key().i(0)},
        {"tagged: not a context", false,
         Xdr().i(17).i(17).i(5002).int_elem(1).i(5001).str_elem("x").int_elem(5).end_key().i(0)},
        {"tagged: null body", false,
         Xdr().i(17).i(17).i(5002).int_elem(1).i(5001).str_elem("x").i(0).end_key().i(0)},
        {"tagged: null key", false, Xdr().i(17).i(17).i(5002).int_elem(1).i(5001).i(0).i(0)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ContextList<FakeItem> l;
        fill(l, {{"a", 1}});
        MemReader r(c.wire);
        EXPECT_EQ(c.fast ? l.routeFastPath(r.s) : l.route(r.s), 0);
        EXPECT_EQ(contents(l), "a=1");
        // The one live item is the list's own a, so nothing built for the refused entry is left
        // over.
        EXPECT_EQ(FakeItem::live, 1);
    }
}

// Any cut of a record fails without a crash, a leak or a half-built entry.
TEST_F(ContextListTest, EveryTruncatedPrefixFailsCleanly) {
    for (int peer : {212, 150, 90}) {
        for (bool fast : {true, false}) {
            SCOPED_TRACE(std::to_string(peer) + (fast ? " fast" : " tagged"));
            with_peer(peer, [&] {
                // Nodes carry a list of their own, so the cuts also fall inside a nested list and
                // inside the items of that list.
                ContextList<FakeNode> sent;
                sent.refCounting = true;
                for (const char* n : {"p", "q"}) {
                    auto* node = new FakeNode;
                    node->name = n;
                    node->inner.insert_last(new FakeItem("i", 1));
                    sent.insert_last(node);
                }
                MemWriter w;
                ASSERT_TRUE(fast ? sent.routeFastPath(w.s) : sent.route(w.s));
                const Bytes full = w.record();
                // Runs from the empty record up to one byte short of the full one. Even that last
                // cut must fail: the record ends in an end key, a closing 0 or the last of a
                // counted number of entries, and the reader needs each of these whole.
                for (size_t n = 0; n < full.size(); ++n) {
                    MemReader r(Bytes(full.begin(), full.begin() + long(n)));
                    ContextList<FakeNode> back;
                    back.refCounting = true;
                    ASSERT_EQ(fast ? back.routeFastPath(r.s) : back.route(r.s), 0) << "prefix " << n;
                    // Entries finished before the cut may stay in the list, so the count is not
                    // checked, only that no link was added without its element.
                    for (auto* c = back.list.first_link(); c; c = c->next) ASSERT_NE(c->elem, nullptr);
                }
                // The uncut record must decode; otherwise the failures above could come from a bad
                // record rather than from the cut.
                MemReader r(full);
                ContextList<FakeNode> back;
                back.refCounting = true;
                ASSERT_TRUE(fast ? back.routeFastPath(r.s) : back.route(r.s));
                ASSERT_EQ(back.count(), 2);
                EXPECT_EQ(back.list.first_link()->elem->inner.count(), 1);
            });
        }
    }
}

// Damaged records (bytes overwritten at random, seeded) decode or fail, but
// never crash or leak: the decoders a fuzz target would drive.
TEST_F(ContextListTest, DamagedRecordsNeverCrashOrLeak) {
    ContextList<FakeNode> sent;
    sent.refCounting = true;
    for (const char* n : {"p", "q", "r"}) {
        auto* node = new FakeNode;
        node->name = n;
        node->inner.insert_last(new FakeItem("i", 1));
        node->inner.insert_last(new FakeItem("j", 2));
        sent.insert_last(node);
    }
    // A fixed seed makes each run damage the same words, so a failure can be repeated.
    uint32_t seed = 12345;
    auto rnd = [&seed] {
        // The unsigned arithmetic wraps by definition. The shift drops the lowest bits, which
        // repeat after very few steps in a generator of this kind.
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    // Values that mean something to the decoders: the tags 17, 29 and 55 for context, integer and
    // string, list fields such as 5001 and 5002, and edges for counts and lengths such as -1 and
    // 0x7fffffff.
    const int32_t kNasty[] = {0, 1, -1, 17, 29, 55, 5001, 5002, 9001, 9003, 0x7fffffff};
    for (bool fast : {true, false}) {
        MemWriter w;
        ASSERT_TRUE(fast ? sent.routeFastPath(w.s) : sent.route(w.s));
        const Bytes full = w.record();
        // A leak in one of these rounds shows only in TearDown, as a live count above 0, and does
        // not tell which round made it.
        for (int round = 0; round < 400; ++round) {
            Bytes damaged = full;
            for (int k = 0; k < 3; ++k) {
                // Picks the start of a whole four-byte word. In a record of 100 bytes the index is
                // 0 to 24, so the start is at most 96 and the last byte written is 99.
                size_t at = (rnd() % (damaged.size() / 4)) * 4;
                int32_t v = rnd() % 2 ? kNasty[rnd() % std::size(kNasty)] : int32_t(rnd());
                // Stores the value with its highest byte first, as the wire has it: 17 becomes 00
                // 00 00 11 in hexadecimal.
                for (int b = 0; b < 4; ++b) damaged[at + b] = uint8_t(uint32_t(v) >> (24 - 8 * b));
            }
            MemReader r(damaged);
            // A fresh list for each round. The result of the decode is ignored because a damaged
            // word may be plain data, such as an item's value, and leave the record valid.
            ContextList<FakeNode> back;
            back.refCounting = true;
            (void)(fast ? back.routeFastPath(r.s) : back.route(r.s));
        }
    }
    sent.clearList();
}

// For a peer at 150 the count in the header limits the reading, but an end key met earlier ends
// the list as well, and both count as success.
TEST_F(ContextListTest, OldFastListsEndByCountOrEndKey) {
    ScopedPeerVersion peer(150);
    struct Case {
        const char* name;
        Bytes wire;
        const char* after;
    };
    // Each header is 1 0 1 and then the count. A count of 1 stops after a and leaves b unread. A
    // count of 3 with an end key after a gives one entry and no error, and -3 reads no entry, just
    // like 0.
    const Case kCases[] = {
        {"count 0 reads only the header", Xdr().i(1).i(0).i(1).i(0), ""},
        {"negative count", Xdr().i(1).i(0).i(1).i(-3), ""},
        {"count 1 stops after one", Xdr().i(1).i(0).i(1).i(1).raw(fast_entry("a", 1)).raw(fast_entry("b", 2)), "a=1"},
        {"end key inside", Xdr().i(1).i(0).i(1).i(3).raw(fast_entry("a", 1)).end_key(), "a=1"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ContextList<FakeItem> l;
        l.refCounting = true;
        MemReader r(c.wire);
        ASSERT_TRUE(l.routeFastPath(r.s));
        EXPECT_EQ(contents(l), c.after);
    }
}

TEST_F(ContextListTest, FastHeaderFailureSetsModeOne) {
    ContextList<FakeItem> l;
    // The record holds the reference flag only, so the read fails at the owner flag, before an
    // update mode has arrived.
    MemReader r(Xdr().i(1));
    // Starts at 0 so that the 1 found afterwards can only have been set by the failing decode.
    r.s.listUpdateMode = 0;
    EXPECT_EQ(l.routeFastPath(r.s), 0);
    EXPECT_EQ(r.s.listUpdateMode, 1);
}

// The mode of a list nested in an element is that list's own; the outer
// list keeps its mode for its later entries and the stream its mode after.
TEST_F(ContextListTest, NestedListLeavesTheOuterModeAlone) {
    // Builds one outer entry: the key, then a node with its name in 9101 and a tagged list in 9103
    // that has its own mode and one item i=9. Of the two closing zeros the first ends the inner
    // list, the second the node.
    auto node = [](const char* name, int inner_mode) {
        return Xdr()
            .str_elem(name)
            .i(17)
            .i(FakeNode::kSubType)
            .i(9101)
            .str_elem(name)
            .i(9103)
            .i(17)
            .i(17)
            .i(5002)
            .int_elem(inner_mode)
            .i(5001)
            .raw(tagged_entry("i", 9))
            .end_key()
            .i(0)
            .i(0);
    };
    // The outer mode is 1 and both inner modes are 0. The order matters: p's inner list has been
    // read when q is looked up, so a mode 0 left behind by it would keep q from being matched.
    Bytes wire = Xdr().i(17).i(17).i(5002).int_elem(1).i(5001).raw(node("p", 0)).raw(node("q", 0)).end_key().i(0);
    ContextList<FakeNode> l;
    l.refCounting = true;
    auto* q = new FakeNode;
    q->name = "q";
    l.insert_last(q);
    MemReader r(wire);
    // 5 is neither the outer mode 1 nor the inner mode 0, so finding it afterwards proves that the
    // stream's mode was put back.
    r.s.listUpdateMode = 5;
    ASSERT_TRUE(l.route(r.s));
    EXPECT_EQ(r.s.listUpdateMode, 5);
    ASSERT_EQ(l.count(), 2);   // q was matched (mode 1), p added
    // The entry p came first on the wire but was appended, so the item that was there before keeps
    // the first place and is still the same object.
    EXPECT_EQ(l.list.first_link()->elem, q);
    EXPECT_EQ(q->inner.count(), 1);
}

TEST_F(ContextListTest, FetchAndInsertOfTheFlags) {
    ContextList<FakeItem> l;
    ScopedLogCapture cap(D_ALWAYS, 0);
    EXPECT_EQ(l.insert(QX_CTXLIST_OWNER, Element::allocate_int(1)), 1);
    EXPECT_EQ(l.insert(QX_CTXLIST_REFERENCE_FLAG, Element::allocate_int(1)), 1);
    EXPECT_EQ(l.owner, 1);
    EXPECT_EQ(l.referenceFlag, 1);
    // Fetch hands out an element that the caller has to free, hence the deallocate below.
    Element* e = l.fetch(QX_CTXLIST_OWNER);
    int v = 0;
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->to_int(v));
    EXPECT_EQ(v, 1);
    e->deallocate();
    // Known flags pass through insert and fetch without a word in the log.
    EXPECT_EQ(cap.text(), "");

    // The entries cannot be fetched as a single value: the answer is null, with one line in the
    // log.
    EXPECT_EQ(l.fetch(QX_CTXLIST_ELEMENTS), nullptr);
    EXPECT_EQ(cap.text(), std::string(dprintf_command()) +
                              ": 2539-591 CONTEXT_LIST_ELEMENTS (5001) not recognized by fetch()\n");
    cap.clear();

    // Logged only: a peer's unknown fields must not reach standard error.
    testing::internal::CaptureStderr();
    auto* dropped = new FakeItem("gone", 0);
    // An unknown field is answered with 1, as if it had been stored, so it does not fail the
    // caller. The item is freed all the same, which the live count in TearDown confirms.
    EXPECT_EQ(l.insert(static_cast<QX_Specification>(4711), dropped), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(cap.text(), std::string(dprintf_command()) +
                              ": 2539-592 UNKNOWN_SPECIFICATION (4711) not recognized by insert()\n");
    EXPECT_EQ(l.owner, 1);
}

TEST_F(ContextListTest, TaggedEncodeTracesItsFlags) {
    ContextList<FakeItem> l;
    ScopedLogCapture cap(D_ROUTE, 0);
    MemWriter w;
    ASSERT_TRUE(l.route(w.s));
    const std::string sig = "int ContextList<Object>::encode(QxStream&) [with Object = FakeItem]";
    // The whole captured text is compared, so it fixes the order, 5004 before 5003, and also that
    // the update mode and the entries leave no trace line.
    EXPECT_EQ(cap.text(), std::string(dprintf_command()) + ": Routed CONTEXT_LIST_REFERENCE_FLAG (5004) in " + sig +
                              "\n" + dprintf_command() + ": Routed CONTEXT_LIST_OWNER (5003) in " + sig + "\n");
}

// The statement runs in a child process that dies, so the list and the element made there need no
// cleanup here. The test does without the fixture.
TEST(ContextListDeathTest, InsertOfTheElementsIsAProgramError) {
    EXPECT_DEATH(
        {
            ContextList<FakeItem> l;
            l.insert(QX_CTXLIST_ELEMENTS, Element::allocate_int(0));
        },
        "never set through insert");
}

TEST_F(ContextListTest, ReferenceLabelsAndRemoval) {
    struct Case {
        const char* name;
        int owner;
        bool counting;
        bool use_destroy;
        int alive;   // of two items the test also holds when counting
    };
    // A destroy without counting only unlinks, even on an owning list, so both items live on and
    // the test deletes them. A clearList on the same list deletes both. With counting the two
    // calls act alike: each gives back one reference, and the test's own keeps the items alive.
    const Case kCases[] = {
        {"destroy on an owning list deletes nothing", 1, false, true, 2},
        {"clearList on an owning list deletes", 1, false, false, 0},
        {"destroy releases", 1, true, true, 2},
        {"clearList releases a counted element", 1, true, false, 2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<FakeItem*> held;
        {
            ContextList<FakeItem> l;
            l.owner = c.owner;
            l.refCounting = c.counting;
            for (int i = 0; i < 2; ++i) {
                auto* it = new FakeItem("x", i);
                if (c.counting) it->get_ref("test");
                held.push_back(it);
                l.insert_last(it);
                if (c.counting) {
                    // One reference is the test's and one was taken by insert_last.
                    EXPECT_EQ(it->display_ref(), 2);
                    EXPECT_EQ(it->last_label,
                              "void ContextList<Object>::insert_last(Object*, typename UiList<Element>::cursor_t&) "
                              "[with Object = FakeItem]");
                }
            }
            if (c.use_destroy) {
                // The cursor is passed by reference: destroy starts from the first link, empties
                // the list and leaves the cursor null.
                ContextList<FakeItem>::cursor_t cur = l.list.first_link();
                l.destroy(cur);
                EXPECT_EQ(cur, nullptr);
            } else {
                l.clearList();
            }
            EXPECT_EQ(l.count(), 0);
            EXPECT_EQ(FakeItem::live, c.alive);
        }
        // Checked again once the list itself is gone: its destructor must not free or release the
        // removed items a second time.
        EXPECT_EQ(FakeItem::live, c.alive);
        for (FakeItem* it : held) {
            // In the case with no survivors the pointers are dangling, so the loop must end before
            // it uses one.
            if (!c.alive) break;
            if (c.counting) {
                EXPECT_EQ(it->display_ref(), 1);
                const char* destroyed =
                    "void ContextList<Object>::destroy(typename UiList<Element>::cursor_t&) [with Object = FakeItem]";
                const char* cleared = "void ContextList<Object>::clearList() [with Object = FakeItem]";
                EXPECT_EQ(it->last_label, c.use_destroy ? destroyed : cleared);
                it->rel_ref("test");
            } else {
                delete it;
            }
        }
    }
}

// With referenceFlag set, unmatched keys resolve to the clusters the
// process holds; the rest are new objects.
TEST_F(ContextListTest, ClusterListsLocateExistingObjects) {
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast" : "tagged");
        auto* known = new FakeCluster("k1", 0);
        // This reference stands for the process holding the cluster. It keeps the object alive
        // after the list has released it.
        known->get_ref("registry");
        FakeCluster::known["k1"] = known;

        ContextList<FakeCluster> sent;
        sent.refCounting = true;
        // Set on the sender only. The flag reaches the receiver in the record and turns on the
        // lookup there.
        sent.referenceFlag = 1;
        // The sender has its own k1, a different object from the known one, with 5 where the known
        // one has 0.
        sent.insert_last(new FakeCluster("k1", 5));
        sent.insert_last(new FakeCluster("k2", 6));
        MemoryChannel ch;
        ch.out().listUpdateMode = 1;
        ASSERT_TRUE(fast ? sent.routeFastPath(ch.out()) : sent.route(ch.out()));
        ch.end_record();

        {
            ContextList<FakeCluster> l;
            l.refCounting = true;
            ASSERT_TRUE(fast ? l.routeFastPath(ch.in()) : l.route(ch.in()));
            ASSERT_EQ(l.count(), 2);
            // The receiver's list was empty, so the key matched nothing in it; the object was
            // found among the known clusters and linked instead of a new one.
            EXPECT_EQ(l.list.first_link()->elem, known);
            // The entry is decoded into the shared object, so other holders of the cluster see the
            // new value too.
            EXPECT_EQ(known->value, 5);
            // The registry's reference and the one the list took for its link.
            EXPECT_EQ(known->display_ref(), 2);
            const char* label = fast ? "int ContextList<Object>::decodeFastPath(QxStream&) [with Object = FakeCluster]"
                                     : "int ContextList<Object>::decode(QX_Specification, QxStream&) [with Object "
                                       "= FakeCluster]";
            EXPECT_EQ(known->last_label, label);
            EXPECT_NE(l.list.last_link()->elem, known);
        }
        EXPECT_EQ(known->display_ref(), 1);
        // The map holds a bare pointer, so it is emptied before the release below deletes the
        // object.
        FakeCluster::known.clear();
        known->rel_ref("registry");
    }
}

}  // namespace
