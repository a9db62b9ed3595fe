// Minimal working forms of the neighbouring services that the process core calls.
#include "cm/process/cmServices.h"

#include <mutex>

#include "cm/process/CallerHolds.h"
#include "cm/process/cm.h"
#include "log/Log.h"
#include "log/QxExcept.h"
#include "thread/LockGuard.h"

// Puts steps on reference-holding lists, works through those lists, and passes step starts to the
// negotiator. The scan callbacks restore the types of their arguments and end in update_step_list,
// where the filter decides. process_step_list is the other half: it asks the filter again,
// processes, and gives the references back. The start collection is a single object whose pointer
// is read and set under g_collection_mu.
ReasonList SchedulingReasons::reasons = [] {
    ReasonList v;
    v.insert(string(""));
    v.insert(string(""));
    return v;
}();

// ---- ScanSteps -------------------------------------------------------------------
void ScanSteps::update_step_list(cmStep* step, StepRefList* list, ScanSteps* filter) {
    if (step == nullptr || list == nullptr || filter == nullptr)
        QX_EXCEPT("Invalid entry to update_step_list (%p %p %p).", static_cast<void*>(step),
                  static_cast<void*>(list), static_cast<void*>(filter));
    if (!filter->check_step(step)) return;
    // The null label must match the one process_step_list passes to give_back.
    keep(list, step, nullptr);
}

void ScanSteps::keep(StepRefList* list, cmStep* step, const char* label) {
    list->keep(step, label);
}

void ScanSteps::update_list(cmStep* step, void* list, void* filter) {
    update_step_list(step, static_cast<StepRefList*>(list), static_cast<ScanSteps*>(filter));
}

void ScanSteps::update_context_list(Context* entry, void* list, void* filter) {
    // An entry that is not a cmStep becomes null here and ends in the fatal error of
    // update_step_list.
    update_step_list(dynamic_cast<cmStep*>(entry), static_cast<StepRefList*>(list),
                     static_cast<ScanSteps*>(filter));
}

int ScanSteps::process_step_list(StepRefList* list) {
    if (list == nullptr) return 0;
    for (int i = 0; i < list->size(); ++i) {
        cmStep* s = (*list)[i];
        // A terminated step is past every request.
        if (check_step(s) && s->state != Step::TERMINATED) process_step(s);
        // Given back for rejected and terminated steps too, and only after the last use of s.
        list->give_back(i, nullptr);
    }
    return list->size();
}

// ---- JobStartPreemptCollection ------------------------------------------------------
namespace {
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
    // Test and creation share one hold of the mutex, so two threads calling at once get the same
    // object.
    if (g_collection == nullptr) g_collection = new JobStartPreemptCollection();
    return g_collection;
}

void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep* step) {
    holds::queues_and_step(step, "void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep*)");
    // Without a negotiator object the request does nothing.
    if (cm::thecm) cm::thecm->start_step(step);
}


// ---- reservations ---------------------------------------------------------------------
void enqueue_step_reservation(cmStep*) {}
void dequeue_step_reservation(cmStep*) {}
void print_cmReservation(const char*) {}
