// InPlaceArray: an array whose size is set once, kept in place up to N elements and on the heap past them.
#pragma once

#include <cassert>
#include <cstddef>
#include <memory>

// For the per-record lists of a placement, made and dropped for every step
// considered: nearly every step has one or two records, and a heap block
// per list cost more than filling it. Elements start value-initialised.
template <class T, size_t N>
class InPlaceArray {
public:
    explicit InPlaceArray(size_t n) : size_(n), heap_(n > N ? std::make_unique<T[]>(n) : nullptr) {}
    InPlaceArray(const InPlaceArray&) = delete;
    InPlaceArray& operator=(const InPlaceArray&) = delete;

    size_t size() const { return size_; }
    T& operator[](size_t i) {
        assert(i < size_);
        return data()[i];
    }
    const T& operator[](size_t i) const {
        assert(i < size_);
        return data()[i];
    }
    T* data() { return heap_ ? heap_.get() : inline_; }
    const T* data() const { return heap_ ? heap_.get() : inline_; }

private:
    size_t size_;
    T inline_[N]{};
    std::unique_ptr<T[]> heap_;
};
