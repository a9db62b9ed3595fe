// Bodies of SimpleVector<T>; included by SimpleVector.h only.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <utility>

#include "util/CString.h"

namespace simple_vector_detail {

// Keeps one array in which count stays at or below capacity and data is null exactly when capacity
// is 0. Writes beyond the elements in use go through element_slow, which asks resize to grow the
// array and then lengthens count itself; both forms of insert rely on that path and manage no
// storage of their own. Searches all end in locate, which falls back on same_value when no
// comparison function is given. Code that replaces the array fills or allocates the new one before
// the old one is freed.
template <class T>
bool same_value(const T& a, const T& b) {
    return a == b;
}
// Strings match by text, whatever the objects.
inline bool same_value(const string& a, const string& b) {
    return strcmpx(a.c_str(), b.c_str()) == 0;
}

}  // namespace simple_vector_detail

template <class T>
SimpleVector<T>::SimpleVector(int cap, int inc)
    : capacity(cap > 0 ? cap : 0), count(0), increment(inc), data(nullptr) {
    if (capacity > 0) data = new T[capacity];
}

// The scratch element is not copied: scratch_ starts null here, so each vector hands out and frees
// its own.
template <class T>
SimpleVector<T>::SimpleVector(const SimpleVector& other)
    : GenericVector(other),
      capacity(other.capacity > 0 ? other.capacity : 0),
      count(0),
      increment(other.increment),
      data(nullptr) {
    if (capacity == 0) return;
    data = new T[capacity];
    const int n = std::min(other.count, capacity);
    for (int i = 0; i < n; ++i) data[i] = other.data[i];
    // Set only after the copies; min() above keeps it within the new capacity.
    count = n;
}

template <class T>
SimpleVector<T>::~SimpleVector() {
    clear();
    delete scratch_;
}

template <class T>
SimpleVector<T>& SimpleVector<T>::operator=(const SimpleVector& other) {
    if (this == &other) return *this;
    const int cap = other.capacity > 0 ? other.capacity : 0;
    const int n = std::min(other.count, cap);
    // Built aside first so a failing copy leaves this vector as it was.
    std::unique_ptr<T[]> fresh(cap > 0 ? new T[cap] : nullptr);
    for (int i = 0; i < n; ++i) fresh[i] = other.data[i];
    delete[] data;
    data = fresh.release();
    capacity = cap;
    count = n;
    increment = other.increment;
    return *this;
}

// The reference stays valid for the life of the vector, but what a caller writes through it is
// wiped by the next access that ends here.
template <class T>
T& SimpleVector<T>::scratch() {
    if (scratch_ == nullptr)
        scratch_ = new T();
    else
        *scratch_ = T();
    return *scratch_;
}

template <class T>
T& SimpleVector<T>::element_slow(int index) {
    // A negative index leaves count alone, so on an empty vector with storage it reaches element 0
    // without putting it in use.
    if (index < 0) return capacity > 0 ? data[0] : scratch();
    // With a fixed capacity of 3, index 7 cannot be held and yields data[2], count unchanged.
    if (index >= capacity && resize(index) < 0)
        return capacity > 0 ? data[capacity - 1] : scratch();
    // A successful resize has set count to index, one short of covering the element asked for.
    if (index >= count) count = index + 1;
    return data[index];
}

template <class T>
const T& SimpleVector<T>::operator[](int index) const {
    if (capacity <= 0) {
        static const T kNone{};   // made on first need only
        return kNone;
    }
    if (index < 0 || index >= capacity) return data[0];
    return data[index];
}

// Grows for n == capacity too, since index n itself must exist. Capacity 4 with n = 4 gives 8;
// with n = 10, doubling gives only 8, so it becomes 11. From capacity 0 the first element gives 1,
// then 2, then 4. References and pointers to elements are invalid after growth.
template <class T>
int SimpleVector<T>::resize_slow(int n) {
    if (n < 0) return -1;
    if (n < capacity) {
        count = n;
        return n;
    }
    if (increment <= 0) return -1;
    // Doubling, or exactly room for index n; never past what an int indexes.
    int64_t want = int64_t{2} * capacity;
    if (want <= n) want = int64_t{n} + 1;
    if (want > INT_MAX) want = INT_MAX;
    if (want <= n) return -1;
    // Allocated before anything changes, so a failing new leaves the vector intact.
    std::unique_ptr<T[]> fresh(new T[want]);
    const int keep = std::min(count, capacity);
    for (int i = 0; i < keep; ++i) fresh[i] = std::move(data[i]);
    delete[] data;
    data = fresh.release();
    capacity = static_cast<int>(want);
    count = n;
    return n;
}

// The value is taken by copy, so passing an element of this same vector stays valid when the array
// is replaced during growth.
template <class T>
int SimpleVector<T>::insert(T value) {
    const int at = count;
    (*this)[at] = std::move(value);
    return at;
}

template <class T>
SimpleVector<T>& SimpleVector<T>::insert(const SimpleVector& other) {
    const int base = count;
    // Read once before the loop, because the first write lengthens other.count when other is this
    // vector.
    int n = std::min(other.count, other.capacity);
    // Elements that would land beyond the last int index cannot be held.
    if (int64_t{base} + n - 1 > INT_MAX) n = INT_MAX - base + 1;
    // Last first, so the first write grows the storage once for all. The
    // slot is taken before reading the source: growth may move `other`
    // when it is this vector.
    for (int i = n - 1; i >= 0; --i) {
        T& slot = (*this)[base + i];
        slot = other.data[i];
    }
    return *this;
}

template <class T>
int SimpleVector<T>::remove(int index) {
    if (index < 0 || index >= count) return -1;
    for (int i = index; i + 1 < count; ++i) data[i] = std::move(data[i + 1]);
    --count;
    return 0;
}

// Takes constant time but changes the order: removing index 1 from a, b, c, d gives a, d, c.
template <class T>
int SimpleVector<T>::fast_remove(int index) {
    if (index < 0 || index >= count) return -1;
    --count;
    // The test avoids moving the last element onto itself.
    if (index != count) data[index] = std::move(data[count]);
    return 0;
}

template <class T>
int SimpleVector<T>::locate(const T& value, int start, ElemCmp cmp) const {
    for (int i = start > 0 ? start : 0; i < count; ++i) {
        const bool hit = cmp != nullptr ? cmp(value, data[i]) == 0
                                        : simple_vector_detail::same_value(data[i], value);
        if (hit) return i;
    }
    return -1;
}

// Passes cmp on to locate, so a custom comparison receives the value first and the element second.
template <class T>
int SimpleVector<T>::find(const T& value, ElemCmp cmp) const {
    return locate(value, 0, cmp) >= 0 ? 1 : 0;
}

template <class T>
int SimpleVector<T>::find(const SimpleVector<string>& other, ElemCmp cmp) const
    requires std::same_as<T, string>
{
    for (int i = 0; i < count; ++i)
        if (other.find(data[i], cmp)) return 1;
    return 0;
}

template <class T>
void SimpleVector<T>::qsort(int unique, SortCmp cmp) {
    if (count < 2 || cmp == nullptr) return;
    // A byte-moving sort would break elements that point into themselves
    // (inline strings); a stable sort also keeps runs deterministic.
    std::stable_sort(data, data + count,
                     [cmp](const T& a, const T& b) { return cmp(&a, &b) < 0; });
    if (!unique) return;
    // k marks the last element kept. Sorted 1, 1, 2, 3, 3 becomes 1, 2, 3 with k ending at 2. The
    // comparison is against data[k] and not data[j - 1], which may already have been moved away.
    int k = 0;
    for (int j = 1; j < count; ++j) {
        if (cmp(&data[k], &data[j]) != 0) {
            ++k;
            if (k < j) data[k] = std::move(data[j]);
        }
    }
    count = k + 1;
}

template <class T>
void SimpleVector<T>::clear() {
    delete[] data;
    data = nullptr;
    capacity = 0;
    count = 0;
}

template <class T>
void SimpleVector<T>::assign(GenericVector* target) {
    // The cast gives null for a null target as well, so that call also changes nothing.
    auto* to = dynamic_cast<SimpleVector<T>*>(target);
    if (to == nullptr || to == this) return;
    to->clear();
    to->capacity = capacity;
    to->count = count;
    to->increment = increment;
    to->data = data;
    // Without this reset both vectors would free the same array.
    capacity = 0;
    count = 0;
    data = nullptr;
}

// Contents are not carried over: with count 8, n = 10 leaves 8 fresh elements in use and n = 5
// leaves 5.
template <class T>
void SimpleVector<T>::reallocate_storage(int n) {
    T* fresh = n > 0 ? new T[n] : nullptr;
    delete[] data;
    data = fresh;
    capacity = n > 0 ? n : 0;
    if (count > capacity) count = capacity;
}
