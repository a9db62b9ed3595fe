// ContextList<Object>: the routable list of reference-counted contexts of one type.
#pragma once

#include <string>

#include "stream/Context.h"
#include "stream/QxStream.h"
#include "util/UiList.h"

// The key that ends a list on the wire, as a string element.
inline constexpr char ENDOFCONTEXTLIST[] = ".end of context list.";

// What a list's decoders may ask of the element type beyond its own
// operations. The model specialises this for the cluster type, whose lists
// with referenceFlag set resolve unmatched keys among the clusters the
// process already holds.
template <class Object>
struct ContextListTraits {
    static constexpr bool locates_references = false;
    // An existing object named by `key`, with one reference taken for the
    // caller; null when there is none.
    static Object* locate(Element* /*key*/) { return nullptr; }
};

// Holds pointers to contexts of type Object (a Context subclass with key(),
// matches(Element*), enableRoute() and sub_type()). The flags say whether an
// element taken out is deleted (owner), whether the elements are references
// to objects the receiver already holds (referenceFlag), and whether
// insertion and removal move a reference count (refCounting). Removal of a
// counted element gives the list's reference back, so an element dies when
// that was its last reference, also on an owning list; an uncounted element
// of an owning list is deleted.
//
// Two wire forms (see docs/wire.md): the tagged form through route() and
// the fast form through routeFastPath(), the latter in two variants chosen by
// the peer's protocol version. Decoding merges by the stream's list update
// mode: 0 replace, 1 update or add, 2 update only, others add. The receiving
// list takes the sender's reference flag but keeps its own owner flag: a
// peer never decides which of the receiver's elements are deleted. A decode
// creates only elements of type Object; any other type named by a peer, and
// any unknown type, fails the decode without leaving a new element behind.
//
// No lock of its own: the owning object or transaction serialises its use.
template <class Object>
class ContextList : public Context {
public:
    using cursor_t = typename UiList<Object>::cursor_t;

    ContextList() = default;
    ~ContextList() override;

    // Appends e (the cursor is left on its link); a non-null element then
    // gets actionOnInsert and, when counting, a reference.
    void insert_last(Object* e, cursor_t& cursor);
    void insert_last(Object* e) { insert_last(e, list.get_cur()); }
    // Takes every element out: actionOnDelete, then its reference back when
    // counting, else deletion when owning.
    void clearList();
    // Takes every element out with actionOnDelete and, when counting, its
    // reference back; never deletes on the list's own account. Resets the
    // cursor.
    void destroy(cursor_t& cursor);
    int count() const { return list.count; }

    virtual void actionOnInsert(Object*) {}
    virtual void actionOnDelete(Object*) {}
    [[nodiscard]] virtual int encodeFastPath(QxStream& s);
    [[nodiscard]] virtual int decodeFastPath(QxStream& s);
    [[nodiscard]] virtual int encodeFastPathToPreKelvane(QxStream& s);

    // 5003 owner and 5004 referenceFlag as new integer elements; any other
    // number is reported (2539-591) and gives null.
    Element* fetch(QX_Specification field) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    // 5003 and 5004 set the flags from the element's integer (a decode
    // sets only 5004: see decode); 5001 is a program error (the process
    // ends); any other number is reported (2539-592) and changes nothing.
    // The element is freed; the result is 1.
    int insert(QX_Specification field, Element* e) override;

    [[nodiscard]] int route_body(QxStream& s) override;
    [[nodiscard]] int encode(QxStream& s) override;
    [[nodiscard]] int decode(QX_Specification field, QxStream& s) override;
    [[nodiscard]] int routeFastPath(QxStream& s) override;

    int owner = 0;
    int referenceFlag = 0;
    bool refCounting = false;
    UiList<Object> list;

    // Signature labels of the members that move references.
    static const char* insertLabel();
    static const char* clearLabel();
    static const char* destroyLabel();
    static const char* decodeLabel();
    static const char* decodeFastPathLabel();
    static const char* insertFieldLabel();
    static const char* encodeLabel();

private:
    // The element counts as removed from the list (not unlinked here).
    void release_element(Object* e, const char* label);
    Object* find_match(Element* key, int mode);
    // An existing object for an unmatched key, appended with the locate
    // reference given back; null when the list does not resolve references.
    Object* locate_and_append(Element* key, int mode, const char* label);
    int write_entry(QxStream& s, Object* e, bool fast);
    int write_flags(QxStream& s, int saved_ref_override, bool with_ref_flag);
};

#include "stream/ContextList_impl.h"
