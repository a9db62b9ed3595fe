// Values of the expression language.
#include "config/ExprValue.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Renders expression values as text: describe picks the form by the type tag and uses the float
// and quoting helpers, so that list elements are escaped just like single texts.
string expr_float_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[40];
    // Tries 15 digits first, so 0.1 prints as "0.1", while the sum 0.1 + 0.2 needs all 17. At 17
    // digits a double always reads back exactly.
    for (int prec = 15; prec <= 17; ++prec) {
        snprintf(buf, sizeof buf, "%.*g", prec, v);
        if (strtod(buf, nullptr) == v) break;
    }
    // Without this, 3.0 would print as "3" and read back as an integer.
    if (!strpbrk(buf, ".eE")) strcat(buf, ".0");
    return buf;
}

string expr_quoted_text(const string& v) {
    string out("\"");
    for (int i = 0; i < v.length(); ++i) {
        char c = v[i];
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

const char* ExprValue::type_name(Type t) {
    switch (t) {
    case Type::Integer: return "integer";
    case Type::Float: return "float";
    case Type::String: return "string";
    case Type::List: return "list";
    }
    return "?";
}

string ExprValue::describe() const {
    switch (type_) {
    case Type::Integer: return string::format("%" PRId64, i_);
    case Type::Float: return expr_float_text(d_);
    case Type::String: return expr_quoted_text(s_);
    case Type::List: {
        string out("{");
        for (const string& e : list_) {
            out += ' ';
            out += expr_quoted_text(e);
        }
        out += " }";
        return out;
    }
    }
    return "?";
}
