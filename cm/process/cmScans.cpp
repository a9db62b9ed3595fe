// Step scans: collecting the steps that a filter accepts, each with a reference for the collector.
#include <vector>

#include "cm/limits/AuxClassRec.h"
#include "cm/limits/UserRec.h"
#include "cm/base/RefList.h"
#include "cm/process/cm.h"
#include "cm/steps/StepLookup.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {

// Collects steps from the negotiator's trees and paths into a caller's list, keeping those a
// filter accepts, so that they can be worked on after the scans have ended. Tree scans go through
// add_from, which passes the list and the filter as the untyped arguments of
// ScanSteps::update_list. The lookup by job and check_machine_assigned decide for themselves and
// append directly. Entries carry a reference that whoever empties the list gives back.
void add_from(BTreeManager<cmStep, cmStep>& tree, StepRefList* list, ScanSteps* filter) {
    tree.scan(&ScanSteps::update_list, list, filter);
}

}  // namespace

void cm::scan_steps(StepRefList* list, ScanSteps* filter) {
    static const char* const fn = "void cm::scan_steps(Vector<cmStep*>*, ScanSteps*)";
    UpdateQueuesGuard q("scan_steps - all");
    // Machines are visited after "Update Queues" is taken, and one machine lock at a time is held.
    HeldMachines machines = cmMachine::inNameOrder(fn, true);
    for (int i = 0; i < machines.size(); ++i) {
        Ref<cmMachine> m = machines.take(i);
        // Both step trees are scanned under one hold of this lock. The guard is declared after m,
        // so the lock is released before the machine's reference goes.
        MachineWriteGuard g(m.get(), fn);
        add_from(m->running_steps, list, filter);
        add_from(m->pending_steps, list, filter);
    }
    classpath.scan(&ClassRec::scan, list, filter);
    dprintfx(D_LOCKING, 0, " LOCK: classpath released for scan_steps - all\n");
    deferredqueue.scan(&ScanSteps::update_context_list, list, filter);
    dprintfx(D_LOCKING, 0, " LOCK: deferred released for scan_steps - all\n");
    for (cmStep* s = holdpath.locate_first(); s; s = holdpath.locate_next()) ScanSteps::update_step_list(s, list, filter);
    for (cmStep* s = completedpath.locate_first(); s; s = completedpath.locate_next())
        ScanSteps::update_step_list(s, list, filter);
}

void cm::scan_steps(StepRefList* list, UserRec* user, ScanSteps* command) {
    if (user == nullptr) return;
    std::vector<AuxClassRec*> recs;
    // The class records are gathered first, so the scans of their queues start only after the scan
    // of uclass_tree has returned and are never nested in it.
    user->uclass_tree.scan([](AuxClassRec* r, void* v, void*) { static_cast<std::vector<AuxClassRec*>*>(v)->push_back(r); },
                           &recs, nullptr);
    for (AuxClassRec* r : recs) {
        add_from(r->queued_queue, list, command);
        add_from(r->not_queued_queue, list, command);
    }
}

void cm::scan_steps(StepRefList* list, cmMachine* machine, ScanSteps* filter) {
    if (machine == nullptr) return;
    add_from(machine->schedd_steppath, list, filter);
}

namespace {
// A job's step list, read while its steps are looked up; the lock's named lines inside these.
const LockTraceForm kStepListRead = {
    .request_read = "{fn}: Attempting to lock Step list lock on Job {id} for read, value = {value}\n",
    .grant_read = "{fn}: Got Job's Step list read lock, value = {value}\n",
    .release = "{fn}: Releasing Step list lock on Job {id} , value = {value}\n",
    .inner = &lock_trace::kNamed,
};
}  // namespace

void cm::scan_steps(StepRefList* list, string* jobId, ScanSteps* command) {
    static const char* const fn = "void cm::scan_steps(Vector<cmStep*>*, String*, UserCommand*)";
    if (jobId == nullptr) return;
    Ref<cmJob> job = Ref<cmJob>::adopt(jobpath.find(jobId), fn);
    if (!job) return;
    {
        // Declared after job, so the step list lock is released while the job is still referenced.
        ReadGuard g(job->stepListLock(), fn, kStepListRead, job->id.c_str());
        UiLink<Step>* c = nullptr;
        for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c)) {
            string id = s->id;
            Ref<cmStep> found = lookup_step(global_steppath, id, fn);
            // A step that the job lists but global_steppath does not yield is passed over.
            if (!found) continue;
            // The list takes the lookup's reference.
            if (command && command->check_step(found.get())) list->push(std::move(found));
        }
    }
}

void cm::check_machine_assigned(Context* entry, void* list, void* machine) {
    if (entry == nullptr || list == nullptr || machine == nullptr)
        QX_EXCEPT("Invalid entry to check_machine_assigned (%p %p %p).", static_cast<void*>(entry), list, machine);
    auto* step = static_cast<cmStep*>(entry);
    auto* out = static_cast<StepRefList*>(list);
    static const char* const fn = "static void cm::check_machine_assigned(Context*, void*, void*)";
    Step::readLock(step, fn, __LINE__);
    // Machines are compared by address, not by name. The loop does not stop at a match: with
    // run_mach holding A, B, A and machine A, the step is kept twice, each time with the null
    // label.
    for (int i = 0; i < step->run_mach.size(); ++i) {
        if (step->run_mach[i] == machine) out->keep(step, nullptr);
    }
    Step::unlock(step, fn, __LINE__);
}
