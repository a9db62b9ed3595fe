// Amounts of a countable resource held once for now and once per virtual space of the backfill plan.
#pragma once

#include <atomic>
#include <cassert>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

#include "util/SimpleVector.h"
#include "util/String.h"

// The virtual spaces V0 .. V(count-1) of the backfill plan: V0 is now, the
// later spaces are later instants in time order. Amounts store their values by
// storage slot and find the slot of space i in vsMap, so spaces can be inserted
// and removed between others without moving stored values.
// One per process (virtual_spaces()); the scheduler maintains it and every
// ResourceAmount reads it afresh at each operation. No lock: only the dispatch
// thread uses it, during the scheduling cycle.
struct VirtualSpaces {
    VirtualSpaces();

    SimpleVector<int64_t> slotTimes;  // time of each storage slot, seconds since the epoch
    SimpleVector<int> vsMap;          // entry i: the storage slot of space Vi
    SimpleVector<int> freeSlots;      // storage slots free for reuse, used as a stack
    int currentSpace = 0;             // space at which a step is being evaluated
    int lastSpace = 0;                // last space that the evaluated step's run overlaps
    int count = 1;                    // number of spaces in use
};

namespace resource_amount_detail {
// The context virtual_spaces() answers: the process's own unless a
// ScopedVirtualSpaces has put another in its place.
inline VirtualSpaces*& installedSpaces() {
    static VirtualSpaces processSpaces;
    static VirtualSpaces* installed = &processSpaces;
    return installed;
}
}  // namespace resource_amount_detail

namespace resource_amount_detail {
// Changes made to any amount, so that what was worked out from the amounts
// can tell it is still current.
inline std::atomic<unsigned long>& changes() {
    static std::atomic<unsigned long> n{0};
    return n;
}
}  // namespace resource_amount_detail

// How many changes any amount of the process has had.
inline unsigned long resource_amount_changes() {
    return resource_amount_detail::changes().load(std::memory_order_relaxed);
}

// The process's virtual-space context; never null.
inline VirtualSpaces& virtual_spaces() { return *resource_amount_detail::installedSpaces(); }

// Puts a context of its own in place of virtual_spaces() for its lifetime and
// puts the previous one back when it ends. Amounts keep the context they were
// built with, so amounts built while it lives must be gone before it ends.
// Meant for tests and tools: install it while no other thread uses amounts.
class ScopedVirtualSpaces {
public:
    // Space Vi is stored in slots[i]; the evaluated range is [current, last].
    ScopedVirtualSpaces(std::initializer_list<int> slots, int current, int last);
    ~ScopedVirtualSpaces();
    ScopedVirtualSpaces(const ScopedVirtualSpaces&) = delete;
    ScopedVirtualSpaces& operator=(const ScopedVirtualSpaces&) = delete;

    VirtualSpaces& spaces() { return spaces_; }
    void setRange(int current, int last) {
        spaces_.currentSpace = current;
        spaces_.lastSpace = last;
    }

private:
    VirtualSpaces spaces_;
    VirtualSpaces* previous_;
};

namespace resource_amount_detail {
// An amount's values by storage slot: the first slots in the amount itself,
// so reading one costs no pointer chase (the default scheduler uses one
// slot, most backfill plans a few), the rest on the heap. A slot never
// written reads 0.
template <class T>
class SlotValues {
public:
    static constexpr int kInline = 3;

    int size() const { return size_; }
    T get(int s) const { return s < kInline ? inline_[s] : more_[static_cast<size_t>(s - kInline)]; }
    // Slot s for writing, the slots up to it made (zero) first.
    T& at(int s) {
        if (s >= size_) grow(s);
        return s < kInline ? inline_[s] : more_[static_cast<size_t>(s - kInline)];
    }

private:
    void grow(int s) {
        for (int k = size_; k < kInline && k <= s; ++k) inline_[k] = T{0};
        if (s >= kInline) more_.resize(static_cast<size_t>(s - kInline + 1), T{0});
        size_ = s + 1;
    }

    T inline_[kInline] = {};
    int size_ = 0;
    std::vector<T> more_;
};

template <class T>
struct Arith;

// Signed amounts up to 32 bits: worked in 64 bits and clamped to T, so a sum
// past the limits stays at the limit instead of overflowing.
template <class T>
    requires(std::signed_integral<T> && sizeof(T) <= 4)
struct Arith<T> {
    static T clamp(int64_t v) {
        if (v > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
        if (v < std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
        return static_cast<T>(v);
    }
    static T add(T a, T b) { return clamp(int64_t{a} + b); }
    static T sub(T a, T b) { return clamp(int64_t{a} - b); }
    static bool usedFits(T v, T request, T limit) { return int64_t{v} + request <= limit; }
    static bool availableFits(T v, T request, T limit) { return int64_t{v} - request >= limit; }
    static T addRequirement(T r, T a) { return add(r, a); }
    static T subRequirement(T r, T a) { return sub(r, a); }
    static T boundedRequirement(T r) { return r < 0 ? 0 : r; }
    static string text(T v) { return string::format("%lld", static_cast<long long>(v)); }
};

// Unsigned amounts: stop at 0 and at the largest value instead of wrapping.
// The requirement alone keeps modular arithmetic, because the 64-bit form
// reads it as a signed number (a decrease below 0 is a negative requirement).
template <std::unsigned_integral T>
struct Arith<T> {
    static constexpr T kMax = std::numeric_limits<T>::max();
    static T add(T a, T b) { return a > kMax - b ? kMax : static_cast<T>(a + b); }
    static T sub(T a, T b) { return a > b ? static_cast<T>(a - b) : T{0}; }
    static bool usedFits(T v, T request, T limit) { return request <= limit && v <= limit - request; }
    // A request beyond what is available does not fit.
    static bool availableFits(T v, T request, T limit) { return request <= v && v - request >= limit; }
    static T addRequirement(T r, T a) { return static_cast<T>(r + a); }
    static T subRequirement(T r, T a) { return static_cast<T>(r - a); }
    static T boundedRequirement(T r) { return r; }
    static string text(T v) { return string::format("%llu", static_cast<unsigned long long>(v)); }
};
}  // namespace resource_amount_detail

// One resource amount: the real amount, one amount per virtual space, the
// requirement of the step being planned, and the connotation that says whether
// the amounts count what is available (combined over spaces by the smallest)
// or what is used (by the largest). Owns only its per-space storage; has no
// lock: its owner's lock, or the dispatch thread, protects it.
// Space indices must lie within the context's order table (asserted).
template <class T>
class ResourceAmount {
public:
    enum _amount_connotation { AMOUNT_AVAILABLE = 0, AMOUNT_USED = 1 };

    explicit ResourceAmount(int connotation);
    ResourceAmount(const ResourceAmount&) = default;
    ResourceAmount& operator=(const ResourceAmount&) = default;
    virtual ~ResourceAmount() = default;

    // "cVS:<cur> Real:<real> Req:<req>" and " V<slot>:<amount>" per space in time order.
    virtual operator string() const;

    // Whether request fits in every space from the current to the last one;
    // failedSpace is -1, or the first space in which it does not fit.
    virtual bool testVirtual(const T& request, const T& limit) const;
    virtual bool testVirtual(const T& request, const T& limit, int& failedSpace) const;

    virtual T getReal() const { return real; }
    virtual T getVirtual() const;
    virtual T getVirtual(const int& i) const;
    // The bound over spaces i .. j: the smallest available or the largest used.
    virtual T getVirtual(const int& i, const int& j) const;
    // The requirement, never below 0 where T is signed.
    virtual T getBoundedAmountRequirement() const;
    virtual T getAmountRequirement() const { return requirement; }

    // The real amount and spaces 0 .. i (0 .. last without i).
    virtual void increaseReal(const T& a);
    virtual void increaseReal(const T& a, const int& i);
    virtual void decreaseReal(const T& a);
    virtual void decreaseReal(const T& a, const int& i);
    virtual void setReal(const T& a);
    virtual void setReal(const T& a, const int& i);

    // Spaces i .. j (current .. last without them).
    virtual void increaseVirtual(const T& a);
    virtual void increaseVirtual(const T& a, const int& i, const int& j);
    virtual void decreaseVirtual(const T& a);
    virtual void decreaseVirtual(const T& a, const int& i, const int& j);
    // Space i starts as a copy of space i-1; V0 as a copy of the real amount.
    virtual void resetVirtual(const int& i);

    // The decrease forms book the requirement as consumed (less available or
    // more used), the increase forms give it back.
    virtual void increaseVirtualResourcesByRequirements();
    virtual void decreaseVirtualResourcesByRequirements();
    virtual void increaseRealResourcesByRequirements();
    virtual void decreaseRealResourcesByRequirements();
    virtual void resetRequirement() { requirement = T{0}; }
    virtual void increaseRequirement(const T& a);
    virtual void decreaseRequirement(const T& a);

    virtual void setAmountConnotation(int c) { connotation = c; }
    virtual T boundByAmountConnotation(const T& a, const T& b) const;

protected:
    using Arith = resource_amount_detail::Arith<T>;

    // The storage slot of space k.
    [[gnu::always_inline]] inline int slotOf(int k) const;
    // The amount of space k; a slot never written reads 0.
    [[gnu::always_inline]] inline T amountOf(int k) const;
    // The amount of space k for writing; storage grows, zero-filled, to reach it.
    [[gnu::always_inline]] inline T& amountRef(int k);
    // The same without counting a change: a loop over spaces first .. last
    // counts its change once with noteChanges (nothing for an empty range).
    [[gnu::always_inline]] inline T& slotRef(int k);
    void noteChanges(int first, int last);
    bool countsAvailable() const { return connotation == AMOUNT_AVAILABLE; }

    VirtualSpaces* spaces;
    T real;
    resource_amount_detail::SlotValues<T> amounts;  // by storage slot
    T requirement;
    int connotation;
};

// The 64-bit consumable amount: the real amount stops at zero when decreased,
// and the requirement (T) reads as the signed S, so a negative one books nothing.
template <class T, class S>
class ResourceAmountUnsigned : public ResourceAmount<T> {
public:
    // As the element of a growable array: a used amount, all values 0.
    ResourceAmountUnsigned() : ResourceAmount<T>(ResourceAmount<T>::AMOUNT_USED) {}
    explicit ResourceAmountUnsigned(int connotation) : ResourceAmount<T>(connotation) {}

    T getBoundedAmountRequirement() const override;
    // Takes off at most the real amount, from the real amount and spaces 0 .. i.
    void decreaseReal(const T& a) override;
    void decreaseReal(const T& a, const int& i) override;
};

#include "util/ResourceAmount_impl.h"
