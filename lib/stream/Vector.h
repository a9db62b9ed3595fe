// Vector<T>: the growable array that travels on a record stream.
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>

#include "log/Log.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "util/SimpleVector.h"

namespace vector_route {

template <class T>
concept SelfRouting = requires(T& t, QxStream& s) {
    { t.route(s) } -> std::convertible_to<int>;
};

template <class T>
constexpr bool is_element_pointer =
    std::is_pointer_v<T> && std::is_base_of_v<Element, std::remove_cv_t<std::remove_pointer_t<T>>>;

// Fewest bytes one element takes on the wire.
template <class T>
constexpr int64_t min_wire_bytes() {
    if constexpr (std::is_integral_v<T> && sizeof(T) == 8) return 8;
    return 4;
}

// One element in the stream's direction. Elements by value that are
// Elements go through their whole wire form; pointers to elements are read
// into new elements of the pointed-to type (the caller owns them).
template <class T>
int element(QxStream& s, T& v) {
    if constexpr (std::is_same_v<T, string>) {
        return s.route(v);
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(sizeof(T) == 4, "enums travel as XDR ints");
        int i = static_cast<int>(v);
        if (!s.route(i)) return 0;
        v = static_cast<T>(i);
        return 1;
    } else if constexpr (std::is_integral_v<T> && sizeof(T) == 8) {
        int64_t i = static_cast<int64_t>(v);
        if (!s.route(i)) return 0;
        v = static_cast<T>(i);
        return 1;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == 4) {
        int i = v;
        if (!s.route(i)) return 0;
        v = i;
        return 1;
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == 4) {
        unsigned u = v;
        if (!s.route(u)) return 0;
        v = u;
        return 1;
    } else if constexpr (is_element_pointer<T>) {
        using U = std::remove_cv_t<std::remove_pointer_t<T>>;
        if (!s.decoding()) {
            Element* e = v;
            return s.route(e);
        }
        bool (*accept)(const Element*) = [](const Element* x) { return dynamic_cast<const U*>(x) != nullptr; };
        Element* e = v;
        if (!Element::route_decode(s, e, v ? nullptr : accept)) return 0;
        v = dynamic_cast<U*>(e);
        return 1;
    } else if constexpr (std::is_base_of_v<Element, T>) {
        return s.route(static_cast<Element&>(v));
    } else if constexpr (SelfRouting<T>) {
        return v.route(s);
    } else {
        static_assert(sizeof(T) == 0, "no stream form for this element type");
        return 0;
    }
}

}  // namespace vector_route

// Wire form: XDR int count, XDR int increment, then count elements from
// index 0. Reading never takes more than the record can still carry nor more
// than kMaxRoutedCount elements; a failed read leaves the elements read so
// far, and the count says how many. Pointer vectors never hold stale
// pointers after a read. A peer's increment of 0 or less keeps this vector's
// own growth switch (5 when it had none), so a received vector stays growable.
template <class T>
class Vector : public SimpleVector<T> {
public:
    static constexpr int kMaxRoutedCount = 1 << 20;

    explicit Vector(int capacity = 0, int increment = 5) : SimpleVector<T>(capacity, increment) {}
    Vector(const Vector& other) = default;
    Vector& operator=(const Vector& other) = default;

    // Count and increment. Decoding makes room for exactly the received
    // count (freeing the old array) and sets the count to it.
    [[nodiscard]] int route_size(QxStream& s);
    [[nodiscard]] int route(QxStream& s) override;

protected:
    using SimpleVector<T>::capacity;
    using SimpleVector<T>::count;
    using SimpleVector<T>::increment;
    using SimpleVector<T>::data;
};

template <class T>
int Vector<T>::route_size(QxStream& s) {
    int n = count;
    if (!s.route(n) || n < 0) return 0;
    if (s.decoding()) {
        if (n > kMaxRoutedCount || int64_t(n) * vector_route::min_wire_bytes<T>() > s.record_room()) {
            dprintfx(D_ROUTE, 0, "%s: refused a vector of %d elements from fd %d.\n", dprintf_command(), n,
                     s.get_fd());
            return 0;
        }
        count = 0;
        this->reallocate_storage(n);
        if constexpr (std::is_trivially_default_constructible_v<T>)
            for (int i = 0; i < n; ++i) data[i] = T{};
    }
    int inc = increment;
    if (!s.route(inc)) return 0;
    if (s.decoding()) {
        increment = inc > 0 ? inc : (increment > 0 ? increment : 5);
        count = n;
    }
    return 1;
}

template <class T>
int Vector<T>::route(QxStream& s) {
    if (!route_size(s)) return 0;
    const int n = count;
    for (int i = 0; i < n; ++i) {
        if (!vector_route::element(s, data[i])) {
            if (s.decoding()) count = i;
            return 0;
        }
    }
    return 1;
}
