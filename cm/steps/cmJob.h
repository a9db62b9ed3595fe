// cmJob: the negotiator's job with its live-step counts; cmContext and RejectedStepMach.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "job/step/Job.h"
#include "stream/Context.h"
#include "stream/Ref.h"
#include "util/BTreeManager.h"

class cmJob;
class cmMachine;
class cmStep;
class JobStep;

// "jobpath" holds a reference on each job; asking it for an absent job is
// fatal.
template <>
struct BTreeTraits<cmJob, string> : BTreeCountedTraits<cmJob, string> {
    static cmJob* on_miss(string* id) { btree_invalid_job_get(id ? id->c_str() : nullptr); }
};

// A record buffer of an encoded job: `data` holds `length` bytes (owned,
// free with delete[] through release()).
struct datum {
    char* data = nullptr;
    int length = 0;
    void release() {
        delete[] data;
        data = nullptr;
        length = 0;
    }
};

// The negotiator's job. The counts change only under the job's lock ("job
// lock"; the step list keeps its own "Step list lock"); job_new runs under the "jobpath"
// tree lock, job_terminated takes the tree's lock itself, both under
// "Update Queues".
class cmJob : public Job {
public:
    enum JobFlag : int { JOB_INTAKE = 0x1, JOB_INTAKE_READ = 0x2 };

    cmJob();
    ~cmJob() override;
    cmJob(const cmJob&) = delete;
    cmJob& operator=(const cmJob&) = delete;

    // Caller holds "Update Queues" and the "jobpath" lock for write.
    void job_new();
    // Caller holds "Update Queues". The new count of active steps.
    int job_completed();
    // Caller holds "Update Queues" and not the "jobpath" lock.
    void job_terminated();

    // The job's coscheduled steps, skipping finished ones (8, 10, 12, 13).
    cmStep* getFirstCoscheduleStep(UiLink<Step>*& cursor);
    cmStep* getNextCoscheduleStep(UiLink<Step>*& cursor);

    // The job encoded as a record stream for route flag `flag` (peer version
    // 212) under the job's read lock; null (nothing allocated) on failure.
    // The caller owns the result (release, then delete).
    datum* prepareMap(unsigned flag);

    Semaphore& jobLock() { return job_lock_; }

    int job_date = 0;
    int steps_alive = 0;
    int active_steps = 0;
    int job_flags = 0;
    struct timeval inactive_stamp = {0, 0};

private:
    Semaphore job_lock_{1, 0, 0, "job lock"};
};

// A context that routes and answers nothing.
class cmContext : public Context {
public:
    cmContext() = default;
    ~cmContext() override = default;
    [[nodiscard]] int encode(QxStream&) override { return 0; }
    Element* fetch(QX_Specification) override { return nullptr; }
    Element* fetch(const char*) override { return nullptr; }
    int insert(QX_Specification, Element*) override { return 0; }
};

// One machine that rejected a start of a step: holds a reference on the step.
class RejectedStepMach : public cmContext {
public:
    RejectedStepMach(cmStep* s, cmMachine* m);
    ~RejectedStepMach() override;
    RejectedStepMach(const RejectedStepMach&) = delete;
    RejectedStepMach& operator=(const RejectedStepMach&) = delete;

    Ref<cmStep> step;
    cmMachine* machine;   // no reference
    struct timeval wake_time = {0, 0};
};
