// What an MCM and a processor core share of their CPU lists.
#pragma once

#include "job/model/BitVector.h"
#include "stream/Vector.h"

// One bit per listed CPU; negative numbers are left out.
BitArray cpu_list_set(const Vector<int>& cpus);
// Whether a listed CPU is in `set`.
bool cpu_list_meets(const Vector<int>& cpus, const BitArray& set);
