// The process object's trees, locks and queue calls as ProcessView hands them to the layers below it.
#include "cm/process/cmProcessView.h"

#include "cm/process/cm.h"
#include "cm/requests/StepNotifications.h"
#include "cm/scheduler/WaitReasons.h"
#include "thread/HotChecks.h"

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

// ---- for cm/queues
static_assert(int(ProcessView::kHoldAndDefer) == int(Scheduler::HOLD_AND_DEFER) &&
              int(ProcessView::kBackfill) == int(Scheduler::BACKFILL) && int(ProcessView::kApi) == int(Scheduler::API));
int cmProcessView::schedulerType() const { return process_.schedulerType(); }
int cmProcessView::startTime() const { return process_.start_time; }
void cmProcessView::manageWallclockQueue(cmStep* step) {
    if (process_.scheduler) process_.scheduler->manage_wallclockqueue(step);
}
void cmProcessView::countStepStarted() {
    if (process_.scheduler) process_.scheduler->steps_started++;
}
void cmProcessView::showQueues(cmStep* step) { process_.show_queues(step); }
void cmProcessView::holdEndedJob(cmJob* job) { process_.holdEndedJob(job); }
cmZbManager* cmProcessView::torrixManager() { return process_.zbManager; }
int cmProcessView::stagingDependency(cmStep* step) { return DstgSchedHelper::me()->evaluateDstgDependency(step); }
void cmProcessView::sendStepFlags(cmStep* step) { queue_to_schedd(step, new JobFlagsCommand(step)); }
// ---- for cm/steps
BTreeManager<cmStep, cmStep>& cmProcessView::orphanSteps() { return process_.orphanpath; }
TimeDelayQueue& cmProcessView::inactiveJobs() { return process_.inactivequeue; }
TimeDelayQueue& cmProcessView::wallclockQueue(bool soft) {
    return soft ? static_cast<TimeDelayQueue&>(process_.wallclocksoftqueue) : process_.wallclockhardqueue;
}
UserRec* cmProcessView::getUser(const char* name) { return process_.do_get_user(const_cast<char*>(name)); }
GroupRec* cmProcessView::getGroup(const char* name) { return process_.do_get_group(const_cast<char*>(name)); }
const ExprContext& cmProcessView::jobAttributes(cmJob* job) { return process_.jobAttributes(job); }
cmFairShareHashtable* cmProcessView::fairShareTable() { return process_.fairShareTable; }
int cmProcessView::createJobKey() { return process_.createJobKey(); }
void cmProcessView::recordJobKey(cmStep* step, int key) { process_.recordJobKey(step, key); }
void cmProcessView::returnJobKey(cmStep* step, int key) { process_.returnJobKey(step, key); }
int cmProcessView::dequeueUserPreempted(cmStep* step) { return process_.dequeue_userpreempted(step); }
void cmProcessView::enqueueSystemPreempted(cmStep* step) { process_.enqueue_step_system_preempted(step); }
// ---- for cm/protocol and cm/multicluster
void cmProcessView::tapNegotiatorThread() { process_.tapNegotiatorThread(); }
void cmProcessView::requestCycleFromQueue() { process_.requestCycleFromQueue(); }
int cmProcessView::receiveSteps(QxStream& stream, JobRefList* jobs, int command) {
    return process_.receive_steps(stream, jobs, command);
}
void cmProcessView::processReceivedSteps(JobRefList* jobs) { process_.process_received_steps(jobs); }
JobRefList& cmProcessView::newJobs() { return process_.new_jobs_list; }
Semaphore& cmProcessView::newJobsLock() { return process_.new_jobs_list_lock; }
ReservationRef cmProcessView::findReservation(const string& id, const char* label) {
    string key = id;
    // A path of its own: readers share the lock, the built-in path is the writers'.
    SimpleVector<BT_Path::PList> pv(0, 5);
    ReadGuard g(process_.global_reservation_path.lock, "global_reservation_path.lock");
    return ReservationRef::adopt(process_.global_reservation_path.do_find(pv, &key), label);
}
BTreeManager<cmReservation, string>& cmProcessView::reservations() { return process_.global_reservation_path; }
ReservationTimeIndex& cmProcessView::reservationTimes() { return process_.reservation_times; }
WallClockHardQueue& cmProcessView::wallClockHardQueue() { return process_.wallclockhardqueue; }
WallClockSoftQueue& cmProcessView::wallClockSoftQueue() { return process_.wallclocksoftqueue; }
RejectQueue& cmProcessView::rejectQueue() { return process_.rejectqueue; }
std::vector<Ref<cmStep>>& cmProcessView::immediateSteps() { return process_.immediate_steps_list; }
void cmProcessView::showQueuesUserGroup() { process_.show_queues_usergroup(); }
void cmProcessView::pendingStatusUpdate(Ref<cmStep> step, AllCommands command) {
    process_.pendingStatusUpdate(std::move(step), command);
}
void cmProcessView::sendRefetch(QxMCluster* cluster) { process_.send_status(&cm::sendRefetchTx, cluster); }
void cmProcessView::postArrival() {
    if (process_.Max_CM_cycle_delay > 0) process_.negotiatorEvent.post(0);
}
Semaphore& cmProcessView::scaleAcrossLock() { return process_.scaleAcrossLock; }
bool& cmProcessView::synchronized() { return process_.synchronized; }
string& cmProcessView::synchronizeStepId() { return process_.synchronizeStepId; }
bool& cmProcessView::synchronizeResponseDue() { return process_.synchronizeResponseDue; }
Timer& cmProcessView::synchronizationTimer() { return process_.synchronizationTimer; }
Event& cmProcessView::synchronizationEvent() { return process_.synchronizationEvent; }
ScaleAcrossClusterStates& cmProcessView::cycleClusterStates() { return process_.cycleClusterStates; }
// ---- for cm/requests
void cmProcessView::tapNegotiator() { process_.tapNegotiatorThread(); }
bool cmProcessView::negotiationWanted() const { return process_.negotiation_wanted != 0; }
void cmProcessView::postNegotiatorEvent() { process_.postNegotiatorEvent(); }
int cmProcessView::maxCycleDelay() const { return process_.Max_CM_cycle_delay; }
const char* cmProcessView::myName() { return process_.myName(); }
void cmProcessView::scanSteps(StepRefList* list, UserRec* user, ScanSteps* filter) {
    process_.scan_steps(list, user, filter);
}
void cmProcessView::scanSteps(StepRefList* list, cmMachine* machine, ScanSteps* filter) {
    process_.scan_steps(list, machine, filter);
}
void cmProcessView::scanSteps(StepRefList* list, string* jobId, ScanSteps* filter) {
    process_.scan_steps(list, jobId, filter);
}
void cmProcessView::unqueueStep(cmStep* step) { process_.unqueue_step(step); }
int cmProcessView::dequeueSystemPreempted(cmStep* step) { return process_.dequeue_systempreempted(step); }
void cmProcessView::enqueueUserPreempted(cmStep* step) { process_.enqueue_step_user_preempted(step); }
BTreeManager<cmStep, cmStep>& cmProcessView::systemPreempted() { return process_.systempreemptedpath; }
cmZbManager* cmProcessView::zbManager() { return process_.zbManager; }
cmZbMachine* cmProcessView::zbQueryMachine() { return process_.zbQueryMachine; }
cmZbPartitionManager* cmProcessView::zbPartitionManager() { return process_.zbPartitionManager; }
void cmProcessView::updateQueueInfo() { process_.update_queue_info(); }
int cmProcessView::sendClusterStatus(int (*callback)(cmMachine*, void*), void* arg) {
    return process_.send_cluster_status(callback, arg);
}
void cmProcessView::laterRelease(Context* c, const char* label) { process_.laterReleases.release(c, label); }
// ---- for cm/limits and cm/machines
void cmProcessView::addmaxStep(cmStep* step) { process_.addmax_step(step); }
UserRec* cmProcessView::user(const char* name) { return process_.do_get_user(const_cast<char*>(name)); }
GroupRec* cmProcessView::group(const char* name) { return process_.do_get_group(const_cast<char*>(name)); }
cmMachine* cmProcessView::scheddMachine(const string& name, int* schedd_state) {
    static const char* const fn = "int cmFairShareHashtable::checkSchedds(Vector<cmMachine*>&, Vector<String>&)";
    Ref<cmMachine> held = cmMachine::hold(name, fn);
    if (held) {
        // A startd's report is decoded into the machine under this lock and
        // passes through the field before its schedd state is put back.
        ReadGuard g(held->lock(), fn);
        *schedd_state = held->schedd_state;
    }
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
void cmProcessView::releaseAssigned(cmMachine* machine) { process_.release_assigned(machine); }
bool cmProcessView::backfillScheduler() {
    return process_.scheduler && process_.scheduler->type() == Scheduler::BACKFILL;
}
BTreeManager<cmReservation, cmReservation>& cmProcessView::activeReservations() {
    return process_.active_reservation_path;
}
Semaphore& cmProcessView::startPreemptCollectionLock() { return JobStartPreemptCollection::theInstance()->lock; }
// ---- for cm/cycle
TimeDelayQueue& cmProcessView::wallClockQueue(bool hard) {
    if (hard) return process_.wallclockhardqueue;
    return process_.wallclocksoftqueue;
}
void cmProcessView::terminateJobSteps(cmJob* job, const char* fn) { process_.terminate_job_steps(job, fn); }
void cmProcessView::markRescan(cmStep* step) { process_.mark_rescan(step); }
void cmProcessView::monitorMachines(int update) { process_.monitor_machines(update); }
int cmProcessView::minCycleDelay() const { return process_.Min_CM_cycle_delay; }
void cmProcessView::performPendingReconfig() { process_.performPendingReconfig(); }
void cmProcessView::checkOrphans() { process_.check_orphan(); }
void cmProcessView::processPendingWork() { process_.processPendingWork(); }
void cmProcessView::releaseEndedJobs() { process_.releaseEndedJobs(); }
void cmProcessView::enableLaterReleases() { process_.laterReleases.enable(); }
cmZbMachine* cmProcessView::zbMachine() { return process_.zbMachine; }
int cmProcessView::immediateStepCount() { return static_cast<int>(process_.immediate_steps_list.size()); }
bool cmProcessView::takeFastpathArrival() { return process_.fastpath_arrived.exchange(false); }
// ---- for cm/scheduler
BTreeManager<cmStep, cmStep>& cmProcessView::fastpathSteps() { return process_.fastpath; }
BTreeManager<cmStep, cmStep>& cmProcessView::systemPreemptedSteps() { return process_.systempreemptedpath; }
BTreeManager<cmStep, cmStep>& cmProcessView::globalWaitSteps() { return process_.globalwaitpath; }
BTreePath<cmStep, cmStep>& cmProcessView::minimumSteps() { return cm::minimumpath; }
int cmProcessView::enqueueMinimum(cmStep* step) { return process_.enqueue_minimum(step); }
int cmProcessView::dequeueMinimum(cmStep* step) { return process_.dequeue_minimum(step); }
int cmProcessView::enqueueAssigned(cmStep* step) { return process_.assignedqueue.enqueue(step); }
int cmProcessView::dequeueAssigned(cmStep* step) { return process_.assignedqueue.dequeue(step); }
BTreePath<UserRec, char>& cmProcessView::users() { return cm::userpath; }
BTreePath<GroupRec, char>& cmProcessView::groups() { return cm::grouppath; }
cmReservation* cmProcessView::findReservation(const string& id) {
    static const char* const fn = "cmReservation* cmProcessView::findReservation(const string&)";
    // The registry changes only under "Update Queues", which the caller
    // holds: its reference keeps the reservation, and its lock may be taken
    // under the machine locks of a placement (the order's out-of-place rule).
    QX_REQUIRE_HOT(ProcessView::requireQueues(fn));
    ReservationRef r = findReservation(id, fn);
    return r.get();
}
std::atomic<bool>& cmProcessView::fastpathInterruptEnabled() { return process_.fastpath_interrupt_enabled; }
std::atomic<bool>& cmProcessView::fastpathArrived() { return process_.fastpath_arrived; }
std::atomic<bool>& cmProcessView::dispatchInterrupted() { return process_.dispatch_interrupted; }
void cmProcessView::setDispatchCycleNumber(int number) { process_.dispatch_cycle_number = number; }
double& cmProcessView::cumulativeDispatchingTime() { return process_.cumulative_dispatching_time; }
int cmProcessView::rescanQueueInterval() const { return process_.rescan_queue_interval; }
void cmProcessView::negotiationDone() { process_.negotiation_wanted = 0; }
// ---- reservations: registry
TimeDelayQueue& cmProcessView::reservationSetupQueue() { return process_.reservationsetupqueue; }
TimeDelayQueue& cmProcessView::reservationStartQueue() { return process_.reservationstartqueue; }
TimeDelayQueue& cmProcessView::reservationEndQueue() { return process_.reservationendqueue; }
TimeDelayQueue& cmProcessView::reservationRemoveQueue() { return process_.reservationremovequeue; }
