// The default cycle's mark on a machine it may pass over until the machine or its classes change.
#pragma once

#include <cstddef>
#include <vector>

class ClassRec;
class cmMachine;

// Kept on each machine; read and written only by the dispatch thread while it
// holds "serverpath" for write.
struct ScanPark {
    bool parked = false;
    unsigned writes = 0;        // the machine lock's write count when parked
    int space_current = 0;      // the virtual-space context then
    int space_last = 0;
    int space_count = 0;
    int earliest_defer = 0;     // smallest defer_stamp of a scanned class, 0 when none
    std::vector<ClassRec*> rescannable;   // classes whose rescan mark would flag a scanned record
    // Set when a pass stamps one of the machine's run classes, cleared by the
    // first walk when it finds none stamped: a walk of an unstamped machine's
    // classes changes nothing.
    bool stamped = false;
};

namespace hold_and_defer {
// Whether the cycle may pass over parked machines: only while none of the
// traces that a visit of such a machine writes is on.
bool may_pass_over();

// Notes whether a visit of m in either pass would now do nothing: it is
// leaving the list, or it holds no assignment and is busy or has no class
// that a pass could scan. Caller holds m's lock for write.
void park(cmMachine* m);

// True when m was parked and nobody has written to it since.
bool parked(cmMachine* m);

// Starts loading what parked() reads of m, so that a walk pays no wait for it:
// a parked machine costs a walk two loads, asked for this many machines ahead.
constexpr size_t kFetchAhead = 8;
void prefetch(cmMachine* m);

// For a walk that visits order[i]: starts loading, in stages a few machines
// ahead, what parked() reads, then the lines that hold a visit's pointers,
// then what they point to (the run policy's start expression and the first
// run class), as a load that needs another's result waits for it; and the
// next machine, the lines a start on it reads. A parked machine gets the
// first stage only. Caller holds "serverpath" for write,
// which keeps the pointers as they are.
void prefetch_ahead(const std::vector<cmMachine*>& order, size_t i);

// True when the cycle's first walk would change nothing on m either: no
// class of it is marked for rescan and no defer time has passed.
bool prewalk_passes_over(cmMachine* m, int now, int rescan_interval);
}  // namespace hold_and_defer
