// Field tables: one list per model class drives its encode, decode, fetch and insert.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>

#include "job/model/ModelList.h"
#include "stream/ArrayElement.h"
#include "stream/Context.h"
#include "stream/QxStream.h"
#include "stream/ValueElement.h"
#include "stream/Vector.h"

namespace model {

// One field of a class's tagged form. A value field travels as one element
// and has write (encode), put (store a decoded element: 1 stored, 0 refused)
// and get (a new element for fetch); a payload field (a nested context or a
// list) routes what follows its number itself, and get, when set, answers
// the nested context (borrowed: its deallocate frees nothing).
template <class T>
struct Field {
    int spec;
    const char* name;
    int (*write)(T&, QxStream&);
    int (*put)(T&, Element*);
    Element* (*get)(T&);
    int (*payload)(T&, QxStream&);
};

template <class T>
using Fields = std::span<const Field<T>>;

// Most elements a decoded list may hold, whatever the record could carry.
inline constexpr int kMaxListCount = 1 << 20;

// ---- how one member type travels ------------------------------------------

template <class M>
struct member_traits;
template <class C, class V>
struct member_traits<V C::*> {
    using owner = C;
    using type = V;
};
template <auto M>
using owner_t = typename member_traits<decltype(M)>::owner;
template <auto M>
using member_t = typename member_traits<decltype(M)>::type;

inline constexpr long long kNoLow = std::numeric_limits<long long>::min();
inline constexpr long long kNoHigh = std::numeric_limits<long long>::max();

template <class V>
struct value_traits;

// A value is written in its element's form (type word, then body) without
// making the element: a job has hundreds of fields, and a temporary element
// each (a copy for a text or a list) was much of the cost of an encode.
inline int write_type(QxStream& s, int type) { return s.route(type); }

template <>
struct value_traits<int> {
    static int write(QxStream& s, int v) { return write_type(s, QX_INTEGER) && s.route(v); }
    static Element* get(int v) { return new IntElement(v); }
    // A 64-bit element is taken only when its value fits 32 bits.
    static int put(Element* e, int& v, long long lo, long long hi) {
        int64_t x = 0;
        if (!e->to_int64(x) || x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max() ||
            x < lo || x > hi)
            return 0;
        v = static_cast<int>(x);
        return 1;
    }
};

// Unsigned 32-bit values travel as the int of the same bits.
template <>
struct value_traits<unsigned> {
    static int write(QxStream& s, unsigned v) { return value_traits<int>::write(s, static_cast<int>(v)); }
    static Element* get(unsigned v) { return new IntElement(static_cast<int>(v)); }
    static int put(Element* e, unsigned& v, long long, long long) {
        int64_t x = 0;
        if (!e->to_int64(x) || x < std::numeric_limits<int>::min() || x > std::numeric_limits<unsigned>::max())
            return 0;
        v = static_cast<unsigned>(x);
        return 1;
    }
};

template <>
struct value_traits<int64_t> {
    static int write(QxStream& s, int64_t v) { return write_type(s, QX_INT64) && s.route(v); }
    static Element* get(int64_t v) { return new Int64Element(v); }
    static int put(Element* e, int64_t& v, long long lo, long long hi) {
        int64_t x = 0;
        if (!e->to_int64(x) || x < lo || x > hi) return 0;
        v = x;
        return 1;
    }
};

// Unsigned 64-bit values (network ids) travel as the 64-bit int of the same bits.
template <>
struct value_traits<unsigned long long> {
    static int write(QxStream& s, unsigned long long v) {
        return value_traits<int64_t>::write(s, static_cast<int64_t>(v));
    }
    static Element* get(unsigned long long v) { return new Int64Element(static_cast<int64_t>(v)); }
    static int put(Element* e, unsigned long long& v, long long, long long) {
        int64_t x = 0;
        if (!e->to_int64(x)) return 0;
        v = static_cast<unsigned long long>(x);
        return 1;
    }
};

template <>
struct value_traits<double> {
    static int write(QxStream& s, double v) { return write_type(s, QX_FLOAT) && s.route(v); }
    static Element* get(double v) { return new FloatElement(v); }
    static int put(Element* e, double& v, long long, long long) { return e->to_float(v); }
};

template <>
struct value_traits<bool> {
    static int write(QxStream& s, bool v) { return value_traits<int>::write(s, v ? 1 : 0); }
    static Element* get(bool v) { return new IntElement(v ? 1 : 0); }
    static int put(Element* e, bool& v, long long, long long) {
        int64_t x = 0;
        if (!e->to_int64(x)) return 0;
        v = x != 0;
        return 1;
    }
};

template <>
struct value_traits<string> {
    static int write(QxStream& s, const string& v) { return write_type(s, QX_STRING) && s.put(v); }
    static Element* get(const string& v) { return new StringElement(v); }
    static int put(Element* e, string& v, long long, long long) {
        if (e->type() != QX_STRING) return 0;
        e->to_string(v);
        return 1;
    }
};

// Lists of texts and numbers travel as array elements: texts as strings,
// 32-bit numbers as integers, 64-bit numbers as 64-bit integers.
template <class X>
struct value_traits<Vector<X>> {
    static constexpr int entry_type() {
        if constexpr (std::is_same_v<X, string>)
            return QX_STRING;
        else if constexpr (sizeof(X) == 8)
            return QX_INT64;
        else
            return QX_INTEGER;
    }
    static_assert(std::is_same_v<X, string> || (std::is_integral_v<X> && (sizeof(X) == 4 || sizeof(X) == 8)),
                  "lists hold texts or 32- and 64-bit numbers");

    static void fill(ArrayElement& a, const Vector<X>& v) {
        if constexpr (entry_type() == QX_STRING)
            a.strings = v;
        else if constexpr (std::is_same_v<X, int>)
            a.ints = v;
        else
            for (int i = 0; i < v.size(); ++i) {
                if constexpr (entry_type() == QX_INT64)
                    a.int64s.insert(static_cast<int64_t>(v[i]));
                else
                    a.ints.insert(static_cast<int>(v[i]));
            }
    }
    static int write(QxStream& s, const Vector<X>& v) {
        // Texts and ints are the array's own entries: written as they are
        // (an encode reads the list only). Other numbers are converted.
        if constexpr (std::is_same_v<X, string> || std::is_same_v<X, int>)
            return write_type(s, QX_ARRAY) && write_type(s, entry_type()) && const_cast<Vector<X>&>(v).route(s);
        ArrayElement a(entry_type());
        fill(a, v);
        return Element::route_encode(s, &a);
    }
    static Element* get(const Vector<X>& v) {
        auto* a = new ArrayElement(entry_type());
        fill(*a, v);
        return a;
    }
    static int put(Element* e, Vector<X>& v, long long, long long) {
        auto* a = dynamic_cast<ArrayElement*>(e);
        if (!a || a->entry_type() != entry_type()) return 0;
        if constexpr (entry_type() == QX_STRING) {
            v = a->strings;
        } else if constexpr (std::is_same_v<X, int>) {
            v = a->ints;
        } else {
            Vector<X> out(0, 5);
            if constexpr (entry_type() == QX_INT64)
                for (int i = 0; i < a->int64s.size(); ++i) out.insert(static_cast<X>(a->int64s[i]));
            else
                for (int i = 0; i < a->ints.size(); ++i) out.insert(static_cast<X>(a->ints[i]));
            v = out;
        }
        return 1;
    }
};

// ---- field builders ---------------------------------------------------------

// A value member; Lo and Hi bound what a decode may store (both inclusive).
template <auto M, long long Lo = kNoLow, long long Hi = kNoHigh>
constexpr Field<owner_t<M>> value(int spec, const char* name) {
    using T = owner_t<M>;
    using Tr = value_traits<member_t<M>>;
    return Field<T>{spec, name, [](T& t, QxStream& s) { return Tr::write(s, t.*M); },
                    [](T& t, Element* e) { return Tr::put(e, t.*M, Lo, Hi); },
                    [](T& t) -> Element* { return Tr::get(t.*M); }, nullptr};
}

// A value member private to its owner: written as the empty value on a
// stream that withholds private fields (QxStream::withhold_private).
template <auto M>
constexpr Field<owner_t<M>> private_value(int spec, const char* name) {
    using T = owner_t<M>;
    using Tr = value_traits<member_t<M>>;
    Field<T> f = value<M>(spec, name);
    f.write = [](T& t, QxStream& s) { return s.withhold_private ? Tr::write(s, member_t<M>{}) : Tr::write(s, t.*M); };
    return f;
}

// A value member that a decode stores through the class's setter (which
// may mark the change); writes and fetches read the member.
template <auto M, auto Setter>
constexpr Field<owner_t<M>> setter(int spec, const char* name) {
    using T = owner_t<M>;
    using V = member_t<M>;
    using Tr = value_traits<V>;
    return Field<T>{spec, name, [](T& t, QxStream& s) { return Tr::write(s, t.*M); },
                    [](T& t, Element* e) {
                        V v{};
                        if (!Tr::put(e, v, kNoLow, kNoHigh)) return 0;
                        (t.*Setter)(v);
                        return 1;
                    },
                    [](T& t) -> Element* { return Tr::get(t.*M); }, nullptr};
}

// A value field reached through functions of the class (locked members);
// Set answers 0 to refuse a value.
template <class T, class V, V (*Get)(T&), int (*Set)(T&, const V&)>
constexpr Field<T> accessor(int spec, const char* name) {
    using Tr = value_traits<V>;
    return Field<T>{spec, name, [](T& t, QxStream& s) { return Tr::write(s, Get(t)); },
                    [](T& t, Element* e) {
                        V v{};
                        return Tr::put(e, v, kNoLow, kNoHigh) ? Set(t, v) : 0;
                    },
                    [](T& t) -> Element* { return Tr::get(Get(t)); }, nullptr};
}

// The context a nested member names: the member itself, or what it points to.
template <class V>
Element* as_element(V& member) {
    if constexpr (std::is_pointer_v<V>)
        return member;
    else
        return &member;
}

// Writes a held context, or reads into it in place (its class stays).
int route_nested(QxStream& s, Element* e);

// A context the owner always holds (a member, or an owned pointer that is
// never null); decoded in place.
template <auto M>
constexpr Field<owner_t<M>> nested(int spec, const char* name) {
    using T = owner_t<M>;
    return Field<T>{spec, name, nullptr, nullptr, [](T& t) -> Element* { return as_element(t.*M); },
                    [](T& t, QxStream& s) { return route_nested(s, as_element(t.*M)); }};
}

template <class U>
bool is_a(const Element* e) {
    return dynamic_cast<const U*>(e) != nullptr;
}

// An owned context that may be absent (a null element on the wire). A
// decode builds a new one and replaces (deletes) the old one only when the
// new one was read whole.
template <auto M>
constexpr Field<owner_t<M>> optional(int spec, const char* name) {
    using T = owner_t<M>;
    using P = member_t<M>;
    using U = std::remove_pointer_t<P>;
    static_assert(std::is_pointer_v<P>);
    return Field<T>{spec, name, nullptr, nullptr, [](T& t) -> Element* { return t.*M; },
                    [](T& t, QxStream& s) {
                        if (s.encoding()) return Element::route_encode(s, t.*M);
                        if (!s.decoding()) return 1;
                        Element* e = nullptr;
                        if (!Element::route_decode(s, e, &is_a<U>)) return 0;
                        U* fresh = dynamic_cast<U*>(e);
                        delete (t.*M);
                        t.*M = fresh;
                        return 1;
                    }};
}

// Checks a list count read from the stream: 0 or more, and no more than the
// record can carry (each element takes at least `min_bytes`).
int list_count_ok(QxStream& s, int n, int min_bytes);

// A ModelList member: an XDR count, then that many elements (null entries
// are neither written nor accepted). A decode empties the list first and
// keeps what it read up to a failure; the list owns those elements.
template <auto M>
constexpr Field<owner_t<M>> list(int spec, const char* name) {
    using T = owner_t<M>;
    using L = member_t<M>;
    using U = std::remove_pointer_t<decltype(std::declval<L&>().at(0))>;
    return Field<T>{spec, name, nullptr, nullptr, nullptr, [](T& t, QxStream& s) {
                        L& l = t.*M;
                        if (s.encoding()) {
                            int n = 0;
                            for (auto c = l.first_link(); c; c = c->next)
                                if (c->elem) ++n;
                            if (!s.route(n)) return 0;
                            for (auto c = l.first_link(); c; c = c->next) {
                                U* e = c->elem;
                                if (!e) continue;
                                e->contextReadLock(&s);
                                int rc = Element::route_encode(s, e);
                                e->contextUnLock(&s);
                                if (!rc) return 0;
                            }
                            return 1;
                        }
                        if (!s.decoding()) return 1;
                        l.clear();
                        int n = 0;
                        if (!s.route(n) || !list_count_ok(s, n, 12)) return 0;
                        for (int i = 0; i < n; ++i) {
                            Element* e = nullptr;
                            if (!Element::route_decode(s, e, &is_a<U>)) return 0;
                            U* fresh = dynamic_cast<U*>(e);
                            if (!fresh) return 0;   // a null entry
                            l.append(fresh);
                        }
                        return 1;
                    }};
}

// A payload field with routines of its own.
template <class T>
constexpr Field<T> custom(int spec, const char* name, int (*payload)(T&, QxStream&),
                          Element* (*get)(T&) = nullptr) {
    return Field<T>{spec, name, nullptr, nullptr, get, payload};
}

// ---- table operations -------------------------------------------------------

// Tables are sorted by field number (checked once per table by sorted()).
template <class T>
bool sorted(Fields<T> f) {
    for (size_t i = 1; i < f.size(); ++i)
        if (f[i - 1].spec >= f[i].spec) return false;
    return true;
}

template <class T>
const Field<T>* find(Fields<T> f, int spec) {
    size_t lo = 0, hi = f.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (f[mid].spec < spec)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < f.size() && f[lo].spec == spec ? &f[lo] : nullptr;
}

bool name_matches(const char* field, const char* name);

template <class T>
const Field<T>* find(Fields<T> f, const char* name) {
    for (const Field<T>& x : f)
        if (name_matches(x.name, name)) return &x;
    return nullptr;
}

// Messages of the routines below.
void report_write_failed(const char* cls, const char* field, int spec);
void report_refused(const char* cls, const char* field, int spec);

// Reads one value element (integer, 64-bit, float, string or array) into
// an element on the stack and hands it to f (which answers 1 or 0);
// anything else is refused (0).
void report_not_a_value(QxStream& s, int type);
template <class F>
int read_value(QxStream& s, F&& f) {
    int type = 0;
    if (!s.route(type)) return 0;
    switch (type) {
    case QX_INTEGER: {
        IntElement e;
        return e.route_body(s) && f(static_cast<Element*>(&e));
    }
    case QX_INT64: {
        Int64Element e;
        return e.route_body(s) && f(static_cast<Element*>(&e));
    }
    case QX_FLOAT: {
        FloatElement e;
        return e.route_body(s) && f(static_cast<Element*>(&e));
    }
    case QX_STRING: {
        StringElement e;
        return e.route_body(s) && f(static_cast<Element*>(&e));
    }
    case QX_ARRAY: {
        int sub = 0;
        if (!s.route(sub)) return 0;
        if (!ArrayElement::valid_entry_type(sub)) break;
        ArrayElement e(sub);
        return e.route_body(s) && f(static_cast<Element*>(&e));
    }
    default:
        break;
    }
    report_not_a_value(s, type);
    return 0;
}

template <class T>
int encode_fields(T& obj, QxStream& s, Fields<T> fields, const char* cls) {
    for (const Field<T>& f : fields) {
        int spec = f.spec;
        int rc = s.route(spec) && (f.payload ? f.payload(obj, s) : f.write(obj, s));
        if (!rc) {
            report_write_failed(cls, f.name, f.spec);
            return 0;
        }
    }
    return 1;
}

template <class T>
int decode_field(T& obj, const Field<T>& f, QxStream& s, const char* cls) {
    if (f.payload) {
        if (f.payload(obj, s)) return 1;
        report_refused(cls, f.name, f.spec);
        return 0;
    }
    return read_value(s, [&](Element* e) {
        if (f.put(obj, e)) return 1;
        report_refused(cls, f.name, f.spec);
        return 0;
    });
}

// Gives every field of a table its name in messages ("Class.Field").
void name_fields(const char* cls, const int* specs, const char* const* names, size_t n);
template <class T>
void name_fields(const char* cls, Fields<T> f) {
    for (const Field<T>& x : f) name_fields(cls, &x.spec, &x.name, 1);
}

// ---- the routed layer of a class ------------------------------------------

// Routed<Self, Base> gives Self the tagged routines of its table
// `static model::Fields<Self> Self::fields()`, after those of Base. A decode
// that read a whole object (the first routed layer above a plain context)
// ends with verify_content(), whose 0 fails it.
template <class Self, class Base>
class Routed : public Base {
public:
    static constexpr bool kRoutedLayer = true;
    using Base::Base;

    [[nodiscard]] int encode(QxStream& s) override {
        if (!Base::encode(s)) return 0;
        return encode_fields<Self>(self(), s, Self::fields(), this->type_name());
    }
    [[nodiscard]] int decode(QX_Specification spec, QxStream& s) override {
        const Field<Self>* f = find<Self>(Self::fields(), spec);
        if (!f) return Base::decode(spec, s);
        return decode_field<Self>(self(), *f, s, this->type_name());
    }
    Element* fetch(QX_Specification spec) override {
        const Field<Self>* f = find<Self>(Self::fields(), spec);
        if (!f) return Base::fetch(spec);
        return f->get ? f->get(self()) : nullptr;
    }
    Element* fetch(const char* name) override {
        const Field<Self>* f = name ? find<Self>(Self::fields(), name) : nullptr;
        if (!f) return Base::fetch(name);
        return f->get ? f->get(self()) : nullptr;
    }
    int do_insert(QX_Specification spec, Element* e) override {
        const Field<Self>* f = find<Self>(Self::fields(), spec);
        if (!f) return Base::do_insert(spec, e);
        int rc = f->put && e ? f->put(self(), e) : 0;
        if (!rc) report_refused(this->type_name(), f->name, f->spec);
        if (dynamic_cast<Context*>(e)) Element::dispose(e);
        return rc;
    }
    [[nodiscard]] int route_body(QxStream& s) override {
        int rc = Base::route_body(s);
        if constexpr (!requires { Base::kRoutedLayer; }) {
            if (rc && s.decoding() && !this->verify_content()) {
                report_refused(this->type_name(), "content", 0);
                return 0;
            }
        }
        return rc;
    }

private:
    Self& self() { return static_cast<Self&>(*this); }
};

}  // namespace model
