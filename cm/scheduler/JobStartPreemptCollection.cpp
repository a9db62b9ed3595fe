// JobStartPreemptCollection: the backfill scheduler's one collection of starting steps and pending preemptions.
#include "cm/scheduler/JobStartPreemptCollection.h"

#include <mutex>

#include "cm/base/CallerHolds.h"
#include "cm/base/ProcessView.h"
#include "cm/steps/cmStep.h"

namespace {
// Held across both the null test and the creation in theInstance(), so two threads that find no
// collection cannot each make one.
std::mutex g_collection_mu;
JobStartPreemptCollection* g_collection = nullptr;   // lives as long as the process
}  // namespace

JobStartPreemptCollection::JobStartPreemptCollection() : lock(1, 0, 0, "JobStartPreemptCollection") {}

JobStartPreemptCollection* JobStartPreemptCollection::me() {
    std::lock_guard<std::mutex> g(g_collection_mu);
    return g_collection;
}

JobStartPreemptCollection* JobStartPreemptCollection::theInstance() {
    std::lock_guard<std::mutex> g(g_collection_mu);
    // The constructor runs with g_collection_mu held; it must not call me() or theInstance(),
    // because std::mutex is not recursive and the thread would block on itself.
    if (g_collection == nullptr) g_collection = new JobStartPreemptCollection();
    return g_collection;
}

void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep* step) {
    holds::queues_and_step(step, "void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep*)");
    // On a thread with no current ProcessView the call returns without starting the step.
    if (ProcessView* p = ProcessView::current()) p->startStep(step);
}
