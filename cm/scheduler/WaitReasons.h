// Why an idle step of the default scheduler waits when no machine can take it, for qxq -s.
#pragma once

class cm;
class cmStep;

namespace wait_reasons {

// For each idle step that no available machine can run (its class is on no
// machine, its requirements cannot be evaluated or are not met anywhere),
// stores the why-no-machine summary as the step's messages and its
// considered-at time; a step some machine can run loses such a summary again.
// Each step is looked at once a minute, or when the number of available
// machines changed. Dispatch thread, with
// "serverpath" and "Update Queues" held.
void explain_idle_steps(cm& p, int now);

// Gives a step that its schedd put on hold the schedd's reason as messages;
// once the step is released and waits again, the summary above replaces it.
// Dispatch thread, with the step's write lock held.
void held_with_reason(cmStep* step, const char* reason);

}  // namespace wait_reasons
