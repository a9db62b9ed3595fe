// SeenSet: whether a value was met before, by a look at the few first and by hash past them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <unordered_set>

#include "util/InlineList.h"

// For the loops that take each of a step's machines once: most steps have a
// machine or a few, where a look at each one met is cheapest (and nothing is
// allocated), and a wide one would cost n^2 that way.
template <class T, size_t kFew = 16>
class SeenSet {
public:
    // True when v was not met before; it is met from now on.
    bool insert(const T& v) {
        if (hashed_.empty()) {
            if (std::find(few_.begin(), few_.end(), v) != few_.end()) return false;
            few_.push_back(v);
            if (few_.size() > kFew) hashed_.insert(few_.begin(), few_.end());
            return true;
        }
        return hashed_.insert(v).second;
    }
    void clear() {
        few_.clear();
        if (!hashed_.empty()) hashed_.clear();
    }

private:
    InlineList<T, kFew + 1> few_;
    std::unordered_set<T> hashed_;
};
