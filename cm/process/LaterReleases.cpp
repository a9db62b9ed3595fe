// The last references of query answers, kept for the dispatch thread.
#include "cm/process/LaterReleases.h"

#include "stream/Context.h"

void LaterReleases::release(Context* c, const char* label) {
    Ref<Context> held = Ref<Context>::adopt(c, label);
    // A count of 1 is only ours: nothing can take a new reference on an
    // object no tree or queue holds any more.
    if (held && enabled_.load() && held->display_ref() <= 1) {
        std::lock_guard<std::mutex> g(mu_);
        waiting_.push_back(std::move(held));
    }
}

void LaterReleases::drain(const char* label) {
    std::vector<Ref<Context>> held;
    {
        std::lock_guard<std::mutex> g(mu_);
        held.swap(waiting_);
    }
    for (Ref<Context>& c : held) c.reset(label);
}

int LaterReleases::waiting() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(waiting_.size());
}
