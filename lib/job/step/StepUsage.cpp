// The resource usage of a step's task processes: conversion, sums and the stream form.
#include "job/step/StepUsage.h"

#include <algorithm>

// Converts one getrusage record into the array form, where position alone tells which value is
// which.
StepUsage StepUsage::of(const struct rusage& r) {
    StepUsage u;
    u.v[kUtimeSec] = r.ru_utime.tv_sec;
    u.v[kUtimeUsec] = r.ru_utime.tv_usec;
    u.v[kStimeSec] = r.ru_stime.tv_sec;
    u.v[kStimeUsec] = r.ru_stime.tv_usec;
    const long counters[] = {r.ru_maxrss, r.ru_ixrss, r.ru_idrss,  r.ru_isrss,    r.ru_minflt, r.ru_majflt, r.ru_nswap,
                             r.ru_inblock, r.ru_oublock, r.ru_msgsnd, r.ru_msgrcv, r.ru_nsignals, r.ru_nvcsw,
                             r.ru_nivcsw};
    // kFirstCounter equals kMaxrss, so the fourteen counters fill slots 4 to 17 and maxrss lands
    // in the slot that add() treats apart.
    for (int i = 0; i < 14; ++i) u.v[kFirstCounter + i] = counters[i];
    return u;
}

void StepUsage::add(const StepUsage& o) {
    for (int i = 0; i < kValues; ++i)
        v[i] = i == kMaxrss ? std::max(v[i], o.v[i]) : v[i] + o.v[i];
    // Microseconds carry into seconds.
    for (int sec : {kUtimeSec, kStimeSec}) {
        // Relies on each microsecond slot directly following its seconds slot. Adding 1 s 700000
        // us and 2 s 600000 us gives 3 s 1300000 us, which becomes 4 s 300000 us.
        v[sec] += v[sec + 1] / 1000000;
        v[sec + 1] %= 1000000;
    }
}

bool StepUsage::empty() const {
    for (int64_t x : v)
        if (x != 0) return false;
    return true;
}

void StepUsage::store(Vector<unsigned long long>& out) const {
    out.clear();
    if (empty()) return;
    for (int64_t x : v) out.insert(static_cast<unsigned long long>(x < 0 ? 0 : x));
}

StepUsage StepUsage::from(const Vector<unsigned long long>& in) {
    StepUsage u;
    if (in.size() != kValues) return u;
    // A number too large for int64_t becomes 0 instead of turning negative.
    for (int i = 0; i < kValues; ++i) u.v[i] = static_cast<int64_t>(in[i] > 0x7fffffffffffffffULL ? 0 : in[i]);
    return u;
}

// Stops at the first failure, so a failed decode can leave the earlier values already replaced.
int StepUsage::route(QxStream& s) {
    for (int64_t& x : v)
        if (!s.route(x)) return 0;
    return 1;
}
