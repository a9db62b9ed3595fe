// Context: a composite, reference-counted element with numbered fields.
#pragma once

#include <atomic>

#include "stream/Element.h"
#include "stream/QxTypes.h"

class NameRef;

// Tagged wire form (the body after the type words QX_CONTEXT and the
// sub-type): pairs of an XDR int field number and that field's element, as
// encode() writes them, closed by the field number QX_END_OF_FIELDS. Fields
// whose decode() reads a payload of its own (a list's elements) are followed
// by that payload instead of one element.
//
// Reference counts: the creator takes the first reference; rel_ref to 0
// deletes the object; below 0 ends the process. The count has its own lock.
class Context : public Element {
public:
    Context() = default;
    ~Context() override;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    int type() const override { return QX_CONTEXT; }
    int sub_type() const override { return QX_CONTEXT; }
    const char* type_name() const override { return "Context"; }
    // Contexts live by their owners and reference counts, never by deallocate.
    void deallocate() override {}
    void clear() override {}
    [[nodiscard]] int route_body(QxStream& s) override;

    // Writes every field with route_variable; the base has none.
    [[nodiscard]] virtual int encode(QxStream& s);
    // Reads the element of one field and hands it to insert.
    [[nodiscard]] virtual int decode(QX_Specification field, QxStream& s);
    // A field's value as an element for route_variable (the caller frees it
    // with deallocate); null for a field this class does not have.
    virtual Element* fetch(QX_Specification field);
    virtual Element* fetch(const char* name);
    // Stores a decoded field through do_insert, then frees a value element
    // whatever do_insert answered; its result. A context value belongs to
    // do_insert: kept by the subclass that knows the field, else disposed of
    // by the base.
    virtual int insert(QX_Specification field, Element* e);
    // Stores one field; the base ignores fields it does not know (a newer
    // peer's), disposing of an unreferenced context value, and answers 1.
    virtual int do_insert(QX_Specification field, Element* e);
    virtual int verify_content() { return 1; }
    virtual void do_init() {}
    // The fast form: fixed order, no field numbers; the base writes nothing.
    [[nodiscard]] virtual int routeFastPath(QxStream&) { return 1; }
    virtual int fetch_reference(NameRef*) { return 0; }
    // Labels name the caller for subclasses' traces; these members trace nothing.
    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref();
    // Held around the body while the context is routed; the base locks nothing.
    virtual void contextLock(QxStream*) {}
    virtual void contextReadLock(QxStream*) {}
    virtual void contextUnLock(QxStream*) {}

    // Writes the field number and the element that fetch gives (freed after).
    [[nodiscard]] int route_variable(QxStream& s, QX_Specification field);

    // An empty context of the sub-type through the registered allocators.
    static Context* allocate_context(int type);

private:
    // Counted without a mutex: a lock and an unlock per count were a cost
    // of every hand-over of a model object.
    std::atomic<int> ref_count_{0};
};
