// RoutableAttributedList<Object, Attribute>: an attributed list that travels on a stream.
#pragma once

#include <string>

#include "stream/Context.h"
#include "stream/QxStream.h"
#include "util/AttributedList.h"

// The key that ends an attributed list on the wire, as a string element.
inline constexpr char ENDOFATTRIBUTEDLIST[] = ".end of attributed list.";

// How a decoder finds the object a key names when the list does not hold it:
// with the reference flag set among the objects the process holds (locate,
// which gives one reference to the caller), otherwise a new object made from
// the key (allocate). The model specialises these for its machine type.
template <class Object>
struct AttributedListTraits {
    static Object* locate(Element* /*key*/) { return nullptr; }
    static Object* allocate(Element* /*key*/) {
        if constexpr (std::is_default_constructible_v<Object>)
            return new Object;
        else
            return nullptr;
    }
};

// Pairs of an object (key(), matches(Element*), enableRoute(), sub_type(),
// route, routeFastPath) with its attribute (route, routeFastPath), both
// reference-counted contexts. The list holds one reference on each object and
// each attribute it keeps: pairs enter through insert_last here, and removal
// gives both back (the attribute first). A pair without an attribute is
// written with an empty one, so readers stay in step.
//
// Wire forms as for ContextList (see docs/wire.md) with the field numbers
// 2003 reference flag, 2002 update mode and 2001 pairs, and the end key
// ".end of attributed list."; each pair is key, object, attribute. No lock
// of its own: the owner serialises its use.
template <class Object, class Attribute>
class RoutableAttributedList : public Context, public AttributedList<Object, Attribute> {
public:
    using Base = AttributedList<Object, Attribute>;
    using Link = typename Base::Link;

    RoutableAttributedList() = default;
    ~RoutableAttributedList() override;

    // Appends a pair, taking one reference on obj and on attr (either may be
    // null); the cursor is left on it.
    void insert_last(Object* obj, Attribute* attr, Link*& cursor);
    void insert_last(Object* obj, Attribute* attr) {
        Link* c = nullptr;
        insert_last(obj, attr, c);
    }
    // Removes obj's pair and gives both references back; 0 when absent.
    int remove(Object& obj);
    // Removes every pair, giving the references back.
    void clear_pairs();

    // 2003: the reference flag as a new integer element; others are traced
    // and give null.
    Element* fetch(QX_Specification field) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    // 2003 sets the reference flag; others are ignored. Frees e; 1.
    int insert(QX_Specification field, Element* e) override;

    [[nodiscard]] int route_body(QxStream& s) override;
    [[nodiscard]] int encode(QxStream& s) override;
    [[nodiscard]] int decode(QX_Specification field, QxStream& s) override;
    [[nodiscard]] int routeFastPath(QxStream& s) override;
    [[nodiscard]] int encodeFastPath(QxStream& s);
    [[nodiscard]] int decodeFastPath(QxStream& s);
    [[nodiscard]] int encodeFastPathToPreKelvane(QxStream& s);

    int referenceFlag = 0;

    static const char* pairLabel();
    static const char* unpairLabel();
    static const char* decodeLabel();
    static const char* encodeLabel();
    static const char* fetchLabel();

private:
    Object* find_match(Element* key, int mode);
    // The object for a key the list does not hold, with a pair appended for
    // it; null when none can be had.
    Object* adopt(Element* key, Attribute*& attr);
    int write_pair(QxStream& s, Object* obj, Attribute* attr, bool fast);
    int read_pair(QxStream& s, Object* obj, Attribute* attr, bool fast);
    // Reads and drops a pair; on the fast path the sub-type the peer named
    // must be the object's.
    int skip_pair(QxStream& s, Element* key, bool fast, int sent_sub_type = 0);
    static bool sub_type_matches(const Object& obj, int sent);
    Attribute* attribute_of(Object* obj);
};

#include "stream/RoutableAttributedList_impl.h"
