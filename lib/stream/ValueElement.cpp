// Value elements: bodies and conversions.
#include "stream/ValueElement.h"

#include <climits>

#include "stream/QxStream.h"

// Gives the value elements their text and stream forms. The route_body methods hand the member
// itself to the stream's route(), so one call both writes and reads it.
string& IntElement::to_string(string& s) {
    s = string::format("%d", value);
    return s;
}

int IntElement::route_body(QxStream& s) { return s.route(value); }

string& Int64Element::to_string(string& s) {
    s = string::format("%lld", static_cast<long long>(value));
    return s;
}

// A value outside the int range gives 0 and leaves v untouched: 2147483647 converts, 2147483648
// does not.
int Int64Element::to_int(int& v) {
    if (value < INT_MIN || value > INT_MAX) return 0;
    v = static_cast<int>(value);
    return 1;
}

int Int64Element::route_body(QxStream& s) { return s.route(value); }

string& FloatElement::to_string(string& s) {
    s = string::format("%g", value);
    return s;
}

int FloatElement::route_body(QxStream& s) { return s.route(value); }

int StringElement::route_body(QxStream& s) { return s.route(value); }

// A null element gives false, since the cast of null is null.
bool StringElement::holds(const Element* e, const char* text) {
    auto* str = dynamic_cast<const StringElement*>(e);
    return str && str->type() == QX_STRING && str->value == text;
}
