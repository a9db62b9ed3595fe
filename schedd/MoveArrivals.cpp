// MoveArrivals: the moved jobs this schedd took, by the sender's key, kept in the spool.
#include "schedd/MoveArrivals.h"

#include <ctime>
#include <fstream>
#include <sstream>

// Keeps a map from a sender's key to the job made here, with a copy in a spool file. The
// constructor registers text() as the writer of that copy, load() rebuilds the map from it, and
// take() and drop() change the map and then stage a new copy. mu_ guards the map and is released
// before staging, since text() takes it too.
MoveArrivals::MoveArrivals(SpoolStore* spool) : spool_(spool) {
    if (spool_) spool_->keep_state(kFileName, [this] { return text(); });
}

bool MoveArrivals::load(std::string& why) {
    std::lock_guard<std::mutex> g(mu_);
    arrivals_.clear();
    if (spool_ == nullptr) return true;
    const std::string path = spool_->dir() + "/" + kFileName;
    std::ifstream in(path);
    int bad = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        std::istringstream ls(line);
        std::string key, extra;
        Arrival a;
        // A line counts only with exactly four fields: "k1 ann j7 1000" is read, while a missing
        // field, a fifth one or a time that is no number makes it bad.
        if (!(ls >> key >> a.owner >> a.job_id >> a.at) || (ls >> extra)) {
            ++bad;
            continue;
        }
        arrivals_[key] = a;
    }
    if (bad == 0) return true;
    why = "the file of moved jobs " + path + " has " + std::to_string(bad) + " line(s) that cannot be read; skipped";
    return false;
}

std::string MoveArrivals::text() {
    const int64_t oldest = static_cast<int64_t>(std::time(nullptr)) - kKeepSeconds;
    std::ostringstream out;
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = arrivals_.begin(); it != arrivals_.end();) {
        // Entries age out only here, so one past the limit can still be found until the next
        // write.
        if (it->second.at < oldest) {
            it = arrivals_.erase(it);
            continue;
        }
        out << it->first << ' ' << it->second.owner << ' ' << it->second.job_id << ' ' << it->second.at << '\n';
        ++it;
    }
    return out.str();
}

bool MoveArrivals::find(const std::string& key, Arrival& out) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = arrivals_.find(key);
    if (it == arrivals_.end()) return false;
    out = it->second;
    return true;
}

bool MoveArrivals::take(const std::string& key, const Arrival& a, SpoolStore::Ticket& ticket) {
    if (!SpoolStore::plain_field(key) || !SpoolStore::plain_field(a.owner) || !SpoolStore::plain_field(a.job_id))
        return false;
    {
        std::lock_guard<std::mutex> g(mu_);
        arrivals_[key] = a;
    }
    ticket = spool_ ? spool_->stage_state(kFileName) : 0;
    std::lock_guard<std::mutex> g(mu_);
    // The lock was released for the staging, so drop() or the ageing in text() may have removed
    // the entry meanwhile; it is looked up again rather than recreated.
    if (auto it = arrivals_.find(key); it != arrivals_.end()) it->second.ticket = ticket;
    return true;
}

void MoveArrivals::drop(const std::string& key) {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (arrivals_.erase(key) == 0) return;
    }
    if (spool_) (void)spool_->stage_state(kFileName);
}
