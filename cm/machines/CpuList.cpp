// The CPU sets of the MCMs' and processor cores' CPU lists.
#include "cm/machines/CpuList.h"

#include <algorithm>

BitArray cpu_list_set(const Vector<int>& cpus) {
    int n = 0;
    for (int i = 0; i < cpus.size(); ++i) n = std::max(n, cpus[i] + 1);
    BitArray b(n);
    for (int i = 0; i < cpus.size(); ++i)
        if (cpus[i] >= 0) b.set(cpus[i]);
    return b;
}

bool cpu_list_meets(const Vector<int>& cpus, const BitArray& set) {
    for (int i = 0; i < cpus.size(); ++i)
        if (set.test(cpus[i])) return true;
    return false;
}
