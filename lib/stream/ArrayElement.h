// ArrayElement: an element holding an array of integers, 64-bit integers or strings.
#pragma once

#include <cstdint>

#include "stream/Element.h"
#include "stream/Vector.h"

// Type QX_ARRAY; the sub-type is the entry type (QX_INTEGER, QX_INT64 or
// QX_STRING), so an integer array is never taken for the integer element
// that ends a stream. The body is the Vector form of the entries.
class ArrayElement : public Element {
public:
    // entry_type must satisfy valid_entry_type.
    explicit ArrayElement(int entry_type);

    int type() const override { return QX_ARRAY; }
    int sub_type() const override { return entry_type_; }
    const char* type_name() const override { return "Array"; }
    // Copies the entries into a SimpleVector of the same entry type.
    int to_vector(GenericVector& v) override;
    Element* copy() override;
    void clear() override;
    [[nodiscard]] int route_body(QxStream& s) override;

    static bool valid_entry_type(int t) { return t == QX_INTEGER || t == QX_INT64 || t == QX_STRING; }
    int entry_type() const { return entry_type_; }

    // The entries of the entry type; the other two stay empty.
    Vector<int> ints;
    Vector<int64_t> int64s;
    Vector<string> strings;

private:
    int entry_type_;
};
