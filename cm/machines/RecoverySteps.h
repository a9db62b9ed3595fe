// RecoverySteps: a machine's steps parked until its startd reports, each entry holding one reference.
#pragma once

#include <algorithm>
#include <list>

#include "job/step/Step.h"
#include "stream/Ref.h"

// The machine's lock guards the list. Every path that lets an entry go
// names itself in the release line, so entries leave through take() or
// take_first() and the caller gives the reference back with reset(label).
class RecoverySteps {
public:
    void add(Step* s, const char* label) { steps_.emplace_back(s, label); }

    bool holds(const Step* s) const {
        return std::any_of(steps_.begin(), steps_.end(), [s](const Ref<Step>& r) { return r.get() == s; });
    }

    // The first entry of `s`, out of the list; empty when it is not listed.
    Ref<Step> take(const Step* s) {
        auto it = std::find_if(steps_.begin(), steps_.end(), [s](const Ref<Step>& r) { return r.get() == s; });
        if (it == steps_.end()) return {};
        Ref<Step> out = std::move(*it);
        steps_.erase(it);
        return out;
    }

    Ref<Step> take_first() {
        if (steps_.empty()) return {};
        Ref<Step> out = std::move(steps_.front());
        steps_.pop_front();
        return out;
    }

    int count() const { return static_cast<int>(steps_.size()); }

private:
    std::list<Ref<Step>> steps_;
};
