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

// ---- for cm/cycle
JobRefList& cmProcessView::newJobs() { return process_.new_jobs_list; }
Semaphore& cmProcessView::newJobsLock() { return process_.new_jobs_list_lock; }
void cmProcessView::processReceivedSteps(JobRefList* jobs) { process_.process_received_steps(jobs); }
TimeDelayQueue& cmProcessView::wallClockQueue(bool hard) {
    if (hard) return process_.wallclockhardqueue;
    return process_.wallclocksoftqueue;
}
void cmProcessView::terminateJobSteps(cmJob* job, const char* fn) { process_.terminate_job_steps(job, fn); }
void cmProcessView::markRescan(cmStep* step) { process_.mark_rescan(step); }
void cmProcessView::requestCycleFromQueue() { process_.requestCycleFromQueue(); }
void cmProcessView::monitorMachines(int update) { process_.monitor_machines(update); }
int cmProcessView::minCycleDelay() const { return process_.Min_CM_cycle_delay; }
int cmProcessView::maxCycleDelay() const { return process_.Max_CM_cycle_delay; }
void cmProcessView::performPendingReconfig() { process_.performPendingReconfig(); }
void cmProcessView::checkOrphans() { process_.check_orphan(); }
void cmProcessView::processPendingWork() { process_.processPendingWork(); }
void cmProcessView::releaseEndedJobs() { process_.releaseEndedJobs(); }
void cmProcessView::enableLaterReleases() { process_.laterReleases.enable(); }
cmZbManager* cmProcessView::zbManager() { return process_.zbManager; }
cmZbMachine* cmProcessView::zbMachine() { return process_.zbMachine; }
cmZbPartitionManager* cmProcessView::zbPartitionManager() { return process_.zbPartitionManager; }
int cmProcessView::immediateStepCount() { return static_cast<int>(process_.immediate_steps_list.size()); }
bool cmProcessView::takeFastpathArrival() { return process_.fastpath_arrived.exchange(false); }
