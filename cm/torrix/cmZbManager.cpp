// Loading the Torrix machine and the control system's jobs; the Torrix job
// counts; the drained base-partition file.
#include "cm/torrix/cmZbManager.h"

#include <regex.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cm/torrix/cmZbMachine.h"
#include "cm/torrix/cmZbPartitionManager.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

// Refreshes the negotiator's picture of Torrix once per cycle: loadCycle() gets the machine record
// through loadResources(), marks the drained base partitions, rereads the jobs and then hands over
// to the partition registry. loadResources() updates the elements in place or, when that answers
// RESOURCES_CHANGED, wipes them and builds them again from the same record. loadCycle() holds the
// machine's lock for write throughout. The job maps have a lock of their own, which loadJobs()
// takes itself while the two lookups leave it to their caller. The step counts stand apart, under
// a third lock.
int cmZbManager::loadResources(cmZbMachine* machine, int use) {
    dprintfx(D_QUEUES, 0, "ZB: cmZbManager::loadResources() start\n");
    if (!zbSupported()) {
        dprintfx(D_QUEUES, 0, "ZB: cmZbManager::loadResources() - exiting since zbSupported() returns false\n");
        return NOT_SUPPORTED;
    }
    if (!zbActive()) {
        dprintfx(D_QUEUES, 0, "ZB: cmZbManager::loadResources() - Torrix is not active\n");
        if (initializeZb(machine) != 0) return INIT_FAILED;
        dprintfx(D_QUEUES, 0, "ZB: cmZbManager::loadResources() - successfully loaded Torrix libraries\n");
    }
    rm_ZB* record = nullptr;
    int rc = zbApi().rm_get_ZB_p(&record);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - rm_get_ZB failed (rc=%d)\n", rc);
        if (record) free_ZB(record);
        // Marking Torrix inactive sends the next load back through initializeZb() before it asks
        // for a record again.
        setZbActive(false);
        return ERROR;
    }
    dprintfx(D_NEGOTIATE, 0, "ZB: BRIDGE API - read of ZB data from DB completed. Now populating CM data.\n");
    if (machine->initialized()) {
        // Only RESOURCES_CHANGED leads to a rebuild. Any other non-zero code leaves the elements
        // standing and is returned once the record is freed.
        rc = updateResources(record, machine, use);
        if (rc == RESOURCES_CHANGED) {
            dprintfx(D_ALWAYS, 0,
                     "ZB: cmZbManager::loadResources() - resources have changed. Must wipe old info and re-init!\n");
            wipeResources(machine);
            rc = initResources(record, machine, use);
        }
    } else {
        dprintfx(D_NEGOTIATE, 0, "ZB: cmZbManager::loadResources() - resources not initialized; invoking initResources()\n");
        // An initialisation that failed halfway left its pieces; without a
        // wipe every later one would fail on them.
        if (machine->holdsLeftovers()) wipeResources(machine);
        rc = initResources(record, machine, use);
    }
    // The record is freed on success and failure alike, so no return on rc may be moved above this
    // line. A failed free hides rc behind ERROR.
    if (free_ZB(record) != 0) return ERROR;
    if (rc != 0) return rc;
    dprintfx(D_QUEUES, 0, "ZB: cmZbManager::loadResources() - end successfully\n");
    return OK;
}

int cmZbManager::initResources(rm_ZB* record, cmZbMachine* machine, int use) {
    dprintfx(D_ALWAYS, 0, "ZB: cmZbManager::initResources() - starting initialization of ZB resources\n");
    const char* ip = std::getenv("RVQP_SERVER_IP");
    dprintfx(D_QUEUES, 0, "ZB: RVQP_SERVER_IP=%s\n", ip ? ip : "<NULL>");
    int rc = machine->initResources(record, use);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR initializing ZB Machine resources (rc=%d)\n", rc);
        return rc;
    }
    // Fresh elements need this second pass: the initResources() of wires and switches reads only
    // identities and ends, while their states come from updateResources(). A RESOURCES_CHANGED at
    // this point counts as a plain failure; there is no second wipe.
    rc = updateResources(record, machine, use);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR updating ZB Machine resources (rc=%d)\n", rc);
        return rc;
    }
    dprintfx(D_ALWAYS, 0, "ZB: cmZbManager::initResources() - initialization of ZB resources completed successfully\n");
    return OK;
}

// Passes the machine's code through unchanged, because loadResources() compares it with
// RESOURCES_CHANGED. Folding failures into ERROR here would stop the rebuild.
int cmZbManager::updateResources(rm_ZB* record, cmZbMachine* machine, int use) {
    dprintfx(D_QUEUES, 0, "ZB: cmZbManager::updateResources() - start\n");
    int rc = machine->updateResources(record, use);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR updating ZB Machine resources (rc=%d)\n", rc);
        return rc;
    }
    dprintfx(D_QUEUES, 0, "ZB: cmZbManager::updateResources() - end successfully\n");
    return OK;
}

int cmZbManager::wipeResources(cmZbMachine* machine) {
    static const char* const fn = "ZbManager::return_codes cmZbManager::wipeResources(cmZbMachine*)";
    dprintfx(D_ALWAYS, 0, "ZB: %s: wipeResources() start\n", fn);
    machine->wipeResources();
    dprintfx(D_ALWAYS, 0, "ZB: %s: wipeResources() end\n", fn);
    return OK;
}

int cmZbManager::free_ZB(rm_ZB* record) {
    int rc = zbApi().rm_free_ZB_p(record);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - rm_free_ZB failed (rc=%d)\n", rc);
        return ERROR;
    }
    return OK;
}

int cmZbManager::loadJobs(std::vector<std::string>& names, std::vector<int>& numbers, std::vector<int>& states) {
    static const char* const fn = "int cmZbManager::loadJobs(Vector<string>&, Vector<int>&, Vector<int>&)";
    // Held for write until the return, so a thread reading the maps under the lock never meets
    // them while they are being filled.
    WriteGuard g(lock_, fn, lock_trace::kNamed, "zb_manager.lock");
    rm_job_list* list = nullptr;
    if (zbApi().rm_get_jobs_p(RM_JOB_ALL_STATES, &list) != 0 || !list) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: Unable to read job list data from database (rm_get_jobs)\n", fn);
        if (list) zbApi().rm_free_job_list_p(list);
        return 1;
    }
    // Cleared only once a list has arrived, so a failed query keeps the maps of the last load. If
    // a job further down cannot be read, the maps hold just the jobs before it.
    jobNumbers_.clear();
    partitionJobs_.clear();
    int count = 0;
    int rc = zbread::integer(list, RM_JobListSize, count);
    for (int i = 0; i < count; ++i) {
        rm_job* job = nullptr;
        // The list works as a cursor: one field asks for the first item, another for each later
        // one, so the items must be read in order.
        rc += zbread::record(list, i == 0 ? RM_JobListFirstJob : RM_JobListNextJob, job);
        std::string name, partition;
        int number = 0, state = 0;
        if (job) {
            rc += zbread::text(job, RM_JobID, name);
            rc += zbread::text(job, RM_JobPartitionID, partition);
            rc += zbread::integer(job, RM_JobDBJobID, number);
            rc += zbread::integer(job, RM_JobState, state);
        }
        if (rc != 0 || !job) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: Unable to read job info from queried data (rm_get_data)\n", fn);
            zbApi().rm_free_job_list_p(list);
            return 1;
        }
        dprintfx(D_ALWAYS, 0, "QX: ZB: DBJobID=\"%d\" JobID=\"%s\" JobState=%d PT=\"%s\"\n", number, name.c_str(), state,
                 partition.c_str());
        jobNumbers_[name] = number;
        for (size_t k = 0; k < names.size(); ++k)
            if (names[k] == name) {
                // The arrays run parallel to names and grow just far enough for index k, with
                // zeros in any gap. Starting empty, with names a, b, c and only b listed, numbers
                // ends with two entries, 0 and b's number; c has none, so a caller must check the
                // size.
                if (numbers.size() <= k) numbers.resize(k + 1);
                if (states.size() <= k) states.resize(k + 1);
                numbers[k] = number;
                states[k] = state;
                break;
            }
        // Jobs in states 0, 3 and 5 do not count as holding their partition, though jobNumbers_
        // still lists them. If two other jobs name the same partition, the later one in the list
        // wins.
        if (!partition.empty() && state != 0 && state != 3 && state != 5) partitionJobs_[partition] = name;
    }
    dprintfx(D_NEGOTIATE, 0, "ZB: loadJobs() retrieved %d jobs total.\n", count);
    zbApi().rm_free_job_list_p(list);
    return 0;
}

// Gives nullptr when no job holds the partition. A name found here is also a key for jobToDbJob(),
// since loadJobs() enters the job there first.
const std::string* cmZbManager::partitionToJob(const std::string& partitionId) const {
    auto it = partitionJobs_.find(partitionId);
    return it == partitionJobs_.end() ? nullptr : &it->second;
}

const int* cmZbManager::jobToDbJob(const std::string& jobName) const {
    auto it = jobNumbers_.find(jobName);
    return it == jobNumbers_.end() ? nullptr : &it->second;
}

namespace {
constexpr int kTerminated = 14;
bool running(int s) { return s == 3 || s == 7; }
}  // namespace

// Steps in kTerminated are not counted, so the call returns before taking the lock. Only states 3
// and 7 touch the running count.
void cmZbManager::incrementZbJobCounts(int state) {
    if (state == kTerminated) return;
    WriteGuard g(countLock_, "void cmZbManager::incrementZbJobCounts(Step::state_code)", lock_trace::kNamed,
                 "zb_job_count_lock");
    ++zbJobCount_;
    if (running(state)) ++zbRunningJobCount_;
}

// A step must be taken out with the state it was entered with. Entered with 3 and taken out with
// 5, it would leave the total right but the running count one too high.
void cmZbManager::decrementZbJobCounts(int state) {
    if (state == kTerminated) return;
    WriteGuard g(countLock_, "void cmZbManager::decrementZbJobCounts(Step::state_code)", lock_trace::kNamed,
                 "zb_job_count_lock");
    --zbJobCount_;
    if (running(state)) --zbRunningJobCount_;
}

// Both counts are copied under one hold of the lock, so the pair belongs to the same moment.
void cmZbManager::getZbJobCounts(int& jobs, int& runningJobs) {
    ReadGuard g(countLock_, "void cmZbManager::getZbJobCounts(int&, int&)", lock_trace::kNamed, "zb_job_count_lock");
    jobs = zbJobCount_;
    runningJobs = zbRunningJobCount_;
}

// ---- the drained base-partition file ------------------------------------------------------
int cmZbManager::readBPDrainFile(cmZbMachine* machine) const {
    static const char* const fn = "int cmZbManager::readBPDrainFile(cmZbMachine*) const";
    constexpr size_t kMaxLine = 254;
    const char* path = std::getenv("QX_BP_DRAIN_FILE");
    // The table and the marks are reset before the path is tested, so a file that is no longer
    // named or cannot be opened leaves nothing drained.
    machine->drainedTable().clear();
    dprintfx(D_QUEUES, 0, "QX_BP_DRAIN_FILE=%s\n", path ? path : "");
    std::vector<cmZbBP*> bps;
    for (cmZbBP* bp : machine->bpList()) {
        bp->drained = false;
        bp->drainedMark = 0;
        bps.push_back(bp);
    }
    if (!path || !*path) {
        dprintfx(D_QUEUES, 0, "%s: Environment variable, QX_BP_DRAIN_FILE, is not set\n", "readBPDrainFile");
        return -1;
    }
    FILE* f = std::fopen(path, "re");
    if (!f) {
        int err = errno;
        char text[128];
        dprintfx(D_ALWAYS, 0, "ERROR in %s: Cannot open drain bp file, %s. errno=%d [%s]\n", fn, path, err,
                 strerror_r(err, text, sizeof text));
        return -1;
    }
    std::vector<std::string> patterns;
    char* line = nullptr;
    size_t cap = 0;
    int lineNo = 0;
    // getline() reuses and grows one buffer, which is why s is a copy and the buffer is freed
    // once, after the loop.
    for (ssize_t len; (len = ::getline(&line, &cap, f)) >= 0;) {
        ++lineNo;
        std::string s(line, static_cast<size_t>(len));
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        // A long line is one bad entry, not the end of the file.
        if (s.size() > kMaxLine) {
            dprintfx(D_ALWAYS, 0, "ZB: %s: line %d of drain bp file %s is longer than %d characters; skipped\n",
                     "readBPDrainFile", lineNo, path, static_cast<int>(kMaxLine));
            continue;
        }
        // Cuts blanks at both ends and drops a line of blanks alone. For two blanks, R00 and a
        // tab, b is 2, the last kept position is 4 and the length is 4 - 2 + 1 = 3.
        size_t b = s.find_first_not_of(" \t\f\v");
        if (b == std::string::npos) continue;
        s = s.substr(b, s.find_last_not_of(" \t\f\v") - b + 1);
        // A # anywhere drops the whole line, not just the text after it.
        if (s.find('#') != std::string::npos) continue;
        patterns.push_back(s);
    }
    std::free(line);
    std::vector<regex_t> res;
    for (const std::string& p : patterns) {
        regex_t re;
        // The patterns are not anchored: R0 drains every base partition whose id contains R0, so
        // naming a single one takes ^ and $. A pattern that does not compile never enters res, so
        // the regfree() loop meets compiled ones only.
        if (::regcomp(&re, p.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
            dprintfx(D_ALWAYS, 0, "ZB: %s: pattern \"%s\" of drain bp file %s is not a regular expression; skipped\n",
                     "readBPDrainFile", p.c_str(), path);
            continue;
        }
        res.push_back(re);
    }
    std::string drained;
    for (cmZbBP* bp : bps) {
        for (regex_t& re : res)
            if (::regexec(&re, bp->id.c_str(), 0, nullptr, 0) == 0) {
                machine->drainedTable()[bp->id] = bp;
                bp->drained = true;
                bp->drainedMark = 1;
                drained += bp->id + " ";
                // One match settles it; going on would list an id that fits several patterns more
                // than once.
                break;
            }
    }
    for (regex_t& re : res) ::regfree(&re);
    dprintfx(D_NEGOTIATE, 0, "ZB: %s: BPs drained: %s\n", "readBPDrainFile", drained.c_str());
    std::fclose(f);
    return 0;
}

int cmZbManager::loadCycle(cmZbMachine* machine, cmZbPartitionManager* partitions) {
    static const char* const fn = "int cmZbManager::loadCycle(cmZbMachine*, cmZbPartitionManager*)";
    WriteGuard g(machine->lock(), fn);
    int rc = loadResources(machine, 1);
    if (rc != OK) return rc;
    readBPDrainFile(machine);
    std::vector<std::string> names;
    std::vector<int> numbers, states;
    // With names empty this fills only the two maps. It takes the manager lock for write, so it
    // must return before the ReadGuard below takes the same lock.
    loadJobs(names, numbers, states);
    if (!partitions) return OK;
    rc = partitions->loadPartitions();
    // setupPartitionData() is given this manager, whose job lookups require the lock held for read
    // at least. The order is machine, manager, partition manager; code that needs several of them
    // must keep to it to avoid a deadlock.
    ReadGuard zg(lock_, fn);
    WriteGuard pg(partitions->lock(), fn);
    partitions->setupPartitionData(this);
    partitions->reinitTerminatingAndAvailablePartitions();
    return rc;
}
