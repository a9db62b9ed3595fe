// Standard containers that can route themselves: RoutableContainerBase and its two forms.
#pragma once

#include <cstdint>
#include <type_traits>

#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/Vector.h"

// A standard container with a virtual route. The base transfers nothing and
// reports failure: only the derived forms know how to route their elements.
template <class Container, class Elem>
class RoutableContainerBase : public Container {
public:
    using Container::Container;
    RoutableContainerBase() = default;
    virtual ~RoutableContainerBase() = default;
    [[nodiscard]] virtual int route(QxStream&) { return 0; }
};

// Elements by value. Wire form: XDR int count, then the elements as in
// Vector<T>. Decoding replaces the contents; counts beyond what the record can
// carry, or beyond Vector's limit, fail before anything is allocated, and a
// failed read keeps the elements read so far.
template <class Container, class Elem>
class RoutableContainer : public RoutableContainerBase<Container, Elem> {
public:
    using RoutableContainerBase<Container, Elem>::RoutableContainerBase;

    [[nodiscard]] int route(QxStream& s) override {
        int n = static_cast<int>(this->size());
        if (!s.route(n) || n < 0) return 0;
        if (!s.decoding()) {
            for (Elem& e : *this)
                if (!vector_route::element(s, e)) return 0;
            return 1;
        }
        if (n > Vector<Elem>::kMaxRoutedCount || int64_t(n) * vector_route::min_wire_bytes<Elem>() > s.record_room())
            return 0;
        this->clear();
        this->reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            Elem e{};
            if (!vector_route::element(s, e)) return 0;
            this->push_back(e);
        }
        return 1;
    }
};

// Elements by pointer (never null on the wire: null entries are not
// written). Decoding appends new elements made with `new Elem`, which then
// belong to the container's owner; an element whose read fails is deleted.
template <class Container, class Elem>
class RoutablePtrContainer : public RoutableContainerBase<Container, Elem> {
public:
    using RoutableContainerBase<Container, Elem>::RoutableContainerBase;

    [[nodiscard]] int route(QxStream& s) override {
        if (!s.decoding()) {
            int n = 0;
            for (Elem* e : *this) n += e != nullptr;
            if (!s.route(n)) return 0;
            for (Elem* e : *this)
                if (e && !route_one(s, *e)) return 0;
            return 1;
        }
        int n = 0;
        if (!s.route(n) || n < 0) return 0;
        if (n > Vector<Elem*>::kMaxRoutedCount || int64_t(n) * 4 > s.record_room()) return 0;
        for (int i = 0; i < n; ++i) {
            Elem* e = new Elem;
            if (!route_one(s, *e)) {
                delete e;
                return 0;
            }
            this->push_back(e);
        }
        return 1;
    }

private:
    static int route_one(QxStream& s, Elem& e) {
        if constexpr (std::is_base_of_v<Element, Elem>)
            return s.route(static_cast<Element&>(e));
        else
            return e.route(s);
    }
};
