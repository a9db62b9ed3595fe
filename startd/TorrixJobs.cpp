// Registering the control-system jobs of Torrix steps.
#include "startd/TorrixJobs.h"

#include <dlfcn.h>

#include <cstring>

#include "log/Log.h"

namespace {

// What the control system's refusal of a job on `partition` means.
std::string refusal(int rc, const std::string& partition, const std::string& user) {
    switch (rc) {
    case RM_NOT_FOUND: return "partition " + partition + " is not in the control system";
    case RM_NOT_READY: return "partition " + partition + " is not booted";
    case RM_BUSY: return "partition " + partition + " runs another job";
    case RM_DENIED: return "user " + user + " may not use partition " + partition;
    default: return "the control system refused a job on partition " + partition + " (rc=" + std::to_string(rc) + ")";
    }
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

bool TorrixJobs::add(const std::string& step_id, const std::string& user, const std::string& partition,
                     std::string& error, bool& mine) {
    mine = false;
    if (!enabled()) return true;
    // Any other partition may be another step's: none is guessed.
    if (partition.empty()) {
        error = "its start names no partition";
        return false;
    }
    std::lock_guard<std::mutex> g(mu_);
    if (register_job(step_id, user, partition, error, &mine)) return true;
    owed_[step_id] = Owed{user, partition, error, Clock::now() + std::chrono::seconds(1)};
    mine = true;
    return false;
}

void TorrixJobs::retry() {
    if (!enabled()) return;
    std::lock_guard<std::mutex> g(mu_);
    const Clock::time_point now = Clock::now();
    for (auto it = owed_.begin(); it != owed_.end();) {
        Owed& o = it->second;
        std::string error;
        if (o.next > now) {
            ++it;
        } else if (register_job(it->first, o.user, o.partition, error, nullptr)) {
            it = owed_.erase(it);
        } else {
            if (error != o.why)
                dprintfx(D_ALWAYS, 0, "Torrix job %s not registered yet: %s\n", it->first.c_str(), error.c_str());
            o.why = error;
            o.next = now + std::chrono::seconds(1);
            ++it;
        }
    }
}

bool TorrixJobs::register_job(const std::string& step_id, const std::string& user, const std::string& partition,
                              std::string& error, bool* created) {
    if (!load(error)) return false;
    int number = 0;
    const int rc = api_.add_job(partition.c_str(), step_id.c_str(), user.c_str(), &number);
    if (rc == RM_DUPLICATE) return true;
    if (rc != 0) {
        error = refusal(rc, partition, user);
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
