// LaterReleases: the last references of query answers, given back by the dispatch thread between cycles.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "stream/Context.h"
#include "stream/Ref.h"

// An answer holds a reference on every job and step it sends. When a job
// ended meanwhile, the answer's thread would do the last release and free
// the job and its steps there: a burst of frees into the heap the
// dispatch thread allocates from, whose lock the cycle then waits for.
// Once a dispatch thread runs, such last references wait here, and the
// dispatch thread gives them back at the start of its next cycle.
class LaterReleases {
public:
    // From now on last references wait for drain (the dispatch loop's start).
    void enable() { enabled_.store(true); }
    // Gives up the caller's reference on `c`: at once unless it is probably
    // the last and a dispatch thread runs. A release that turns out to be the
    // last after all is only a free on this thread, never an error.
    void release(Context* c, const char* label);
    // The dispatch thread: every waiting reference given back.
    void drain(const char* label);
    // References waiting for the next drain.
    int waiting();

private:
    std::atomic<bool> enabled_{false};
    std::mutex mu_;                 // guards waiting_
    std::vector<Ref<Context>> waiting_;
};
