// JobRefList: the one place the received-jobs lists take and give back their references.
#include "cm/process/JobRefList.h"

#include <utility>

#include "cm/steps/cmJob.h"

JobRefList::JobRefList() = default;
JobRefList::~JobRefList() { clear(); }
JobRefList::JobRefList(JobRefList&&) noexcept = default;

// The old references are given back through clear() first, so they go in list order. Without the
// self check, moving a list onto itself would release its own jobs.
JobRefList& JobRefList::operator=(JobRefList&& o) noexcept {
    if (this != &o) {
        clear();
        refs_ = std::move(o.refs_);
    }
    return *this;
}

void JobRefList::keep(cmJob* job, const char* label) { refs_.emplace_back(job, label); }

void JobRefList::push(Ref<cmJob>&& job) { refs_.push_back(std::move(job)); }

Ref<cmJob> JobRefList::take(int i) { return std::move(refs_[static_cast<std::size_t>(i)]); }

void JobRefList::give_back(int i, const char* label) { refs_[static_cast<std::size_t>(i)].reset(label); }

// The list must not be empty, as back() has no meaning then.
void JobRefList::drop_last(const char* label) {
    // Out of the list first: the release may delete the job.
    Ref<cmJob> last = std::move(refs_.back());
    refs_.pop_back();
    last.reset(label);
}

void JobRefList::give_back_all(const char* label) {
    for (Ref<cmJob>& r : refs_) r.reset(label);
    refs_.clear();
}

// Empty entries are skipped: [A, empty, B] appends A and B, so indexes do not carry over. The
// target must be another list, since appending to the one being walked would upset the loop.
void JobRefList::hand_over(JobRefList& to) {
    for (Ref<cmJob>& r : refs_)
        if (r) to.refs_.push_back(std::move(r));
    refs_.clear();
}

// Released by an explicit loop because the vector does not promise the order in which it destroys
// its elements.
void JobRefList::clear() {
    for (Ref<cmJob>& r : refs_) r.reset();
    refs_.clear();
}
