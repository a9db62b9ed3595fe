// cmJob: the job's live-step counts, its inactive and terminated paths and its job map; RejectedStepMach.
#include "cm/steps/cmJob.h"

#include <csignal>
#include <cstring>
#include <new>

#include "cm/base/CallerHolds.h"
#include "job/model/LockForms.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "log/Log.h"
#include "log/QxExcept.h"
#include "stream/MemoryFileDesc.h"
#include "stream/PeerVersion.h"
#include "stream/QxStream.h"
#include "thread/TimeDelayQueue.h"

namespace {

// The line number is passed by hand and is not __LINE__, so the one reported stays the same when
// code above it moves. The do/while makes the assignments and the call one statement, which the
// unbraced ifs in job_completed rely on.
#define CMJOB_FATAL(line, ...)        \
    do {                              \
        _qxexcept_File = "cm/cmJob";  \
        _qxexcept_Line = (line);      \
        _qxexcept_Exit = 1;           \
        qxexcept(__VA_ARGS__);        \
    } while (0)

// The job's lock with the job traces of one operation.
class JobLock : public WriteGuard {
public:
    JobLock(cmJob& j, const char* op) : WriteGuard(j.jobLock(), op, lock_forms::kCmJob, j.id.c_str()) {}
};

}  // namespace

cmJob::cmJob() {
    // The step list counts its steps for the job's walks; nothing to prime.
    (void)stepList()->size();
}

cmJob::~cmJob() = default;

void cmJob::job_new() {
    ProcessView::requireQueues(__PRETTY_FUNCTION__);
    holds::jobpath(__PRETTY_FUNCTION__);
    // A job whose active steps have all completed sits in the inactive queue; a new step takes it
    // out again before the counts rise.
    if (ProcessView* v = ProcessView::current()) v->inactiveJobs().dequeue(this);
    JobLock g(*this, "cmJob::job_new");
    // One call adds one step to both counts. job_completed lowers active_steps and job_terminated
    // lowers steps_alive, so a completed step can still keep its job in the job map.
    steps_alive++;
    active_steps++;
    int min_instance = 0;
    int tasks = 0;
    UiLink<Step>* c = nullptr;
    if (Step* first = getFirstStep(c)) {
        if (Node* n = first->nodes.at(0)) {
            min_instance = n->min_instances;
            tasks = n->totalTasks();
        }
    }
    dprintfx(D_QUEUES, 0, "Job %s has %d active steps, min_instance %d, tasks # is %d\n", name.c_str(), active_steps,
             min_instance, tasks);
}

int cmJob::job_completed() {
    ProcessView::requireQueues(__PRETTY_FUNCTION__);
    JobLock g(*this, "cmJob::job_completed");
    active_steps--;
    dprintfx(D_QUEUES, 0, "Job %s has %d active steps\n", name.c_str(), active_steps);
    if (active_steps < 0) CMJOB_FATAL(97, "Invalid active job count of %d for Job %s.", active_steps, name.c_str());
    // With two active steps the first completion returns 1 and touches no queue; the second
    // reaches 0 and files the job as inactive. steps_alive is left alone, so the job stays in the
    // job map.
    if (active_steps == 0) {
        ProcessView* v = ProcessView::current();
        if (v && !v->inactiveJobs().enqueue(this))
            CMJOB_FATAL(101, "Job %s already in inactive queue.", name.c_str());
        dprintfx(D_QUEUES, 0, "Job %s enqueued inactive\n", name.c_str());
    }
    return active_steps;
}

void cmJob::job_terminated() {
    ProcessView::requireQueues(__PRETTY_FUNCTION__);
    // A reference of our own: the tree's may be the last one.
    Ref<cmJob> self(this, "void cmJob::job_terminated()");
    {
        // The inner block ends the lock before self is dropped: the lock is a member of the job
        // and must not be destroyed while held.
        JobLock g(*this, "cmJob::job_terminated");
        // Holds the count before the decrement: going from 3 to 2 does nothing more, going from 1
        // to 0 takes the job out of both queues.
        int was = steps_alive--;
        ProcessView* v = ProcessView::current();
        if (was == 1 && v) {
            v->inactiveJobs().dequeue(this);
            string key = id;
            if (!v->jobs().dequeue(&key)) {
                dprintfx(D_ALWAYS, 0, "Job %s, at location %x, not in jobpath queue.\n", name.c_str(),
                         static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
                // The trace comes before the signal because the signal's default action ends the
                // process.
                raise(SIGBUS);
            }
            dprintfx(D_QUEUES, 0, "Job %s terminated\n", name.c_str());
        }
    }
}

// Resets the cursor and leaves it at the step found, so the same cursor must go to
// getNextCoscheduleStep, which resumes from there. Null means no unfinished step is left.
cmStep* cmJob::getFirstCoscheduleStep(UiLink<Step>*& cursor) {
    cursor = nullptr;
    for (Step* s = getFirstStep(cursor); s; s = getNextStep(cursor)) {
        cmStep* cs = dynamic_cast<cmStep*>(s);
        if (cs && !Step::hasEnded(cs->state)) return cs;
    }
    return nullptr;
}

cmStep* cmJob::getNextCoscheduleStep(UiLink<Step>*& cursor) {
    for (Step* s = getNextStep(cursor); s; s = getNextStep(cursor)) {
        cmStep* cs = dynamic_cast<cmStep*>(s);
        if (cs && !Step::hasEnded(cs->state)) return cs;
    }
    return nullptr;
}

datum* cmJob::prepareMap(unsigned flag) {
    const char* fn = "datum* cmJob::prepareMap(RouteFlag_t)";
    // The traces show only the low 24 bits of the flag: 0x3100001F prints as 31.
    string tx = string::format("%u", flag & 0xFFFFFFu);
    datum* d = new (std::nothrow) datum;
    if (!d) {
        dprintfx(D_ALWAYS, 0, "%s: SA: Unable to allocate a buffer to route %s data to for job %s.\n", fn, tx.c_str(),
                 id.c_str());
        return nullptr;
    }
    MemoryFileDesc fd;
    int ok = 0;
    {
        ScopedPeerVersion peer(kCurrentProtocolVersion);
        QxStream s(&fd);
        s.encode();
        s.route_flag = static_cast<int>(flag);
        ReadGuard g(jobLock(), fn, lock_forms::kJob, id.c_str());
        ok = s.route(static_cast<Element&>(*this));
        if (ok) ok = s.endofrecord(1) ? 1 : 0;
    }
    if (!ok) {
        dprintfx(D_ALWAYS, 0, "%s: SA: Routing of %s data to buffer failed for job %s.\n", fn, tx.c_str(),
                 id.c_str());
        delete d;
        return nullptr;
    }
    const std::vector<uint8_t>& out = fd.output();
    d->length = static_cast<int>(out.size());
    // The bytes are copied because fd ends with this call. An empty stream still gets a one-byte
    // buffer, so data is not null on success even when length is 0.
    d->data = new char[out.size() > 0 ? out.size() : 1];
    if (!out.empty()) memcpy(d->data, out.data(), out.size());
    return d;
}

RejectedStepMach::RejectedStepMach(cmStep* s, cmMachine* m) : step(s, nullptr), machine(m) {}

RejectedStepMach::~RejectedStepMach() = default;
