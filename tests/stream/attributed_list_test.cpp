// RoutableAttributedList: pairs on the wire, update modes, version gates, references.
#include <gtest/gtest.h>

#include <string>

#include "support/FakeItems.h"
#include "support/WireTest.h"
#include "log/Printer.h"
#include "stream/PeerVersion.h"
#include "stream/RoutableAttributedList.h"

// The field number under which the tagged form carries the state; tagged_pair() spells out the
// same 9104 in its expected bytes, so the two have to agree.
constexpr QX_Specification kStateField = static_cast<QX_Specification>(9104);

// The attribute of a pair: one state number in both forms.
class FakeStatus : public Context {
public:
    static constexpr int kSubType = 9005;
    // Raised by both constructors and lowered by the destructor, so a count other than zero after
    // a test means that the list leaked an attribute or freed one too often.
    static inline int live = 0;
    FakeStatus() { ++live; }
    explicit FakeStatus(int st) : state(st) { ++live; }
    ~FakeStatus() override { --live; }
    int sub_type() const override { return kSubType; }
    // The tagged form, which names the field before its value. The fast form below sends the bare
    // number, so its reader has to know the layout beforehand.
    int encode(QxStream& s) override { return route_variable(s, kStateField); }
    // Hands out a newly allocated element for its own field and leaves other field numbers to the
    // base class; do_insert divides them the same way in the other direction.
    Element* fetch(QX_Specification field) override {
        return field == kStateField ? Element::allocate_int(state) : Context::fetch(field);
    }
    int do_insert(QX_Specification field, Element* e) override {
        return field == kStateField ? e->to_int(state) : Context::do_insert(field, e);
    }
    // One call serves both directions: the stream decides whether the state is written or read.
    int routeFastPath(QxStream& s) override { return s.route(state); }
    int state = 0;
};

// Tells the list how to find or create a FakeCluster. A specialization has to stand before the
// first use that would instantiate the template for this type, so keep it above the tests.
template <>
struct AttributedListTraits<FakeCluster> {
    static FakeCluster* locate(Element* key) { return ContextListTraits<FakeCluster>::locate(key); }
    static FakeCluster* allocate(Element*) { return new FakeCluster; }
};

namespace {

using Pairs = RoutableAttributedList<FakeItem, FakeStatus>;

class AttributedListTest : public ::testing::Test {
protected:
    void SetUp() override { register_fake_types(); }
    // Runs after the test body, when its local lists are gone, so any object still counted has a
    // reference that was not given back.
    void TearDown() override {
        EXPECT_EQ(FakeItem::live, 0);
        EXPECT_EQ(FakeStatus::live, 0);
    }
};

// Adds new pairs name=value/state; the list holds the only references.
void fill(Pairs& l, std::initializer_list<std::tuple<const char*, int, int>> pairs) {
    // The new objects are not released here, because the list is left as the one that holds them;
    // they go when it drops its references.
    for (auto [n, v, st] : pairs) l.insert_last(new FakeItem(n, v), new FakeStatus(st));
}

// Renders the pairs in list order, for example "a=1/10 b=2/20" for name=value/state. A pair
// without an attribute shows "-", which keeps it distinct from one whose state is 0.
std::string contents(const Pairs& l) {
    std::string s;
    for (auto* c = l.associations().first_link(); c; c = c->next) {
        if (!s.empty()) s += ' ';
        s += std::string(c->elem->object->name.c_str()) + "=" + std::to_string(c->elem->object->value) + "/" +
             (c->elem->attribute ? std::to_string(c->elem->attribute->state) : "-");
    }
    return s;
}

// Key, sub-type, name, value, state. The name appears twice, once as the key element and once as
// the item's own field, and the attribute follows without a sub-type of its own.
Bytes fast_pair(const char* name, int value, int state) {
    return Xdr().str_elem(name).i(FakeItem::kSubType).s(name).i(value).i(state);
}

// After the key come two objects of the same shape: a 17, the sub-type, field numbers each
// followed by a value, and a closing 0. Unlike in the fast form, the attribute's sub-type is on
// the wire too.
Bytes tagged_pair(const char* name, int value, int state) {
    return Xdr()
        .str_elem(name)
        .i(17)
        .i(FakeItem::kSubType)
        .i(9101)
        .str_elem(name)
        .i(9102)
        .int_elem(value)
        .i(0)
        .i(17)
        .i(FakeStatus::kSubType)
        .i(9104)
        .int_elem(state)
        .i(0);
}

// Appends to the Xdr it is given and returns that same object, so calling it twice on one variable
// would add the end key twice.
Xdr& end_key(Xdr& x) { return x.str_elem(".end of attributed list."); }

TEST_F(AttributedListTest, WireFormsAtEachVersion) {
    struct Case {
        const char* name;
        int peer;
        bool fast;
        Bytes wire;
    };
    const Bytes fast_pairs = Xdr().raw(fast_pair("a", 1, 10)).raw(fast_pair("b", 2, 20));
    const Bytes tagged_pairs = Xdr().raw(tagged_pair("a", 1, 10)).raw(tagged_pair("b", 2, 20));
    // The fast form opens with the reference flag 0 and the update mode 1. Peer 150 gets the count
    // 2 after them and no end key; peer 99 gets the count but no flag; peer 212 gets no count and
    // has the end key instead.
    Xdr fast212 = Xdr().i(0).i(1).raw(fast_pairs);
    // The tagged form carries the flag under 2003 and the mode under 2002, and puts 2001 before
    // the pairs. For peer 99 the 2003 field is left out, and the rest stays the same.
    Xdr tagged212 = Xdr().i(17).i(17).i(2003).int_elem(0).i(2002).int_elem(1).i(2001).raw(tagged_pairs);
    Xdr tagged99 = Xdr().i(17).i(17).i(2002).int_elem(1).i(2001).raw(tagged_pairs);
    const Case kCases[] = {
        {"fast 212", 212, true, end_key(fast212)},
        {"fast 150: count, no end key", 150, true, Xdr().i(0).i(1).i(2).raw(fast_pairs)},
        {"fast 99: no reference flag", 99, true, Xdr().i(1).i(2).raw(fast_pairs)},
        {"tagged 212", 212, false, end_key(tagged212).i(0)},
        {"tagged 99: no 2003", 99, false, end_key(tagged99).i(0)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScopedPeerVersion peer(c.peer);
        Pairs l;
        fill(l, {{"a", 1, 10}, {"b", 2, 20}, {"c", 3, 30}});
        // The third item is marked not routable and must be left out. The count sent to older
        // peers is therefore 2 although the list holds 3, since a count of 3 would make the reader
        // expect a pair that does not come.
        l.associations().last_link()->elem->object->routable = 0;
        for (auto& ch : all_channels()) {
            SCOPED_TRACE(ch->name());
            ch->out().listUpdateMode = 1;
            ASSERT_TRUE(c.fast ? l.routeFastPath(ch->out()) : l.route(ch->out()));
            ch->end_record();
            Pairs back;
            ASSERT_TRUE(c.fast ? back.routeFastPath(ch->in()) : back.route(ch->in()));
            EXPECT_EQ(contents(back), "a=1/10 b=2/20");
        }
        // The round trips above would still pass if writer and reader changed in the same way.
        // Comparing the exact bytes pins the format itself.
        MemWriter w;
        w.s.listUpdateMode = 1;
        ASSERT_TRUE(c.fast ? l.routeFastPath(w.s) : l.route(w.s));
        EXPECT_EQ(hex(w.record()), hex(c.wire));
    }
}

// A, B, C receives the pairs of B and D.
TEST_F(AttributedListTest, UpdateModes) {
    struct Case {
        const char* name;
        int mode;
        const char* after;
    };
    // The receiver holds a, b, c and is sent b and d. Mode 0 leaves just the sent pairs; mode 1
    // updates b, adds d and keeps the rest; mode 2 updates b but drops the unknown d.
    const Case kCases[] = {
        {"mode 0", 0, "b=20/200 d=40/400"},
        {"mode 1", 1, "a=1/10 b=20/200 c=3/30 d=40/400"},
        {"mode 2", 2, "a=1/10 b=20/200 c=3/30"},
    };
    for (bool fast : {true, false}) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + (fast ? " fast" : " tagged"));
            Pairs sent;
            fill(sent, {{"b", 20, 200}, {"d", 40, 400}});
            MemoryChannel ch;
            ch.out().listUpdateMode = c.mode;
            ASSERT_TRUE(fast ? sent.routeFastPath(ch.out()) : sent.route(ch.out()));
            ch.end_record();
            Pairs l;
            fill(l, {{"a", 1, 10}, {"b", 2, 20}, {"c", 3, 30}});
            ASSERT_TRUE(fast ? l.routeFastPath(ch.in()) : l.route(ch.in()));
            EXPECT_EQ(contents(l), c.after);
            // The sender still holds its 2 pairs, so the total is 2 plus what the receiver kept.
            // In mode 2 that is 2 + 3 = 5, and a skipped d that was not freed would make it 6.
            EXPECT_EQ(FakeItem::live, 2 + l.count());
            EXPECT_EQ(FakeStatus::live, 2 + l.count());
            for (auto* link = l.associations().first_link(); link; link = link->next) {
                EXPECT_EQ(link->elem->object->display_ref(), 1);
                EXPECT_EQ(link->elem->attribute->display_ref(), 1);
            }
        }
    }
}

TEST_F(AttributedListTest, UnknownPeerReliesOnTheEndKey) {
    // The test sets no peer version, and the record has no count after the flag and the mode. If
    // the reader took a count from here, it would consume the start of the first key.
    MemReader r(end_key(Xdr().i(0).i(1).raw(fast_pair("a", 1, 10))));
    Pairs l;
    ASSERT_TRUE(l.routeFastPath(r.s));
    EXPECT_EQ(contents(l), "a=1/10");
}

TEST_F(AttributedListTest, PairWithoutAttributeTravelsWithAnEmptyOne) {
    Pairs l;
    l.insert_last(new FakeItem("a", 1), nullptr);
    MemoryChannel ch;
    ASSERT_TRUE(l.routeFastPath(ch.out()));
    ch.end_record();
    Pairs back;
    ASSERT_TRUE(back.routeFastPath(ch.in()));
    // The writer fills the gap with a default attribute, so the pair arrives as state 0 and not as
    // "-". Leaving it out would shift the reader by one value, as the fast form has no marker for
    // a missing attribute.
    EXPECT_EQ(contents(back), "a=1/0");
}

TEST_F(AttributedListTest, ReferenceFlagLocatesOrFails) {
    using Clusters = RoutableAttributedList<FakeCluster, FakeStatus>;
    auto* known = new FakeCluster("k1", 0);
    // The test's own reference keeps the cluster alive between the cases and gives the counts a
    // base: 1 outside a list, 2 while a list holds it.
    known->get_ref("registry");
    FakeCluster::known["k1"] = known;
    struct Case {
        const char* name;
        const char* key;
        int ok;
    };
    const Case kCases[] = {
        {"known cluster", "k1", 1},
        {"unknown cluster", "k9", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // With the reference flag set to 1 the key has to match an object that already exists. For
        // "k1" the values that follow are read into that object, so its value goes from 0 to 7;
        // for "k9" nothing is found and the read fails.
        MemReader r(end_key(Xdr().i(1).i(1).str_elem(c.key).i(FakeCluster::kSubType).s(c.key).i(7).i(70)));
        Clusters l;
        ASSERT_EQ(l.routeFastPath(r.s), c.ok);
        // The flag comes before the pairs on the wire, so it is set even when the pair behind it
        // fails.
        EXPECT_EQ(l.referenceFlag, 1);
        if (c.ok) {
            ASSERT_EQ(l.count(), 1);
            EXPECT_EQ(l.associations().first_link()->elem->object, known);
            EXPECT_EQ(known->display_ref(), 2);
            EXPECT_EQ(known->value, 7);
        } else {
            EXPECT_EQ(l.count(), 0);
        }
    }
    // The lists of both cases have gone out of scope, so their references must have been returned.
    EXPECT_EQ(known->display_ref(), 1);
    // The map holds a plain pointer, so it is emptied before the last reference is released.
    FakeCluster::known.clear();
    known->rel_ref("registry");
}

// The fast form names each pair's sub-type; one that is not the object's
// class was read into the object all the same.
TEST_F(AttributedListTest, AFastPairOfAnotherSubTypeFails) {
    struct Case {
        const char* name;
        int mode;
        int sub_type;
        int ok;
    };
    // In the third case mode 2 meets an empty list, so the pair would be skipped; its sub-type has
    // to be checked all the same. The second case names a sub-type that exists but belongs to the
    // attribute's class.
    const Case kCases[] = {
        {"the object's own, added", 1, FakeItem::kSubType, 1},
        {"another, added", 1, FakeStatus::kSubType, 0},
        {"another, skipped", 2, 9999, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MemReader r(end_key(Xdr().i(0).i(c.mode).str_elem("a").i(c.sub_type).s("a").i(1).i(10)));
        Pairs l;
        EXPECT_EQ(l.routeFastPath(r.s), c.ok);
    }
}

TEST_F(AttributedListTest, EveryTruncatedPrefixFailsCleanly) {
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast" : "tagged");
        Pairs sent;
        fill(sent, {{"a", 1, 10}, {"b", 2, 20}});
        MemWriter w;
        ASSERT_TRUE(fast ? sent.routeFastPath(w.s) : sent.route(w.s));
        const Bytes full = w.record();
        // Runs from the empty record up to one byte short of the whole, so a cut falls inside each
        // value and between values. The fixture's counts then show whether a half-read pair was
        // freed.
        for (size_t n = 0; n < full.size(); ++n) {
            MemReader r(Bytes(full.begin(), full.begin() + long(n)));
            Pairs back;
            ASSERT_EQ(fast ? back.routeFastPath(r.s) : back.route(r.s), 0) << "prefix " << n;
        }
    }
}

TEST_F(AttributedListTest, FetchAndInsert) {
    Pairs l;
    EXPECT_EQ(l.insert(QX_ATTRLIST_REFERENCE_FLAG, Element::allocate_int(1)), 1);
    // An unknown field is accepted on insert and ignored, so the flag still has the value set
    // before it. Fetching the same field returns null and logs, as checked below.
    EXPECT_EQ(l.insert(static_cast<QX_Specification>(77), Element::allocate_int(5)), 1);
    EXPECT_EQ(l.referenceFlag, 1);
    Element* e = l.fetch(QX_ATTRLIST_REFERENCE_FLAG);
    int v = 0;
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->to_int(v));
    EXPECT_EQ(v, 1);
    // The fetched element belongs to the caller, who has to give it back.
    e->deallocate();
    ScopedLogCapture cap(D_QUEUES, 0);
    EXPECT_EQ(l.fetch(static_cast<QX_Specification>(77)), nullptr);
    // Both messages carry the full signature with its template arguments, so renaming the class,
    // its parameters or fetch() changes the expected text.
    const std::string op = "virtual Element* AttributedList<Object, Attribute>::fetch(QX_Specification) [with Object = "
                           "FakeItem, Attribute = FakeStatus]";
    EXPECT_EQ(cap.text(), std::string(dprintf_command()) + ": " + op +
                              " does not recognize specification UNKNOWN_SPECIFICATION(77)\n" + dprintf_command() +
                              ": 2539-568 " + op +
                              " is returning a NULL element for specification UNKNOWN_SPECIFICATION(77)\n");
}

TEST_F(AttributedListTest, RemoveGivesBothReferencesBack) {
    Pairs l;
    auto* a = new FakeItem("a", 1);
    auto* st = new FakeStatus(1);
    // These extra references keep both objects alive after the removal, so that their counts can
    // still be read. The list adds one to each, which makes 2, and takes it back on remove.
    a->get_ref("test");
    st->get_ref("test");
    l.insert_last(a, st);
    EXPECT_EQ(a->display_ref(), 2);
    // The label shows who took or returned the last reference: the association's constructor on
    // insert and its destructor on remove. Both references are thus tied to the association's
    // lifetime.
    EXPECT_EQ(a->last_label, "AttributedList<Object, Attribute>::AttributedAssociation::AttributedAssociation(Object&) "
                             "[with Object = FakeItem, Attribute = FakeStatus]");
    EXPECT_EQ(l.remove(*a), 1);
    // The second removal finds no such pair and returns 0, and it must not release anything again:
    // the counts below stay at 1.
    EXPECT_EQ(l.remove(*a), 0);
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(st->display_ref(), 1);
    EXPECT_EQ(a->last_label, "AttributedList<Object, Attribute>::AttributedAssociation::~AttributedAssociation() "
                             "[with Object = FakeItem, Attribute = FakeStatus]");
    a->rel_ref("test");
    st->rel_ref("test");
}

}  // namespace
