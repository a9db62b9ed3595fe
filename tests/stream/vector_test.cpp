// The stream form of Vector<T>: exact bytes, bounded reads, truncation.
#include <gtest/gtest.h>

#include "support/FakeItems.h"
#include "support/WireTest.h"
#include "stream/ValueElement.h"
#include "stream/RoutableContainer.h"
#include "stream/Vector.h"

namespace {

// Exposes the storage fields the stream form sets.
template <class T>
class Probe : public Vector<T> {
public:
    using Vector<T>::Vector;
    int cap() const { return this->capacity; }
    int inc() const { return this->increment; }
    const T* storage() const { return this->data; }
};

TEST(VectorWire, IntVectorBytes) {
    Vector<int> v(0, 5);
    v.insert(4);
    v.insert(5);
    MemWriter w;
    ASSERT_TRUE(v.route(w.s));
    EXPECT_EQ(hex(w.record()), hex(Xdr().i(2).i(5).i(4).i(5)));
}

TEST(VectorWire, RoundTripsOfEachElementType) {
    Vector<int> ints(0, 3);
    ints.insert(-1);
    ints.insert(7);
    Vector<unsigned> us(0, 2);
    us.insert(0xfffffffeu);
    Vector<uint64_t> longs(0, 4);
    longs.insert(0x0000000500000006ull);
    Vector<string> texts(0, 5);
    texts.insert("abc");
    texts.insert("");
    struct Case {
        const char* name;
        GenericVector* v;
        Bytes wire;
    };
    const Case kCases[] = {
        {"int", &ints, Xdr().i(2).i(3).i(-1).i(7)},
        {"unsigned", &us, Xdr().i(1).i(2).i(-2)},
        {"unsigned long long", &longs, Xdr().i(1).i(4).i(5).i(6)},
        {"string", &texts, Xdr().i(2).i(5).s("abc").s("")},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MemWriter w;
        ASSERT_TRUE(c.v->route(w.s));
        EXPECT_EQ(hex(w.record()), hex(c.wire));
    }
    MemReader r(Xdr().i(2).i(5).s("abc").s(""));
    Vector<string> back(0, 5);
    ASSERT_TRUE(back.route(r.s));
    ASSERT_EQ(back.size(), 2);
    EXPECT_STREQ(back[0].c_str(), "abc");
    EXPECT_STREQ(back[1].c_str(), "");
}

TEST(VectorWire, RefusedCountsFailBeforeAllocating) {
    struct Case {
        const char* name;
        Bytes wire;
    };
    const Case kCases[] = {
        {"negative count", Xdr().i(-1).i(5)},
        {"huge count", Xdr().i(0x7fffffff).i(5)},
        {"beyond the limit", Xdr().i(Vector<int>::kMaxRoutedCount + 1).i(5)},
        {"beyond the record", Xdr().i(1000000).i(5).i(1)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Probe<int> v(2, 5);
        v.insert(9);
        MemReader r(c.wire);
        EXPECT_EQ(v.route(r.s), 0);
        EXPECT_EQ(v.cap(), 2);
        EXPECT_EQ(v.size(), 1);
    }
}

TEST(VectorWire, CountOfZeroEmptiesAVectorWithStorage) {
    Probe<int> v(4, 5);
    v.insert(1);
    MemReader r(Xdr().i(0).i(5));
    ASSERT_TRUE(v.route(r.s));
    EXPECT_EQ(v.cap(), 0);
    EXPECT_EQ(v.size(), 0);
    v[0] = 3;
    EXPECT_EQ(v.size(), 1);
    EXPECT_GE(v.cap(), 1);
}

TEST(VectorWire, IncrementFromThePeer) {
    struct Case {
        const char* name;
        int own;
        int sent;
        int kept;
    };
    const Case kCases[] = {
        {"positive is taken", 5, 9, 9},
        {"zero keeps our own", 3, 0, 3},
        {"negative keeps our own", 3, -4, 3},
        {"zero on a fixed vector still grows", 0, 0, 5},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Probe<int> v(0, c.own);
        MemReader r(Xdr().i(1).i(c.sent).i(8));
        ASSERT_TRUE(v.route(r.s));
        EXPECT_EQ(v.inc(), c.kept);
        EXPECT_EQ(v.cap(), 1);
        v.insert(9);
        EXPECT_EQ(v.size(), 2);
    }
}

// Every cut of a record fails, and the count never claims more than was read.
TEST(VectorWire, EveryTruncatedPrefixFails) {
    const Bytes full = Xdr().i(3).i(5).i(10).i(20).i(30);
    for (size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        Bytes cut(full.begin(), full.begin() + long(n));
        MemReader r(cut);
        Probe<int> v(0, 5);
        EXPECT_EQ(v.route(r.s), 0);
        size_t whole = n >= 8 ? (n - 8) / 4 : 0;
        EXPECT_EQ(v.size(), int(whole));
        for (int i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], 10 * (i + 1));
    }
    MemReader r(full);
    Probe<int> v(0, 5);
    EXPECT_EQ(v.route(r.s), 1);
    EXPECT_EQ(v.size(), 3);
}

TEST(VectorWire, PointerVectorsHoldOnlyWhatWasRead) {
    register_fake_types();
    Vector<Element*> sent(0, 5);
    sent.insert(Element::allocate_int(4));
    sent.insert(nullptr);
    sent.insert(Element::allocate_string("s"));
    MemWriter w;
    ASSERT_TRUE(sent.route(w.s));
    Bytes wire = w.record();
    EXPECT_EQ(hex(wire), hex(Xdr().i(3).i(5).int_elem(4).i(0).str_elem("s")));
    for (int i = 0; i < sent.size(); ++i)
        if (sent[i]) sent[i]->deallocate();

    MemReader r(wire);
    Vector<Element*> back(0, 5);
    ASSERT_TRUE(back.route(r.s));
    ASSERT_EQ(back.size(), 3);
    int v = 0;
    EXPECT_TRUE(back[0]->to_int(v));
    EXPECT_EQ(v, 4);
    EXPECT_EQ(back[1], nullptr);
    EXPECT_TRUE(StringElement::holds(back[2], "s"));
    for (int i = 0; i < back.size(); ++i) Element::dispose(back[i]);

    // Typed pointers take only their own type; a cut leaves no stale slot.
    struct Case {
        const char* name;
        Bytes wire;
        int ok;
        int count;
    };
    const Case kCases[] = {
        {"items", Xdr().i(2).i(5).i(17).i(9001).i(0).i(17).i(9001).i(0), 1, 2},
        {"a wrong type", Xdr().i(2).i(5).i(17).i(9001).i(0).i(17).i(9002).i(0), 0, 1},
        {"an integer", Xdr().i(2).i(5).int_elem(1).i(17).i(9001).i(0), 0, 0},
        {"cut short", Xdr().i(2).i(5).i(17).i(9001).i(0).i(17), 0, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MemReader rr(c.wire);
        Vector<FakeItem*> items(0, 5);
        EXPECT_EQ(items.route(rr.s), c.ok);
        ASSERT_EQ(items.size(), c.count);
        for (int i = 0; i < items.size(); ++i) {
            ASSERT_NE(items[i], nullptr);
            delete items[i];
        }
        EXPECT_EQ(FakeItem::live, 0);
        EXPECT_EQ(FakeOther::live, 0);
    }
}

}  // namespace

namespace {

TEST(RoutableContainer, BaseRoutesNothingAndFails) {
    RoutableContainerBase<std::vector<int>, int> base;
    base.push_back(1);
    MemWriter w;
    EXPECT_EQ(base.route(w.s), 0);
    EXPECT_TRUE(w.record().empty());
}

TEST(RoutableContainer, ValuesRoundTripAndBoundTheirCount) {
    RoutableContainer<std::vector<int>, int> cpus;
    cpus.push_back(3);
    cpus.push_back(7);
    MemWriter w;
    ASSERT_TRUE(cpus.route(w.s));
    const Bytes wire = w.record();
    EXPECT_EQ(hex(wire), hex(Xdr().i(2).i(3).i(7)));
    struct Case {
        const char* name;
        Bytes wire;
        int ok;
        size_t size;
    };
    const Case kCases[] = {
        {"whole", wire, 1, 2},
        {"cut after one", Xdr().i(2).i(3), 0, 1},
        {"negative count", Xdr().i(-1), 0, 1},
        {"huge count", Xdr().i(0x7fffffff).i(1), 0, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MemReader r(c.wire);
        RoutableContainer<std::vector<int>, int> back;
        back.push_back(9);
        EXPECT_EQ(back.route(r.s), c.ok);
        EXPECT_EQ(back.size(), c.size);
    }
}

TEST(RoutableContainer, PointersRoundTripWithoutLeaks) {
    register_fake_types();
    {
        RoutablePtrContainer<std::vector<FakeItem*>, FakeItem> usages;
        FakeItem a("a", 1), b("b", 2);
        usages.push_back(&a);
        usages.push_back(nullptr);
        usages.push_back(&b);
        MemWriter w;
        ASSERT_TRUE(usages.route(w.s));
        const Bytes full = w.record();
        for (size_t n = 0; n <= full.size(); ++n) {
            MemReader r(Bytes(full.begin(), full.begin() + long(n)));
            RoutablePtrContainer<std::vector<FakeItem*>, FakeItem> back;
            int rc = back.route(r.s);
            EXPECT_EQ(rc, n == full.size() ? 1 : 0) << "prefix " << n;
            if (rc) {
                ASSERT_EQ(back.size(), 2u);
                EXPECT_STREQ(back[1]->name.c_str(), "b");
            }
            for (FakeItem* e : back) delete e;
        }
    }
    EXPECT_EQ(FakeItem::live, 0);
}

}  // namespace
