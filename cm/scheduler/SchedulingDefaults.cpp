// What the scheduling services do without a scheduler of their own: the scheduler folder's calls.
#include <ctime>

#include "cm/base/Services.h"
#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMachine.h"
#include "cm/scheduler/Placement.h"

namespace services {

void Scheduling::inform_changes(cmMachine* m) {
    if (m) m->changed_time = time(nullptr);
    Scheduler::bumpMachineEpoch();
}

void Scheduling::group_machine(cmMachine* m) { Hard::groupMachine(m); }

void Scheduling::release_assignment(cmStep* step, bool forget_machines) {
    HoldandDefer::release_assignment(step, forget_machines);
}

void Scheduling::accumulator_ref(Accumulator* a, bool take, const char* label) {
    if (take)
        a->get_ref(label);
    else
        a->rel_ref(label);
}

}  // namespace services
