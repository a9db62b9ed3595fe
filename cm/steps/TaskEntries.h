// TaskEntries: a step's machine map entries, shared between steps given the same map until one of them writes.
#pragma once

#include <memory>
#include <vector>

// One entry per machine index: the tasks the machine can take for the step,
// 0 when not yet worked out, a code below 0 when it cannot take any.
// Copies share one array; a write through a copy that shares it gives that
// copy its own first, so that a map given to every step of a shape costs
// no copy per step. Written under the owning step's lock for write.
class TaskEntries {
public:
    int size() const { return v_ ? static_cast<int>(v_->size()) : 0; }
    // The entry at `i`; 0 outside the entries.
    int get(int i) const { return i >= 0 && i < size() ? (*v_)[static_cast<size_t>(i)] : 0; }
    int operator[](int i) const { return get(i); }
    // The entries for reading in a loop; null when there are none.
    const int* data() const { return v_ ? v_->data() : nullptr; }
    // The entry at `i` for write, the entries grown with zeros to hold it.
    // A negative index writes to a scratch entry.
    int& operator[](int i) {
        if (i < 0) return scratch_ = 0;
        if (i >= size()) grow(i + 1);
        return own()[static_cast<size_t>(i)];
    }
    // At least `n` entries, the new ones 0.
    void grow(int n) {
        if (n <= size()) return;
        own().resize(static_cast<size_t>(n), 0);
    }
    void clear() { v_.reset(); }

private:
    std::vector<int>& own() {
        if (!v_)
            v_ = std::make_shared<std::vector<int>>();
        else if (v_.use_count() > 1)
            v_ = std::make_shared<std::vector<int>>(*v_);
        return *v_;
    }

    std::shared_ptr<std::vector<int>> v_;
    int scratch_ = 0;
};
