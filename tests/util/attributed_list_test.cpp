// Tests of AttributedList: the circular find from a cursor, and the association records.
#include "util/AttributedList.h"

#include <gtest/gtest.h>

namespace {

struct Obj {
    int id;
};
struct Usage {
    int tasks;
};

using List = AttributedList<Obj, Usage>;

// The list [A, B, C] of objects a, b, c, and an object x that is not in it.
struct ThreeObjects {
    Obj a{1}, b{2}, c{3}, x{9};
    Usage ua{10}, ub{20}, uc{30};
    List list;
    // insert_last fills each entry through its third argument; the tests use these links as cursor
    // positions.
    List::Link* links[3] = {};

    ThreeObjects() {
        list.insert_last(&a, &ua, links[0]);
        list.insert_last(&b, &ub, links[1]);
        list.insert_last(&c, &uc, links[2]);
    }
    // Maps the table's -1 to the null cursor and other values to the link at that index.
    List::Link* at(int i) const { return i < 0 ? nullptr : links[i]; }
};

TEST(AttributedListFind, FromCursor) {
    enum Target { A, B, C, X };
    struct Case {
        const char* name;
        int start;   // index of the cursor's association, -1 for null
        Target target;
        int want;
        int end;     // index of the cursor's association afterwards
    };
    const Case kCases[] = {
        {"forward from B to C", 1, C, 1, 2},
        {"wraps from C to A", 2, A, 1, 0},
        {"wraps from B to A", 1, A, 1, 0},
        {"start itself", 1, B, 1, 1},
        {"miss returns to start", 1, X, 0, 1},
        {"miss from the tail", 2, X, 0, 2},
        {"null cursor starts at head", -1, A, 1, 0},
        {"null cursor walks on", -1, C, 1, 2},
        {"null cursor miss ends on head", -1, X, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ThreeObjects f;
        Obj* targets[] = {&f.a, &f.b, &f.c, &f.x};
        List::Link* cursor = f.at(c.start);
        // find moves the cursor: onto the match for a hit, back to where the search began for a
        // miss. From index 2, A is found by wrapping around and the cursor ends at 0.
        EXPECT_EQ(f.list.find(*targets[c.target], cursor), c.want);
        EXPECT_EQ(cursor, f.at(c.end));
    }
}

TEST(AttributedListFind, RepeatedLookupsKeepTheCursor) {
    ThreeObjects f;
    List::Link* cursor = f.links[1];
    // The cursor is carried from call to call: from B to C, then around to A, and the miss leaves
    // it on A.
    ASSERT_EQ(f.list.find(f.c, cursor), 1);
    EXPECT_EQ(List::attribute(cursor), &f.uc);
    ASSERT_EQ(f.list.find(f.a, cursor), 1);
    EXPECT_EQ(List::attribute(cursor), &f.ua);
    EXPECT_EQ(f.list.find(f.x, cursor), 0);
    EXPECT_EQ(cursor, f.links[0]);
}

TEST(AttributedListFind, IdentityNotEqualValue) {
    ThreeObjects f;
    Obj twin{2};   // same contents as b, another object
    List::Link* cursor = nullptr;
    // twin.id equals b.id, but find matches by address, so this is a miss.
    EXPECT_EQ(f.list.find(twin, cursor), 0);
}

TEST(AttributedListFind, EmptyAndSingle) {
    List empty;
    Obj a{1}, x{2};
    Usage u{0};
    List::Link* cursor = nullptr;
    EXPECT_EQ(empty.find(a, cursor), 0);
    // With no association to stand on, the cursor stays null.
    EXPECT_EQ(cursor, nullptr);

    List one;
    one.insert_last(&a, &u);
    // The null cursor is moved to the head even on a miss, so the next search starts on the very
    // element it looks for.
    EXPECT_EQ(one.find(x, cursor), 0);
    EXPECT_EQ(cursor, one.associations().first_link());
    EXPECT_EQ(one.find(a, cursor), 1);
    EXPECT_EQ(List::object(cursor), &a);
}

TEST(AttributedList, RemoveHandsBackTheAttribute) {
    ThreeObjects f;
    EXPECT_EQ(f.list.remove(f.b), &f.ub);
    EXPECT_EQ(f.list.count(), 2);
    // The second removal finds nothing and gives null, as does x, which was never in the list.
    EXPECT_EQ(f.list.remove(f.b), nullptr);
    EXPECT_EQ(f.list.remove(f.x), nullptr);
    List::Link* cursor = nullptr;
    EXPECT_EQ(f.list.find(f.c, cursor), 1);
    f.list.destroy();
    EXPECT_EQ(f.list.count(), 0);
    EXPECT_EQ(f.c.id, 3);   // objects survive the list
}

}  // namespace
