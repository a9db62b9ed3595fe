// BitVector: a fixed-size set of bits (machine masks, CPU sets, change marks).
#pragma once

#include <cstdint>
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
    static size_t wordsFor(int size);

    int size_ = 0;
    // Empty until a bit is set, then one word per 64 bits: maps of the
    // cluster's machines are made for every step placed and most stay clear.
    std::vector<uint64_t> words_;
};

// The CPU set of a processor usage has the same form.
using BitArray = BitVector;
