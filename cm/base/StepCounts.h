// StepCounts: the reference counts of the steps for the folders below cmStep, and the step trees that hold them.
#pragma once

#include "util/BTreeManager.h"

class cmStep;

// The limit records and the machines keep steps in counted trees and hold
// references on them without the step's type. The steps install the two
// calls before main (plain function pointers, so nothing is left to outlive
// at exit); a step exists only after that.
struct StepCounts {
    using Call = int (*)(cmStep*, const char*);
    static inline Call take = nullptr;
    static inline Call give = nullptr;
};

// The Counts of a Ref<cmStep, StepRefCounts>: a step's reference held
// through the installed calls.
struct StepRefCounts {
    static void take(cmStep* s, const char* label) { StepCounts::take(s, label); }
    static void give(cmStep* s, const char* label) { StepCounts::give(s, label); }
};

// The negotiator's step trees hold a reference on each step.
template <>
struct BTreeTraits<cmStep, cmStep> : BTreePlainTraits<cmStep, cmStep> {
    static constexpr bool counted = true;
    static void get_ref(cmStep* s) { StepCounts::take(s, nullptr); }
    static void rel_ref(cmStep* s) { StepCounts::give(s, nullptr); }
};
