// ScanSteps: the filter that requests and timers working on many steps collect them through.
#pragma once

#include "cm/base/RefList.h"

class Context;
class cmStep;

// A filter over steps: requests and timers that work on many steps collect
// them first. The user request handlers replace nothing here; they derive.
class ScanSteps {
public:
    virtual ~ScanSteps() = default;
    // Whether the step belongs in the collection; the base takes every step.
    virtual int check_step(cmStep*) { return 1; }
    virtual void process_step(cmStep*) {}

    // Appends the step with a reference (null label) when the filter takes
    // it. A null argument is a fatal internal error.
    static void update_step_list(cmStep* step, StepRefList* list, ScanSteps* filter);
    // Appends the step with a reference under `label`: a request step list
    // holds one per entry, and whoever empties it gives them back.
    static void keep(StepRefList* list, cmStep* step, const char* label);
    // Scan callbacks that forward to update_step_list.
    static void update_list(cmStep* step, void* list, void* filter);
    static void update_context_list(Context* entry, void* list, void* filter);
    // Runs check_step over the list and process_step for each accepted step
    // that is not terminated, and gives back each step's reference (null
    // label). The list keeps its (now empty) entries. Returns the list's size.
    int process_step_list(StepRefList* list);
};
