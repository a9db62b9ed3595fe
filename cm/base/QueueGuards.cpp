// The queue code's guards, with the trace forms of the locks they take.
#include "cm/base/QueueGuards.h"

#include "cm/base/ProcessView.h"
#include "job/Machine.h"
#include "job/model/LockForms.h"
#include "job/step/Step.h"

// The process's view holds "Update Queues"; the guard is only taken while a process object lives.
UpdateQueuesGuard::UpdateQueuesGuard(const char* label, const char* release_label)
    : ScopedLock(ProcessView::current()->queuesLock(), LockMode::Write, label, lock_forms::kUpdateQueues) {
    if (release_label != nullptr) set_release_label(release_label);
}

StepWriteGuard::StepWriteGuard(Step* step, const char* fn, int line) {
    if (step != nullptr) g_.emplace(step->stepLock(), fn, lock_forms::kStep, step->id.c_str(), line);
}

MachineWriteGuard::MachineWriteGuard(Machine* m, const char* fn) {
    if (m != nullptr) g_.emplace(m->lock(), fn, lock_forms::kMachine, m->name().c_str());
}
