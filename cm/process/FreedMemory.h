// FreedMemory: the memory of departed jobs handed back to the system once enough of them have gone.
#pragma once

#include <atomic>

// The allocator keeps what a job freed for reuse, in the middle of its
// heaps where it cannot shrink them: after a burst of queued jobs the
// process would keep its peak size for good. Once jobs_per_return jobs
// have been let go since the last return, the free pages go back.
class FreedMemory {
public:
    static constexpr int kJobsPerReturn = 1000;

    // Counts `jobs` let go; returns the free pages when enough have gone.
    void jobsFreed(int jobs);
    // How many times the free pages went back.
    int returns() const { return returns_.load(); }

    int jobs_per_return = kJobsPerReturn;

private:
    int pending_ = 0;   // the dispatch thread's
    std::atomic<int> returns_{0};
};
