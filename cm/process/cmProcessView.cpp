// The process object's trees, locks and queue calls as ProcessView hands them to the layers below it.
#include "cm/process/cmProcessView.h"

#include "cm/process/cm.h"

Semaphore& cmProcessView::queuesLock() { return process_.updateQueues; }
BTreeManager<cmStep, string>& cmProcessView::steps() { return process_.global_steppath; }
BTreeManager<cmJob, string>& cmProcessView::jobs() { return process_.jobpath; }
BTreeManager<ClassRec, char>& cmProcessView::classes() { return process_.classpath; }
BTreeManager<cmMachine, cmMachine>& cmProcessView::machines(bool reserved) {
    return reserved ? process_.RESserverpath : process_.serverpath;
}
Vector<cmMachine*>& cmProcessView::machineIndex() { return process_.machineIndexVector; }
Hashtable<int, Ref<cmMachineGroup>>& cmProcessView::machineGroups() { return process_.machineGroups; }
Semaphore& cmProcessView::machineGroupLock() { return process_.machineGroupLock; }
int cmProcessView::reservationCount() { return process_.global_reservation_path.count(); }
int cmProcessView::dispatchCycleNumber() const { return process_.dispatch_cycle_number; }
int cmProcessView::maxStepsRunningPerMachine() const { return process_.max_steps_running_per_machine; }
void cmProcessView::dequeueStep(cmStep* step) { process_.dequeue_step(step); }
int cmProcessView::enqueueStep(cmStep* step) { return process_.enqueue_step(step); }
void cmProcessView::addToUser(cmStep* step) { process_.add_to_user(step); }
void cmProcessView::startStep(cmStep* step) { process_.start_step(step); }
void cmProcessView::scanSteps(StepRefList* list, ScanSteps* filter) { process_.scan_steps(list, filter); }
void cmProcessView::requestNegotiation() { process_.negotiation_wanted = 1; }
Scheduler* cmProcessView::scheduler() { return process_.scheduler; }

// ---- for cm/reservation
UserRec* cmProcessView::userRecord(const char* name) { return process_.do_get_user(const_cast<char*>(name)); }
GroupRec* cmProcessView::groupRecord(const char* name) { return process_.do_get_group(const_cast<char*>(name)); }
