// What the routed lists (context lists, attributed lists) share of their wire form.
#pragma once

#include "log/Log.h"
#include "stream/Context.h"
#include "stream/PeerVersion.h"
#include "stream/QxStream.h"
#include "stream/ValueElement.h"

namespace list_routing {

// The peer's version as the encoders see it: kNoPeerVersion acts as current.
inline bool peer_below(int version) {
    int peer = current_peer_version();
    return peer != kNoPeerVersion && peer < version;
}

inline int write_int_element(QxStream& s, int value) {
    IntElement e(value);
    return Element::route_encode(s, &e);
}

inline int write_field_int(QxStream& s, int field, int value) {
    return s.route(field) && write_int_element(s, value) ? 1 : 0;
}

// The list's end mark, written as a string element.
inline int write_end(QxStream& s, const char* mark) {
    StringElement end(mark);
    return Element::route_encode(s, &end);
}

// The reference flag a fast-path list sends, from the override it found on
// the stream: 0 and 1 force it, 2 sends the list's own.
inline int sent_reference_flag(int saved_override, int own) {
    return saved_override == 0 ? 0 : saved_override == 2 ? own : 1;
}

// route_variable of `field`, traced as routed in `label` or as failed.
inline int route_variable_traced(Context& c, QxStream& s, QX_Specification field, const char* label) {
    int rc = c.route_variable(s, field);
    // The field's name is looked up only for a line that is written: a
    // list routes this for every field of every entry.
    if (rc && dprintf_flag_is_set(D_ROUTE, 0))
        dprintfx(D_ROUTE, 0, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(field),
                 static_cast<long>(field), label);
    else if (!rc)
        dprintfx(D_ALWAYS | D_NOHEADER | D_CATALOG, 0, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 dprintf_command(), specification_name(field), static_cast<long>(field), label);
    return rc;
}

// Reads an integer element into `value`; 0 when it does not decode or holds no integer.
inline int read_int_field(QxStream& s, int& value) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    int ok = e && e->to_int(value);
    Element::dispose(e);
    return ok;
}

// An entry's key and, on the fast path, its sub-type.
template <class Object>
int write_key(QxStream& s, Object* e, bool fast) {
    Element* key = e->key();
    int rc = Element::route_encode(s, key);
    if (key) key->deallocate();
    if (!rc) return 0;
    if (!fast) return 1;
    int st = e->sub_type();
    return s.route(st);
}

// A nested list's decode must not change the update mode of the list around it.
template <class Body>
int keeping_update_mode(QxStream& s, Body body) {
    if (!s.decoding()) return body();
    int saved = s.listUpdateMode;
    int rc = body();
    s.listUpdateMode = saved;
    return rc;
}

template <class List>
int route_fast_path(List& list, QxStream& s) {
    switch (s.direction()) {
    case XDR_ENCODE:
        return list.encodeFastPath(s);
    case XDR_DECODE:
        return list.decodeFastPath(s);
    default:
        return 0;
    }
}

}  // namespace list_routing
