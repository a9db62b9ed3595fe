// The calls a negotiator machine makes into subsystems that install their own handlers (scheduler, protocol, tracking).
#pragma once

#include "util/ResourceAmount.h"
#include "util/String.h"

class AdapterReq;
class OutboundTransAction;
class QxAggregateAdapter;
class cmMachine;
class cmStep;

// One table per process. Every entry has a working default, so a machine
// works before (and without) the subsystem that replaces it: the scheduler
// replaces inform_changes, group_machine and idle_machines, the protocol
// handlers make_transaction, the preemption tracking the two terminate
// handlers. Installed before any machine is used; not locked.
struct MachineServices {
    // Scheduler::inform_changes: the default records the time in changed_time.
    void (*inform_changes)(cmMachine* m);
    // Run at the end of a startd report under the backfill scheduler; the
    // default files the machine into the process object's machine groups
    // (Hard::groupMachine).
    void (*group_machine)(cmMachine* m);
    // The scheduler's idle-machine count; null: none is kept.
    ResourceAmount<int>* (*idle_machines)();
    // An outbound transaction (number 25, 50, 118, 131, 181, 182) for the
    // machine's schedd or startd, with one reference for the caller. The
    // default is an order that sends nothing and reports its failure.
    OutboundTransAction* (*make_transaction)(int number, cmMachine* m);
    // The tasks an aggregate adapter can serve under adapter affinity for an
    // MCM; the default counts free windows of matching member adapters.
    int (*adapter_affinity_usage)(QxAggregateAdapter* a, const AdapterReq* req, int max_tasks, int when, int mcm_id);
    // The preemption tracking's handlers for a terminated step (backfill
    // only); the defaults do nothing. Caller holds the collection's and the
    // step's write locks.
    int (*terminate_success)(cmStep* step);
    void (*post_terminate_success)(cmStep* step, int position);
    // Adds a machine's CPUs to the fair-share processor count; the default
    // is cmFairShare::addProcessors.
    void (*add_processors)(int cpus, cmMachine* m);
};

MachineServices& machine_services();
