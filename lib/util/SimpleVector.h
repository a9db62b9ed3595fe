// Growable array holding its elements by value; the root of the stream form Vector<T>.
#pragma once

#include <concepts>

#include "util/GenericVector.h"
#include "util/String.h"

// Owns its array (one array new of `capacity` elements) and nothing the
// elements point to. Elements between count and capacity exist but mean
// nothing. No lock: a shared vector is guarded by its owner's lock.
template <class T>
class SimpleVector : public GenericVector {
public:
    using ElemCmp = int (*)(const T&, const T&);
    using SortCmp = int (*)(const T*, const T*);

    // An increment above 0 lets the array grow (doubling); 0 or less fixes
    // its size. A capacity of 0 or less allocates nothing.
    explicit SimpleVector(int capacity = 0, int increment = 5);
    SimpleVector(const SimpleVector& other);
    ~SimpleVector() override;

    // Deep copy of capacity, count, increment and the elements in use.
    SimpleVector& operator=(const SimpleVector& other);

    int size() const override { return count; }
    int getCapacity() const { return capacity; }
    int getIncrement() const { return increment; }

    // The element at `index`, growing the vector and lengthening the count
    // when needed. A negative index gives element 0; an index a fixed-size
    // vector cannot hold gives its last element. Where the vector has no
    // storage to give (capacity 0) the result is a scratch element of this
    // vector, reset to a default value on every such access.
    T& operator[](int index) {
        // An element in use is the common case and stays inline at the caller.
        if (index >= 0 && index < count && index < capacity) return data[index];
        return element_slow(index);
    }
    // Never grows: an index outside the storage gives element 0, or a shared
    // default element when the vector has no storage.
    const T& operator[](int index) const;

    // Makes room for index n and sets the count to n; -1 (nothing changed)
    // for n < 0 or when a fixed-size vector would have to grow.
    int resize(int n) {
        if (n >= 0 && n < capacity) {
            count = n;
            return n;
        }
        return resize_slow(n);
    }

    // Appends `value` and returns the index written (the count before the
    // call). A full fixed-size vector has its last element replaced.
    int insert(T value);
    // Appends all of `other` (which may be this vector), growing at most once.
    SimpleVector& insert(const SimpleVector& other);

    // Removes the element at `index` keeping the order; -1 for an index
    // outside 0 .. count-1.
    int remove(int index);
    // Removes the element at `index` by moving the last one into its place.
    int fast_remove(int index);

    // 1 when an element in use matches `value`: cmp(value, element) == 0
    // with cmp given, else equality (equal text for strings).
    int find(const T& value, ElemCmp cmp = nullptr) const;
    // 1 when any element of this string vector is found in `other`.
    int find(const SimpleVector<string>& other, ElemCmp cmp = nullptr) const
        requires std::same_as<T, string>;
    // Index of the first match at or after `start` (a negative start counts
    // from 0), -1 when none.
    int locate(const T& value, int start, ElemCmp cmp = nullptr) const;

    // Sorts the elements in use (stable, so equal elements keep their order);
    // with `unique` set, keeps only the first of equal neighbours. A null
    // cmp leaves the vector as it is.
    void qsort(int unique, SortCmp cmp);

    // Destroys and frees the array; the increment stays.
    void clear();

    // Moves this vector's storage into `target` without copying; this vector
    // is left empty with its increment. A target of another element type, or
    // this vector itself, leaves both unchanged.
    void assign(GenericVector* target) override;

protected:
    // Replaces the array by a fresh one of n elements (none for n <= 0),
    // destroying the old elements; the count is cut to fit.
    void reallocate_storage(int n);

    int capacity;
    int count;
    int increment;
    T* data;

private:
    T& element_slow(int index);
    int resize_slow(int n);
    T& scratch();

    T* scratch_ = nullptr;   // handed out when there is no storage to give
};

#include "util/SimpleVector_impl.h"
