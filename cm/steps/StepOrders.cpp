// The queueing of an order for a step's schedd.
#include "cm/steps/StepOrders.h"

#include "cm/base/Services.h"
#include "cm/base/cmTransactions.h"
#include "cm/steps/cmStep.h"
#include "log/Log.h"
#include "stream/Ref.h"

// Hands an order to the queue of the step's schedd machine and returns the result, or 0 with a log
// line when the step or its machine is missing.
int queue_to_schedd(cmStep* step, OutboundStepTransAction* t) {
    static const char* const fn = "int queue_to_schedd(cmStep*, OutboundStepTransAction*)";
    Ref<OutboundStepTransAction> held(t, fn);
    cmMachine* m = step ? step->schedd_machine.get() : nullptr;
    int rc = 0;
    if (m != nullptr) {
        rc = Services::current().orders->queue_to_schedd(m, t);
    }
    if (!rc)
        dprintfx(D_ALWAYS, 0, "Step %s: the %d order could not be queued for its schedd.\n",
                 step ? step->id.c_str() : "(null)", t->transactionNumber());
    // Released last, because the log line above still reads the transaction.
    held.reset();
    return rc;
}
