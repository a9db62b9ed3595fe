// The negotiator's schedulers take the shared adapter and resource-set checks.
#include "cm/cycle/Scheduler.h"

// Sends the adapter and resource-set checks of three schedulers to the shared Scheduler versions,
// passing the arguments and the result through unchanged. The explicit Scheduler:: matters in each
// body: without it the name would resolve to the scheduler's own method, which would then call
// itself without end.
int Hard::check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* alloc, int when, int unused) {
    return Scheduler::check_adapter_usage(step, node, alloc, when, unused);
}

int Hard::check_rset_usage(cmStep* step, Node* node, Machine_Allocation* alloc, int when, int& slots) {
    // slots travels by reference, so whatever the shared check writes there reaches the caller.
    return Scheduler::check_rset_usage(step, node, alloc, when, slots);
}

int HoldandDefer::check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* alloc, int when, int unused) {
    return Scheduler::check_adapter_usage(step, node, alloc, when, unused);
}

int HoldandDefer::check_rset_usage(cmStep* step, Node* node, Machine_Allocation* alloc, int when, int& slots) {
    return Scheduler::check_rset_usage(step, node, alloc, when, slots);
}

int API_scheduler::check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* alloc, int when, int unused) {
    return Scheduler::check_adapter_usage(step, node, alloc, when, unused);
}

int API_scheduler::check_rset_usage(cmStep* step, Node* node, Machine_Allocation* alloc, int when, int& slots) {
    return Scheduler::check_rset_usage(step, node, alloc, when, slots);
}
