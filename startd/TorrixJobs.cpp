// Registering the control-system jobs of Torrix steps.
#include "startd/TorrixJobs.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "log/Log.h"

namespace {

constexpr const char* kQuorixDescription = "Quorix Partition";

std::string textOf(decltype(&rm_get_data) get, rm_record* r, int code, int& rc) {
    char* t = nullptr;
    const int got = get(r, code, &t);
    if (got != 0) rc = got;
    std::string v = got == 0 && t ? t : "";
    std::free(t);
    return v;
}

}  // namespace

TorrixJobs::~TorrixJobs() = default;   // the library stays loaded, as in the negotiator

bool TorrixJobs::load(std::string& error) {
    if (handle_ != nullptr) return true;
    void* h = ::dlopen(library_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* why = ::dlerror();
        error = "cannot load the Torrix library " + library_ + ": " + (why ? why : "?");
        return false;
    }
    Api api;
    auto bind = [&](auto& slot, const char* name) {
        void* f = ::dlsym(h, name);
        if (f == nullptr && error.empty()) error = "the Torrix library " + library_ + " lacks " + name;
        std::memcpy(&slot, &f, sizeof f);
    };
    bind(api.get_data, "rm_get_data");
    bind(api.get_partitions, "rm_get_partitions");
    bind(api.free_partition_list, "rm_free_partition_list");
    bind(api.get_jobs, "rm_get_jobs");
    bind(api.free_job_list, "rm_free_job_list");
    bind(api.add_job, "rm_add_job");
    bind(api.remove_job, "rm_remove_job");
    if (!error.empty()) {
        ::dlclose(h);
        return false;
    }
    handle_ = h;
    api_ = api;
    return true;
}

// The first booted partition, by id, that the negotiator made, that the
// user may use and that no running job holds.
bool TorrixJobs::findPartition(const std::string& user, std::string& partition, std::string& error) {
    std::set<std::string> taken;
    rm_job_list* jobs = nullptr;
    int rc = api_.get_jobs(RM_JOB_ALL_STATES, &jobs);
    int count = 0;
    if (rc == 0) rc = api_.get_data(jobs, RM_JobListSize, &count);
    for (int i = 0; rc == 0 && i < count; ++i) {
        rm_job* j = nullptr;
        rc = api_.get_data(jobs, i == 0 ? RM_JobListFirstJob : RM_JobListNextJob, &j);
        int state = 0;
        if (rc == 0) rc = api_.get_data(j, RM_JobState, &state);
        const std::string on = rc == 0 ? textOf(api_.get_data, j, RM_JobPartitionID, rc) : "";
        if (rc == 0 && state == RM_JOB_RUNNING && !on.empty()) taken.insert(on);
    }
    if (jobs) api_.free_job_list(jobs);
    if (rc != 0) {
        error = "cannot read the control system's jobs (rc=" + std::to_string(rc) + ")";
        return false;
    }
    rm_partition_list* list = nullptr;
    rc = api_.get_partitions(1 << RM_PARTITION_READY, &list);
    if (rc == 0) rc = api_.get_data(list, RM_PartListSize, &count);
    std::vector<std::string> found;
    for (int i = 0; rc == 0 && i < count; ++i) {
        rm_partition* p = nullptr;
        rc = api_.get_data(list, i == 0 ? RM_PartListFirstPart : RM_PartListNextPart, &p);
        if (rc != 0) break;
        const std::string id = textOf(api_.get_data, p, RM_PartitionID, rc);
        const std::string owner = textOf(api_.get_data, p, RM_PartitionOwner, rc);
        const std::string desc = textOf(api_.get_data, p, RM_PartitionDescription, rc);
        bool may = owner == user;
        int users = 0;
        if (rc == 0) rc = api_.get_data(p, RM_PartitionUsersNum, &users);
        for (int u = 0; rc == 0 && u < users && !may; ++u)
            may = textOf(api_.get_data, p, u == 0 ? RM_PartitionFirstUser : RM_PartitionNextUser, rc) == user;
        if (rc == 0 && may && desc == kQuorixDescription && !taken.count(id)) found.push_back(id);
    }
    if (list) api_.free_partition_list(list);
    if (rc != 0) {
        error = "cannot read the control system's partitions (rc=" + std::to_string(rc) + ")";
        return false;
    }
    if (found.empty()) {
        error = "no booted partition of user " + user + " is free of jobs";
        return false;
    }
    std::sort(found.begin(), found.end());
    partition = found.front();
    return true;
}

bool TorrixJobs::add(const std::string& step_id, const std::string& user, const std::string& named,
                     std::string& error, bool& mine) {
    mine = false;
    if (!enabled()) return true;
    std::lock_guard<std::mutex> g(mu_);
    if (register_job(step_id, user, named, error, &mine)) return true;
    owed_[step_id] = Owed{user, named, Clock::now() + std::chrono::seconds(1)};
    mine = true;
    return false;
}

void TorrixJobs::retry() {
    if (!enabled()) return;
    std::lock_guard<std::mutex> g(mu_);
    const Clock::time_point now = Clock::now();
    for (auto it = owed_.begin(); it != owed_.end();) {
        std::string error;
        if (it->second.next > now) {
            ++it;
        } else if (register_job(it->first, it->second.user, it->second.named, error, nullptr)) {
            it = owed_.erase(it);
        } else {
            it->second.next = now + std::chrono::seconds(1);
            ++it;
        }
    }
}

bool TorrixJobs::register_job(const std::string& step_id, const std::string& user, const std::string& named,
                              std::string& error, bool* created) {
    if (!load(error)) return false;
    std::string partition;
    int number = 0, rc = RM_BUSY;
    // Another startd may take the partition found between the look and
    // the job: the control system refuses the second job, and the look is
    // made again.
    for (int attempt = 0; attempt < 3 && rc == RM_BUSY; ++attempt) {
        partition = named;
        if (partition.empty() && !findPartition(user, partition, error)) return false;
        rc = api_.add_job(partition.c_str(), step_id.c_str(), user.c_str(), &number);
        if (!named.empty()) break;
    }
    if (rc == RM_DUPLICATE) return true;
    if (rc != 0) {
        error = "the control system refused a job on partition " + partition + " (rc=" + std::to_string(rc) + ")";
        return false;
    }
    if (created) *created = true;
    dprintfx(D_ALWAYS, 0, "Torrix job %s (number %d) runs on partition %s\n", step_id.c_str(), number,
             partition.c_str());
    return true;
}

void TorrixJobs::remove(const std::string& step_id) {
    if (!enabled()) return;
    std::lock_guard<std::mutex> g(mu_);
    owed_.erase(step_id);
    std::string error;
    if (!load(error)) {
        dprintfx(D_ALWAYS, 0, "Torrix job %s not removed: %s\n", step_id.c_str(), error.c_str());
        return;
    }
    const int rc = api_.remove_job(step_id.c_str());
    if (rc == 0) dprintfx(D_ALWAYS, 0, "Torrix job %s removed\n", step_id.c_str());
    else if (rc != RM_NOT_FOUND) dprintfx(D_ALWAYS, 0, "Torrix job %s not removed (rc=%d)\n", step_id.c_str(), rc);
}
