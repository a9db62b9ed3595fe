// TopDog: recording a top dog on its step, machines, class and the time axis, and withdrawing it.
#include "cm/scheduler/backfill/TopDog.h"

#include <algorithm>

#include "cm/base/ProcessView.h"
#include "cm/limits/ClassRec.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "log/Log.h"

// Ties a step to its planned start and enters or withdraws that plan in the allocation list, the
// machines' lists, the class count and the time axis. Recording and withdrawing both walk the
// step's run machine table. So the placement must be assigned before recordUsage, and removeUsage
// must run before virtual_unassign_step empties the table, or machines would keep pointers to this
// top dog.
TopDog::TopDog(BackfillPlan& plan, cmStep* s) : step(s), held_(s, "TopDog"), plan_(plan) {
    step->top_dog_rec = this;
}

TopDog::~TopDog() {
    // A later top dog built for the same step has already overwritten the pointer, and its record
    // must survive this one's end.
    if (step->top_dog_rec == this) step->top_dog_rec = nullptr;
}

long TopDog::expectedEndTime() { return step->expectedEndTime(start_time); }

ResourceUpdatingContainer* TopDog::createResourceUpdatingContainer() {
    // The container keeps a plain pointer to this top dog, so it must leave the axis before the
    // top dog is deleted.
    return new ResourceUpdatingTopDogContainer(plan_.booking(), this, BF_TERMINATE);
}

namespace {
// The machines of a step's placement: the run machines of its table.
std::vector<cmMachine*> machinesOf(cmStep* s) {
    std::vector<cmMachine*> out;
    for (int i = 0; i < s->run_mach_count; ++i)
        if (cmMachine* m = s->run_mach[i]) out.push_back(m);
    return out;
}

// A coscheduled step with its mark set is left out of the class count. The mark must read the same
// at recording and withdrawal, or the count drifts.
bool countsForClass(cmStep* s) { return !BackfillPlan::isCoscheduled(s) || !s->coschedule_mark; }
}  // namespace

void TopDog::recordUsage() {
    ProcessView::requireQueues("void TopDog::recordUsage()");
    PlanAllocations& list = plan_.allocations();
    list.insert(this);
    for (cmMachine* m : machinesOf(step)) m->top_dogs.push_back(this);
    if (step->class_rec && countsForClass(step)) step->class_rec->top_dogs++;
    use.setReal(0, virtual_spaces().count - 1);
    plan_.getClusterAvailabilityVSpace()->addResourceContainer(createResourceUpdatingContainer());
    // The constructor set this too, but removeUsage clears it, so a top dog recorded again needs
    // it restored.
    step->top_dog_rec = this;
}

void TopDog::removeUsage() {
    PlanAllocations& list = plan_.allocations();
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == this) {
            list.remove(i);
            break;
        }
    for (cmMachine* m : machinesOf(step)) m->top_dogs.remove(this);
    if (step->class_rec && countsForClass(step)) step->class_rec->top_dogs--;
    ClusterAvailabilityVSpace* axis = plan_.getClusterAvailabilityVSpace();
    const int at = axis->findTopDogContainer(this);
    if (at < 0) {
        dprintfx(D_ALWAYS, 0, "ERROR: TopDog::removeUsage() did not find %s in CAS\n", step->id.c_str());
    } else {
        axis->removeResourceContainer(at);
        dprintfx(D_QUEUES, 0, "BF PR: %s (td) removed from CAS\n", step->id.c_str());
    }
    if (step->top_dog_rec == this) step->top_dog_rec = nullptr;
}

void TopDog::preempt() {
    removeUsage();
    // Tested after the withdrawal, so that this top dog's own entry does not keep its space
    // occupied.
    if (plan_.isEmptyVirtualSpace(virtual_space)) plan_.removeVirtualSpace(virtual_space);
}
