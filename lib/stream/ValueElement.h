// The plain value elements: integer, 64-bit integer, float and string.
#pragma once

#include <cstdint>

#include "stream/Element.h"

// Integer element (QX_INTEGER): also the marker that ends job and query
// streams; an integer array is an ArrayElement, never of this type.
class IntElement : public Element {
public:
    explicit IntElement(int v = 0) : value(v) {}
    int type() const override { return QX_INTEGER; }
    string& to_string(string& s) override;
    int to_int(int& v) override { v = value; return 1; }
    int to_int64(int64_t& v) override { v = value; return 1; }
    int to_float(double& v) override { v = value; return 1; }
    Element* copy() override { return new IntElement(value); }
    void clear() override { value = 0; }
    [[nodiscard]] int route_body(QxStream& s) override;

    int value;
};

class Int64Element : public Element {
public:
    explicit Int64Element(int64_t v = 0) : value(v) {}
    int type() const override { return QX_INT64; }
    string& to_string(string& s) override;
    // Only values that fit an int convert.
    int to_int(int& v) override;
    int to_int64(int64_t& v) override { v = value; return 1; }
    int to_float(double& v) override { v = static_cast<double>(value); return 1; }
    Element* copy() override { return new Int64Element(value); }
    void clear() override { value = 0; }
    [[nodiscard]] int route_body(QxStream& s) override;

    int64_t value;
};

class FloatElement : public Element {
public:
    explicit FloatElement(double v = 0) : value(v) {}
    int type() const override { return QX_FLOAT; }
    string& to_string(string& s) override;
    int to_float(double& v) override { v = value; return 1; }
    Element* copy() override { return new FloatElement(value); }
    void clear() override { value = 0; }
    [[nodiscard]] int route_body(QxStream& s) override;

    double value;
};

// String element (QX_STRING): keys of named objects and the end keys of
// routed lists.
class StringElement : public Element {
public:
    StringElement() = default;
    explicit StringElement(const string& v) : value(v) {}
    int type() const override { return QX_STRING; }
    string& to_string(string& s) override { s = value; return s; }
    Element* copy() override { return new StringElement(value); }
    void clear() override { value = string(); }
    [[nodiscard]] int route_body(QxStream& s) override;

    // True for a string element holding exactly `text`.
    static bool holds(const Element* e, const char* text);

    string value;
};
