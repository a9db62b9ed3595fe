// The rule types and preempt methods of the preempt-class rules, their ranks and how rules combine.
#pragma once

class cmStep;

namespace preempt_rules {

// Rule types (traced as "A" / "E").
enum RuleType : int { RULE_ALL = 0, RULE_ENOUGH = 1 };
// Preempt methods: how a preempted step gives its resources up.
enum Method : int { METHOD_SUSPEND = 0, METHOD_VACATE = 1, METHOD_REMOVE = 2, METHOD_SYSTEM_HOLD = 3, METHOD_USER_HOLD = 4 };

// The word of a rule entry that stands for every class; letter case counts.
inline constexpr const char* kAllClasses = "allclasses";

// Ranks when rules meet, higher wins: ALL over ENOUGH; remove over vacate
// over system hold over user hold over suspend. Unknown values rank lowest.
int typeRank(int type);
int methodRank(int method);
// "A" or "E".
const char* typeLetter(int type);

// Folds the found rule (type, method) into the running combination.
void combine(int& type, int& method, int found_type, int found_method);

// Whether the step's variables carry the coschedule flag and it has a job.
bool isCoscheduled(const cmStep* step);

}  // namespace preempt_rules
