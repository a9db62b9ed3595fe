// Elements: the wire form of every routed value and the factories.
#include "stream/Element.h"

#include "log/Log.h"
#include "stream/ArrayElement.h"
#include "stream/Context.h"
#include "stream/QxStream.h"
#include "stream/ValueElement.h"

namespace {

// An empty element of a type word (and sub-type word); null when no such
// element can be made.
Element* make_element(int type, int sub) {
    // The sub-type matters only for arrays and contexts; the other types ignore it.
    switch (type) {
    case QX_INTEGER:
        return new IntElement;
    case QX_INT64:
        return new Int64Element;
    case QX_FLOAT:
        return new FloatElement;
    case QX_STRING:
        return new StringElement;
    case QX_ARRAY:
        // The entry type may come straight from the stream, so it is checked before an array is
        // built around it.
        return ArrayElement::valid_entry_type(sub) ? new ArrayElement(sub) : nullptr;
    case QX_CONTEXT:
        return Context::allocate_context(sub);
    default:
        return nullptr;
    }
}

}  // namespace

Element::~Element() = default;

string& Element::to_string(string& s) {
    s = string();
    return s;
}

int Element::route(QxStream& s) {
    // route_decode takes its pointer by reference, and a non-null one makes it decode into this
    // element and check the type rather than allocate.
    Element* self = this;
    switch (s.direction()) {
    case XDR_ENCODE:
        return route_encode(s, this);
    case XDR_DECODE:
        return route_decode(s, self);
    case XDR_FREE:
        return 1;
    }
    return 0;
}

int Element::route_encode(QxStream& s, const Element* e) {
    // A null pointer is written as the QX_NULL word alone, with no sub-type and no body.
    int type = e ? e->type() : int(QX_NULL);
    if (!s.route(type)) return 0;
    if (!e) return 1;
    if (has_sub_type(type)) {
        int sub = e->sub_type();
        if (!s.route(sub)) return 0;
    }
    // One route_body serves both directions and is therefore not const; here the stream is
    // encoding.
    return const_cast<Element*>(e)->route_body(s);
}

int Element::route_decode(QxStream& s, Element*& e, bool (*accept)(const Element*)) {
    // Bodies can contain further elements and come back through this function, so the nesting
    // depth is set by the sender. The guard bounds it before the recursion can exhaust the stack.
    NestingGuard nested(s);
    if (!nested) {
        dprintfx(D_ROUTE, 0, "%s: elements nested too deep on fd %d.\n", dprintf_command(), s.get_fd());
        return 0;
    }
    int type = 0;
    int sub = 0;
    if (!s.route(type)) return 0;
    if (type == QX_NULL) {
        // An existing element cannot turn into a null one, so this counts as a type mismatch.
        if (e) return 0;
        return 1;
    }
    if (has_sub_type(type) && !s.route(sub)) return 0;
    if (e) {
        // Compared before the body is read, so a mismatch leaves the target unchanged: a string on
        // the stream fails against an IntElement without altering its value.
        if (type != e->type() || (has_sub_type(type) && sub != e->sub_type())) {
            dprintfx(D_ROUTE, 0, "%s: element %d/%d on fd %d does not match %s (%d/%d).\n", dprintf_command(),
                     type, sub, s.get_fd(), e->type_name(), e->type(), e->sub_type());
            return 0;
        }
        return e->route_body(s);
    }
    Element* fresh = make_element(type, sub);
    // accept judges the element while it is still empty; a refusal costs no decoding of the body.
    if (!fresh || (accept && !accept(fresh))) {
        dprintfx(D_ROUTE, 0, "%s: element %d/%d on fd %d refused.\n", dprintf_command(), type, sub, s.get_fd());
        delete fresh;
        return 0;
    }
    if (!fresh->route_body(s)) {
        delete fresh;
        return 0;
    }
    // Stored only after the whole body was read, so on every failure above a null e stays null.
    e = fresh;
    return 1;
}

void Element::dispose(Element* e) {
    if (!e) return;
    if (auto* c = dynamic_cast<Context*>(e)) {
        // A context that something already references is left to its holders.
        if (c->display_ref() == 0) delete c;
        return;
    }
    e->deallocate();
}

Element* Element::allocate_int(int v) { return new IntElement(v); }

Element* Element::allocate_int64(int64_t v) { return new Int64Element(v); }

Element* Element::allocate_float(double v) { return new FloatElement(v); }

Element* Element::allocate_string(const string& s) { return new StringElement(s); }

Element* Element::allocate_array(int entry_type, const GenericVector& v) {
    ArrayElement* a = nullptr;
    switch (entry_type) {
    case QX_INTEGER:
        // The cast checks that the vector really holds the entry type named; if not, a stays null
        // and so does the result.
        if (auto* src = dynamic_cast<const SimpleVector<int>*>(&v)) {
            a = new ArrayElement(entry_type);
            static_cast<SimpleVector<int>&>(a->ints) = *src;
        }
        break;
    case QX_INT64:
        if (auto* src = dynamic_cast<const SimpleVector<int64_t>*>(&v)) {
            a = new ArrayElement(entry_type);
            static_cast<SimpleVector<int64_t>&>(a->int64s) = *src;
        }
        break;
    case QX_STRING:
        if (auto* src = dynamic_cast<const SimpleVector<string>*>(&v)) {
            a = new ArrayElement(entry_type);
            static_cast<SimpleVector<string>&>(a->strings) = *src;
        }
        break;
    }
    return a;
}
