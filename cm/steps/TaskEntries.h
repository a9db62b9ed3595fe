// TaskEntries: a step's machine map entries, shared between steps given the same map until one of them writes.
#pragma once

#include <cstdint>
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
    void clear() {
        v_.reset();
        sum_n_ = -1;
    }

    // The first `n` entries summed with weights 2i + 1, and whether any of
    // them is 0: a machine map that nothing wrote since its last look is
    // told apart from one that changed without reading its entries again
    // (all of them, for every waiting step, each cycle). Kept until the
    // entries are written; `n` at most size().
    struct WeightedSum {
        uint64_t sum = 0;
        bool unmade = false;
    };
    WeightedSum weightedSum(int n) {
        if (n != sum_n_) {
            sum_ = WeightedSum{};
            const int* e = data();
            for (int i = 0; i < n; ++i) {
                sum_.unmade |= e[i] == 0;
                sum_.sum += static_cast<uint64_t>(static_cast<uint32_t>(e[i])) * (2 * static_cast<uint64_t>(i) + 1);
            }
            sum_n_ = n;
        }
        return sum_;
    }

private:
    std::vector<int>& own() {
        sum_n_ = -1;
        if (!v_)
            v_ = std::make_shared<std::vector<int>>();
        else if (v_.use_count() > 1)
            v_ = std::make_shared<std::vector<int>>(*v_);
        return *v_;
    }

    std::shared_ptr<std::vector<int>> v_;
    int scratch_ = 0;
    // weightedSum's for sum_n_ entries; -1: none kept.
    int sum_n_ = -1;
    WeightedSum sum_;
};
