// StepUsage: the resource usage of a step's task processes, as getrusage gives it for reaped children.
#pragma once

#include <sys/resource.h>

#include <cstdint>

#include "stream/QxStream.h"
#include "stream/Vector.h"

// User and system time (seconds and microseconds), then the fourteen
// counters of struct rusage in their order (maxrss .. nivcsw). Summed over
// the tasks of a step, except maxrss, the largest of them.
struct StepUsage {
    static constexpr int kValues = 18;
    enum : int { kUtimeSec, kUtimeUsec, kStimeSec, kStimeUsec, kMaxrss, kFirstCounter = kMaxrss };

    int64_t v[kValues] = {};

    static StepUsage of(const struct rusage& r);
    void add(const StepUsage& other);
    bool empty() const;

    // The step's field form (Step::step_rusage): kValues numbers, or none
    // for an empty usage. A vector of another length gives an empty usage.
    void store(Vector<unsigned long long>& out) const;
    static StepUsage from(const Vector<unsigned long long>& in);

    // The kValues numbers as XDR 64-bit integers, in the stream's direction.
    [[nodiscard]] int route(QxStream& s);
};
