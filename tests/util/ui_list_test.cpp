// Linked lists with cursor: walking, insertion and removal at the cursor, transfer, ordered sets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/Set.h"
#include "util/UiList.h"

namespace {

using List = UiList<char>;
using Cursor = List::cursor_t;

// Objects live in one array so pointers compare by position; the list only
// borrows them.
char objs[] = "abcdefxy";
char* const a = &objs[0];
char* const b = &objs[1];
char* const c = &objs[2];
char* const x = &objs[6];

// The objects in order, checking the links both ways and the count.
std::string contents(const List& l) {
    std::string fwd, back;
    for (UiLink<char>* k = l.first_link(); k != nullptr; k = k->next) {
        fwd += *k->elem;
        EXPECT_EQ(k->next != nullptr ? k->next->previous : l.last_link(), k);
    }
    for (UiLink<char>* k = l.last_link(); k != nullptr; k = k->previous) back.insert(back.begin(), *k->elem);
    EXPECT_EQ(fwd, back) << "previous links disagree with next links";
    EXPECT_EQ(static_cast<int>(fwd.size()), l.count);
    EXPECT_EQ(l.first_link() == nullptr, l.count == 0);
    EXPECT_EQ(l.last_link() == nullptr, l.count == 0);
    return fwd;
}

void fill(List& l, const char* s) {
    for (; *s; ++s) l.insert_last(strchr(objs, *s));
}

TEST(UiList, WalkingWithNext) {
    List l;
    Cursor cur = nullptr;
    EXPECT_EQ(l.next(cur), nullptr);
    EXPECT_EQ(cur, nullptr);

    l.insert_last(a, cur);
    EXPECT_EQ(cur, l.first_link());
    EXPECT_EQ(l.next(cur), nullptr) << "the cursor stands after the new last element";

    fill(l, "bc");
    std::string walked;
    cur = nullptr;
    while (char* o = l.next(cur)) walked += *o;
    EXPECT_EQ(walked, "abc");
    EXPECT_EQ(cur, l.last_link());
    EXPECT_EQ(l.next(cur), nullptr);
    EXPECT_EQ(cur, l.last_link());
}

TEST(UiList, InsertionsLeaveTheCursorOnTheNewLink) {
    struct Case {
        const char* name;
        const char* start;
        int steps;        // nexts from a null cursor before inserting x
        char op;          // 'f' insert_first, 'l' insert_last, 'b' insert_before
        const char* after;
    };
    const Case kCases[] = {
        {"before head", "abc", 1, 'b', "xabc"},
        {"before middle", "abc", 2, 'b', "axbc"},
        {"before tail", "abc", 3, 'b', "abxc"},
        {"before with null cursor appends", "abc", 0, 'b', "abcx"},
        {"before into empty", "", 0, 'b', "x"},
        {"first", "abc", 2, 'f', "xabc"},
        {"last", "abc", 1, 'l', "abcx"},
        {"first into empty", "", 0, 'f', "x"},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        List l;
        fill(l, k.start);
        Cursor cur = nullptr;
        for (int i = 0; i < k.steps; ++i) l.next(cur);
        if (k.op == 'f') l.insert_first(x, cur);
        if (k.op == 'l') l.insert_last(x, cur);
        if (k.op == 'b') l.insert_before(x, cur);
        EXPECT_EQ(contents(l), k.after);
        ASSERT_NE(cur, nullptr);
        EXPECT_EQ(cur->elem, x);
    }
}

TEST(UiList, DeleteNextAtTheCursor) {
    struct Case {
        const char* name;
        const char* start;
        int steps;          // nexts from a null cursor, then delete_next
        const char* after;
        char then;          // what the following next returns, 0 for null
    };
    const Case kCases[] = {
        {"middle", "abc", 2, "ac", 'c'},
        {"head", "abc", 1, "bc", 'b'},
        {"tail", "abc", 3, "ab", 0},
        {"only element", "a", 1, "", 0},
        {"null cursor does nothing", "abc", 0, "abc", 'a'},
        {"empty list", "", 0, "", 0},
    };
    for (bool builtin : {false, true}) {
        for (const Case& k : kCases) {
            SCOPED_TRACE(std::string(k.name) + (builtin ? " (built-in cursor)" : ""));
            List l;
            fill(l, k.start);
            Cursor own = nullptr;
            Cursor& cur = builtin ? l.get_cur() : own;
            cur = nullptr;
            for (int i = 0; i < k.steps; ++i) l.next(cur);
            if (builtin)
                l.delete_next();
            else
                l.delete_next(cur);
            EXPECT_EQ(contents(l), k.after);
            char* got = l.next(cur);
            EXPECT_EQ(got == nullptr ? 0 : *got, k.then);
        }
    }
}

TEST(UiList, RemovingWhileWalking) {
    List l;
    fill(l, "abcab");
    Cursor cur = nullptr;
    std::string seen;
    while (char* o = l.next(cur)) {
        seen += *o;
        if (*o == 'a') l.delete_next(cur);
    }
    EXPECT_EQ(seen, "abcab");
    EXPECT_EQ(contents(l), "bcb");
}

TEST(UiList, DeleteElem) {
    struct Case {
        const char* name;
        const char* start;
        char* obj;
        bool found;
        const char* after;
    };
    const Case kCases[] = {
        {"held twice: first link only", "abab", b, true, "aab"},
        {"head", "abc", a, true, "bc"},
        {"tail", "abc", c, true, "ab"},
        {"absent", "abc", x, false, "abc"},
        {"empty", "", a, false, ""},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        List l;
        fill(l, k.start);
        Cursor cur = l.first_link();
        EXPECT_EQ(l.delete_elem(k.obj, cur), k.found ? k.obj : nullptr);
        EXPECT_EQ(contents(l), k.after);
        if (!k.found) {
            EXPECT_EQ(cur, l.last_link());
        }
    }
    // The cursor is left so that a walk continues after the removed one.
    List l;
    fill(l, "abc");
    Cursor cur = nullptr;
    l.delete_elem(b, cur);
    EXPECT_EQ(l.next(cur), c);

    // A link holding null does not hide the objects after it.
    List n;
    n.insert_last(a);
    n.insert_last(nullptr);
    n.insert_last(c);
    EXPECT_EQ(n.delete_elem(c), c);
    EXPECT_EQ(n.count, 2);
}

TEST(UiList, DeleteAtTheEnds) {
    List l;
    EXPECT_EQ(l.delete_first(), nullptr);
    EXPECT_EQ(l.delete_last(), nullptr);
    EXPECT_EQ(contents(l), "");

    fill(l, "abc");
    EXPECT_EQ(l.delete_first(), a);
    EXPECT_EQ(l.delete_last(), c);
    EXPECT_EQ(contents(l), "b");
    EXPECT_EQ(l.delete_last(), b);
    EXPECT_EQ(contents(l), "");
    EXPECT_EQ(l.delete_first(), nullptr);
    EXPECT_EQ(objs[0], 'a') << "objects are never touched";
}

TEST(UiList, BuiltInCursorFollowsRemovedLinks) {
    struct Case {
        const char* name;
        int steps;        // nexts of the built-in cursor on [a, b, c]
        char op;          // 'f' delete_first, 'l' delete_last, 'e' delete_elem(b, own cursor)
        char then;        // the built-in cursor's following next
    };
    const Case kCases[] = {
        {"on removed head", 1, 'f', 'b'},
        {"on removed tail", 3, 'l', 0},
        {"on a link removed through another cursor", 2, 'e', 'c'},
        {"elsewhere is left alone", 3, 'f', 0},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        List l;
        fill(l, "abc");
        l.get_cur() = nullptr;
        for (int i = 0; i < k.steps; ++i) l.next();
        Cursor own = nullptr;
        if (k.op == 'f') l.delete_first();
        if (k.op == 'l') l.delete_last();
        if (k.op == 'e') l.delete_elem(b, own);
        char* got = l.next();
        EXPECT_EQ(got == nullptr ? 0 : *got, k.then);
    }
}

TEST(UiList, DestroyAndTransfer) {
    List l;
    fill(l, "abc");
    Cursor cur = l.last_link();
    l.next();
    l.destroy(cur);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(l.get_cur(), nullptr);
    EXPECT_EQ(contents(l), "");
    EXPECT_EQ(std::string(objs), "abcdefxy");

    List from, to;
    fill(from, "abc");
    fill(to, "xy");
    from.get_cur() = nullptr;
    from.next();
    Cursor on_a = from.get_cur();
    to.transfer(from);
    EXPECT_EQ(contents(to), "abc");
    EXPECT_EQ(to.get_cur(), on_a);
    EXPECT_EQ(to.next(), b);
    EXPECT_EQ(contents(from), "");
    EXPECT_EQ(from.get_cur(), nullptr);

    to.transfer(to);
    EXPECT_EQ(contents(to), "abc");
}

struct Machine {
    int id;
};

TEST(Set, OrderedWithoutDuplicates) {
    Machine ms[3] = {{1}, {2}, {3}};   // addresses ascend with the id
    struct Case {
        const char* name;
        std::vector<int> feed;       // ids, fed as addresses of slots holding them
        std::vector<int> results;
        std::vector<int> order;
    };
    const Case kCases[] = {
        {"m3 m1 m3 m2", {3, 1, 3, 2}, {1, 1, 0, 1}, {1, 2, 3}},
        {"ascending", {1, 2, 3}, {1, 1, 1}, {1, 2, 3}},
        {"descending", {3, 2, 1}, {1, 1, 1}, {1, 2, 3}},
        {"same twice", {2, 2}, {1, 0}, {2}},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        std::vector<Machine*> slots;
        for (int id : k.feed) slots.push_back(&ms[id - 1]);
        Set<Machine*> s;
        for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(s.insert(&slots[i]), k.results[i]) << i;
        std::vector<int> got;
        UiLink<Machine*>* cur = nullptr;
        while (Machine** p = s.next(cur)) got.push_back((*p)->id);
        EXPECT_EQ(got, k.order);
    }
}

TEST(Set, NumbersCompareUnsignedAndNullIsRefused) {
    int vals[] = {5, -1, 0, 5};
    Set<int> s;
    for (int& v : vals) s.insert(&v);
    EXPECT_EQ(s.insert(nullptr), 0);
    std::vector<int> got;
    UiLink<int>* cur = nullptr;
    while (int* p = s.next(cur)) got.push_back(*p);
    EXPECT_EQ(got, (std::vector<int>{0, 5, -1}));
}

}  // namespace
