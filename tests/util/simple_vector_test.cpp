// Growable arrays: growth, fixed size, removal, sorting, search and storage hand-over.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "util/SimpleVector.h"
#include "util/String.h"

namespace {

// Counts its lives and how it was filled, so tests see what the vector did
// to class elements.
struct Counted {
    // Counts every constructed object not yet destroyed, including spare elements between the
    // vector's count and its capacity.
    static inline int live = 0;
    static inline int copies = 0;    // copy constructions and copy assignments
    int v = 0;

    Counted() { ++live; }
    // The implicit conversion lets tests write v[i] = 7 or insert(3). The temporary it creates is
    // counted in live until the end of the statement.
    Counted(int x) : v(x) { ++live; }   // NOLINT: convert freely in tests
    Counted(const Counted& o) : v(o.v) { ++live; ++copies; }
    // A move adds a living object but no copy. The source stays alive too and is counted down
    // later by its own destructor, so live remains exact.
    Counted(Counted&& o) noexcept : v(o.v) { ++live; }
    // Assignment goes into an object that already exists, so live does not change, only copies.
    Counted& operator=(const Counted& o) {
        v = o.v;
        ++copies;
        return *this;
    }
    Counted& operator=(Counted&& o) noexcept {
        v = o.v;
        return *this;
    }
    // The write goes through a volatile pointer because a compiler may otherwise drop a store to
    // an object whose life is ending.
    ~Counted() {
        --live;
        *static_cast<volatile int*>(&v) = -1;   // a read after destruction shows
    }
    bool operator==(const Counted& o) const { return v == o.v; }
};

// Every test starts and must end with no Counted alive.
class SimpleVectorTest : public ::testing::Test {
protected:
    // The counters are static and outlive each test, so without this reset a leak in one test
    // would also fail the ones after it.
    void SetUp() override {
        Counted::live = 0;
        Counted::copies = 0;
    }
    // Vectors local to the test body are destroyed before this runs. A positive number means an
    // element was never destroyed, a negative one that some was destroyed more than once.
    void TearDown() override { EXPECT_EQ(Counted::live, 0) << "elements leaked or freed twice"; }
};

// Reaches the storage the way the stream form does.
template <class T>
struct Probe : SimpleVector<T> {
    using SimpleVector<T>::SimpleVector;
    using SimpleVector<T>::reallocate_storage;
    // What reading a count of 0 does: no capacity, the old array kept.
    void read_empty_count() {
        // The base class depends on T, so its members are found only through this-> or a using
        // declaration.
        this->count = 0;
        this->capacity = 0;
    }
    bool has_array() const { return this->data != nullptr; }
};

// Reads through the const operator[], so collecting the values cannot make the vector grow or
// change its count. The branch is chosen at compile time because a Counted does not convert to
// int.
template <class T>
std::vector<int> values(const SimpleVector<T>& v) {
    std::vector<int> out;
    for (int i = 0; i < v.size(); ++i) {
        if constexpr (std::is_same_v<T, Counted>)
            out.push_back(v[i].v);
        else
            out.push_back(v[i]);
    }
    return out;
}

// Elements go in one at a time, so the resulting capacity follows the normal growth steps unless
// cap is already large enough.
SimpleVector<int> make(std::initializer_list<int> xs, int cap = 0, int inc = 5) {
    SimpleVector<int> v(cap, inc);
    for (int x : xs) v.insert(x);
    return v;
}

// A write past the storage raises the capacity to twice the old one or to index + 1, whichever is
// larger. The count becomes index + 1 if it was lower. A positive increment permits growth but
// does not set its size.
TEST_F(SimpleVectorTest, GrowthSequences) {
    struct Case {
        const char* name;
        int cap, inc;
        bool by_insert;              // insert, else write through operator[]
        std::vector<int> indexes;    // written indexes (ignored for inserts)
        std::vector<int> caps;       // capacity after each step
        std::vector<int> counts;     // count after each step
    };
    // From capacity 5, writing index 5 gives max(10, 6) = 10 and writing index 12 gives max(10,
    // 13) = 13. With (2,3) the third insert leads to 4, not to 2 + 3.
    const Case kCases[] = {
        {"(0,5) inserts double from 1", 0, 5, true, {0, 0, 0, 0, 0}, {1, 2, 4, 4, 8}, {1, 2, 3, 4, 5}},
        {"(2,3) inserts", 2, 3, true, {0, 0, 0}, {2, 2, 4}, {1, 2, 3}},
        {"write 10 on empty", 0, 5, false, {10}, {11}, {11}},
        {"cap 5 write 5 doubles", 5, 5, false, {5}, {10}, {6}},
        {"cap 5 write 12 takes 13", 5, 5, false, {12}, {13}, {13}},
        {"write below count keeps count", 0, 5, false, {4, 2}, {5, 5}, {5, 5}},
        {"write at count-capacity gap", 8, 5, false, {6}, {8}, {7}},
        {"negative index leaves count", 4, 5, false, {-1}, {4}, {0}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SimpleVector<int> v(c.cap, c.inc);
        for (size_t i = 0; i < c.caps.size(); ++i) {
            // insert returns the position of the new element, which is the step number here since
            // each step adds one.
            if (c.by_insert)
                EXPECT_EQ(v.insert(static_cast<int>(i) + 100), static_cast<int>(i));
            else
                v[c.indexes[i]] = 7;
            EXPECT_EQ(v.getCapacity(), c.caps[i]) << "step " << i;
            EXPECT_EQ(v.size(), c.counts[i]) << "step " << i;
        }
        if (c.by_insert) {
            for (int i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], i + 100);
        }
    }
}

TEST_F(SimpleVectorTest, GrowthKeepsClassElementsAndDefaultsTheRest) {
    SimpleVector<Counted> v(0, 5);
    v.insert(3);
    // Capacity 1 jumps to max(2, 11) = 11. Element 0 must be carried over, and elements 1 to 9,
    // never written, must hold the default value.
    v[10] = 9;
    EXPECT_EQ(v.getCapacity(), 11);
    EXPECT_EQ(v.size(), 11);
    EXPECT_EQ(Counted::live, 11);   // the old array is gone
    EXPECT_EQ(v[0].v, 3);
    for (int i = 1; i < 10; ++i) EXPECT_EQ(v[i].v, 0);
    EXPECT_EQ(v[10].v, 9);
}

TEST_F(SimpleVectorTest, Resize) {
    struct Case {
        const char* name;
        int cap, inc, fill, n;
        int result, cap_after, count_after;
    };
    // Growth starts when n reaches the capacity, not when it passes it: 8 of 8 leads to 16, and 0
    // of 0 leads to 1. An increment of 0 or less means fixed size, so 4 of 4 fails with -1 and
    // leaves the count alone.
    const Case kCases[] = {
        {"shrink count, storage stays", 8, 5, 6, 3, 3, 8, 3},
        {"lengthen within storage", 8, 5, 2, 7, 7, 8, 7},
        {"to capacity grows", 8, 5, 8, 8, 8, 16, 8},
        {"empty to 0 gets one element", 0, 5, 0, 0, 0, 1, 0},
        {"negative fails", 8, 5, 6, -1, -1, 8, 6},
        {"fixed size cannot grow", 4, 0, 4, 4, -1, 4, 4},
        {"fixed size shrinks", 4, -1, 4, 1, 1, 4, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SimpleVector<int> v(c.cap, c.inc);
        // Writing through operator[] also raises the count, so after the loop it equals fill.
        for (int i = 0; i < c.fill; ++i) v[i] = i + 1;
        EXPECT_EQ(v.resize(c.n), c.result);
        EXPECT_EQ(v.getCapacity(), c.cap_after);
        EXPECT_EQ(v.size(), c.count_after);
        // Both bounds are needed: a lengthened vector has elements that were never filled, and a
        // shortened one no longer counts all that were.
        for (int i = 0; i < c.fill && i < c.count_after; ++i) EXPECT_EQ(v[i], i + 1);
    }
    // Elements cut off by a shrink are still there when the count comes back.
    SimpleVector<int> v = make({1, 2, 3, 4, 5, 6}, 8);
    // The shrink moves the count and leaves the storage of 8 as it is. Going back to 6 is below
    // that capacity, so nothing is reallocated and 4, 5, 6 reappear.
    v.resize(3);
    v.resize(6);
    EXPECT_EQ(values(v), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(SimpleVectorTest, FixedSize) {
    SimpleVector<int> v(2, 0);
    EXPECT_EQ(v.insert(1), 0);
    EXPECT_EQ(v.insert(2), 1);
    // The return value is 2, the position the element would have had, although it was stored at
    // index 1. A return value equal to the capacity is thus the sign of a full vector.
    EXPECT_EQ(v.insert(3), 2);   // replaces the last element
    EXPECT_EQ(v.size(), 2);
    EXPECT_EQ(v.getCapacity(), 2);
    EXPECT_EQ(values(v), (std::vector<int>{1, 3}));
    v[7] = 8;                    // beyond the storage: the last element
    EXPECT_EQ(values(v), (std::vector<int>{1, 8}));

    // Room left but a whole append does not fit: the overflow lands on the
    // last element and the in-range ones follow it.
    SimpleVector<int> w(4, 0);
    w.insert(1);
    w.insert(2);
    // The values 5, 6, 7 are meant for positions 2, 3, 4. The 7 has no slot and goes to slot 3
    // first, and the 6 then overwrites it. Storing from front to back would leave 7 there instead.
    w.insert(make({5, 6, 7}));
    EXPECT_EQ(values(w), (std::vector<int>{1, 2, 5, 6}));
}

TEST_F(SimpleVectorTest, OutOfRangeIndexes) {
    SimpleVector<int> v = make({10, 20}, 4);
    // The const reference selects the reading form of operator[], which never grows the vector.
    // The non-const form would answer index 1000 by allocating.
    const SimpleVector<int>& cv = v;
    struct Case {
        const char* name;
        int index;
        int expect;
    };
    const Case kCases[] = {
        {"const -1 gives element 0", -1, 10},
        {"const at capacity gives element 0", 4, 10},
        {"const far above gives element 0", 1000, 10},
        {"const in use", 1, 20},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cv[c.index], c.expect);
        EXPECT_EQ(v.size(), 2);
    }
    // Between count and capacity the const form gives the slot itself.
    v[3] = 40;
    // Only the count drops back to 2, so slot 3 still holds 40 for the const read that follows.
    v.resize(2);
    EXPECT_EQ(cv[3], 40);
    // With storage present, the writable form also maps a negative index to the first element.
    // Comparing addresses proves that it is the element itself and not a copy.
    EXPECT_EQ(&v[-1], &v[0]);
    EXPECT_EQ(v.size(), 2);
}

// Without storage there is no element to refer to, yet operator[] must return a reference. Writes
// then go to a scratch element that belongs to the vector, and the count stays 0.
TEST_F(SimpleVectorTest, NoStorageNeverTouchesOutsideTheArray) {
    struct Case {
        const char* name;
        int inc;
        int index;
        int count_after;
    };
    const Case kCases[] = {
        {"growable, negative index", 5, -1, 0},
        {"fixed, index 0", 0, 0, 0},
        {"fixed, index 3", -2, 3, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A growable vector is in this table as well, since a negative index gives it no size to
        // grow to.
        SimpleVector<Counted> v(0, c.inc);
        v[c.index] = 42;
        EXPECT_EQ(v.size(), c.count_after);
        EXPECT_EQ(v.getCapacity(), 0);
        EXPECT_EQ(v[c.index].v, 0) << "the scratch element is reset each time";
        // The result is 0 in all three cases, but only the growable vector really stores the
        // element; the fixed ones have nowhere to put it.
        EXPECT_EQ(v.insert(5), 0);
    }
    // The const form has a shared default element instead (left out of the
    // Counted cases: it lives to the end of the program).
    SimpleVector<string> s(0, 0);
    // The returned position does not prove that the text was stored: the size is still 0
    // afterwards.
    EXPECT_EQ(s.insert("lost"), 0);
    EXPECT_EQ(s.size(), 0);
    const SimpleVector<string>& cs = s;
    for (int i : {-5, 0, 3}) EXPECT_STREQ(cs[i].c_str(), "") << i;
}

TEST_F(SimpleVectorTest, LeftOverArrayAfterReadingNoElements) {
    Probe<Counted> v(4, 5);
    v[1] = 1;
    // From here on the array pointer is set while the capacity is 0. Code that takes a non-null
    // pointer as a sign of usable storage would go wrong in this state.
    v.read_empty_count();
    EXPECT_EQ(v.size(), 0);
    EXPECT_EQ(v.getCapacity(), 0);
    EXPECT_TRUE(v.has_array());
    EXPECT_EQ(v[-1].v, 0);   // not the old slot
    v[0] = 9;                // a fresh array replaces the old
    EXPECT_EQ(v.getCapacity(), 1);
    // The four old elements must have been destroyed by the growth. What is left is one element in
    // the new array plus the scratch element that v[-1] brought into being.
    EXPECT_EQ(Counted::live, 2);   // the new element and the scratch one
    EXPECT_EQ(v[0].v, 9);

    Probe<int> n(4, 0);
    n[1] = 5;
    n.read_empty_count();
    const Probe<int>& cn = n;
    // The leftover array still has a 5 in this slot, so a 0 shows that the capacity was consulted
    // and not the pointer.
    EXPECT_EQ(cn[1], 0);
    n[1] = 6;   // fixed size and no storage: nothing to write into
    EXPECT_EQ(n.size(), 0);
    // The write before this must not show up in the default that const reads return.
    EXPECT_EQ(cn[1], 0);
}

TEST_F(SimpleVectorTest, ReallocateStorage) {
    Probe<Counted> v(8, 5);
    for (int i = 0; i < 5; ++i) v[i] = i + 1;
    // Unlike growth, this does not carry the contents over. The count of 5 is cut to the new
    // capacity of 3, and the elements that held 1, 2, 3 are replaced by default ones.
    v.reallocate_storage(3);
    EXPECT_EQ(v.getCapacity(), 3);
    EXPECT_EQ(v.size(), 3);        // cut to fit
    EXPECT_EQ(Counted::live, 3);   // fresh, default-constructed
    EXPECT_EQ(v[0].v, 0);
    // A size of zero frees the array and clears the pointer, which differs from the leftover state
    // made by read_empty_count.
    v.reallocate_storage(0);
    EXPECT_EQ(v.getCapacity(), 0);
    EXPECT_EQ(v.size(), 0);
    EXPECT_FALSE(v.has_array());
}

TEST_F(SimpleVectorTest, RemoveAndFastRemove) {
    struct Case {
        const char* name;
        bool fast;
        int index;
        int result;
        std::vector<int> after;
    };
    // remove moves the later elements down by one and keeps their order. fast_remove puts the last
    // element into the gap, so taking index 0 from 1, 2, 3 leaves 3, 2. Index 3 equals the count
    // and is refused, although the storage of 4 has such a slot.
    const Case kCases[] = {
        {"remove first keeps order", false, 0, 0, {2, 3}},
        {"remove middle", false, 1, 0, {1, 3}},
        {"remove last", false, 2, 0, {1, 2}},
        {"remove at count", false, 3, -1, {1, 2, 3}},
        {"remove -1", false, -1, -1, {1, 2, 3}},
        {"fast first takes the last", true, 0, 0, {3, 2}},
        {"fast middle", true, 1, 0, {1, 3}},
        {"fast last", true, 2, 0, {1, 2}},
        {"fast at count", true, 3, -1, {1, 2, 3}},
        {"fast -1", true, -1, -1, {1, 2, 3}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SimpleVector<Counted> v(0, 5);
        for (int x : {1, 2, 3}) v.insert(x);
        // Taken after the inserts, this is 4 and not 3, because the spare element in the storage
        // is alive too.
        const int live = Counted::live;
        EXPECT_EQ(c.fast ? v.fast_remove(c.index) : v.remove(c.index), c.result);
        EXPECT_EQ(values(v), c.after);
        EXPECT_EQ(v.getCapacity(), 4);
        EXPECT_EQ(Counted::live, live) << "removal destroys nothing";
    }
    SimpleVector<int> empty(0, 5);
    // Index 0 equals the count of an empty vector, so it is refused like any other index at the
    // end.
    EXPECT_EQ(empty.remove(0), -1);
    EXPECT_EQ(empty.fast_remove(0), -1);
}

// Compares instead of subtracting, since a difference of two ints can overflow and give the wrong
// sign.
int cmp_int(const int* a, const int* b) { return *a < *b ? -1 : (*b < *a ? 1 : 0); }

TEST_F(SimpleVectorTest, QsortAndUnique) {
    struct Case {
        const char* name;
        std::vector<int> in;
        int unique;
        std::vector<int> out;
    };
    // Unique mode keeps one of each run of equals: 3, 1, 3, 2, 1 sorts to 1, 1, 2, 3, 3 and
    // shrinks to 1, 2, 3. The row with duplicates at the end checks that the last run is closed
    // properly.
    const Case kCases[] = {
        {"unique drops duplicates", {3, 1, 3, 2, 1}, 1, {1, 2, 3}},
        {"plain keeps duplicates", {3, 1, 3, 2, 1}, 0, {1, 1, 2, 3, 3}},
        {"all equal", {2, 2, 2, 2}, 1, {2}},
        {"already unique", {1, 2, 3}, 1, {1, 2, 3}},
        {"duplicates at the end", {1, 2, 3, 3, 3}, 1, {1, 2, 3}},
        {"one element", {5}, 1, {5}},
        {"empty", {}, 1, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SimpleVector<int> v(0, 5);
        for (int x : c.in) v.insert(x);
        v.qsort(c.unique, cmp_int);
        EXPECT_EQ(values(v), c.out);
    }
    SimpleVector<int> v = make({2, 1});
    // Without a comparison function there is no order to sort by, and the vector must be left as
    // it was, even in unique mode.
    v.qsort(1, nullptr);
    EXPECT_EQ(values(v), (std::vector<int>{2, 1}));
}

TEST_F(SimpleVectorTest, QsortKeepsTheFirstOfEqualsAndStringsIntact) {
    using P = std::pair<int, char>;
    // The letter tells apart pairs that the comparison, which looks only at the number, treats as
    // equal. Of (1,b) and (1,d) the one inserted first, b, must survive.
    SimpleVector<P> v(0, 5);
    for (P p : {P{2, 'a'}, P{1, 'b'}, P{2, 'c'}, P{1, 'd'}, P{3, 'e'}}) v.insert(p);
    v.qsort(1, [](const P* a, const P* b) { return a->first - b->first; });
    ASSERT_EQ(v.size(), 3);
    EXPECT_EQ(v[0], (P{1, 'b'}));
    EXPECT_EQ(v[1], (P{2, 'a'}));
    EXPECT_EQ(v[2], (P{3, 'e'}));

    // Inline texts point into their own object: sorting must move them as
    // objects, not as bytes.
    SimpleVector<string> s(0, 5);
    const char* in[] = {"pear", "a text well beyond the inline size", "fig", "pear", "apple"};
    for (const char* t : in) s.insert(t);
    s.qsort(1, [](const string* a, const string* b) { return strcmp(a->c_str(), b->c_str()); });
    const char* out[] = {"a text well beyond the inline size", "apple", "fig", "pear"};
    // ASSERT ends the test here if the size is wrong, so the loop below never reads past the
    // count.
    ASSERT_EQ(s.size(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(s[i].c_str(), out[i]);
    // Appending writes through the string's own text pointer after the sort. If that still pointed
    // into another element, the result would not be "applesauce".
    s[1] += "sauce";
    EXPECT_STREQ(s[1].c_str(), "applesauce");
}

// Matches when the searched value is a prefix of the element.
int prefix_of(const string& value, const string& elem) {
    // Only the length of the value is compared, so the order of the arguments matters: "bet"
    // matches "beta", but "betamax" does not.
    return strncmp(value.c_str(), elem.c_str(), value.length()) == 0 ? 0 : 1;
}

TEST_F(SimpleVectorTest, FindStrings) {
    SimpleVector<string> v(0, 5);
    for (const char* t : {"alpha", "beta", "a text well beyond the inline size"}) v.insert(t);
    struct Case {
        const char* name;
        const char* value;
        SimpleVector<string>::ElemCmp cmp;
        int expect;
    };
    // Without a comparison function, whole texts must be equal, so "bet" does not find "beta". The
    // two prefix rows would change their results if the element were passed before the value.
    const Case kCases[] = {
        {"equal text, other object", "beta", nullptr, 1},
        {"equal long text", "a text well beyond the inline size", nullptr, 1},
        {"prefix is not equal", "bet", nullptr, 0},
        {"cmp gets the value first", "bet", prefix_of, 1},
        {"cmp order matters", "betamax", prefix_of, 0},
        {"empty text absent", "", nullptr, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // find tells whether there is a match, not where: the long text is at index 2 and still
        // gives 1. For the position, use locate.
        EXPECT_EQ(v.find(string(c.value), c.cmp), c.expect);
    }
    EXPECT_EQ(SimpleVector<string>(0, 5).find(string("alpha")), 0);
}

TEST_F(SimpleVectorTest, FindAnyOfAnotherStringVector) {
    struct Case {
        const char* name;
        std::vector<const char*> mine, theirs;
        SimpleVector<string>::ElemCmp cmp;
        int expect;
    };
    const Case kCases[] = {
        {"one shared text", {"x", "pool2"}, {"pool1", "pool2"}, nullptr, 1},
        {"nothing shared", {"x", "y"}, {"pool1"}, nullptr, 0},
        {"empty mine", {}, {"pool1"}, nullptr, 0},
        {"empty theirs", {"pool1"}, {}, nullptr, 0},
        {"cmp passed on", {"poo"}, {"pool1"}, prefix_of, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SimpleVector<string> mine(0, 5), theirs(0, 5);
        for (const char* t : c.mine) mine.insert(t);
        for (const char* t : c.theirs) theirs.insert(t);
        // One match between any two elements is enough. The row with "poo" also fixes the roles:
        // the text from this vector is the searched value and the text from the other is the
        // element, as "poo" begins "pool1" and not the reverse.
        EXPECT_EQ(mine.find(theirs, c.cmp), c.expect);
    }
}

TEST_F(SimpleVectorTest, Locate) {
    SimpleVector<int> v = make({4, 7, 4, 9});
    struct Case {
        const char* name;
        int value, start, expect;
    };
    // The result is an index into the whole vector, not a distance from start: searching for 4
    // from index 1 gives 2.
    const Case kCases[] = {
        {"first match", 4, 0, 0},
        {"from after it", 4, 1, 2},
        {"none after start", 4, 3, -1},
        {"start at match", 9, 3, 3},
        {"absent", 5, 0, -1},
        {"start past the end", 4, 10, -1},
        {"negative start counts from 0", 4, -2, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(v.locate(c.value, c.start), c.expect);
    }
    // Elements past the count never match.
    v.resize(2);
    // The 9 is still in slot 3 of the storage, but the search ends at the count of 2.
    EXPECT_EQ(v.locate(9, 0), -1);
    EXPECT_EQ(v.find(9), 0);
    // The comparison yields 0 for a searched 8 and an element 7, as 8 - 1 - 7 = 0, hence index 1.
    // With the arguments swapped, 7 - 1 - 8 would be -2 and nothing would match.
    EXPECT_EQ(v.locate(8, 0, [](const int& a, const int& b) { return a - 1 - b; }), 1);
}

TEST_F(SimpleVectorTest, InsertVectorGrowsOnce) {
    struct Case {
        const char* name;
        std::vector<int> mine, theirs;
        int cap_after;
        std::vector<int> after;
    };
    // Room for the total is made in one step: 2 + 3 elements give capacity 5. Inserting them
    // singly would double from 2 to 4 to 8. In the second row, three inserts have already led to
    // capacity 4.
    const Case kCases[] = {
        {"grows exactly once", {1, 2}, {3, 4, 5}, 5, {1, 2, 3, 4, 5}},
        {"fits in storage", {1, 2, 3}, {4}, 4, {1, 2, 3, 4}},
        {"empty other", {1}, {}, 1, {1}},
        {"into empty", {}, {7, 8}, 2, {7, 8}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SimpleVector<int> mine(0, 5), theirs(0, 5);
        for (int x : c.mine) mine.insert(x);
        for (int x : c.theirs) theirs.insert(x);
        mine.insert(theirs);
        EXPECT_EQ(mine.getCapacity(), c.cap_after);
        EXPECT_EQ(values(mine), c.after);
    }
    SimpleVector<Counted> self(0, 5);
    for (int x : {1, 2, 3}) self.insert(x);
    // Source and target are the same object, so growing replaces the array being read, and the
    // count rises while elements are added. The number to append must be settled beforehand, or
    // the loop would chase its own end.
    self.insert(self);
    EXPECT_EQ(values(self), (std::vector<int>{1, 2, 3, 1, 2, 3}));
}

TEST_F(SimpleVectorTest, CopyAndOperatorAssign) {
    SimpleVector<Counted> a(8, 3);
    for (int x : {1, 2, 3}) a.insert(x);

    // The inserts above may have copied elements too, so the counter restarts to measure the copy
    // constructor alone.
    Counted::copies = 0;
    SimpleVector<Counted> b(a);
    EXPECT_EQ(Counted::copies, 3);   // the elements in use only
    EXPECT_EQ(b.getCapacity(), 8);
    EXPECT_EQ(b.getIncrement(), 3);
    EXPECT_EQ(values(b), (std::vector<int>{1, 2, 3}));
    b[0] = 10;
    EXPECT_EQ(a[0].v, 1);

    struct Case {
        const char* name;
        int cap, inc, fill;
    };
    const Case kCases[] = {
        {"larger target", 20, 5, 12},
        {"smaller target", 1, 0, 1},
        {"empty target", 0, 5, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SimpleVector<Counted> t(c.cap, c.inc);
        for (int i = 0; i < c.fill; ++i) t.insert(i);
        // The target takes over capacity and increment along with the elements, whatever it had
        // before. Even the fixed-size target of one element ends up with capacity 8 and can grow
        // afterwards.
        t = a;
        EXPECT_EQ(t.getCapacity(), 8);
        EXPECT_EQ(t.getIncrement(), 3);
        EXPECT_EQ(values(t), (std::vector<int>{1, 2, 3}));
    }

    SimpleVector<Counted>& same = a;
    // If self-assignment freed the array before copying, it would lose its own source; the
    // unchanged address shows that the storage was left in place.
    Counted* before = &a[0];
    a = same;
    EXPECT_EQ(&a[0], before);
    EXPECT_EQ(values(a), (std::vector<int>{1, 2, 3}));

    SimpleVector<Counted> none(0, 0);
    // Assigning a vector without storage empties the target and makes it fixed at zero size, since
    // the increment of 0 is copied as well.
    a = none;
    EXPECT_EQ(a.getCapacity(), 0);
    EXPECT_EQ(a.size(), 0);
    EXPECT_EQ(a.getIncrement(), 0);
}

TEST_F(SimpleVectorTest, AssignHandsStorageOver) {
    SimpleVector<Counted> a(0, 5);
    for (int x : {1, 2, 3}) a.insert(x);
    SimpleVector<Counted> b(2, 3);
    b.insert(9);
    Counted* storage = &a[0];

    Counted::copies = 0;
    // The direction is the reverse of operator=: a gives its contents to the target. The target is
    // passed as a pointer to the base class, so its element type has to be checked at run time.
    GenericVector* target = &b;
    a.assign(target);
    EXPECT_EQ(Counted::copies, 0);
    // Three inserts gave a room for four, and those four objects now belong to b. The two from b's
    // former array have been destroyed.
    EXPECT_EQ(Counted::live, 4);   // b's old array is gone
    EXPECT_EQ(b.getCapacity(), 4);
    EXPECT_EQ(b.getIncrement(), 5);
    EXPECT_EQ(values(b), (std::vector<int>{1, 2, 3}));
    // The same address proves that the array itself changed owner, so a pointer to an element
    // stays valid but now refers into b.
    EXPECT_EQ(&b[0], storage);
    EXPECT_EQ(a.size(), 0);
    EXPECT_EQ(a.getCapacity(), 0);
    EXPECT_EQ(a.getIncrement(), 5);
    EXPECT_EQ(a.insert(4), 0);   // can grow again
    EXPECT_EQ(a.getCapacity(), 1);

    // Neither another element type nor the vector itself takes the storage.
    SimpleVector<string> other(0, 5);
    other.insert("kept");
    b.assign(&other);
    // Giving the storage to itself must do nothing; emptying the source as the last step would
    // otherwise lose all elements.
    b.assign(&b);
    EXPECT_EQ(values(b), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(other.size(), 1);
    EXPECT_STREQ(other[0].c_str(), "kept");
}

TEST_F(SimpleVectorTest, ClearKeepsIncrement) {
    SimpleVector<Counted> v(0, 5);
    for (int x : {1, 2, 3}) v.insert(x);
    v.clear();
    // clear destroys the elements and releases the storage, whereas shrinking with resize only
    // lowers the count.
    EXPECT_EQ(Counted::live, 0);
    EXPECT_EQ(v.size(), 0);
    EXPECT_EQ(v.getCapacity(), 0);
    EXPECT_EQ(v.getIncrement(), 5);
    // The increment kept by clear is what lets this insert allocate again, starting from capacity
    // 1 as in a new vector.
    EXPECT_EQ(v.insert(1), 0);
    EXPECT_EQ(v.getCapacity(), 1);
}

TEST_F(SimpleVectorTest, ConstructorDegenerateArguments) {
    // A negative capacity counts as 0, and the vector can still grow because its increment is
    // positive.
    SimpleVector<int> v(-3, 5);
    EXPECT_EQ(v.getCapacity(), 0);
    EXPECT_EQ(v.insert(1), 0);
    EXPECT_EQ(v.getCapacity(), 1);
    GenericVector& g = v;
    EXPECT_EQ(g.size(), 1);
}

}  // namespace
