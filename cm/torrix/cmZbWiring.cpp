// Bit vectors of the Torrix wirings and a wiring's record of its wires.
#include "cm/torrix/cmZbWiring.h"

// Converts between numbers, bit vectors and text for the masks of a wiring, tests whether the set
// positions form one run, and records the wires chosen for a wiring. Position 0 is the lowest bit
// of the number but the leftmost character of the text, so the value 6 with n=4 gives 0110.
// Positions from 32 upward stay clear.
ZbBits int_to_bit_vector(unsigned v, int n) {
    ZbBits m(n);
    for (int i = 0; i < n && i < 32; ++i) m[i] = (v >> i) & 1U;
    return m;
}

int popcount(const ZbBits& m) {
    int c = 0;
    for (bool b : m) c += b;
    return c;
}

// True for one unbroken run that does not pass the end; empty and full vectors count as
// contiguous.
bool is_contiguous(const ZbBits& m) {
    int n = static_cast<int>(m.size()), pop = popcount(m);
    if (pop == 0 || pop == n) return true;
    int first = 0;
    while (!m[first]) ++first;
    if (first + pop > n) return false;
    for (int i = 0; i < pop; ++i)
        if (!m[first + i]) return false;
    return true;
}

// True for a run that continues from the last position to the first. In 10011 the run starts at 3,
// and 3+3 exceeds 5, so it wraps; 0110 does not. A full vector has no distinct start and gives
// false.
bool is_contiguous_wrap(const ZbBits& m) {
    int n = static_cast<int>(m.size()), pop = popcount(m);
    if (pop == 0) return true;
    if (pop == n) return false;
    int c = n - 1;
    while (c >= 0 && !m[c]) --c;          // the last set position
    while (c > 0 && m[c - 1]) --c;        // down to the start of its run
    if (c + pop <= n) return false;
    for (int i = 0; i < pop; ++i)
        if (!m[(c + i) % n]) return false;
    return true;
}

int getFirstBPinMask(int conn, const ZbBits& m) {
    int n = static_cast<int>(m.size());
    if (conn != 1 && is_contiguous_wrap(m)) {
        // In a wrapped run the lowest set bit is not the start, so this walks back from the end:
        // 1001 gives 3.
        int p = n;
        while (p > 0 && m[p - 1]) --p;
        return p;
    }
    for (int i = 0; i < n; ++i)
        if (m[i]) return i;
    return 0;
}

std::string bitText(const ZbBits& m) {
    std::string s;
    for (bool b : m) s += b ? '1' : '0';
    return s;
}

// wire_mask must already have its size, because a lineIndex outside it sets no bit, though the
// wire still enters the order and the names.
void cmZbWiring::setWires(const std::vector<cmZbWire*>& wires, const std::vector<cmZbBP*>& bps) {
    bpNames.clear();
    wireNames.clear();
    wireOrder.clear();
    for (const cmZbBP* b : bps) bpNames += b->id + " ";
    for (const cmZbWire* w : wires) {
        if (w->lineIndex >= 0 && w->lineIndex < static_cast<int>(wire_mask.size())) wire_mask[w->lineIndex] = true;
        wireOrder.push_back(w->lineIndex);
        wireNames += w->id + " ";
    }
}

std::string cmZbWiring::toString(bool verbose) const {
    std::string s = "bp_mask: " + bitText(bp_mask) + " wire_mask: " + bitText(wire_mask);
    for (int i : wireOrder) s += " " + std::to_string(i);
    if (verbose)
        s += " : " + std::to_string(popcount(bp_mask)) + " BPs " + bpNames + ": " + std::to_string(popcount(wire_mask)) +
             " wires " + wireNames;
    return s;
}
