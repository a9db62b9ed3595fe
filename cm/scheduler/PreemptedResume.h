// The default scheduler's resume of the steps waiting in the system-preempted tree.
#pragma once

class ProcessView;

namespace hold_and_defer {

// Resumes, in the tree's order, each Preempted step whose machines have room
// for it again: free initiators of its class, free starters, no exclusive
// use. A step resumed first takes its room before the next is looked at and
// before the machines pick idle steps. Caller holds "serverpath" and
// "Update Queues". Returns how many were resumed.
int resume_preempted_steps(ProcessView& p);

}  // namespace hold_and_defer
