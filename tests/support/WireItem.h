// WireItem: a small keyed context with two tagged fields and a fast body, the list element of the wire benchmark,
// the stream fuzz target and (as FakeItem) the stream tests.
#pragma once

#include "stream/Context.h"
#include "stream/ContextList.h"
#include "stream/QxStream.h"
#include "stream/ValueElement.h"

namespace qxtest {

class WireItem : public Context {
public:
    static constexpr int kSubType = 9001;
    static constexpr QX_Specification kName = static_cast<QX_Specification>(9101);
    static constexpr QX_Specification kValue = static_cast<QX_Specification>(9102);

    int sub_type() const override { return kSubType; }
    virtual Element* key() { return Element::allocate_string(name); }
    virtual int matches(Element* k) { return StringElement::holds(k, name.c_str()); }
    virtual int enableRoute() { return 1; }
    int encode(QxStream& s) override { return route_variable(s, kName) && route_variable(s, kValue); }
    Element* fetch(QX_Specification f) override {
        if (f == kName) return Element::allocate_string(name);
        if (f == kValue) return Element::allocate_int(value);
        return Context::fetch(f);
    }
    // A context value is do_insert's to keep or drop: neither field keeps one.
    int do_insert(QX_Specification f, Element* e) override {
        if (f != kName && f != kValue) return Context::do_insert(f, e);
        int rc = 1;
        if (f == kName) {
            if (e) e->to_string(name);
        } else {
            rc = e ? e->to_int(value) : 0;
        }
        Element::dispose(dynamic_cast<Context*>(e));
        return rc;
    }
    int routeFastPath(QxStream& s) override { return s.route(name) && s.route(value); }
    static Context* create() { return new WireItem; }

    string name;
    int value = 0;
};

// Appends `n` items to `list`, named by `format` (with the item's number)
// and valued by their number.
template <class T>
void fill_items(ContextList<T>& list, int n, const char* format) {
    for (int i = 0; i < n; ++i) {
        T* it = new T;
        it->name = string::format(format, i);
        it->value = i;
        list.insert_last(it);
    }
}

}  // namespace qxtest
