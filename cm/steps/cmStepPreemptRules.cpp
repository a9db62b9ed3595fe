// cmStep's preempt-class rules: which step may preempt which, with which rule type and method.
#include "cm/steps/PreemptRules.h"

#include <cstring>
#include <vector>

#include "cm/limits/ClassRec.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"
#include "job/step/StepVars.h"

namespace preempt_rules {

// Decides whether one step may preempt another, and with which rule type and method, from the
// preempt-class entries of their classes. A coscheduled step is judged with its whole job: side_of
// widens each side to all coscheduled partners, getPreemptRuleForSingleStep finds the rule for one
// pair, and combine keeps the strongest type and method found. One pair without a rule refuses the
// entire preemption.
int typeRank(int type) { return type == RULE_ALL ? 1 : 0; }

// Higher ranks win in combine. Suspend and unknown methods share rank 0, so any listed method
// replaces them.
int methodRank(int method) {
    switch (method) {
    case METHOD_REMOVE: return 4;
    case METHOD_VACATE: return 3;
    case METHOD_SYSTEM_HOLD: return 2;
    case METHOD_USER_HOLD: return 1;
    default: return 0;
    }
}

const char* typeLetter(int type) { return type == RULE_ALL ? "A" : "E"; }

// Type and method are raised separately, so the result may mix two rules: RULE_ENOUGH with vacate,
// joined by RULE_ALL with user hold, gives RULE_ALL with vacate.
void combine(int& type, int& method, int found_type, int found_method) {
    if (typeRank(found_type) > typeRank(type)) type = found_type;
    if (methodRank(found_method) > methodRank(method)) method = found_method;
}

bool isCoscheduled(const cmStep* step) {
    const StepVars* v = const_cast<cmStep*>(step)->stepVars();
    // Requires cm_job as well as the flag, which is what lets side_of use the job pointer without
    // a test.
    return step->cm_job && v && (v->flags & SV_COSCHEDULE) != 0;
}

}  // namespace preempt_rules

using namespace preempt_rules;

namespace {
// The coscheduled steps of the step's job in job order (the step itself among
// them), or the step alone when it is not coscheduled.
std::vector<cmStep*> side_of(cmStep* step) {
    std::vector<cmStep*> out;
    if (!isCoscheduled(step)) {
        out.push_back(step);
        return out;
    }
    UiLink<Step>* c = nullptr;
    for (cmStep* s = step->cm_job->getFirstCoscheduleStep(c); s; s = step->cm_job->getNextCoscheduleStep(c))
        if (isCoscheduled(s)) out.push_back(s);
    return out;
}

bool has_entries(const cmStep* s) { return s->class_rec && s->class_rec->preempt_class && s->class_rec->preempt_class->count() > 0; }
}  // namespace

int cmStep::getPreemptRuleForSingleStep(cmStep* target, int& type, int& method) {
    // Steps of the same class have no rule between them, even where an entry for all classes
    // exists.
    if (!target || !class_rec || class_rec == target->class_rec) return 0;
    const PreemptClassRec* rules = class_rec->preempt_class;
    if (!rules) return 0;
    // The first matching entry decides, so an all-classes entry placed before a specific one hides
    // it.
    for (int i = 0; i < rules->count(); i++) {
        bool decides = (target->class_rec && rules->classes[i] == target->class_rec) ||
                       strcmp(rules->names[i].c_str(), kAllClasses) == 0;
        if (!decides) continue;
        type = rules->types[i];
        method = rules->methods[i];
        return 1;
    }
    return 0;
}

int cmStep::getPreemptRuleForStep(cmStep* target, int& type, int& method) {
    // The outputs have defaults even on a 0 result, but may then also hold values from pairs
    // already combined; they count only when 1 is returned.
    type = RULE_ENOUGH;
    method = METHOD_SUSPEND;
    if (!target) return 0;
    const bool target_side = isCoscheduled(target);
    const std::vector<cmStep*> targets = side_of(target);
    for (cmStep* p : side_of(this)) {
        int t = 0, m = 0;
        // Looked up ahead of the partners, so a step without a rule for the target itself fails
        // early.
        if (!p->getPreemptRuleForSingleStep(target, t, m)) return 0;
        if (!target_side) {
            combine(type, method, t, m);
            continue;
        }
        for (cmStep* s : targets) {
            if (!p->getPreemptRuleForSingleStep(s, t, m)) return 0;
            combine(type, method, t, m);
        }
    }
    return 1;
}

int cmStep::getPreemptRuleForStep(cmStep* target, int& type) {
    int method = METHOD_SUSPEND;
    return getPreemptRuleForStep(target, type, method);
}

int cmStep::canPreemptStep(cmStep* target) {
    int type = RULE_ENOUGH;
    return getPreemptRuleForStep(target, type);
}

bool cmStep::canPreempt() {
    // One coscheduled partner without class entries is enough to deny the whole job.
    for (cmStep* s : side_of(this))
        if (!has_entries(s)) return false;
    return true;
}

int cmStep::isStepPreemptable() {
    // Likewise, a single partner that may not be preempted protects the whole job.
    for (cmStep* s : side_of(this))
        if (s->preemptable == 0) return 0;
    return 1;
}
