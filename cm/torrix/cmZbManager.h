// The negotiator's gateway to the Torrix control system: loads the machine
// into a cmZbMachine (in place, or rebuilt when the control system's
// resources changed), reads the control system's jobs into two name maps,
// counts the Torrix steps in the queues and applies the drain file.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "cm/torrix/ZbManager.h"
#include "thread/Semaphore.h"

class cmZbMachine;
class cmZbPartitionManager;

class cmZbManager : public ZbManager {
public:
    cmZbManager(bool supported, std::string library) : ZbManager(supported, std::move(library)) {
        lock_.set_name("zb_manager.lock");
        countLock_.set_name("zb_job_count_lock");
    }

    // Caller holds the machine's lock for write.
    int loadResources(cmZbMachine* machine, int use);
    int initResources(rm_ZB* record, cmZbMachine* machine, int use);
    int updateResources(rm_ZB* record, cmZbMachine* machine, int use);
    int wipeResources(cmZbMachine* machine);
    int free_ZB(rm_ZB* record);
    // 0 when the file was read, -1 when none is named or it cannot be
    // opened (every base partition is then undrained). Caller holds the
    // machine's lock for write.
    int readBPDrainFile(cmZbMachine* machine) const;
    // Every amount and partition mark of the machine back to nothing in
    // use; once a cycle before any booking.
    int cleanPartitionData(cmZbMachine* machine) const;

    // Takes the manager lock for write.
    int loadJobs(std::vector<std::string>& names, std::vector<int>& numbers, std::vector<int>& states);
    // Caller holds the manager lock (`lock()`), for read at least; the
    // pointer lives until the next loadJobs.
    const std::string* partitionToJob(const std::string& partitionId) const;
    const int* jobToDbJob(const std::string& jobName) const;
    Semaphore& lock() { return lock_; }

    void incrementZbJobCounts(int state);
    void decrementZbJobCounts(int state);
    void getZbJobCounts(int& jobs, int& running);

    // One dispatch cycle's load: the machine, the drain file, the jobs,
    // the partition registry and its jobs, the terminating list. Takes the
    // machine's lock, then the partition manager's, each for write.
    int loadCycle(cmZbMachine* machine, cmZbPartitionManager* partitions);

private:
    // Traced "zb_manager.lock" when written, "cmZbManager.lock" when read.
    Semaphore lock_{1, 0, 0};
    std::unordered_map<std::string, int> jobNumbers_;
    std::unordered_map<std::string, std::string> partitionJobs_;
    int zbJobCount_ = 0;
    int zbRunningJobCount_ = 0;
    Semaphore countLock_{1, 0, 0};   // "zb_job_count_lock": the two counts
};
