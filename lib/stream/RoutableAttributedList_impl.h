// Member bodies of RoutableAttributedList; included by RoutableAttributedList.h only.
#pragma once

#include <type_traits>
#include <vector>

#include "log/Log.h"
#include "stream/ListRouting.h"
#include "stream/TypeLabel.h"

namespace attributed_list_detail {

// Builds a trace label from a signature and the type names of this instantiation, so lists of
// different types can be told apart in the reference-count traces.
template <class Object, class Attribute>
std::string label(const char* signature) {
    return std::string(signature) + " [with Object = " + qx_type_label<Object>() +
           ", Attribute = " + qx_type_label<Attribute>() + "]";
}

}  // namespace attributed_list_detail

// Each label is built on the first call and kept in a function-local static, one per
// instantiation. The returned pointer therefore stays valid after the call, which matters because
// callers pass on the bare const char*.
#define QX_ATTRLIST_LABEL(name, text)                                                              \
    template <class Object, class Attribute>                                                       \
    const char* RoutableAttributedList<Object, Attribute>::name() {                                \
        static const std::string l = attributed_list_detail::label<Object, Attribute>(text);       \
        return l.c_str();                                                                          \
    }

QX_ATTRLIST_LABEL(pairLabel,
                  "AttributedList<Object, Attribute>::AttributedAssociation::AttributedAssociation(Object&)")
QX_ATTRLIST_LABEL(unpairLabel, "AttributedList<Object, Attribute>::AttributedAssociation::~AttributedAssociation()")
QX_ATTRLIST_LABEL(decodeLabel, "int AttributedList<Object, Attribute>::decode(QX_Specification, QxStream&)")
QX_ATTRLIST_LABEL(encodeLabel, "virtual int AttributedList<Object, Attribute>::encode(QxStream&)")
QX_ATTRLIST_LABEL(fetchLabel, "virtual Element* AttributedList<Object, Attribute>::fetch(QX_Specification)")

#undef QX_ATTRLIST_LABEL

template <class Object, class Attribute>
RoutableAttributedList<Object, Attribute>::~RoutableAttributedList() {
    // Gives back the references the list still holds, while the base list and its links still
    // exist.
    clear_pairs();
}

template <class Object, class Attribute>
void RoutableAttributedList<Object, Attribute>::insert_last(Object* obj, Attribute* attr, Link*& cursor) {
    // Both references are taken before the pair is linked, so the list does not show a pair it has
    // no hold on. An object fresh from new goes from 0 to 1 here and then belongs to the list.
    if (obj) obj->get_ref(pairLabel());
    if (attr) attr->get_ref(pairLabel());
    Base::insert_last(obj, attr, cursor);
}

template <class Object, class Attribute>
int RoutableAttributedList<Object, Attribute>::remove(Object& obj) {
    Link* c = nullptr;
    // Looked up first because Base::remove returns the attribute, and a null there could also mean
    // a pair that has no attribute.
    if (!Base::find(obj, c)) return 0;
    Attribute* attr = Base::remove(obj);
    if (attr) attr->rel_ref(unpairLabel());
    // This may delete obj if the list held the last reference, so it comes last and obj is not
    // touched afterwards.
    obj.rel_ref(unpairLabel());
    return 1;
}

template <class Object, class Attribute>
void RoutableAttributedList<Object, Attribute>::clear_pairs() {
    // The pairs are copied out before destroy drops the links, and released only after it. A
    // destructor started by a release then finds the list already empty instead of half taken
    // down.
    std::vector<std::pair<Object*, Attribute*>> pairs;
    for (const Link* c = Base::associations().first_link(); c; c = c->next)
        if (c->elem) pairs.emplace_back(c->elem->object, c->elem->attribute);
    Base::destroy();
    for (auto& [obj, attr] : pairs) {
        if (attr) attr->rel_ref(unpairLabel());
        if (obj) obj->rel_ref(unpairLabel());
    }
}

template <class Object, class Attribute>
Element* RoutableAttributedList<Object, Attribute>::fetch(QX_Specification field) {
    if (field == QX_ATTRLIST_REFERENCE_FLAG) return Element::allocate_int(referenceFlag);
    dprintfx(D_QUEUES | D_CATALOG, 0, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n",
             dprintf_command(), fetchLabel(), specification_name(field), static_cast<long>(field));
    dprintfx(D_QUEUES | D_CATALOG, 0, 31, 4,
             "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n", dprintf_command(),
             fetchLabel(), specification_name(field), static_cast<long>(field));
    return nullptr;
}

template <class Object, class Attribute>
int RoutableAttributedList<Object, Attribute>::insert(QX_Specification field, Element* e) {
    int v = 0;
    if (field == QX_ATTRLIST_REFERENCE_FLAG && e && e->to_int(v)) referenceFlag = v;
    // The element is disposed of on every path, including an unknown field or a value that is not
    // an integer; in those cases referenceFlag keeps its old value.
    Element::dispose(e);
    return 1;
}

template <class Object, class Attribute>
int RoutableAttributedList<Object, Attribute>::route_body(QxStream& s) {
    return list_routing::keeping_update_mode(s, [&] { return Context::route_body(s); });
}

template <class Object, class Attribute>
int RoutableAttributedList<Object, Attribute>::write_pair(QxStream& s, Object* obj, Attribute* attr, bool fast) {
    // The order key, object, attribute is what the decoders read back. A failure stops the pair at
    // once, leaving the record incomplete, so callers must stop writing too.
    if (!list_routing::write_key(s, obj, fast)) return 0;
    if (!(fast ? obj->routeFastPath(s) : obj->route(s))) return 0;
    if (attr) return fast ? attr->routeFastPath(s) : attr->route(s);
    Attribute empty;
    return fast ? empty.routeFastPath(s) : empty.route(s);
}

template <class Object, class Attribute>
int RoutableAttributedList<Object, Attribute>::encode(QxStream& s) {
    using namespace list_routing;
    int saved = s.refFlagOverride;
    // While the pairs are written the override stands at 2, so lists nested in the objects do not
    // inherit this caller's override; the saved value is put back before returning. A saved 2
    // means the list's own referenceFlag is sent, other values replace it: with saved 1 and
    // referenceFlag 0, the peer gets 1.
    s.refFlagOverride = 2;
    if (!peer_below(100)) {
        if (saved == 2)
            (void)route_variable_traced(*this, s, QX_ATTRLIST_REFERENCE_FLAG, encodeLabel());
        else
            (void)write_field_int(s, QX_ATTRLIST_REFERENCE_FLAG, saved != 0);
    }
    // The mode must precede the pairs, because decode takes it from the stream when it reaches the
    // pairs field.
    int rc = write_field_int(s, QX_ATTRLIST_UPDATE_MODE, s.listUpdateMode);
    // Only the field number is written, with no pair count. Pairs whose object declines routing
    // can thus be left out freely, and the end key tells the reader where to stop.
    int pairs = QX_ATTRLIST_ELEMENTS;
    (void)s.route(pairs);
    for (const Link* c = Base::associations().first_link(); c && rc; c = c->next) {
        if (!c->elem || !c->elem->object || !c->elem->object->enableRoute()) continue;
        rc = write_pair(s, c->elem->object, c->elem->attribute, false);
    }
    if (rc) rc = write_end(s, ENDOFATTRIBUTEDLIST);
    s.refFlagOverride = saved;
    return rc;
}

template <class Object, class Attribute>
Object* RoutableAttributedList<Object, Attribute>::find_match(Element* key, int mode) {
    // Existing pairs are considered only in modes 1 and 2. In other modes each key counts as new,
    // so a key sent twice in mode 0 gives two pairs.
    if (mode != 1 && mode != 2) return nullptr;
    for (const Link* c = Base::associations().first_link(); c; c = c->next)
        if (c->elem && c->elem->object && c->elem->object->matches(key)) return c->elem->object;
    return nullptr;
}

template <class Object, class Attribute>
Attribute* RoutableAttributedList<Object, Attribute>::attribute_of(Object* obj) {
    // Compares by address, not by key. Null means either no such pair or a pair without an
    // attribute; the decoders read into a scratch attribute in both cases.
    for (const Link* c = Base::associations().first_link(); c; c = c->next)
        if (c->elem && c->elem->object == obj) return c->elem->attribute;
    return nullptr;
}

template <class Object, class Attribute>
Object* RoutableAttributedList<Object, Attribute>::adopt(Element* key, Attribute*& attr) {
    // A located object arrives with one reference for this caller, an allocated one with none.
    // insert_last adds the list's own, so only the located case has one to give back below; either
    // way the list ends with exactly one.
    Object* obj = referenceFlag ? AttributedListTraits<Object>::locate(key)
                                : AttributedListTraits<Object>::allocate(key);
    if (!obj) return nullptr;
    attr = new Attribute;
    // The pair joins the list before its data is read, so a read that fails later leaves it there.
    insert_last(obj, attr);
    if (referenceFlag) obj->rel_ref(decodeLabel());
    return obj;
}

template <class Object, class Attribute>
int RoutableAttributedList<Object, Attribute>::read_pair(QxStream& s, Object* obj, Attribute* attr, bool fast) {
    if (fast) return obj->routeFastPath(s) && attr->routeFastPath(s);
    // route_decode takes the pointer by reference and can set it, as it does for a null key in
    // decode. Passing local copies keeps the caller's pointers unchanged.
    Element* o = obj;
    Element* a = attr;
    return Element::route_decode(s, o) && Element::route_decode(s, a);
}

template <class Object, class Attribute>
bool RoutableAttributedList<Object, Attribute>::sub_type_matches(const Object& obj, int sent) {
    // On the fast path the object reads its own fields directly, so a different sub-type would
    // misread the bytes that follow. A mismatch therefore fails the whole decode.
    if (sent == obj.sub_type()) return true;
    dprintfx(D_ROUTE, 0, "%s: sub-type %d cannot be read into %s (%d).\n", dprintf_command(), sent, obj.type_name(),
             obj.sub_type());
    return false;
}

template <class Object, class Attribute>
int RoutableAttributedList<Object, Attribute>::skip_pair(QxStream& s, Element* key, bool fast, int sent_sub_type) {
    // The unwanted data still has to be read, or the next key would be looked for in the middle of
    // this pair. It goes into a throwaway object and attribute.
    Object* obj = nullptr;
    if constexpr (std::is_default_constructible_v<Object>)
        obj = new Object;
    else
        obj = AttributedListTraits<Object>::allocate(key);
    if (!obj) return 0;
    Attribute attr;
    int rc = !fast || sub_type_matches(*obj, sent_sub_type) ? read_pair(s, obj, &attr, fast) : 0;
    // Deleted directly because no reference was ever taken on it.
    delete obj;
    return rc;
}

template <class Object, class Attribute>
int RoutableAttributedList<Object, Attribute>::decode(QX_Specification field, QxStream& s) {
    switch (field) {
    case QX_ATTRLIST_UPDATE_MODE: {
        int mode = 0;
        if (!list_routing::read_int_field(s, mode)) return 0;
        s.listUpdateMode = mode;
        // Mode 0 replaces the contents: the old pairs go as soon as the mode is read, even if no
        // pairs follow.
        if (mode == 0) clear_pairs();
        return 1;
    }
    case QX_ATTRLIST_ELEMENTS: {
        // Copied because reading a pair can decode nested lists that change the mode on the same
        // stream.
        const int mode = s.listUpdateMode;
        for (;;) {
            Element* key = nullptr;
            if (!Element::route_decode(s, key) || !key) return 0;
            int rc = 1;
            if (StringElement::holds(key, ENDOFATTRIBUTEDLIST)) {
                Element::dispose(key);
                return 1;
            }
            Object* obj = find_match(key, mode);
            Attribute* attr = obj ? attribute_of(obj) : nullptr;
            // Take a list holding A and a message with A and B. Mode 0 has already cleared the
            // list, so both are added; mode 1 updates A and adds B; mode 2 updates A and reads B
            // only to drop it.
            if (!obj && mode == 2) {
                rc = skip_pair(s, key, false);
            } else {
                if (!obj) obj = adopt(key, attr);
                Attribute none;   // the data of a kept pair that has no attribute
                rc = obj ? read_pair(s, obj, attr ? attr : &none, false) : 0;
            }
            Element::dispose(key);
            if (!rc) return 0;
        }
    }
    default:
        return Context::decode(field, s);
    }
}

template <class Object, class Attribute>
int RoutableAttributedList<Object, Attribute>::encodeFastPath(QxStream& s) {
    // Fast-path data carries no field numbers, so both sides must agree on the layout by version:
    // from 200 on flag, mode, pairs and end key; from 100 to 199 flag, mode, count and pairs;
    // below 100 the same without the flag.
    if (list_routing::peer_below(200)) return encodeFastPathToPreKelvane(s);
    int saved = s.refFlagOverride;
    s.refFlagOverride = 2;
    int ref = list_routing::sent_reference_flag(saved, referenceFlag);
    int rc = s.route(ref);
    int mode = s.listUpdateMode;
    if (rc) rc = s.route(mode);
    for (const Link* c = Base::associations().first_link(); c && rc; c = c->next) {
        if (!c->elem || !c->elem->object || !c->elem->object->enableRoute()) continue;
        rc = write_pair(s, c->elem->object, c->elem->attribute, true);
    }
    if (rc) rc = list_routing::write_end(s, ENDOFATTRIBUTEDLIST);
    s.refFlagOverride = saved;
    return rc;
}

template <class Object, class Attribute>
int RoutableAttributedList<Object, Attribute>::encodeFastPathToPreKelvane(QxStream& s) {
    int saved = s.refFlagOverride;
    s.refFlagOverride = 2;
    int rc = 1;
    if (!list_routing::peer_below(100)) {
        int ref = list_routing::sent_reference_flag(saved, referenceFlag);
        rc = s.route(ref);
    }
    int mode = s.listUpdateMode;
    if (rc) rc = s.route(mode);
    // The count goes out before the pairs, so the routable ones are collected first. enableRoute
    // is asked once per object, which keeps count and pairs in agreement: three pairs with one
    // declining send 2.
    std::vector<std::pair<Object*, Attribute*>> routed;
    for (const Link* c = Base::associations().first_link(); c; c = c->next)
        if (c->elem && c->elem->object && c->elem->object->enableRoute())
            routed.emplace_back(c->elem->object, c->elem->attribute);
    int n = static_cast<int>(routed.size());
    if (rc) rc = s.route(n);
    for (size_t i = 0; i < routed.size() && rc; ++i) rc = write_pair(s, routed[i].first, routed[i].second, true);
    s.refFlagOverride = saved;
    return rc;
}

template <class Object, class Attribute>
int RoutableAttributedList<Object, Attribute>::decodeFastPath(QxStream& s) {
    int peer = current_peer_version();
    // Without a known peer version the data is read in the current layout.
    if (peer == kNoPeerVersion) peer = kCurrentProtocolVersion;
    // Peers below 100 write no reference flag; read what they write.
    if (peer >= 100 && !s.route(referenceFlag)) {
        s.listUpdateMode = 1;
        return 0;
    }
    if (!s.route(s.listUpdateMode)) return 0;
    const int mode = s.listUpdateMode;
    if (mode == 0) clear_pairs();
    int expected = 0;
    if (peer < 200) {
        if (!s.route(expected)) return 0;
        if (expected < 1) return 1;
    }
    // From version 200 on the count is not consulted, and only the end key or a failure ends the
    // loop. Older peers send a count, and the loop stops after that many pairs.
    for (int read = 0; peer >= 200 || read < expected; ++read) {
        Element* key = nullptr;
        if (!Element::route_decode(s, key) || !key) return 0;
        if (StringElement::holds(key, ENDOFATTRIBUTEDLIST)) {
            Element::dispose(key);
            return 1;
        }
        // The fast path carries the object's sub-type between key and object. It must be read even
        // for a pair that will be dropped.
        int st = 0;
        int rc = s.route(st);
        if (rc) {
            Object* obj = find_match(key, mode);
            Attribute* attr = obj ? attribute_of(obj) : nullptr;
            if (!obj && mode == 2) {
                rc = skip_pair(s, key, true, st);
            } else {
                if (!obj) obj = adopt(key, attr);
                Attribute none;
                rc = obj && sub_type_matches(*obj, st) ? read_pair(s, obj, attr ? attr : &none, true) : 0;
            }
        }
        Element::dispose(key);
        if (!rc) return 0;
    }
    return 1;
}

template <class Object, class Attribute>
int RoutableAttributedList<Object, Attribute>::routeFastPath(QxStream& s) {
    return list_routing::route_fast_path(*this, s);
}
