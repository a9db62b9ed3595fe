// BitVector: a fixed-size set of bits (machine masks, CPU sets, change marks).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "util/String.h"

class QxStream;

// Bits outside 0 .. size()-1 read as clear and ignore writes. No lock: the
// owner guards it.
class BitVector {
public:
    explicit BitVector(int size = 0) { resize(size); }

    int size() const { return size_; }
    // Keeps the bits below the new size; new bits are clear.
    void resize(int size);
    bool test(int i) const;
    void set(int i);
    void clear(int i);
    void set_all(bool on);
    int count() const;
    bool any() const;   // count() > 0, stopping at the first set bit
    // Indexes of the set bits, low first.
    std::vector<int> members() const;
    // The set bits as ranges: "0-3,8".
    string to_string() const;

    bool operator==(const BitVector& o) const;

    // Wire form: the size, then the set bits as a count and their indexes
    // (a decoded size is bounded by kMaxBits).
    [[nodiscard]] int route(QxStream& s);
    static constexpr int kMaxBits = 1 << 16;

private:
    static constexpr int kFew = 6;
    using Words = std::vector<uint64_t>;
    static size_t wordsFor(int size);
    bool dense() const { return words_ != nullptr; }
    // The few bits become words, once more are set than they hold.
    void spread();
    // The words for writing: a copy of its own when another map shares them.
    Words& own();

    int size_ = 0;
    // The first few set bits are kept as their indexes, low first; past them
    // one word per 64 bits. The marks of a step placed on a large cluster
    // (the machines it was checked on, could use again) are a bit or two
    // each: a map of the whole cluster for each cost an allocation and a
    // clear of it per step.
    int nfew_ = 0;
    int few_[kFew] = {};
    // Shared by copies until one of them writes: each step of a shape takes
    // the map of the cluster's machines an earlier one made this cycle.
    // Never empty: a map without words holds its bits as the few.
    std::shared_ptr<Words> words_;
    // The bits set in the words, kept as they change: the map of the
    // machines a step may use is counted for every step placed, and a count
    // made on reading would write under a reader's lock.
    int ones_ = 0;
};

// The CPU set of a processor usage has the same form.
using BitArray = BitVector;
