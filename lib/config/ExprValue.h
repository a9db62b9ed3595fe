// Values of the expression language: integers, floats, texts and text lists.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "util/String.h"

// One value. Integers are 64-bit; comparisons and the logical operators
// yield the integers 0 and 1. A list is what a context answers for a
// multi-valued variable (a machine's Feature list); `==` and `!=` against a
// text test membership, every other operator refuses a list.
class ExprValue {
public:
    enum class Type : uint8_t { Integer, Float, String, List };

    ExprValue() = default;
    static ExprValue integer(int64_t v) {
        ExprValue x;
        x.i_ = v;
        return x;
    }
    static ExprValue floating(double v) {
        ExprValue x;
        x.type_ = Type::Float;
        x.d_ = v;
        return x;
    }
    static ExprValue text(const string& v) {
        ExprValue x;
        x.type_ = Type::String;
        x.s_ = v;
        return x;
    }
    static ExprValue list(std::vector<string> v) {
        ExprValue x;
        x.type_ = Type::List;
        x.list_ = std::move(v);
        return x;
    }

    // Turn the value into a number in place (the evaluator's inner loop).
    void set_integer(int64_t v) {
        type_ = Type::Integer;
        i_ = v;
    }
    void set_float(double v) {
        type_ = Type::Float;
        d_ = v;
    }

    Type type() const { return type_; }
    bool is_number() const { return type_ == Type::Integer || type_ == Type::Float; }
    int64_t as_integer() const { return i_; }
    double as_float() const { return type_ == Type::Float ? d_ : static_cast<double>(i_); }
    const string& as_text() const { return s_; }
    const std::vector<string>& as_list() const { return list_; }

    // For messages: 42, 1.5, "text", { "a" "b" }.
    string describe() const;
    static const char* type_name(Type t);

private:
    Type type_ = Type::Integer;
    int64_t i_ = 0;
    double d_ = 0.0;
    string s_;
    std::vector<string> list_;
};

// A float as the shortest text that reads back to the same double, always
// with a '.' or an exponent so that it reads back as a float.
string expr_float_text(double v);
// A text literal with its quotes; '"' and '\\' are escaped with '\\'.
string expr_quoted_text(const string& v);
