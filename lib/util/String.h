// The runtime's text type: up to 23 characters inline, longer texts on the heap.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

class string {
public:
    static constexpr int kInline = 23;

    string() { buf_[0] = '\0'; }
    string(const char* s);                      // NOLINT: texts convert freely
    string(const char* s, int len);
    explicit string(int n);
    string(const string& o);
    string(string&& o) noexcept;
    ~string();

    string& operator=(const string& o);
    string& operator=(string&& o) noexcept;
    string& operator=(const char* s);

    const char* c_str() const { return text_; }
    int length() const { return len_; }
    std::string_view view() const { return {text_, static_cast<size_t>(len_)}; }
    bool empty() const { return len_ == 0; }
    // Out-of-range positions read as '\0'.
    char operator[](int i) const { return i >= 0 && i < len_ ? text_[i] : '\0'; }

    string& operator+=(const string& o) { return append(o.text_, o.len_); }
    string& operator+=(const char* s);
    string& operator+=(char c) { return append(&c, 1); }
    string& append(const char* s, int n);

    friend string operator+(const string& a, const string& b);
    friend string operator+(const string& a, const char* b);
    friend string operator+(const char* a, const string& b);
    friend string operator+(const string& a, char b);

    friend bool operator==(const string& a, const string& b);
    friend bool operator==(const string& a, const char* b);
    friend bool operator<(const string& a, const string& b);
    int compare(const string& o) const;

    static string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    // Index of the first occurrence of `s` at or after `from`, or -1.
    int find(const char* s, int from = 0) const;
    int find(char c, int from = 0) const;
    bool contains(const char* s) const { return find(s) >= 0; }
    // The text from `pos`, at most `len` characters (all with len < 0).
    string substr(int pos, int len = -1) const;

    // Removes leading and trailing white space.
    string& strip();
    // Puts `blanks` spaces after every newline that is followed by text.
    string& margin(int blanks);
    // Cuts the text at the last occurrence of `c` (nothing when absent).
    string& strtrunc(char c);
    // Replaces every occurrence of `from` by `to`.
    string& replace(const char* from, const char* to);
    string& to_lower();
    string& to_upper();

    // Heap capacity, or kInline while the text is inline.
    int capacity() const { return cap_; }

private:
    void assign(const char* s, int n);
    void reserve(int n);

    char buf_[kInline + 1];
    char* text_ = buf_;
    int cap_ = kInline;
    int len_ = 0;
};

inline bool operator!=(const string& a, const string& b) { return !(a == b); }
inline bool operator!=(const string& a, const char* b) { return !(a == b); }
inline bool operator==(const char* a, const string& b) { return b == a; }
inline bool operator!=(const char* a, const string& b) { return !(b == a); }
inline bool operator>(const string& a, const string& b) { return b < a; }
inline bool operator<=(const string& a, const string& b) { return !(b < a); }
inline bool operator>=(const string& a, const string& b) { return !(a < b); }

template <>
struct std::hash<::string> {
    size_t operator()(const ::string& s) const noexcept;
};
