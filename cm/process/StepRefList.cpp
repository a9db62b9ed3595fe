// StepRefList: the one place a request step list takes and gives back its references.
#include "cm/process/StepRefList.h"

#include <utility>

#include "cm/steps/cmStep.h"

StepRefList::StepRefList() = default;
StepRefList::~StepRefList() { clear(); }
StepRefList::StepRefList(StepRefList&&) noexcept = default;

// Gives back the old steps in list order before taking over the other list; the self check keeps a
// self-move from releasing them.
StepRefList& StepRefList::operator=(StepRefList&& o) noexcept {
    if (this != &o) {
        clear();
        refs_ = std::move(o.refs_);
    }
    return *this;
}

void StepRefList::keep(cmStep* step, const char* label) { refs_.emplace_back(step, label); }

void StepRefList::push(Ref<cmStep>&& step) { refs_.push_back(std::move(step)); }

// The index is not checked and must lie between 0 and size() - 1. The size does not change, so
// later indexes stay valid.
Ref<cmStep> StepRefList::take(int i) { return std::move(refs_[static_cast<std::size_t>(i)]); }

void StepRefList::give_back(int i, const char* label) { refs_[static_cast<std::size_t>(i)].reset(label); }

void StepRefList::give_back_all(const char* label) {
    for (Ref<cmStep>& r : refs_) r.reset(label);
    refs_.clear();
}

// Entries already taken or given back are empty, so resetting them again releases nothing twice.
void StepRefList::clear() {
    for (Ref<cmStep>& r : refs_) r.reset();
    refs_.clear();
}
