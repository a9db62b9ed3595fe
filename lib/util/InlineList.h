// InlineList: a short append-only list kept in place, on the heap only past its inline capacity.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

// For the scratch lists of a booking, made and dropped many times a cycle:
// most hold one to a few entries, and a heap block each cost more than the
// booking itself.
template <class T, size_t N>
class InlineList {
public:
    void push_back(const T& v) {
        if (size_ < N) {
            inline_[size_] = v;
        } else {
            if (size_ == N) heap_.assign(inline_.begin(), inline_.end());
            heap_.push_back(v);
        }
        ++size_;
    }
    void clear() {
        size_ = 0;
        heap_.clear();
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T& operator[](size_t i) const { return size_ > N ? heap_[i] : inline_[i]; }
    const T* begin() const { return size_ > N ? heap_.data() : inline_.data(); }
    const T* end() const { return begin() + size_; }

private:
    std::array<T, N> inline_{};
    std::vector<T> heap_;
    size_t size_ = 0;
};
