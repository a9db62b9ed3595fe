// HoldAndDeferNegotiation: the default scheduler's cycle over the process's server list and class queues.
#pragma once

#include <vector>

#include "stream/Vector.h"
#include "util/BTreeManager.h"

class Machine_Allocation;
class Node;
class ProcessView;
class RunClassRec;
class cmMachine;
class cmStep;

// Made for one cycle (or one load estimate) on the process's trees and
// locks; runs in the dispatch thread, or a request thread that holds
// "Update Queues".
class HoldAndDeferNegotiation {
public:
    explicit HoldAndDeferNegotiation(ProcessView& process) : process_(process) {}

    // One cycle of the default scheduler; takes "serverpath" (write) and
    // "Update Queues" itself.
    void do_negotiations();
    // One pass over the server list in `order` (pass 1 honours PREFERENCES);
    // 1 when a step was chosen for a machine. Caller holds "serverpath"
    // (write) and "Update Queues".
    int negotiate_machs(Vector<cmMachine*>* assigned, int pass, const std::vector<cmMachine*>& order);
    // The first step of one class queue that passes every test on the
    // allocation's machine: 1 accepted (best updated), -1 none and a failure
    // that may go away, 0 otherwise. Takes each step's write lock and then
    // the machine's lock; the caller holds no machine lock.
    int negotiate_steps(Machine_Allocation* alloc, RunClassRec* rc, BTreePath<cmStep, cmStep>* queue, cmStep*& best,
                        int pass);
    // Gives the allocation's machine to the step; 1 when the step must start
    // now, 2 when it must and the assignment booked nothing for the start
    // to give back (a step on its one machine). Caller holds the machine's
    // lock and the step's write lock.
    int assign_step(Machine_Allocation* alloc, cmStep* step, Vector<cmMachine*>* assigned);
    // Raises each machine's load estimate by its count (1 without counts) and
    // re-sorts it in the server list. Caller holds "serverpath" (write).
    void adjust_loadavg_machs(Vector<cmMachine*>* machines, Vector<int>* counts);
    void adjust_loadavg(cmStep* step);
    // The hold-and-defer adapter check (cm/scheduler/AdapterUsage.cpp).
    static int check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* alloc, int when, int unused);

private:
    ProcessView& process_;
};
