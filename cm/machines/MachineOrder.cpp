// The orderings of the negotiator's machines in their indexes and sorts.
#include "cm/base/QueueOrder.h"

#include "cm/machines/cmMachine.h"
#include "util/CString.h"

// Orders machines for indexes and sorts, where a negative result puts the first argument ahead.
// The plain order takes the higher machprio first and breaks ties by name; the reservation order
// ends in it when its own keys are equal.
int machine_prio_compare(void* pa, void* pb) {
    auto* a = static_cast<cmMachine*>(pa);
    auto* b = static_cast<cmMachine*>(pb);
    if (b->machprio > a->machprio) return 1;
    if (a->machprio > b->machprio) return -1;
    return strcmpx(a->name().c_str(), b->name().c_str());
}

// Already reserved machines come first, then the higher res_prio, then the earlier
// latest_end_time.
int RESmachine_prio_compare(void* pa, void* pb) {
    auto* a = static_cast<cmMachine*>(pa);
    auto* b = static_cast<cmMachine*>(pb);
    if (a->res_already_reserved != b->res_already_reserved) return b->res_already_reserved > a->res_already_reserved ? 1 : -1;
    if (a->res_prio != b->res_prio) return b->res_prio > a->res_prio ? 1 : -1;
    if (a->latest_end_time != b->latest_end_time) return a->latest_end_time > b->latest_end_time ? 1 : -1;
    return machine_prio_compare(a, b);
}

// Reversed: index 7 sorts before index 3.
int machine_index_compare(void* pa, void* pb) {
    int a = static_cast<cmMachine*>(pa)->machine_index;
    int b = static_cast<cmMachine*>(pb)->machine_index;
    if (a < b) return 1;
    if (a > b) return -1;
    return 0;
}

// qsort passes pointers to the array's elements, hence the extra dereference.
int mach_compare_qsort(const void* a, const void* b) {
    const Machine* x = *static_cast<Machine* const*>(a);
    const Machine* y = *static_cast<Machine* const*>(b);
    return strcmpx(x->name().c_str(), y->name().c_str());
}
