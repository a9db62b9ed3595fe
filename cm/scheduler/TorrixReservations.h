// The Torrix partition an advance reservation holds: chosen by the step
// search in its reservation mode, for a real step or for a number of
// c-nodes.
#pragma once

#include "cm/machines/cmMachine.h"
#include "util/String.h"

class ZbPartition;
class cmReservation;
class cmStep;

namespace torrix {

// The partition for the step over [begin, end], in the virtual spaces the
// caller has made current (the request's preparation); `existing` is the
// reservation being changed (null for a new one). A partition with one
// reference for the caller, to be recorded in the reservation; null when
// nothing fits or the step is not a Torrix one. The step's wall-clock limit
// and reservation id are as before on return. Caller holds "Update Queues"
// and no step or Torrix lock.
ZbPartition* selectTorrixResourcesForReservation(cmStep* step, int begin, int end, cmReservation* existing,
                                                 cmMachine::RESPrio who);
// The same for at least `cnodes` c-nodes; 0 with `existing` tests the
// reservation's own partition again.
ZbPartition* selectTorrixResourcesForReservation(int cnodes, int begin, int end, cmReservation* existing,
                                                 cmMachine::RESPrio who);

// The throw-away step of a size request: a Torrix step of a job of its
// own, limited to `duration` seconds; the caller holds one reference on it
// and one on its job, both given back by destroyTorrixReservationStep.
cmStep* allocateTorrixReservationStep(const string& name, int duration);
void destroyTorrixReservationStep(cmStep* step);

}  // namespace torrix
