// New steps whose requirements or preferences cannot be parsed: held once, with the reason.
#pragma once

#include "util/String.h"
#include "util/UiList.h"

class ProcessView;
class StepQueues;

namespace expression_hold {

// The prefix of the reason such a step is held with (its messages).
inline constexpr const char* kReason = "The step is held because ";

// Puts every step of `ids` that is Idle and whose requirements or
// preferences did not parse at binding on system hold, with the parser's
// complaint as its messages, logs it once and tells its schedd through `p`
// (a step the schedd holds already only gets its reason). Such a step no longer reaches
// the scheduler, which would otherwise try, and fail, to read the text on
// every machine in every cycle.
// Caller holds "Update Queues" for write and no step lock.
void hold_new_steps(StepQueues& q, ProcessView& p, UiList<string>* ids);

}  // namespace expression_hold
