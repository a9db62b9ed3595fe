// Sharing one encoded all-jobs answer per copy of the queue among the query helper's clients.
#include "cm/requests/AllJobsAnswers.h"

AllJobsAnswers& AllJobsAnswers::instance() {
    static AllJobsAnswers* a = new AllJobsAnswers();   // used by answering threads up to the process's end
    return *a;
}

void AllJobsAnswers::newCopy() {
    std::lock_guard<std::mutex> g(mu_);
    ++copy_;
    // The old copy's bytes go now; an answer being made stays marked.
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.building) {
            ++it;
        } else {
            it = entries_.erase(it);
        }
    }
}

uint64_t AllJobsAnswers::copy() const {
    std::lock_guard<std::mutex> g(mu_);
    return copy_;
}

uint64_t AllJobsAnswers::encodings() const {
    std::lock_guard<std::mutex> g(mu_);
    return encodings_;
}

AllJobsAnswers::Bytes AllJobsAnswers::get(const std::string& key, const std::function<Made()>& make) {
    {
        std::unique_lock<std::mutex> g(mu_);
        for (;;) {
            auto it = entries_.find(key);
            if (it == entries_.end()) {
                if (entries_.size() >= kMaxKeys) {
                    ++encodings_;
                    g.unlock();
                    return make().bytes;
                }
                entries_[key].building = true;
                break;
            }
            Entry& e = it->second;
            if (!e.building && e.copy == copy_ && e.bytes) return e.bytes;
            if (!e.building) {
                e.building = true;
                break;
            }
            built_.wait(g);
        }
        ++encodings_;
    }
    Made m;
    try {
        m = make();
    } catch (...) {
        std::lock_guard<std::mutex> g(mu_);
        entries_.erase(key);
        built_.notify_all();
        throw;
    }
    std::lock_guard<std::mutex> g(mu_);
    Entry& e = entries_[key];
    e.building = false;
    e.copy = m.copy;
    e.bytes = m.bytes;
    built_.notify_all();
    return m.bytes;
}
