// One candidate wiring along one line of the Torrix machine, and the bit
// vectors its masks are made of.
#pragma once

#include <string>
#include <vector>

#include "cm/torrix/cmZbModel.h"

// One bit per position of a line, or per wire of its wire list.
using ZbBits = std::vector<bool>;

ZbBits int_to_bit_vector(unsigned v, int n);
bool is_contiguous(const ZbBits& m);
bool is_contiguous_wrap(const ZbBits& m);
int getFirstBPinMask(int conn, const ZbBits& m);
int popcount(const ZbBits& m);
std::string bitText(const ZbBits& m);

class cmZbWiring {
public:
    ZbBits bp_mask;
    ZbBits wire_mask;
    std::vector<int> wireOrder;
    std::string bpNames;
    std::string wireNames;

    // Sets the wires' bits (added to those already set), the order and the names.
    void setWires(const std::vector<cmZbWire*>& wires, const std::vector<cmZbBP*>& bps);
    std::string toString(bool verbose) const;
};
