// Small generic helpers shared by the scheduling and model code: comparison, copy, unique insert, combinations.
#pragma once

#include <algorithm>
#include <functional>
#include <iterator>
#include <vector>

#include "util/CString.h"
#include "util/SimpleVector.h"
#include "util/String.h"

// Three-way comparison of the pointed-to values, for SimpleVector::qsort.
// Pointer values order by address (std::less gives a total order on them).
template <class T>
int elementCompare(const T* a, const T* b) {
    if (std::less<T>()(*a, *b)) return -1;
    if (std::less<T>()(*b, *a)) return 1;
    return 0;
}

// Makes target an element-by-element copy of source.
template <class T, class U>
void convertToStdVector(const SimpleVector<T>& source, std::vector<U>& target) {
    target.clear();
    const int n = source.size();
    target.resize(n > 0 ? static_cast<size_t>(n) : 0);
    for (int i = 0; i < n; ++i) target[static_cast<size_t>(i)] = source[i];
}

// Appends a copy of value unless an equal element is already there.
template <class T, class C>
void insert_unique(const T& value, C& container) {
    if (std::find(container.begin(), container.end(), value) == container.end())
        container.push_back(value);
}

// Texts are equal when their characters are.
inline void insert_unique(const string& value, std::vector<string>& container) {
    for (const string& s : container)
        if (strcmpx(s.c_str(), value.c_str()) == 0) return;
    container.push_back(value);
}

// Replaces the k elements at comb_first by the next combination of k elements
// of [first, last), in lexicographic order of their positions in the sequence.
// Returns 1 when it did, 0 when the combination held was the last (nothing is
// changed then). The sequence's values must be distinct and the combination's
// elements must occur in it in increasing positions; a combination element
// missing from the sequence, or k below 1, gives 0 without touching anything.
// comb_last is not used.
template <class I>
int next_combination(const I& first, const I& last, const I& comb_first, const I& comb_last,
                     int k) {
    if (k < 1) return 0;
    I p = first;
    while (p != last && !(*p == *comb_first)) ++p;
    if (p == last) return 0;
    // No later combination once fewer than k + 1 elements remain from p on.
    if (std::distance(p, last) <= k) return 0;
    I after = std::next(p);
    if (k == 1) {
        *comb_first = *after;
        return 1;
    }
    if (next_combination(p, last, I(std::next(comb_first)), comb_last, k - 1)) return 1;
    // The tail is exhausted: the first element moves one place on, the rest follow it.
    I c = comb_first;
    for (int i = 0; i < k; ++i, ++c, ++after) *c = *after;
    return 1;
}
