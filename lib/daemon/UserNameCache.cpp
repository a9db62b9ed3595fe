// The names of uids, remembered until the password file changes.
#include "daemon/UserNameCache.h"

#include <pwd.h>
#include <sys/stat.h>

#include <vector>

#include "util/MonotonicClock.h"

namespace {

std::string passwd_name(uid_t uid) {
    passwd pw;
    passwd* found = nullptr;
    std::vector<char> buf(4096);
    while (true) {
        const int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 4);
            continue;
        }
        if (rc != 0 || found == nullptr) return std::string();
        return found->pw_name;
    }
}

}   // namespace

UserNameCache& UserNameCache::system() {
    static UserNameCache cache("/etc/passwd", passwd_name);
    return cache;
}

bool UserNameCache::stamp_now(Stamp& s) const {
    struct stat st{};
    if (::stat(watched_.c_str(), &st) != 0) return false;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

std::string UserNameCache::name_of(uid_t uid) {
    Stamp now;
    if (!stamp_now(now)) return lookup_(uid);
    const time_t t = monotonic_seconds();
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!(now == stamp_) || t - filled_at_ >= max_age_) {
            names_.clear();
            stamp_ = now;
            filled_at_ = t;
        }
        auto it = names_.find(uid);
        if (it != names_.end()) return it->second;
    }
    std::string name = lookup_(uid);
    // Kept only when the file did not change during the lookup: a name read
    // from a newer file must not stand for the older stamp, or the reverse.
    Stamp after;
    if (stamp_now(after) && after == now) {
        std::lock_guard<std::mutex> g(mu_);
        if (stamp_ == now) names_.emplace(uid, name);
    }
    return name;
}
