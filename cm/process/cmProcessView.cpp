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

// ---- for cm/scheduler
BTreeManager<cmStep, cmStep>& cmProcessView::fastpathSteps() { return process_.fastpath; }
BTreeManager<cmStep, cmStep>& cmProcessView::systemPreemptedSteps() { return process_.systempreemptedpath; }
BTreeManager<cmStep, cmStep>& cmProcessView::globalWaitSteps() { return process_.globalwaitpath; }
std::vector<Ref<cmStep>>& cmProcessView::immediateSteps() { return process_.immediate_steps_list; }
BTreePath<cmStep, cmStep>& cmProcessView::minimumSteps() { return cm::minimumpath; }
int cmProcessView::enqueueMinimum(cmStep* step) { return process_.enqueue_minimum(step); }
int cmProcessView::dequeueMinimum(cmStep* step) { return process_.dequeue_minimum(step); }
int cmProcessView::enqueueAssigned(cmStep* step) { return process_.assignedqueue.enqueue(step); }
int cmProcessView::dequeueAssigned(cmStep* step) { return process_.assignedqueue.dequeue(step); }
BTreePath<UserRec, char>& cmProcessView::users() { return cm::userpath; }
BTreePath<GroupRec, char>& cmProcessView::groups() { return cm::grouppath; }
cmReservation* cmProcessView::findReservation(const string& id) {
    // The lookup only reads the key.
    return process_.global_reservation_path.do_find(const_cast<string*>(&id));
}
std::atomic<bool>& cmProcessView::fastpathInterruptEnabled() { return process_.fastpath_interrupt_enabled; }
std::atomic<bool>& cmProcessView::fastpathArrived() { return process_.fastpath_arrived; }
std::atomic<bool>& cmProcessView::dispatchInterrupted() { return process_.dispatch_interrupted; }
void cmProcessView::setDispatchCycleNumber(int number) { process_.dispatch_cycle_number = number; }
double& cmProcessView::cumulativeDispatchingTime() { return process_.cumulative_dispatching_time; }
int cmProcessView::startTime() const { return process_.start_time; }
int cmProcessView::rescanQueueInterval() const { return process_.rescan_queue_interval; }
void cmProcessView::postNegotiatorEvent() { process_.postNegotiatorEvent(); }
void cmProcessView::negotiationDone() { process_.negotiation_wanted = 0; }
