// List of (object, attribute) associations, searched circularly from a cursor.
#pragma once

#include "util/UiList.h"

// Pairs each object with the attribute that describes the object's part in
// the list's owner (a node's machines with each machine's usage, a cluster's
// remote clusters with their usage). Owns its association records only: the
// objects and the attributes belong to the caller, who gets the attribute
// back when an association is removed. No lock: the owner's lock guards it.
// The stream form (the Context base and routing) joins in the stream layer.
template <class Object, class Attribute>
class AttributedList {
public:
    class AttributedAssociation {
    public:
        AttributedAssociation(Object* o, Attribute* a) : object(o), attribute(a) {}
        Object* object;
        Attribute* attribute;
    };

    using Link = UiLink<AttributedAssociation>;

    AttributedList() = default;
    AttributedList(const AttributedList&) = delete;
    AttributedList& operator=(const AttributedList&) = delete;
    virtual ~AttributedList() { destroy(); }

    int count() const { return list.count; }

    // Appends an association of obj with attr; the cursor is left on it.
    void insert_last(Object* obj, Attribute* attr, Link*& cursor) {
        list.insert_last(new AttributedAssociation(obj, attr), cursor);
    }
    void insert_last(Object* obj, Attribute* attr) {
        Link* c = nullptr;
        insert_last(obj, attr, c);
    }

    // The attribute of the association at the cursor; null when there is none.
    static Attribute* attribute(const Link* cursor) {
        return cursor != nullptr && cursor->elem != nullptr ? cursor->elem->attribute : nullptr;
    }
    static Object* object(const Link* cursor) {
        return cursor != nullptr && cursor->elem != nullptr ? cursor->elem->object : nullptr;
    }

    // Removes the first association holding obj and returns its attribute,
    // which the caller now owns; null when obj is not in the list.
    Attribute* remove(Object& obj) {
        Link* c = nullptr;
        if (!find(obj, c)) return nullptr;
        AttributedAssociation* a = c->elem;
        list.delete_next(c);
        Attribute* attr = a->attribute;
        delete a;
        return attr;
    }

    // Frees every association record; objects and attributes are untouched.
    void destroy() {
        while (list.count > 0) delete list.delete_first();
        list.destroy();
    }

    // 1 when an association holds exactly obj (pointer identity), with the
    // cursor left on its link; 0 otherwise, with the cursor back on the link
    // the search started from. The search starts at the cursor (the head when
    // the cursor is null or its link holds no association) and wraps once
    // past the tail, so nearby lookups are cheap. An empty list gives 0 and
    // leaves the cursor alone. The cursor must be null or a link of this list.
    int find(Object& obj, Link*& cursor) const {
        if (list.count == 0) return 0;
        if (cursor == nullptr || cursor->elem == nullptr) cursor = list.first_link();
        const Link* start = cursor;
        if (start->elem != nullptr && start->elem->object == &obj) return 1;
        for (;;) {
            // Past the tail the walk wraps to the head.
            if (cursor == list.last_link()) cursor = nullptr;
            list.next(cursor);
            if (cursor == start) return 0;
            if (cursor->elem != nullptr && cursor->elem->object == &obj) return 1;
        }
    }

    // The association records in order, for walking with a cursor.
    const UiList<AttributedAssociation>& associations() const { return list; }

private:
    UiList<AttributedAssociation> list;
};
