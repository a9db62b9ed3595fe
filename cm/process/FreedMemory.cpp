// Handing the allocator's free pages back to the system after many jobs have gone.
#include "cm/process/FreedMemory.h"

#include <malloc.h>

#include "log/Log.h"

void FreedMemory::jobsFreed(int jobs) {
    if (jobs <= 0) return;
    pending_ += jobs;
    if (pending_ < jobs_per_return) return;
    const int gone = pending_;
    pending_ = 0;
    // Every arena, and the free pages inside the heaps, not only their tops.
    (void)::malloc_trim(0);
    returns_.fetch_add(1);
    dprintfx(D_QUEUES, 0, "Memory of %d departed jobs returned to the system.\n", gone);
}
