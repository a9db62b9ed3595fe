// The queueing of an order for a step's schedd.
#pragma once

class OutboundStepTransAction;
class cmStep;

// Queues `t` for the step's schedd; the caller's reference is given up.
// 1 when a queue took it; 0 without a schedd machine or queue (logged).
int queue_to_schedd(cmStep* step, OutboundStepTransAction* t);
