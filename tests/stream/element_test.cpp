// Elements and contexts: defaults, reference counts, factories and the element wire form.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/FakeItems.h"
#include "support/WireTest.h"
#include "log/Printer.h"
#include "stream/ArrayElement.h"
#include "stream/Context.h"
#include "stream/ContextFactory.h"
#include "stream/Ref.h"
#include "stream/ValueElement.h"
#include "stream/Vector.h"

namespace {

// The least an element can be: every other operation is the base's.
class BareElement : public Element {
public:
    static inline int live = 0;
    BareElement() { ++live; }
    ~BareElement() override { --live; }
    int type() const override { return QX_INTEGER; }
    void clear() override {}
    int route_body(QxStream&) override { return 1; }
};

// The live count lets a test see that an integer element was freed without touching its memory.
class CountedInt : public IntElement {
public:
    static inline int live = 0;
    explicit CountedInt(int v) : IntElement(v) { ++live; }
    ~CountedInt() override { --live; }
};

class Counted : public Context {
public:
    static inline int live = 0;
    Counted() { ++live; }
    ~Counted() override { --live; }
};

// A failed conversion answers 0 and leaves the caller's variable as it was, so a default set
// beforehand survives. The string conversion has no such answer: it returns an empty text.
TEST(Element, BaseDefaultsLeaveTheTargetAlone) {
    BareElement e;
    int i = 7;
    int64_t l = 8;
    double d = 9.5;
    string s = "text";
    EXPECT_EQ(e.to_int(i), 0);
    EXPECT_EQ(e.to_int64(l), 0);
    EXPECT_EQ(e.to_float(d), 0);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(l, 8);
    EXPECT_EQ(d, 9.5);
    EXPECT_STREQ(e.to_string(s).c_str(), "");
    EXPECT_EQ(e.sub_type(), e.type());
    EXPECT_STREQ(e.type_name(), "Integer");
    // The base copy returns the element itself, not a second object, so a caller must not free
    // both.
    EXPECT_EQ(e.copy(), &e);
    EXPECT_EQ(e.arithmetic(&e, static_cast<Operator>(0)), nullptr);
    EXPECT_EQ(e.unary_minus(), nullptr);
}

TEST(Element, DeallocateFreesValueElementsButNotContexts) {
    Element* i = new CountedInt(3);
    ASSERT_EQ(CountedInt::live, 1);
    i->deallocate();
    EXPECT_EQ(CountedInt::live, 0);

    auto* c = new Counted;
    // On a context deallocate does nothing, whatever the count: here the count is 0 and the object
    // still lives. It has to be deleted directly or through its last release.
    c->deallocate();
    EXPECT_EQ(Counted::live, 1);
    EXPECT_EQ(c->display_ref(), 0);
    delete c;
}

TEST(Context, Defaults) {
    Context c;
    EXPECT_EQ(c.type(), 17);
    EXPECT_EQ(c.sub_type(), 17);
    EXPECT_STREQ(c.type_name(), "Context");
    EXPECT_EQ(c.verify_content(), 1);
    EXPECT_EQ(c.fetch_reference(nullptr), 0);
    EXPECT_EQ(c.display_ref(), 0);
    EXPECT_EQ(c.fetch(static_cast<QX_Specification>(1)), nullptr);
    MemWriter w;
    // The base fast path writes no bytes and still reports success.
    EXPECT_EQ(c.routeFastPath(w.s), 1);
    EXPECT_TRUE(w.record().empty());
}

class InsertProbe : public Context {
public:
    explicit InsertProbe(int answer) : answer_(answer) {}
    // Answers as it was told and leaves the element alone, so whatever frees it must be insert.
    int do_insert(QX_Specification, Element*) override { return answer_; }

private:
    int answer_;
};

TEST(Context, InsertFreesTheElementWhateverDoInsertAnswers) {
    for (int answer : {0, 1}) {
        SCOPED_TRACE(answer);
        InsertProbe c(answer);
        // The element belongs to insert from the call on, also when the answer is 0, so a caller
        // must not use or free it afterwards.
        EXPECT_EQ(c.insert(static_cast<QX_Specification>(42), new CountedInt(1)), answer);
        EXPECT_EQ(CountedInt::live, 0);
    }
}

// The count starts at 0, so the creator holds nothing until it calls get_ref. Both calls return
// the new count: 1, 2, 1, and at 0 the object deletes itself.
TEST(Context, ReferenceCountsDeleteAtZero) {
    auto* c = new Counted;
    EXPECT_EQ(c->get_ref("a"), 1);
    EXPECT_EQ(c->get_ref("b"), 2);
    EXPECT_EQ(c->rel_ref("a"), 1);
    EXPECT_EQ(Counted::live, 1);
    EXPECT_EQ(c->display_ref(), 1);
    EXPECT_EQ(c->rel_ref("b"), 0);
    EXPECT_EQ(Counted::live, 0);
}

// A release without a matching get_ref takes the count from 0 to -1, which ends the process and
// names the caller's label. The backslashes are there because the expected text is a regular
// expression.
TEST(ContextDeathTest, ReleaseBelowZeroEndsTheProcess) {
    EXPECT_DEATH(
        {
            Context c;
            c.rel_ref("unbalanced caller");
        },
        "reference count below zero \\(-1\\) at release by unbalanced caller");
}

TEST(Ref, HoldsOneReferenceForItsLifetime) {
    auto* c = new Counted;
    c->get_ref("creator");
    {
        Ref<Counted> r(c, "holder");
        EXPECT_EQ(c->display_ref(), 2);
        // A move hands the reference over without touching the count. It stays 2 and the source is
        // left empty, so only one of the two releases at the end of the block.
        Ref<Counted> moved = std::move(r);
        EXPECT_FALSE(r);
        EXPECT_EQ(c->display_ref(), 2);
    }
    EXPECT_EQ(c->display_ref(), 1);
    // The adopt call takes over the creator's existing reference instead of adding one. The count
    // stays 1, and the reset brings it to 0 and deletes the object.
    Ref<Counted> last = Ref<Counted>::adopt(c, "creator");
    last.reset();
    EXPECT_EQ(Counted::live, 0);
}

TEST(Ref, TakesAndReleasesUnderTheLabelsItIsGiven) {
    struct Labelled {
        std::vector<std::string> seen;
        int get_ref(const char* label) { seen.push_back(std::string("+") + label); return 1; }
        int rel_ref(const char* label) { seen.push_back(std::string("-") + label); return 0; }
    } obj;
    {
        // Two labels are one for taking and one for releasing; a single label serves for both. An
        // adopted reference records no taking, only its release.
        Ref<Labelled> both(&obj, "ctor", "dtor");
        Ref<Labelled> one(&obj, "scope");
        Ref<Labelled> lookup = Ref<Labelled>::adopt(&obj, "caller");
        Ref<Labelled> path(&obj, "taken");
        // A reset can name its own label, which replaces "taken" for this release. The holder is
        // then empty and adds nothing at the end of the block.
        path.reset("path taken");
    }
    // The early reset comes first, then the other holders in reverse order of their construction:
    // caller, scope, dtor.
    const std::vector<std::string> want = {"+ctor", "+scope", "+taken", "-path taken",
                                           "-caller", "-scope", "-dtor"};
    EXPECT_EQ(obj.seen, want);
}

TEST(ContextFactory, RegistersReplacesAndRemoves) {
    auto& f = context_factory();
    const int t = 9901;
    auto alloc = []() -> Context* { return new Counted; };
    // Registering returns the allocator that was there before: null the first time, and below,
    // where a null allocator removes the entry, the one added here. The removal also leaves no
    // entry for 9901 to later tests.
    EXPECT_EQ(f.add_context_allocator(t, alloc), nullptr);
    EXPECT_TRUE(f.has_allocator(t));
    Context* c = Context::allocate_context(t);
    ASSERT_NE(c, nullptr);
    delete c;
    EXPECT_EQ(f.add_context_allocator(t, nullptr), alloc);
    EXPECT_FALSE(f.has_allocator(t));
    EXPECT_EQ(Context::allocate_context(t), nullptr);
}

// Every element round-trips through one exact byte form.
TEST(ElementWire, ExactFormsRoundTrip) {
    register_fake_types();
    SimpleVector<int> ints(0, 5);
    ints.insert(4);
    ints.insert(5);
    SimpleVector<string> texts(0, 3);
    texts.insert("ab");
    FakeItem item("x", 3);
    struct Case {
        const char* name;
        Element* element;
        Bytes wire;
    };
    // An int64 goes out as two words, high first, so 0x100000002 is 1 and 2. The text "hello" is
    // its length 5, five bytes and three zeros that fill the last word. An array is 14, the entry
    // type, the entry count, the second number its vector was built with (5 or 3), and then the
    // bare entries.
    const Case kCases[] = {
        {"integer", Element::allocate_int(-2), Xdr().i(29).i(-2)},
        {"int64", Element::allocate_int64(0x100000002LL), Xdr().i(28).i(1).i(2)},
        {"string", Element::allocate_string("hello"), Xdr().i(55).i(5).raw({'h', 'e', 'l', 'l', 'o', 0, 0, 0})},
        {"empty string", Element::allocate_string(""), Xdr().i(55).i(0)},
        {"integer array", Element::allocate_array(QX_INTEGER, ints), Xdr().i(14).i(29).i(2).i(5).i(4).i(5)},
        {"string array", Element::allocate_array(QX_STRING, texts), Xdr().i(14).i(55).i(1).i(3).s("ab")},
        {"null", nullptr, Xdr().i(0)},
        {"context", &item, Xdr().i(17).i(9001).i(9101).str_elem("x").i(9102).int_elem(3).i(0)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MemWriter w;
        ASSERT_TRUE(Element::route_encode(w.s, c.element));
        Bytes got = w.record();
        EXPECT_EQ(hex(got), hex(c.wire));

        MemReader r(c.wire);
        Element* back = nullptr;
        ASSERT_TRUE(Element::route_decode(r.s, back));
        // A null element is the single word 0 and decodes successfully into a null pointer.
        if (!c.element) {
            EXPECT_EQ(back, nullptr);
            continue;
        }
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->type(), c.element->type());
        EXPECT_EQ(back->sub_type(), c.element->sub_type());
        // Encoding the decoded element again compares its whole content, which the type checks
        // above do not see.
        MemWriter again;
        ASSERT_TRUE(Element::route_encode(again.s, back));
        EXPECT_EQ(hex(again.record()), hex(c.wire));
        Element::dispose(back);
        // The item is a local variable of the test, so it is left out here.
        if (c.element != &item) c.element->deallocate();
    }
    // Only the local item is left; the copy decoded from its wire form was disposed of.
    EXPECT_EQ(FakeItem::live, 1);
}

// The integer element that ends a stream is never confused with an array.
TEST(ElementWire, EndMarkerIsOnlyTheIntegerElement) {
    SimpleVector<int> one(0, 5);
    // The entry has the same number as the integer tag, so the array contains a 29 twice. Only the
    // type of the decoded element tells it apart from an integer element.
    one.insert(29);
    struct Case {
        const char* name;
        Bytes wire;
        bool end_marker;
    };
    const Case kCases[] = {
        {"integer element", Xdr().int_elem(0), true},
        {"integer array", Xdr().i(14).i(29).i(1).i(5).i(29), false},
        {"string", Xdr().str_elem("29"), false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MemReader r(c.wire);
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(r.s, e));
        EXPECT_EQ(e->type() == QX_INTEGER, c.end_marker);
        e->deallocate();
    }
}

TEST(ElementWire, RefusedElementsLeaveNothingBehind) {
    register_fake_types();
    struct Case {
        const char* name;
        Bytes wire;
    };
    // The failures come at different depths: at the tag, at the sub-type, at an array's entry
    // type, or inside a context that is already built. The text that claims 100 bytes has only
    // "ab" behind it, and the length 0x7fffffff has no bytes at all.
    const Case kCases[] = {
        {"unknown type", Xdr().i(4711).i(1)},
        {"unknown context sub-type", Xdr().i(17).i(4711).i(0)},
        {"array of contexts", Xdr().i(14).i(17).i(0).i(5)},
        {"truncated context", Xdr().i(17).i(9001).i(9101).str_elem("x")},
        {"bad field in context", Xdr().i(17).i(9001).i(9101).i(4711)},
        {"string beyond its record", Xdr().i(55).i(100).s("ab")},
        {"string beyond any limit", Xdr().i(55).i(0x7fffffff)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MemReader r(c.wire);
        Element* e = nullptr;
        EXPECT_EQ(Element::route_decode(r.s, e), 0);
        // On failure the pointer stays null, so the caller has nothing to dispose of and the
        // half-read item has been freed by the decoder.
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(FakeItem::live, 0);
    }
}

TEST(ElementWire, DecodingIntoAnElementChecksItsType) {
    register_fake_types();
    struct Case {
        const char* name;
        Bytes wire;
        int ok;
    };
    // Routing into an existing object accepts only its own type and sub-type. The accepted record
    // carries field 9102 alone, which shows that fields may be missing.
    const Case kCases[] = {
        {"same type", Xdr().i(17).i(9001).i(9102).int_elem(8).i(0), 1},
        {"other sub-type", Xdr().i(17).i(9002).i(0), 0},
        {"not a context", Xdr().int_elem(8), 0},
        {"null", Xdr().i(0), 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        FakeItem target("t", 1);
        MemReader r(c.wire);
        Element* e = &target;
        EXPECT_EQ(target.route(r.s), c.ok);
        EXPECT_EQ(e, &target);
        // A refused record must not have changed the object: its value is still 1.
        EXPECT_EQ(target.value, c.ok ? 8 : 1);
    }
}

// Contexts nested in contexts beyond the limit are refused, not followed.
TEST(ElementWire, DeepNestingIsRefused) {
    register_fake_types();
    for (int depth : {QxStream::kMaxNesting - 1, QxStream::kMaxNesting + 5}) {
        SCOPED_TRACE(depth);
        Xdr x;
        // Each level is an item whose unknown field 4711 holds the next level, so the depth is
        // reached while skipping fields and must be limited there too.
        for (int i = 0; i < depth; ++i) x.i(17).i(9001).i(4711);
        x.int_elem(1);
        for (int i = 0; i < depth; ++i) x.i(0);
        MemReader r(x);
        Element* e = nullptr;
        int rc = Element::route_decode(r.s, e);
        // One level below the limit still decodes, five above it fails.
        EXPECT_EQ(rc, depth < QxStream::kMaxNesting ? 1 : 0);
        Element::dispose(e);
        EXPECT_EQ(FakeItem::live, 0);
    }
}

TEST(ElementWire, UnknownFieldsOfANewerPeerAreSkipped) {
    register_fake_types();
    // The unknown field 9555 holds a whole item. The decoder has to read it to its closing 0 to
    // find field 9102 behind it.
    Bytes wire = Xdr().i(17).i(9001).i(9555).i(17).i(9001).i(0).i(9102).int_elem(6).i(0);
    MemReader r(wire);
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(r.s, e));
    EXPECT_EQ(static_cast<FakeItem*>(e)->value, 6);
    // The item inside the skipped field was built and freed again, so only the outer one lives.
    EXPECT_EQ(FakeItem::live, 1);
    Element::dispose(e);
    EXPECT_EQ(FakeItem::live, 0);
}

TEST(ElementWire, ArrayConvertsToAVectorOfItsEntryType) {
    SimpleVector<string> names(0, 5);
    names.insert("a");
    names.insert("b");
    Element* a = Element::allocate_array(QX_STRING, names);
    ASSERT_NE(a, nullptr);
    SimpleVector<string> out(0, 5);
    SimpleVector<int> wrong(0, 5);
    EXPECT_EQ(a->to_vector(out), 1);
    EXPECT_EQ(out.size(), 2);
    EXPECT_STREQ(out[1].c_str(), "b");
    // The vector's entry type has to match the array's; a vector of integers gets 0. The next line
    // shows the same rule when an array is made: a mismatch gives null.
    EXPECT_EQ(a->to_vector(wrong), 0);
    EXPECT_EQ(Element::allocate_array(QX_INTEGER, names), nullptr);
    a->deallocate();
}

TEST(Names, TypesAndFields) {
    EXPECT_STREQ(type_to_string(QX_STRING), "String");
    EXPECT_STREQ(type_to_string(12345), "Unknown");
    // The model's numbers share the one table: the first, the last, and 95,
    // which the aggregate adapter shares with the window-carrying type test.
    EXPECT_STREQ(type_to_string(QX_STEPVARS), "StepVars");
    EXPECT_STREQ(type_to_string(QX_ZB_PORT_CONNECTION), "ZbPortConnection");
    EXPECT_STREQ(type_to_string(QX_AGGREGATE_ADAPTER), "SwitchAdapterKind");
    EXPECT_STREQ(specification_name(QX_CTXLIST_OWNER), "CONTEXT_LIST_OWNER");
    // Names can be added while the process runs, and a lookup made afterwards finds them.
    add_specification_name(static_cast<QX_Specification>(40003), "STEP_LAST_DISPATCH_TIME");
    EXPECT_STREQ(specification_name(static_cast<QX_Specification>(40003)), "STEP_LAST_DISPATCH_TIME");
}

}  // namespace

namespace {

// References taken and given back on several threads at once: the count
// stays exact and the last release deletes the object once.
TEST(Context, ReferenceCountsAcrossThreads) {
    auto* c = new Counted;
    // This reference keeps the count at 1 or more while the workers run, so none of their 8000
    // releases can be the one that deletes the object.
    c->get_ref("owner");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([c] {
            for (int i = 0; i < 2000; ++i) {
                c->get_ref("worker");
                c->rel_ref("worker");
            }
        });
    // All workers must have finished before the count is read; until then it may lie anywhere from
    // 1 to 5.
    for (auto& t : threads) t.join();
    EXPECT_EQ(c->display_ref(), 1);
    EXPECT_EQ(c->rel_ref("owner"), 0);
    EXPECT_EQ(Counted::live, 0);
}

}  // namespace
