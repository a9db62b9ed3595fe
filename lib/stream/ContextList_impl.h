// Member bodies of ContextList<Object>; included by ContextList.h only.
#pragma once

#include <vector>

#include "log/Log.h"
#include "log/QxExcept.h"
#include "stream/ListRouting.h"
#include "stream/TypeLabel.h"

namespace context_list_detail {

// For the signature "int ContextList<Object>::encode(QxStream&)" and an object label X this gives
// that text followed by " [with Object = X]".
inline std::string label(const char* signature, const std::string& object) {
    return std::string(signature) + " [with Object = " + object + "]";
}

}  // namespace context_list_detail

// The string is a function-local static, built on the first call for each Object type, so the
// returned pointer stays valid after the call and can be handed on as a reference label.
#define QX_CTXLIST_LABEL(name, text)                                                               \
    template <class Object>                                                                        \
    const char* ContextList<Object>::name() {                                                      \
        static const std::string l = context_list_detail::label(text, qx_type_label<Object>());    \
        return l.c_str();                                                                          \
    }

QX_CTXLIST_LABEL(insertLabel, "void ContextList<Object>::insert_last(Object*, typename UiList<Element>::cursor_t&)")
QX_CTXLIST_LABEL(clearLabel, "void ContextList<Object>::clearList()")
QX_CTXLIST_LABEL(destroyLabel, "void ContextList<Object>::destroy(typename UiList<Element>::cursor_t&)")
QX_CTXLIST_LABEL(decodeLabel, "int ContextList<Object>::decode(QX_Specification, QxStream&)")
QX_CTXLIST_LABEL(decodeFastPathLabel, "int ContextList<Object>::decodeFastPath(QxStream&)")
QX_CTXLIST_LABEL(insertFieldLabel, "int ContextList<Object>::insert(QX_Specification, Element*)")
QX_CTXLIST_LABEL(encodeLabel, "int ContextList<Object>::encode(QxStream&)")

#undef QX_CTXLIST_LABEL

template <class Object>
ContextList<Object>::~ContextList() {
    // Done in the destructor body because releasing needs list, refCounting and owner, which are
    // still alive here.
    clearList();
}

// A null pointer still goes into the list but gets neither hook nor reference, which is why the
// walks over the list test each element for null.
template <class Object>
void ContextList<Object>::insert_last(Object* e, cursor_t& cursor) {
    list.insert_last(e, cursor);
    if (!e) return;
    actionOnInsert(e);
    if (refCounting) e->get_ref(insertLabel());
}

// The hook runs first because the object may be gone after the release. Reference counting takes
// precedence over ownership: with both flags set the list only drops its reference, and with
// neither set the element is left to its other holders.
template <class Object>
void ContextList<Object>::release_element(Object* e, const char* label) {
    actionOnDelete(e);
    if (refCounting)
        e->rel_ref(label);
    else if (owner)
        delete e;
}

template <class Object>
void ContextList<Object>::clearList() {
    // Each element is unlinked before it is released, so the list never holds a pointer to an
    // object that its release has just freed.
    while (list.count > 0) {
        Object* e = list.delete_first();
        if (e) release_element(e, clearLabel());
    }
}

template <class Object>
void ContextList<Object>::destroy(cursor_t& cursor) {
    while (list.count > 0) {
        Object* e = list.delete_first();
        if (!e) continue;
        // The hook comes before the reference is dropped, since that reference may be the last
        // one.
        actionOnDelete(e);
        if (refCounting) e->rel_ref(destroyLabel());
    }
    list.destroy(cursor);
}

// Each answer is a newly allocated integer element holding a copy of the flag, so later changes to
// the list don't show in it. An unknown field is logged and gives null.
template <class Object>
Element* ContextList<Object>::fetch(QX_Specification field) {
    switch (field) {
    case QX_CTXLIST_OWNER:
        return Element::allocate_int(owner);
    case QX_CTXLIST_REFERENCE_FLAG:
        return Element::allocate_int(referenceFlag);
    default:
        dprintfx(D_ALWAYS | D_CATALOG, 0, 32, 8, "%s: 2539-591 %s (%d) not recognized by fetch()\n", dprintf_command(),
                 specification_name(field), static_cast<int>(field));
        return nullptr;
    }
}

// Takes over the element: it is disposed of on the way out whether or not its value was used, so a
// caller must not touch it afterwards. A null or non-integer element leaves the flag as it was,
// and an unknown field still answers 1.
template <class Object>
int ContextList<Object>::insert(QX_Specification field, Element* e) {
    int v = 0;
    switch (field) {
    case QX_CTXLIST_OWNER:
        if (e && e->to_int(v)) owner = v;
        break;
    case QX_CTXLIST_REFERENCE_FLAG:
        if (e && e->to_int(v)) referenceFlag = v;
        break;
    case QX_CTXLIST_ELEMENTS:
        QX_EXCEPT("%s: the elements of a context list are never set through insert", insertFieldLabel());
    default:
        // Through the log only: a peer's unknown fields must not flood standard error.
        dprintfx(D_ALWAYS | D_CATALOG, 0, 32, 9, "%s: 2539-592 %s (%d) not recognized by insert()\n", dprintf_command(),
                 specification_name(field), static_cast<int>(field));
        break;
    }
    Element::dispose(e);
    return 1;
}

// On decoding, the stream gets back the update mode it had before this list, even after a failure.
// If the surrounding list runs in mode 2 and this one receives mode 0, the stream holds 2 again
// afterwards.
template <class Object>
int ContextList<Object>::route_body(QxStream& s) {
    return list_routing::keeping_update_mode(s, [&] { return Context::route_body(s); });
}

// Key first, then the sub-type on the fast path, then the body: the decoders read in this same
// order. On the ordinary path route() writes the type words itself, so the key is followed
// directly by the element.
template <class Object>
int ContextList<Object>::write_entry(QxStream& s, Object* e, bool fast) {
    if (!list_routing::write_key(s, e, fast)) return 0;
    // The lock is taken only after the key is out, so the early return above has nothing to
    // unlock; a failed body still reaches the unlock below.
    e->contextReadLock(&s);
    int rc = fast ? e->routeFastPath(s) : e->route(s);
    e->contextUnLock(&s);
    return rc;
}

template <class Object>
int ContextList<Object>::encode(QxStream& s) {
    using namespace list_routing;
    int saved = s.refFlagOverride;
    // The override found on the stream is meant for this list alone. Setting 2 while the entries
    // are written makes lists nested in them send their own reference flags; ownerOverride is not
    // reset and so reaches them too.
    s.refFlagOverride = 2;
    // A failed reference flag only keeps the list's own owner flag back.
    bool ref_ok = true;
    if (!peer_below(100)) {
        if (saved == 2)
            ref_ok = route_variable_traced(*this, s, QX_CTXLIST_REFERENCE_FLAG, encodeLabel()) != 0;
        else
            ref_ok = write_field_int(s, QX_CTXLIST_REFERENCE_FLAG, saved != 0) != 0;
    }
    if (s.ownerOverride == 2) {
        if (ref_ok) (void)route_variable_traced(*this, s, QX_CTXLIST_OWNER, encodeLabel());
    } else {
        (void)write_field_int(s, QX_CTXLIST_OWNER, s.ownerOverride != 0);
    }
    // The mode has to precede the elements, because the receiver clears its list when a mode of 0
    // arrives and matches keys by the mode it has stored.
    int rc = write_field_int(s, QX_CTXLIST_UPDATE_MODE, s.listUpdateMode);
    int elements = QX_CTXLIST_ELEMENTS;
    (void)s.route(elements);
    for (cursor_t c = list.first_link(); c && rc; c = c->next) {
        Object* e = c->elem;
        // Skipped elements leave no trace on the stream; a null key there would make the
        // receiver's decode fail.
        if (!e || !e->enableRoute()) continue;
        rc = write_entry(s, e, false);
    }
    if (rc) rc = write_end(s, ENDOFCONTEXTLIST);
    s.refFlagOverride = saved;
    return rc;
}

template <class Object>
Object* ContextList<Object>::find_match(Element* key, int mode) {
    // Only modes 1 and 2 update existing elements. The scan returns the first match, and in mode 1
    // it also sees entries added earlier in the same message, so a repeated key updates that entry
    // instead of adding a second.
    if (mode != 1 && mode != 2) return nullptr;
    for (cursor_t c = list.first_link(); c; c = c->next)
        if (c->elem && c->elem->matches(key)) return c->elem;
    return nullptr;
}

template <class Object>
Object* ContextList<Object>::locate_and_append(Element* key, int mode, const char* label) {
    // With if constexpr the branch that calls locate() is not instantiated for types whose traits
    // say they don't locate references, so those traits need not provide it.
    if constexpr (!ContextListTraits<Object>::locates_references) {
        (void)key;
        (void)mode;
        (void)label;
        return nullptr;
    } else {
        // Mode 2 never adds elements, so nothing is looked up for it.
        if (mode == 2 || !referenceFlag) return nullptr;
        Object* found = ContextListTraits<Object>::locate(key);
        if (!found) return nullptr;
        // Inserting first lets a counting list take its own reference before one is given up
        // below; in the other order the object could lose its last reference. The result is
        // already in the list, so callers decode into it and don't insert it again.
        insert_last(found);
        found->rel_ref(label);
        return found;
    }
}

template <class Object>
int ContextList<Object>::decode(QX_Specification field, QxStream& s) {
    switch (field) {
    case QX_CTXLIST_OWNER: {
        // The sender's owner flag describes the sender's list. Who deletes
        // the elements of this one is its owning class's choice: taking the
        // peer's word would leak what this decode creates (owner cleared)
        // or delete what others hold (owner set).
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return 0;
        Element::dispose(e);
        return 1;
    }
    case QX_CTXLIST_UPDATE_MODE: {
        int mode = 0;
        if (!list_routing::read_int_field(s, mode)) return 0;
        s.listUpdateMode = mode;
        // Emptied as soon as the mode arrives, so that the elements that follow build the list
        // anew.
        if (mode == 0) clearList();
        return 1;
    }
    case QX_CTXLIST_ELEMENTS: {
        const int mode = s.listUpdateMode;
        // route_decode asks this about the still empty element, so one of the wrong class is
        // refused before its body is read.
        bool (*accept)(const Element*) = [](const Element* x) { return dynamic_cast<const Object*>(x) != nullptr; };
        for (;;) {
            Element* key = nullptr;
            if (!Element::route_decode(s, key) || !key) return 0;
            if (StringElement::holds(key, ENDOFCONTEXTLIST)) {
                Element::dispose(key);
                return 1;
            }
            Object* match = find_match(key, mode);
            if (!match) match = locate_and_append(key, mode, decodeLabel());
            Element* body = match;
            // With a match the stream's element is decoded into the listed object and must have
            // the same type. Without one, body is null and a new element is made, which
            // route_decode frees itself if it fails.
            int rc = Element::route_decode(s, body, match ? nullptr : accept);
            Element::dispose(key);
            if (!rc) return 0;
            if (match) continue;
            auto* fresh = dynamic_cast<Object*>(body);
            if (!fresh) {
                Element::dispose(body);   // a null body on the stream
                return 0;
            }
            // In mode 2 an entry without a match was decoded only to move the stream past its
            // bytes, so it is dropped here.
            if (mode == 2)
                delete fresh;
            else
                insert_last(fresh);
        }
    }
    default:
        return Context::decode(field, s);
    }
}

template <class Object>
int ContextList<Object>::write_flags(QxStream& s, int saved, bool with_ref_flag) {
    int rc = 1;
    if (with_ref_flag) {
        // An override of 0 sends 0, an override of 2 sends referenceFlag, and any other value
        // sends 1.
        int ref = list_routing::sent_reference_flag(saved, referenceFlag);
        rc = s.route(ref);
    }
    int own = s.ownerOverride == 2 ? owner : (s.ownerOverride != 0);
    if (rc) rc = s.route(own);
    int mode = s.listUpdateMode;
    if (rc) rc = s.route(mode);
    return rc;
}

template <class Object>
int ContextList<Object>::encodeFastPath(QxStream& s) {
    // Peers below 200 expect a count before the entries instead of an end mark after them.
    if (list_routing::peer_below(200)) return encodeFastPathToPreKelvane(s);
    int saved = s.refFlagOverride;
    s.refFlagOverride = 2;
    int rc = write_flags(s, saved, true);
    for (cursor_t c = list.first_link(); c && rc; c = c->next) {
        Object* e = c->elem;
        if (!e || !e->enableRoute()) continue;
        rc = write_entry(s, e, true);
    }
    if (rc) rc = list_routing::write_end(s, ENDOFCONTEXTLIST);
    s.refFlagOverride = saved;
    return rc;
}

template <class Object>
int ContextList<Object>::encodeFastPathToPreKelvane(QxStream& s) {
    int saved = s.refFlagOverride;
    s.refFlagOverride = 2;
    int rc = write_flags(s, saved, !list_routing::peer_below(100));
    // The count goes out before the entries, so the elements to be sent are gathered first. Of
    // five elements with one null and one not enabled for routing, n is 3 and exactly three
    // entries follow.
    std::vector<Object*> routed;
    for (cursor_t c = list.first_link(); c; c = c->next)
        if (c->elem && c->elem->enableRoute()) routed.push_back(c->elem);
    if (rc) {
        int n = static_cast<int>(routed.size());
        rc = s.route(n);
    }
    for (size_t i = 0; i < routed.size() && rc; ++i) rc = write_entry(s, routed[i], true);
    s.refFlagOverride = saved;
    return rc;
}

template <class Object>
int ContextList<Object>::decodeFastPath(QxStream& s) {
    int peer = current_peer_version();
    // An unknown peer is read as a current one: reference flag present, entries closed by an end
    // mark.
    if (peer == kNoPeerVersion) peer = kCurrentProtocolVersion;
    // Peers below 100 write no reference flag; read what they write. The
    // sender's owner flag is read and dropped (see decode).
    int sent_owner = 0;
    if ((peer >= 100 && !s.route(referenceFlag)) || !s.route(sent_owner)) {
        s.listUpdateMode = 1;
        return 0;
    }
    s.listUpdateMode = 1;
    if (!s.route(s.listUpdateMode)) return 0;
    // Copied because an entry read below may hold a fast-path list of its own, which overwrites
    // the stream's mode; this list must keep matching by the mode it was sent.
    const int mode = s.listUpdateMode;
    if (mode == 0) clearList();
    int expected = 0;
    if (peer < 200) {
        if (!s.route(expected)) return 0;
        if (expected <= 0) return 1;
    }
    // From version 200 on, only the end mark or a failure ends the loop. Older peers are read by
    // count: with expected at 3, three entries are read, matched ones included.
    for (int read = 0; peer >= 200 || read < expected; ++read) {
        Element* key = nullptr;
        if (!Element::route_decode(s, key) || !key) return 0;
        if (StringElement::holds(key, ENDOFCONTEXTLIST)) {
            Element::dispose(key);
            return 1;
        }
        int st = 0;
        // The sub-type is read even when a match turns up later, since it always stands between
        // key and body here.
        if (!s.route(st)) {
            Element::dispose(key);
            return 0;
        }
        Object* match = find_match(key, mode);
        if (!match) match = locate_and_append(key, mode, decodeFastPathLabel());
        Element::dispose(key);
        if (match) {
            if (!match->routeFastPath(s)) return 0;
            continue;
        }
        // The fast-path body carries no type words, so the sub-type read above decides what to
        // build. If the cast fails, the object is deleted through the pointer it was made with.
        Context* made = Context::allocate_context(st);
        auto* fresh = dynamic_cast<Object*>(made);
        if (!fresh) {
            dprintfx(D_ROUTE, 0, "%s: sub-type %d (%s) cannot join a list of %s.\n", dprintf_command(), st,
                     type_to_string(st), qx_type_label<Object>().c_str());
            delete made;
            return 0;
        }
        // The new object joins the list only once fully read, so a failure can delete it without
        // touching the list.
        if (!fresh->routeFastPath(s)) {
            delete fresh;
            return 0;
        }
        if (mode == 2)
            delete fresh;
        else
            insert_last(fresh);
    }
    return 1;
}

template <class Object>
int ContextList<Object>::routeFastPath(QxStream& s) {
    return list_routing::route_fast_path(*this, s);
}
