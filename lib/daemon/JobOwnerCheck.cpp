// The check of a job's owner against the user the daemon runs as.
#include "daemon/JobOwnerCheck.h"

#include <pwd.h>
#include <unistd.h>

bool may_run_jobs_of(const std::string& owner, std::string& why) {
    const uid_t me = ::geteuid();
    if (me == 0) return true;
    passwd pw;
    passwd* found = nullptr;
    char buf[4096];
    std::string own = "uid " + std::to_string(me);
    if (getpwuid_r(me, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) own = found->pw_name;
    if (owner == own) return true;
    why = "the cluster runs as the user " + own + ", not as root, so it runs only the jobs of " + own +
          (owner.empty() ? std::string(", not a job without an owner") : ", not those of " + owner);
    return false;
}
