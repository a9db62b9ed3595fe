// Job steps as a composite: the base and the step list.
#include "job/step/JobStep.h"

#include "job/step/Step.h"

JobStep::~JobStep() { delete step_vars_; }

StepList::Steps::Steps() : ModelList<Step>(Counting, "void StepList::addStep(Step*)") {}

// Out of line, as addStep below: both need the whole Step, which this
// family's header cannot include.
StepList::Steps::~Steps() { clear(); }

void StepList::addStep(Step* s) { steps.append(s); }

void StepList::Steps::actionOnInsert(Step* s) {
    if (owner) s->setJob(owner->job());
}

void StepList::Steps::actionOnDelete(Step* s) {
    if (owner && s->job() == owner->job()) s->setJob(nullptr);
}

StepList::StepList() { steps.owner = this; }

void StepList::setJob(Job* j) {
    JobStep::setJob(j);
    UiLink<Step>* c = nullptr;
    for (Step* s = steps.next(c); s; s = steps.next(c)) s->setJob(j);
}

Step* StepList::getFirstJobStep(UiLink<Step>*& cursor) {
    cursor = nullptr;
    return steps.next(cursor);
}

Step* StepList::getNextJobStep(UiLink<Step>*& cursor) { return steps.next(cursor); }

model::Fields<StepList> StepList::fields() {
    static const model::Field<StepList> k[] = {
        model::value<&StepList::order, SEQUENTIAL, INDEPENDENT>(kOrder, "Order"),
        model::value<&StepList::step_count, 0>(kStepCount, "StepCount"),
        model::list<&StepList::steps>(kSteps, "Steps"),
    };
    return k;
}
