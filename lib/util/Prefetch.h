// Asking for an object's cache lines ahead of the reads: for records a walk
// will reach next, whose lines would otherwise come in one miss at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// Every line that [p, p + bytes) touches.
inline void prefetch_lines(const void* p, size_t bytes) {
    const auto end = reinterpret_cast<uintptr_t>(p) + bytes;
    for (auto a = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63}; a < end; a += 64)
        __builtin_prefetch(reinterpret_cast<const void*>(a));
}

template <class T>
inline void prefetch_object(const T& x) {
    prefetch_lines(&x, sizeof(T));
}
