// Helpers the cmStep sources share: clamps, clocks and the step's class and job facts.
#pragma once

#include <sys/time.h>

#include <climits>
#include <cstdint>

#include "cm/base/ProcessView.h"
#include "cm/base/SchedulerTypes.h"
#include "cm/steps/cmStep.h"
#include "job/cluster/QxCluster.h"
#include "job/step/Job.h"
#include "log/QxExcept.h"

namespace cmstep {

constexpr unsigned kTraceKey = 0x28000;

#define CMSTEP_FATAL(line, ...)        \
    do {                               \
        _qxexcept_File = "cm/cmStep";  \
        _qxexcept_Line = (line);       \
        _qxexcept_Exit = 1;            \
        qxexcept(__VA_ARGS__);         \
    } while (0)

inline int clamp_int(int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// A 64-bit limit as 32 bits: values that do not fit become the nearest bound.
inline int i64toi32(int64_t v) { return clamp_int(v); }

inline double now_stamp() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    ProcessView* v = ProcessView::current();
    int start = v ? v->startTime() : 0;
    return (static_cast<double>(tv.tv_sec) - start) * 1000000.0 + static_cast<double>(tv.tv_usec);
}

// The type of the scheduler in use (SchedulerTypes::Type), hold-and-defer without one.
inline int scheduler_type() {
    ProcessView* v = ProcessView::current();
    const int type = v ? v->schedulerType() : -1;
    return type < 0 ? SchedulerTypes::HOLD_AND_DEFER : type;
}

inline bool running_like(int state) {
    switch (state) {
        case Step::PENDING: case Step::STARTING: case Step::RUNNING: case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING: case Step::REMOVE_PENDING: case Step::VACATE_PENDING:
        case Step::PREEMPTED: case Step::PREEMPT_PENDING: case Step::RESUME_PENDING:
            return true;
        default:
            return false;
    }
}

inline const char* class_name_of(cmStep* s) { return s->stepVars() ? s->stepVars()->job_class.c_str() : ""; }

inline bool is_scale_across(cmStep* s) { return s->stepVars() && (s->stepVars()->flags & cmStep::VARS_SCALE_ACROSS); }

inline bool is_distributed(cmStep* s) { return s->stepVars() && (s->stepVars()->flags & cmStep::VARS_DISTRIBUTED); }

// A distributed copy runs its share only on the main cluster's start order,
// whatever this cluster's scheduler would make of its free machines.
inline bool awaits_main_start(cmStep* s) {
    if (!is_scale_across(s) || !is_distributed(s)) return false;
    ScaleAcrossStepData* d = s->getScaleAcross();
    return d == nullptr || !d->startOrdered;
}

inline bool scale_across_main() {
    QxCluster* c = QxCluster::thisCluster();
    return c && c->isScaleAcrossMain();
}

// The owner's name of the step's job (its credential), "" without one.
inline string owner_name(cmStep* s) {
    Job* j = s->job();
    if (j && j->credential) return j->credential->uname;
    return string("");
}


}  // namespace cmstep
