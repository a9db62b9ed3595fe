// Ordered list of pointers to values, without two equal values.
#pragma once

#include <cstdint>
#include <type_traits>

#include "util/UiList.h"

// The elements point at the caller's values (for Set<cmMachine*>, at slots
// of the caller's array) and stand in ascending order of those values.
template <class T>
class Set : public UiList<T> {
public:
    // Links p at its place and returns 1; returns 0 (nothing inserted) when
    // an equal value is already held or p is null.
    int insert(T* p) {
        if (p == nullptr) return 0;
        typename UiList<T>::cursor_t at = nullptr;   // null: append
        for (UiLink<T>* l = this->first_link(); l != nullptr; l = l->next) {
            if (l->elem == nullptr) continue;
            const int order = compare(*l->elem, *p);
            if (order == 0) return 0;
            if (order > 0) {
                at = l;
                break;
            }
        }
        this->insert_before(p, at);
        return 1;
    }

private:
    // Numbers and pointers order as unsigned numbers (pointers by address).
    static int compare(const T& a, const T& b) {
        if constexpr (std::is_pointer_v<T>) {
            const auto x = reinterpret_cast<uintptr_t>(a);
            const auto y = reinterpret_cast<uintptr_t>(b);
            return x < y ? -1 : (y < x ? 1 : 0);
        } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
            using Raw = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>,
                                                    std::type_identity<T>>::type;
            using U = std::make_unsigned_t<Raw>;
            const U x = static_cast<U>(a);
            const U y = static_cast<U>(b);
            return x < y ? -1 : (y < x ? 1 : 0);
        } else {
            return a < b ? -1 : (b < a ? 1 : 0);
        }
    }
};
