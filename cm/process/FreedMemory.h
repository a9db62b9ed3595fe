// FreedMemory: the memory of departed jobs handed back to the system once enough of them have gone.
#pragma once

#include <atomic>
#include <cstdint>

// The allocator keeps what a job freed for reuse, in the middle of its
// heaps where it cannot shrink them: after a burst of queued jobs the
// process would keep its peak size for good. Once jobs_per_return jobs
// have been let go since the last return, or the last job has gone and
// some went since, the free pages go back; the second at most once every
// min_spacing_ms, so that jobs passing one at a time through an empty
// negotiator do not pay for a return each.
class FreedMemory {
public:
    static constexpr int kJobsPerReturn = 1000;
    static constexpr int64_t kMinSpacingMs = 2000;
    // At each cycle: counts `jobs` let go, `jobs_left` still known, at
    // now_ms; returns the free pages when it is time.
    void jobsFreed(int jobs, int jobs_left, int64_t now_ms);
    // How many times the free pages went back.
    int returns() const { return returns_.load(); }
    // Once at start, before any thread: each thread's heap gives back a
    // free top of more than kTrimThreshold when it is freed.
    static void fixTrimThreshold();
    static constexpr int kTrimThreshold = 128 * 1024;

    int jobs_per_return = kJobsPerReturn;
    int64_t min_spacing_ms = kMinSpacingMs;

private:
    void giveBack(int64_t now_ms);

    int pending_ = 0;              // the dispatch thread's, like the two below
    int64_t last_return_ms_ = -1;  // -1: none yet
    std::atomic<int> returns_{0};
};
