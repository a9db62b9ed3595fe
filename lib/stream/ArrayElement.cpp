// Array elements.
#include "stream/ArrayElement.h"

#include <cassert>

// Carries an array through a stream as one element: the entry type fixed at construction picks
// which of the three vectors to_vector copies out and route_body routes.
ArrayElement::ArrayElement(int entry_type) : entry_type_(entry_type) {
    assert(valid_entry_type(entry_type));
}

// A vector of another entry type makes the cast null, so v stays untouched and the answer is 0;
// 64-bit entries are not narrowed into an int vector.
int ArrayElement::to_vector(GenericVector& v) {
    switch (entry_type_) {
    case QX_INTEGER:
        if (auto* t = dynamic_cast<SimpleVector<int>*>(&v)) {
            *t = ints;
            return 1;
        }
        break;
    case QX_INT64:
        if (auto* t = dynamic_cast<SimpleVector<int64_t>*>(&v)) {
            *t = int64s;
            return 1;
        }
        break;
    case QX_STRING:
        if (auto* t = dynamic_cast<SimpleVector<string>*>(&v)) {
            *t = strings;
            return 1;
        }
        break;
    }
    return 0;
}

Element* ArrayElement::copy() {
    auto* a = new ArrayElement(entry_type_);
    a->ints = ints;
    a->int64s = int64s;
    a->strings = strings;
    return a;
}

void ArrayElement::clear() {
    ints.clear();
    int64s.clear();
    strings.clear();
}

int ArrayElement::route_body(QxStream& s) {
    switch (entry_type_) {
    case QX_INTEGER:
        return ints.route(s);
    case QX_INT64:
        return int64s.route(s);
    case QX_STRING:
        return strings.route(s);
    }
    return 0;
}
