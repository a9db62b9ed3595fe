// Handing the allocator's free pages back to the system after many jobs have gone.
#include "cm/process/FreedMemory.h"

#include <malloc.h>

#include "log/Log.h"

void FreedMemory::jobsFreed(int jobs, int jobs_left, int64_t now_ms) {
    if (jobs > 0) pending_ += jobs;
    if (pending_ <= 0) return;
    if (pending_ >= jobs_per_return) {
        giveBack(now_ms);
        return;
    }
    if (jobs_left > 0) return;
    if (last_return_ms_ >= 0 && now_ms >= last_return_ms_ && now_ms - last_return_ms_ < min_spacing_ms) return;
    giveBack(now_ms);
}

void FreedMemory::giveBack(int64_t now_ms) {
    const int gone = pending_;
    pending_ = 0;
    last_return_ms_ = now_ms;
    // Every arena, and the free pages inside the heaps, not only their tops.
    (void)::malloc_trim(0);
    returns_.fetch_add(1);
    dprintfx(D_QUEUES, 0, "Memory of %d departed jobs returned to the system.\n", gone);
}

void FreedMemory::fixTrimThreshold() {
    // Left to itself the allocator raises the threshold to twice the largest
    // block it has freed, and the return above reaches every free page but a
    // thread heap's top: after a burst each thread kept its top for good.
    (void)::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}
