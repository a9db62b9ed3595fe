// Element: a typed value that can route itself; the root of every routed object.
#pragma once

#include <cstdint>

#include "stream/QxTypes.h"
#include "util/String.h"

class Context;
class GenericVector;
class QxStream;
struct ELEM;
template <class T>
class Vector;

// Operators of expression evaluation; the expression layer names them.
enum Operator : int;

// The wire form of every element is its type word, for contexts and arrays
// followed by a sub-type word, then the element's body (see docs/wire.md).
// route() writes or reads the whole form; route_body() only the body.
class Element {
public:
    virtual ~Element();

    virtual int type() const = 0;
    virtual int sub_type() const { return type(); }
    virtual const char* type_name() const { return type_to_string(sub_type()); }
    // Conversions answer 1 when the element has such a value; otherwise 0,
    // leaving the target alone (to_string empties it).
    virtual string& to_string(string& s);
    virtual int to_int(int&) { return 0; }
    virtual int to_int64(int64_t&) { return 0; }
    virtual int to_float(double&) { return 0; }
    virtual int to_vector(GenericVector&) { return 0; }
    virtual int to_ELEM(ELEM*&) { return 0; }
    // Frees an element made by the factories below (nothing for contexts).
    virtual void deallocate() { delete this; }
    // The whole wire form: encoding writes it; decoding reads it into this
    // element and fails when the stream names another type.
    [[nodiscard]] virtual int route(QxStream& s);
    virtual Element* arithmetic(Element*, Operator) { return nullptr; }
    virtual Element* logical(Element*, Operator) { return nullptr; }
    virtual Element* unary_plus() { return nullptr; }
    virtual Element* unary_minus() { return nullptr; }
    virtual Element* unary_not() { return nullptr; }
    virtual Element* eval(Vector<Context*>&) { return nullptr; }
    virtual Element* copy() { return this; }
    virtual void clear() = 0;

    // The body of the wire form, in the stream's direction.
    [[nodiscard]] virtual int route_body(QxStream& s) = 0;

    // Reads one element. With `e` set the stream's element is decoded into it
    // (0 when the types differ); otherwise a new element of the type on the
    // stream is made, kept when `accept` (if given) takes it, and stored in
    // `e`. A failure never leaves a half-built new element behind. A null
    // element on the stream gives a null `e` (and 1) when `e` was null.
    [[nodiscard]] static int route_decode(QxStream& s, Element*& e,
                                          bool (*accept)(const Element*) = nullptr);
    // Frees an element a decoder made that nobody took: a context without
    // references is deleted (its deallocate does nothing), any other
    // element deallocated.
    static void dispose(Element* e);
    // Writes `e`, or the null element for a null pointer.
    [[nodiscard]] static int route_encode(QxStream& s, const Element* e);

    // Whether a sub-type word follows the type word of this type.
    static bool has_sub_type(int type) { return type == QX_CONTEXT || type == QX_ARRAY; }

    static Element* allocate_int(int v);
    static Element* allocate_int64(int64_t v);
    static Element* allocate_float(double v);
    static Element* allocate_string(const string& s);
    // An array element holding a copy of `v`; entry_type is QX_INTEGER (v a
    // SimpleVector<int>), QX_INT64 (int64_t) or QX_STRING (string). Null when
    // the vector does not hold that type.
    static Element* allocate_array(int entry_type, const GenericVector& v);

protected:
    Element() = default;
    Element(const Element&) = default;
    Element& operator=(const Element&) = default;
};
