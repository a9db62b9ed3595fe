// ScanSteps: the filter that requests and timers working on many steps collect them through.
#include "cm/steps/ScanSteps.h"

#include "cm/steps/cmStep.h"
#include "log/QxExcept.h"

// Collects steps that a filter accepts into a reference list, then works through that list. The
// scan callbacks forward to update_step_list(), which asks check_step() and keeps the step with a
// reference. process_step_list() later handles the collected steps and gives those references
// back.
void ScanSteps::update_step_list(cmStep* step, StepRefList* list, ScanSteps* filter) {
    if (step == nullptr || list == nullptr || filter == nullptr)
        QX_EXCEPT("Invalid entry to update_step_list (%p %p %p).", static_cast<void*>(step),
                  static_cast<void*>(list), static_cast<void*>(filter));
    if (!filter->check_step(step)) return;
    keep(list, step, nullptr);
}

void ScanSteps::keep(StepRefList* list, cmStep* step, const char* label) {
    list->keep(step, label);
}

void ScanSteps::update_list(cmStep* step, void* list, void* filter) {
    update_step_list(step, static_cast<StepRefList*>(list), static_cast<ScanSteps*>(filter));
}

void ScanSteps::update_context_list(Context* entry, void* list, void* filter) {
    // An entry that is not a cmStep becomes null in the cast, which update_step_list() treats as a
    // fatal error.
    update_step_list(dynamic_cast<cmStep*>(entry), static_cast<StepRefList*>(list),
                     static_cast<ScanSteps*>(filter));
}

int ScanSteps::process_step_list(StepRefList* list) {
    if (list == nullptr) return 0;
    for (int i = 0; i < list->size(); ++i) {
        cmStep* s = (*list)[i];
        // A terminated step is past every request.
        if (check_step(s) && s->state != Step::TERMINATED) process_step(s);
        // Done for skipped steps as well, as each entry holds a reference.
        list->give_back(i, nullptr);
    }
    return list->size();
}
