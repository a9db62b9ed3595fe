// Helpers of the step-queue code shared by its files: the questions the queue code asks of a step.
#pragma once

#include <sys/time.h>

#include "cm/base/QueuesFatal.h"
#include "log/QxExcept.h"

class cmMachine;
class cmStep;

// The first machine of the step's run-machine list (where it starts); null
// when the list is empty.
cmMachine* cm_first_run_machine(cmStep* s);
// Some node of the step, or its first node, has machines assigned.
bool cm_any_node_has_machines(cmStep* s);
bool cm_first_node_has_machines(cmStep* s);
// The step names no reservation, or is bound to one softly (binding 8).
bool cm_unbound_or_soft(cmStep* s);
// Out of the queued (not-queued) trees of the step's class-user and
// class-group records; a step missing from one is fatal.
void cm_remove_from_queued_trees(cmStep* s);
void cm_remove_from_not_queued_trees(cmStep* s);
// +1 or -1 on the running counts of the schedd machine, user, group and class.
void cm_running_counts(cmStep* s, int delta);
