// Tests of ResourceAmount over virtual spaces: combining, testing, booking, saturation and the debug text.
#include "util/ResourceAmount.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "util/SimpleVector.h"

namespace {

using Amount = ResourceAmount<int>;
using Amount64 = ResourceAmountUnsigned<unsigned long long, long long>;
// The connotation sets the direction of all bookings and bounds. An available amount falls when
// something is taken and is bounded by its smallest space; a used amount rises and is bounded by
// its largest.
constexpr int kAvail = Amount::AMOUNT_AVAILABLE;
constexpr int kUsed = Amount::AMOUNT_USED;
constexpr unsigned long long kMax64 = UINT64_MAX;

// Gives space k the value values[k], through the amount's own operations.
template <class A, class T>
void setSpaces(A& a, const std::vector<T>& values) {
    // k is a position in the order table, not a storage slot, so a ScopedVirtualSpaces that covers
    // every k must be active. Taking away the present value first brings the space to 0, and the
    // range k..k leaves its neighbours alone.
    for (int k = 0; k < static_cast<int>(values.size()); ++k) {
        a.decreaseVirtual(a.getVirtual(k), k, k);
        a.increaseVirtual(values[k], k, k);
    }
}

template <class A>
auto spaceValues(const A& a, int n) {
    // The element type follows the amount, int or unsigned long long, so results compare with the
    // expected vectors without a sign conversion.
    std::vector<decltype(a.getVirtual(0))> out;
    for (int k = 0; k < n; ++k) out.push_back(a.getVirtual(k));
    return out;
}

// A used space fits while value + request stays within the limit; an available one fits while
// value - request does not fall below it. The first space that breaks this is reported.
TEST(ResourceAmount, TestVirtualReportsFirstFailedSpace) {
    struct Case {
        const char* name;
        int connotation;
        std::vector<int> values;
        int cur, last;
        int request, limit;
        bool fits;
        int failed;
    };
    // With used spaces 1, 3, 2, request 2 and limit 4, space 0 gives 3 and fits, while space 1
    // gives 5 and is named. The cases at the int limits need the true sum: INT_MAX + 1 clamped to
    // INT_MAX would wrongly fit a limit of INT_MAX.
    const Case kCases[] = {
        {"available fits", kAvail, {5, 2, 4}, 0, 2, 2, 0, true, -1},
        {"available fails in V1", kAvail, {5, 2, 4}, 0, 2, 3, 0, false, 1},
        {"available fails at cur", kAvail, {5, 2, 4}, 0, 2, 6, 0, false, 0},
        {"used fits", kUsed, {1, 3, 2}, 0, 2, 1, 4, true, -1},
        {"used fails in V1", kUsed, {1, 3, 2}, 0, 2, 2, 4, false, 1},
        {"used fails in last", kUsed, {1, 1, 3}, 0, 2, 2, 4, false, 2},
        {"used single space fits", kUsed, {1, 3, 2}, 2, 2, 2, 4, true, -1},
        {"single space failure names last", kUsed, {1, 3, 2}, 1, 1, 2, 4, false, 1},
        {"available single space failure", kAvail, {5, 2, 4}, 2, 2, 5, 0, false, 2},
        {"spaces before cur are ignored", kUsed, {9, 1, 3}, 1, 2, 1, 4, true, -1},
        {"used sum past INT_MAX does not fit", kUsed, {INT_MAX, 0, 0}, 0, 0, 1, INT_MAX, false, 0},
        {"available difference past INT_MIN does not fit", kAvail, {INT_MIN, 0, 0}, 0, 0, 1,
         INT_MIN, false, 0},
        {"negative request past INT_MIN fits", kUsed, {INT_MIN, 0, 0}, 0, 0, -1, 0, true, -1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Amounts find their spaces through the current context, so it has to be in place before
        // the amount is used. The arguments are the order table, then the current and the last
        // position.
        ScopedVirtualSpaces vs({0, 1, 2}, c.cur, c.last);
        Amount a(c.connotation);
        setSpaces(a, c.values);
        // 99 is neither a space here nor the -1 of success, so the check below also proves that a
        // fitting test writes the variable.
        int failed = 99;
        EXPECT_EQ(a.testVirtual(c.request, c.limit, failed), c.fits);
        EXPECT_EQ(failed, c.failed);
        // The form without the output argument must reach the same verdict.
        EXPECT_EQ(a.testVirtual(c.request, c.limit), c.fits);
    }
}

TEST(ResourceAmount, GetVirtualBoundsByConnotation) {
    struct Case {
        const char* name;
        int connotation;
        int cur, last;
        int i, j;   // explicit range
        int wantRange;
        int wantCurrent;   // getVirtual() over [cur, last]
    };
    // Spaces hold 5, 2, 4, 7 through the order table {3, 0, 2, 1}.
    const Case kCases[] = {
        {"available smallest", kAvail, 0, 2, 0, 2, 2, 2},
        {"used largest", kUsed, 0, 2, 0, 3, 7, 5},
        {"single space", kUsed, 1, 1, 2, 2, 4, 2},
        {"reversed range gives the first", kAvail, 3, 3, 3, 1, 7, 7},
        {"available tail range", kAvail, 2, 3, 1, 3, 2, 4},
    };
    // In "used largest" the explicit range 0..3 sees 5, 2, 4, 7 and gives 7, while the current
    // range 0..2 stops before the 7 and gives 5. For the available tail, 1..3 gives 2 and the
    // current 2..3 gives 4.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The table places position 0 in slot 3, position 1 in slot 0 and so on, so code that
        // mixed up slots and positions would pick the wrong values.
        ScopedVirtualSpaces vs({3, 0, 2, 1}, c.cur, c.last);
        Amount a(c.connotation);
        setSpaces(a, std::vector<int>{5, 2, 4, 7});
        EXPECT_EQ(a.getVirtual(c.i, c.j), c.wantRange);
        EXPECT_EQ(a.getVirtual(), c.wantCurrent);
    }
}

// Changes of the real amount reach the spaces from 0, up to last or up to a given i. Changes of
// the virtual amount reach just cur..last or an explicit range and leave the real amount as it
// was.
TEST(ResourceAmount, ChangesOfRealAndVirtualAmounts) {
    enum Op { SetReal, SetRealTo, IncReal, IncRealTo, DecReal, DecRealTo, IncVirt, IncVirtRange,
              DecVirt, DecVirtRange };
    struct Case {
        const char* name;
        Op op;
        int a, i, j;
        int wantReal;
        std::vector<int> wantSpaces;
    };
    // Four spaces, range [1, 2], real 10 and 10 in every space.
    const Case kCases[] = {
        {"setReal covers 0..last", SetReal, 7, 0, 0, 7, {7, 7, 7, 10}},
        {"setReal to i", SetRealTo, 7, 0, 0, 7, {7, 10, 10, 10}},
        {"increaseReal covers 0..last", IncReal, 3, 0, 0, 13, {13, 13, 13, 10}},
        {"increaseReal to -1 is real only", IncRealTo, 3, -1, 0, 13, {10, 10, 10, 10}},
        {"decreaseReal may go below zero", DecReal, 12, 0, 0, -2, {-2, -2, -2, 10}},
        {"decreaseReal to i", DecRealTo, 4, 3, 0, 6, {6, 6, 6, 6}},
        {"increaseVirtual covers cur..last", IncVirt, 2, 0, 0, 10, {10, 12, 12, 10}},
        {"increaseVirtual range", IncVirtRange, 2, 0, 1, 10, {12, 12, 10, 10}},
        {"increaseVirtual empty range", IncVirtRange, 2, 2, 1, 10, {10, 10, 10, 10}},
        {"decreaseVirtual covers cur..last", DecVirt, 2, 0, 0, 10, {10, 8, 8, 10}},
        {"decreaseVirtual range", DecVirtRange, 5, 3, 3, 10, {10, 10, 10, 5}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScopedVirtualSpaces vs({2, 0, 3, 1}, 1, 2);
        Amount a(kUsed);
        // The explicit 3 fills all four spaces, beyond last = 2. Space 3 therefore starts at 10 as
        // well and shows whether an operation went too far.
        a.setReal(10, 3);
        // The fields i and j count only for the forms that take a range; in the other cases they
        // are fillers.
        switch (c.op) {
            case SetReal: a.setReal(c.a); break;
            case SetRealTo: a.setReal(c.a, c.i); break;
            case IncReal: a.increaseReal(c.a); break;
            case IncRealTo: a.increaseReal(c.a, c.i); break;
            case DecReal: a.decreaseReal(c.a); break;
            case DecRealTo: a.decreaseReal(c.a, c.i); break;
            case IncVirt: a.increaseVirtual(c.a); break;
            case IncVirtRange: a.increaseVirtual(c.a, c.i, c.j); break;
            case DecVirt: a.decreaseVirtual(c.a); break;
            case DecVirtRange: a.decreaseVirtual(c.a, c.i, c.j); break;
        }
        // The real amount is checked after virtual changes too, where it must still be 10.
        EXPECT_EQ(a.getReal(), c.wantReal);
        EXPECT_EQ(spaceValues(a, 4), c.wantSpaces);
    }
}

// "Decrease resources" means taking them, whatever happens to the number. With requirement 2,
// taking turns a used 10 into 12 and an available 10 into 8; giving back does the opposite. The
// real forms cover 0..last, the virtual ones cur..last.
TEST(ResourceAmount, BookingByRequirements) {
    enum Op { IncVirt, DecVirt, IncReal, DecReal };
    struct Case {
        const char* name;
        int connotation;
        int requirement;
        Op op;
        int wantReal;
        std::vector<int> wantSpaces;
    };
    // Four spaces, range [1, 2], real 10 and 10 in every space.
    const Case kCases[] = {
        {"used: taking real raises", kUsed, 2, DecReal, 12, {12, 12, 12, 10}},
        {"used: giving real back lowers", kUsed, 2, IncReal, 8, {8, 8, 8, 10}},
        {"used: taking virtual raises cur..last", kUsed, 2, DecVirt, 10, {10, 12, 12, 10}},
        {"used: giving virtual back lowers", kUsed, 2, IncVirt, 10, {10, 8, 8, 10}},
        {"available: taking real lowers", kAvail, 2, DecReal, 8, {8, 8, 8, 10}},
        {"available: giving real back raises", kAvail, 2, IncReal, 12, {12, 12, 12, 10}},
        {"available: taking virtual lowers", kAvail, 2, DecVirt, 10, {10, 8, 8, 10}},
        {"available: giving virtual back raises", kAvail, 2, IncVirt, 10, {10, 12, 12, 10}},
        {"negative requirement books nothing", kAvail, -3, DecVirt, 10, {10, 10, 10, 10}},
        {"negative requirement, used, real", kUsed, -3, IncReal, 10, {10, 10, 10, 10}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScopedVirtualSpaces vs({0, 1, 2, 3}, 1, 2);
        Amount a(c.connotation);
        a.setReal(10, 3);
        // A new amount has requirement 0, so this sets it to the case's value, which may be
        // negative.
        a.increaseRequirement(c.requirement);
        switch (c.op) {
            case IncVirt: a.increaseVirtualResourcesByRequirements(); break;
            case DecVirt: a.decreaseVirtualResourcesByRequirements(); break;
            case IncReal: a.increaseRealResourcesByRequirements(); break;
            case DecReal: a.decreaseRealResourcesByRequirements(); break;
        }
        EXPECT_EQ(a.getReal(), c.wantReal);
        EXPECT_EQ(spaceValues(a, 4), c.wantSpaces);
        // Booking reads the requirement without using it up. The raw value keeps its sign, and the
        // bounded one, which turns -3 into 0, explains why a negative requirement changes nothing.
        EXPECT_EQ(a.getAmountRequirement(), c.requirement);
        EXPECT_EQ(a.getBoundedAmountRequirement(), c.requirement < 0 ? 0 : c.requirement);
    }
}

TEST(ResourceAmount, RequirementAccumulatesAndResets) {
    ScopedVirtualSpaces vs({0}, 0, 0);
    Amount a(kUsed);
    a.increaseRequirement(5);
    // 5 - 8 leaves -3: the requirement itself is not stopped at zero, just its bounded reading.
    a.decreaseRequirement(8);
    EXPECT_EQ(a.getAmountRequirement(), -3);
    EXPECT_EQ(a.getBoundedAmountRequirement(), 0);
    a.resetRequirement();
    EXPECT_EQ(a.getAmountRequirement(), 0);
}

TEST(ResourceAmount, ResetVirtualCopiesThroughTheOrderTable) {
    // Space 1 lives in slot 2 and space 2 in slot 1.
    ScopedVirtualSpaces vs({0, 2, 1}, 0, 2);
    Amount a(kAvail);
    // An upper position of -1 sets the real amount alone, so that it differs from the values the
    // spaces get next.
    a.setReal(4, -1);
    setSpaces(a, std::vector<int>{1, 5, 9});
    // Space 2 takes the value of the space before it in order, which is 5 in slot 2. Going by
    // neighbouring slots instead would find 1 in slot 0 or 9 in slot 1.
    a.resetVirtual(2);
    EXPECT_EQ(a.getVirtual(2), 5);
    // Space 0 has no predecessor and takes the real amount, 4.
    a.resetVirtual(0);
    EXPECT_EQ(a.getVirtual(0), 4);
    EXPECT_EQ(spaceValues(a, 3), (std::vector<int>{4, 5, 5}));
}

TEST(ResourceAmount, SaturatesAtTheIntLimits) {
    enum Op { IncReal, DecReal, IncVirt, DecVirt, IncReq, DecReq };
    struct Case {
        const char* name;
        int start;
        Op op;
        int a;
        int want;
    };
    // Subtracting INT_MIN from 0 is the sharpest case: the true result is 2^31, one more than
    // INT_MAX, and INT_MIN cannot be negated within int. The last row shows that ordinary sums are
    // not clamped.
    const Case kCases[] = {
        {"increaseReal stops at INT_MAX", INT_MAX - 1, IncReal, 5, INT_MAX},
        {"decreaseReal stops at INT_MIN", INT_MIN + 1, DecReal, 5, INT_MIN},
        {"decreaseReal of INT_MIN from 0", 0, DecReal, INT_MIN, INT_MAX},
        {"increaseVirtual stops at INT_MAX", INT_MAX, IncVirt, 1, INT_MAX},
        {"decreaseVirtual stops at INT_MIN", INT_MIN, DecVirt, 1, INT_MIN},
        {"increaseReal of a negative stops at INT_MIN", INT_MIN, IncReal, -1, INT_MIN},
        {"increaseRequirement stops at INT_MAX", INT_MAX, IncReq, 1, INT_MAX},
        {"decreaseRequirement stops at INT_MIN", INT_MIN, DecReq, 1, INT_MIN},
        {"inside the limits", 3, IncReal, 4, 7},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScopedVirtualSpaces vs({0, 1}, 0, 1);
        Amount a(kUsed);
        // Real amount, both spaces and requirement all begin at the same value, so one table
        // serves all six operations.
        a.setReal(c.start);
        a.increaseRequirement(c.start);
        switch (c.op) {
            case IncReal:
                a.increaseReal(c.a);
                EXPECT_EQ(a.getReal(), c.want);
                // The spaces must stop at the limit just as the real amount does, since each of
                // them is added to separately.
                EXPECT_EQ(spaceValues(a, 2), (std::vector<int>{c.want, c.want}));
                break;
            case DecReal:
                a.decreaseReal(c.a);
                EXPECT_EQ(a.getReal(), c.want);
                EXPECT_EQ(spaceValues(a, 2), (std::vector<int>{c.want, c.want}));
                break;
            case IncVirt:
                a.increaseVirtual(c.a);
                EXPECT_EQ(spaceValues(a, 2), (std::vector<int>{c.want, c.want}));
                break;
            case DecVirt:
                a.decreaseVirtual(c.a);
                EXPECT_EQ(spaceValues(a, 2), (std::vector<int>{c.want, c.want}));
                break;
            case IncReq:
                a.increaseRequirement(c.a);
                EXPECT_EQ(a.getAmountRequirement(), c.want);
                break;
            case DecReq:
                a.decreaseRequirement(c.a);
                EXPECT_EQ(a.getAmountRequirement(), c.want);
                break;
        }
    }
}

TEST(ResourceAmount, FreshSlotsReadZero) {
    // Slots beyond the initial storage, written out of order.
    ScopedVirtualSpaces vs({0, 9, 4, 30}, 0, 3);
    Amount a(kUsed);
    // Reading slots that were never written gives 0, even for slot 30.
    EXPECT_EQ(spaceValues(a, 4), (std::vector<int>{0, 0, 0, 0}));
    // Position 1 is slot 9. Slot 4, which lies below it, must still read 0 after the storage has
    // been extended.
    a.increaseVirtual(5, 1, 1);
    EXPECT_EQ(spaceValues(a, 4), (std::vector<int>{0, 5, 0, 0}));
    // Position 3 is slot 30. Reaching it must keep the 5 already stored in slot 9.
    a.increaseVirtual(2, 3, 3);
    EXPECT_EQ(spaceValues(a, 4), (std::vector<int>{0, 5, 0, 2}));
    // For a used amount the bound over the whole range is the largest value, the 5 at position 1.
    EXPECT_EQ(a.getVirtual(), 5);
}

TEST(ResourceAmount, CopiesAreIndependent) {
    ScopedVirtualSpaces vs({0, 1}, 0, 1);
    Amount a(kAvail);
    a.setReal(4);
    Amount b(a);
    b.decreaseReal(3);
    // c starts with the other connotation so that the assignment has something to replace. The
    // last check tells them apart: available picks 1 out of 1 and 2, used would pick 2.
    Amount c(kUsed);
    c = a;
    c.increaseVirtual(1);
    EXPECT_EQ(a.getReal(), 4);
    EXPECT_EQ(spaceValues(a, 2), (std::vector<int>{4, 4}));
    EXPECT_EQ(spaceValues(b, 2), (std::vector<int>{1, 1}));
    EXPECT_EQ(spaceValues(c, 2), (std::vector<int>{5, 5}));
    EXPECT_EQ(c.boundByAmountConnotation(1, 2), 1);   // took a's connotation
}

// The text lists the spaces in table order but names each by its slot, so the table {1, 0} gives
// "V1:4 V0:3". The number after cVS is the current position itself: it is 1 there, although
// position 1 is slot 0.
TEST(ResourceAmount, DebugText) {
    struct Case {
        const char* name;
        std::vector<int> slots;
        int cur;
        const char* want;
    };
    // Real 4, requirement 1, space 0 holding 4 and space 1 holding 3.
    const Case kCases[] = {
        {"identity order", {0, 1}, 0, "cVS:0 Real:4 Req:1 V0:4 V1:3"},
        {"slots in the names", {1, 0}, 1, "cVS:1 Real:4 Req:1 V1:4 V0:3"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScopedVirtualSpaces vs({0}, 0, 0);
        // The table is written into the live context by hand. The count must be set to match,
        // because it decides how many spaces the text shows.
        for (int k = 0; k < static_cast<int>(c.slots.size()); ++k) vs.spaces().vsMap[k] = c.slots[k];
        vs.spaces().count = static_cast<int>(c.slots.size());
        vs.setRange(c.cur, c.cur);
        Amount a(kAvail);
        a.setReal(4, 1);
        // Lowers space 1 from 4 to 3, so that the two values in the text can be told apart.
        a.decreaseVirtual(1, 1, 1);
        a.increaseRequirement(1);
        EXPECT_STREQ(string(a).c_str(), c.want);
    }

    ScopedVirtualSpaces vs({0}, 0, 0);
    Amount64 big;
    big.setReal(kMax64);
    // 0 - 2 wraps to 2^64 - 2, and the text prints that raw unsigned value, not -2. The real
    // amount next to it is the largest 64-bit value and must print without a sign too.
    big.decreaseRequirement(2);
    EXPECT_STREQ(string(big).c_str(),
                 "cVS:0 Real:18446744073709551615 Req:18446744073709551614 V0:18446744073709551615");
}

// The amount taken is first cut to the real amount, and each space then stops at 0 on its own.
// With real 6 and a request of 10, 6 is taken: the spaces 8 and 6 become 2 and 0.
TEST(ResourceAmountUnsigned, DecreaseRealStopsAtZero) {
    struct Case {
        const char* name;
        unsigned long long real;
        unsigned long long a;
        int i;
        unsigned long long wantReal;
        std::vector<unsigned long long> wantSpaces;
    };
    // Spaces start at 8, 6, 3, 9; two cases take more from space 2 than it holds.
    const Case kCases[] = {
        {"more than real takes real", 6, 10, 1, 0, {2, 0, 3, 9}},
        {"less than real", 6, 4, 2, 2, {4, 2, 0, 9}},
        {"equal to real", 6, 6, 0, 0, {2, 6, 3, 9}},
        {"space below the amount stops at 0", 6, 5, 3, 1, {3, 1, 0, 4}},
    };
    // In "less than real", 4 is taken from spaces 0..2, so 8, 6, 3 become 4, 2, 0. Without the
    // stop, 3 - 4 would wrap to the largest unsigned value.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScopedVirtualSpaces vs({0, 1, 2, 3}, 0, 1);
        Amount64 a;
        setSpaces(a, std::vector<unsigned long long>{8, 6, 3, 9});
        // The -1 keeps setReal away from the spaces, which would otherwise lose the values just
        // given to them.
        a.setReal(c.real, -1);
        a.decreaseReal(c.a, c.i);
        EXPECT_EQ(a.getReal(), c.wantReal);
        EXPECT_EQ(spaceValues(a, 4), c.wantSpaces);
    }

    // The one-argument form works on 0 .. last.
    ScopedVirtualSpaces vs({0, 1, 2}, 0, 1);
    // All three spaces get 6, but last is 1, so space 2 keeps its 6 when the one-argument decrease
    // below takes everything from the others.
    Amount64 a;
    a.setReal(6, 2);
    a.decreaseReal(10);
    EXPECT_EQ(a.getReal(), 0u);
    EXPECT_EQ(spaceValues(a, 3), (std::vector<unsigned long long>{0, 0, 6}));
}

TEST(ResourceAmountUnsigned, RequirementReadsSigned) {
    ScopedVirtualSpaces vs({0, 1}, 0, 1);
    Amount64 a;
    a.setReal(5);
    // The stored value wraps to 2^64 - 3, which is kMax64 - 2. Read as a signed number it is -3,
    // so the bounded requirement is 0.
    a.decreaseRequirement(3);
    EXPECT_EQ(a.getAmountRequirement(), kMax64 - 2);
    EXPECT_EQ(a.getBoundedAmountRequirement(), 0u);
    // With a bounded requirement of 0, taking and giving back both leave every amount at 5.
    // Booking the raw unsigned value would move them by almost 2^64.
    a.decreaseRealResourcesByRequirements();
    a.increaseRealResourcesByRequirements();
    a.decreaseVirtualResourcesByRequirements();
    EXPECT_EQ(a.getReal(), 5u);
    EXPECT_EQ(spaceValues(a, 2), (std::vector<unsigned long long>{5, 5}));

    a.increaseRequirement(5);   // -3 + 5
    EXPECT_EQ(a.getBoundedAmountRequirement(), 2u);
    a.decreaseRealResourcesByRequirements();   // used: taking raises
    EXPECT_EQ(a.getReal(), 7u);
    // Giving back 2 each time leads from 7 to 5, 3 and 1, and the fourth step has to stop at 0
    // instead of wrapping.
    a.increaseRealResourcesByRequirements();
    a.increaseRealResourcesByRequirements();
    a.increaseRealResourcesByRequirements();
    a.increaseRealResourcesByRequirements();   // 7 - 8 stops at 0
    EXPECT_EQ(a.getReal(), 0u);
    EXPECT_EQ(spaceValues(a, 2), (std::vector<unsigned long long>{0, 0}));
}

TEST(ResourceAmountUnsigned, LimitsAndTests) {
    struct Case {
        const char* name;
        int connotation;
        unsigned long long value, request, limit;
        bool fits;
    };
    // These rows catch comparisons made on wrapped numbers. kMax64 + 1 wraps to 0 and would seem
    // to fit any limit; 1 - 2 wraps to a huge number and would seem to be above 0; limit - request
    // wraps as well for 5 - 6.
    const Case kCases[] = {
        {"used fits", kUsed, 3, 2, 5, true},
        {"used over", kUsed, 4, 2, 5, false},
        {"used sum past the top does not fit", kUsed, kMax64, 1, kMax64, false},
        {"used request above limit", kUsed, 0, 6, 5, false},
        {"available fits", kAvail, 7, 2, 5, true},
        {"available request above amount does not fit", kAvail, 1, 2, 0, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScopedVirtualSpaces vs({0}, 0, 0);
        Amount64 a(c.connotation);
        a.setReal(c.value);
        int failed = 99;
        EXPECT_EQ(a.testVirtual(c.request, c.limit, failed), c.fits);
        // There is one space, so a failure can name just position 0, and success must replace the
        // 99 with -1.
        EXPECT_EQ(failed, c.fits ? -1 : 0);
    }

    ScopedVirtualSpaces vs({0}, 0, 0);
    Amount64 a;
    a.setReal(kMax64 - 1);
    // The sum passes the top by 4 and is held at kMax64; a wrapped sum would be 3.
    a.increaseReal(5);
    EXPECT_EQ(a.getReal(), kMax64);
    EXPECT_EQ(a.getVirtual(0), kMax64);
}

TEST(ResourceAmountUnsigned, ElementsOfAGrowableArrayCountUse) {
    ScopedVirtualSpaces vs({0, 1}, 0, 1);
    // The array creates its elements without arguments, so the test depends on the default
    // connotation of the amount, which is "used". Writing element 2 of the empty array brings
    // elements 0 and 1 into being as well.
    SimpleVector<Amount64> v(0, 5);
    v[2].increaseVirtual(4, 1, 1);
    ASSERT_EQ(v.size(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(v[i].getReal(), 0u);
        EXPECT_EQ(v[i].boundByAmountConnotation(1, 2), 2u);   // used: the larger
    }
    EXPECT_EQ(v[2].getVirtual(), 4u);
}

TEST(VirtualSpacesContext, ScopedContextIsRestored) {
    // The address is taken before any scope is open, so that the end of the test can check for the
    // very same object and not just for equal contents.
    VirtualSpaces* process = &virtual_spaces();
    {
        ScopedVirtualSpaces outer({0, 1}, 0, 1);
        EXPECT_EQ(&virtual_spaces(), &outer.spaces());
        EXPECT_EQ(virtual_spaces().count, 2);
        {
            // Scopes nest: the inner one replaces the outer, and leaving the block must bring back
            // the outer one, not the process context.
            ScopedVirtualSpaces inner({0, 2, 1}, 1, 2);
            EXPECT_EQ(&virtual_spaces(), &inner.spaces());
            Amount a(kUsed);
            a.increaseVirtual(3);
            // The amount was created and changed under the inner table, where position 2 is slot
            // 1. The range 1..2 includes that position, so it reads 3.
            EXPECT_EQ(a.getVirtual(2), 3);
        }
        EXPECT_EQ(&virtual_spaces(), &outer.spaces());
    }
    EXPECT_EQ(&virtual_spaces(), process);
    // The process context starts with V0 alone.
    EXPECT_EQ(process->count, 1);
    EXPECT_EQ(process->vsMap[0], 0);
}

TEST(ResourceAmountDeathTest, SpaceOutsideTheOrderTable) {
    ScopedVirtualSpaces vs({0, 1}, 0, 1);
    Amount a(kUsed);
    // EXPECT_DEATH runs the statement in a child process and looks for the text in its error
    // output. The failed access therefore ends that child, and this test goes on.
    EXPECT_DEATH(a.getVirtual(-1), "order table");
    // The range starts at a valid position but ends far beyond the table, so checking the start
    // alone would not be enough.
    EXPECT_DEATH(a.increaseVirtual(1, 0, 40), "order table");
}

}  // namespace
