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

// ---- for cm/limits and cm/machines
void cmProcessView::addmaxStep(cmStep* step) { process_.addmax_step(step); }
int cmProcessView::startTime() const { return process_.start_time; }
UserRec* cmProcessView::user(const char* name) { return process_.do_get_user(const_cast<char*>(name)); }
GroupRec* cmProcessView::group(const char* name) { return process_.do_get_group(const_cast<char*>(name)); }
cmMachine* cmProcessView::scheddMachine(const string& name, int* schedd_state) {
    Ref<cmMachine> held = cmMachine::hold(name, "int cmFairShareHashtable::checkSchedds(Vector<cmMachine*>&, Vector<String>&)");
    if (held) *schedd_state = held->schedd_state;
    return held.get();
}
int cmProcessView::registerMachine(cmMachine* machine) { return process_.registerMachine(machine); }
void cmProcessView::incMachineIndex(cmMachine* machine) { process_.incMachineIndex(machine); }
double cmProcessView::loadavgIncrement() const { return process_.loadavg_increment; }
BTreeManager<cmMachine, cmMachine>& cmProcessView::cloudMachines() { return process_.Cloudserverpath; }
void cmProcessView::queueServerpathUpdate(cmMachine* machine) {
    {
        WriteGuard g(process_.serverpathUpdateLock, "void cmMachine::update_serverpath()");
        process_.serverpathUpdateList.insert_last(machine);
    }
    process_.serverpathUpdateEvent.post(0);
}
int cmProcessView::maxCycleDelay() const { return process_.Max_CM_cycle_delay; }
void cmProcessView::postNegotiatorEvent() { process_.postNegotiatorEvent(); }
void cmProcessView::releaseAssigned(cmMachine* machine) { process_.release_assigned(machine); }
bool cmProcessView::backfillScheduler() {
    return process_.scheduler && process_.scheduler->type() == Scheduler::BACKFILL;
}
void cmProcessView::showQueuesUserGroup() { process_.show_queues_usergroup(); }
BTreeManager<cmReservation, cmReservation>& cmProcessView::activeReservations() {
    return process_.active_reservation_path;
}
Semaphore& cmProcessView::startPreemptCollectionLock() { return JobStartPreemptCollection::theInstance()->lock; }
