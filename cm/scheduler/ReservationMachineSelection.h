// Machine selection for reservations: candidates ranked by how freely they can be reserved for a window, then taken.
#pragma once

#include <memory>

#include "cm/machines/cmMachine.h"
#include "stream/Vector.h"
#include "util/SimpleVector.h"
#include "util/String.h"

class cmReservation;
class cmStep;

// The machines a selection took; borrowed (machines live as long as the
// process). An empty pointer: nothing was selected.
using MachineSelection = std::unique_ptr<SimpleVector<cmMachine*>>;

// Every operation plans in the current range of the virtual spaces (the
// caller opened the window's space and set the range) and runs with
// "serverpath" (read) and "Update Queues" held, so no cycle runs meanwhile.
// The candidates are the process's reservation index (RESserverpath):
// already reserved by `existing` first, then by rank, then whose running
// steps end first, then by machine priority and name.
namespace reservation_selection {

// Refills the candidates from `index` (the server path, or the provisioned
// machines) with the machines that meet `machine_type` and rate at least
// `who_can_reserve` for [begin, end]; `existing` is the reservation being
// changed (null for a new one). Their count.
int gatherMachinesAvailableForReservation(int begin, int end, cmReservation* existing, cmMachine::RESPrio who_can_reserve,
                                          BTreeManager<cmMachine, cmMachine>& index, const string& machine_type);

// The first `n` candidates, or none when there are fewer.
MachineSelection selectMachinesForReservation(int n);

// `n` candidates around the `names` of a change: `keep` < 1 takes only
// machines not named; otherwise every named machine must be a candidate and
// comes first. Exactly `n` or none.
MachineSelection selectMachinesForReservation(int n, const Vector<string>& names, int keep);

// The machines of a host list ("all" or "free" alone: every candidate, after
// gathering). `rc` becomes -11 for an unknown host, -12 for one that does not
// permit reservations, -13 for one not available; `allowed` listed hosts may
// be unavailable. None when more are.
MachineSelection selectMachinesForReservation(const Vector<string>& node_list, int& rc, int begin, int end,
                                              cmReservation* existing, cmMachine::RESPrio who_can_reserve, int allowed,
                                              BTreeManager<cmMachine, cmMachine>& index, const string& machine_type);

// The machines the backfill scheduler would give the step in the current
// range, sorted by name without repeats; none when it cannot be placed.
// Caller holds the step's lock.
MachineSelection selectMachinesForReservation(cmStep* step);

}  // namespace reservation_selection
