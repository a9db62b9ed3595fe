// The runtime's text type.
#include "util/String.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "util/QuickFormat.h"

// Keeps a text of up to kInline characters in the object's own buffer and a longer one in an array
// from new. A cap_ above kInline is the sign that text_ is owned heap memory, and code that frees
// text_ depends on it. Whole texts are set through assign, while append grows them through
// reserve; edits such as replace and margin build a second string and move it in. len_ and cap_
// leave out the closing NUL, which must stay in place because strcmp, strstr and users of c_str()
// read up to it.
string::string(const char* s) {
    buf_[0] = '\0';
    if (s) assign(s, static_cast<int>(strlen(s)));
}

// len is an upper limit: strnlen stops at an earlier NUL, so ("abc", 10) gives 3 characters.
string::string(const char* s, int len) {
    buf_[0] = '\0';
    if (s && len > 0) assign(s, static_cast<int>(strnlen(s, static_cast<size_t>(len))));
}

string::string(int n) {
    buf_[0] = '\0';
    char tmp[16];
    int l = snprintf(tmp, sizeof tmp, "%d", n);
    assign(tmp, l);
}

string::string(const string& o) {
    buf_[0] = '\0';
    assign(o.text_, o.len_);
}

// A heap text changes owner by pointer, but an inline one must be copied, since text_ has to point
// into this object's own buffer. The source is left empty and inline, ready for reuse.
string::string(string&& o) noexcept {
    if (o.text_ == o.buf_) {
        memcpy(buf_, o.buf_, static_cast<size_t>(o.len_) + 1);
        len_ = o.len_;
    } else {
        text_ = o.text_;
        cap_ = o.cap_;
        len_ = o.len_;
        o.text_ = o.buf_;
        o.cap_ = kInline;
    }
    o.len_ = 0;
    o.buf_[0] = '\0';
}

string::~string() {
    if (text_ && cap_ > kInline) {
        delete[] text_;
        text_ = nullptr;
        cap_ = 0;
    }
}

string& string::operator=(const string& o) {
    if (this != &o) assign(o.text_, o.len_);
    return *this;
}

string& string::operator=(string&& o) noexcept {
    if (this == &o) return *this;
    if (o.text_ == o.buf_) {
        // An inline source has at most kInline characters, so this never allocates and the
        // noexcept promise holds.
        assign(o.text_, o.len_);
    } else {
        if (cap_ > kInline) delete[] text_;
        text_ = o.text_;
        cap_ = o.cap_;
        len_ = o.len_;
        o.text_ = o.buf_;
        o.cap_ = kInline;
    }
    o.len_ = 0;
    o.buf_[0] = '\0';
    return *this;
}

string& string::operator=(const char* s) {
    if (!s) {
        assign("", 0);
    } else if (s >= text_ && s <= text_ + len_) {
        string copy(s);   // assigning a part of ourselves
        *this = std::move(copy);
    } else {
        assign(s, static_cast<int>(strlen(s)));
    }
    return *this;
}

// Doubles from at least 23 so that repeated appends seldom copy: reserve(100) goes 23, 46, 92, 184
// and allocates 185 bytes with the NUL. The current text is kept and capacity never shrinks here.
void string::reserve(int n) {
    if (n <= cap_) return;
    int cap = cap_ > kInline ? cap_ : kInline;
    while (cap < n) {
        // Another doubling would overflow int, so the exact size is used.
        if (cap > std::numeric_limits<int>::max() / 2) {
            cap = n;
            break;
        }
        cap *= 2;
    }
    char* p = new char[static_cast<size_t>(cap) + 1];
    memcpy(p, text_, static_cast<size_t>(len_) + 1);
    if (cap_ > kInline) delete[] text_;
    text_ = p;
    cap_ = cap;
}

// s may lie inside the current text: memmove handles overlap, and the old array is freed only
// after its bytes are copied. Unlike reserve, this allocates exactly n characters plus the NUL.
void string::assign(const char* s, int n) {
    if (n <= kInline && cap_ > kInline) {
        // Short texts go back inline, so a string never holds more heap than it needs.
        memmove(buf_, s, static_cast<size_t>(n));
        delete[] text_;
        text_ = buf_;
        cap_ = kInline;
    } else {
        if (n > cap_) {
            char* p = new char[static_cast<size_t>(n) + 1];
            memcpy(p, s, static_cast<size_t>(n));
            if (cap_ > kInline) delete[] text_;
            text_ = p;
            cap_ = n;
        } else {
            memmove(text_, s, static_cast<size_t>(n));
        }
    }
    len_ = n;
    text_[n] = '\0';
}

string& string::append(const char* s, int n) {
    if (!s || n <= 0) return *this;
    // reserve may free the array s points into, so a part of this text, as in a += a, is first
    // copied out. The copy has its own storage, so the second call does not come back here.
    if (s >= text_ && s < text_ + len_ + 1) {
        string copy(s, n);
        return append(copy.text_, copy.len_);
    }
    // Checked in long long before len_ + n is formed as an int below.
    if (static_cast<long long>(len_) + n > std::numeric_limits<int>::max() - 1) throw std::bad_alloc();
    reserve(len_ + n);
    memcpy(text_ + len_, s, static_cast<size_t>(n));
    len_ += n;
    text_[len_] = '\0';
    return *this;
}

string& string::operator+=(const char* s) {
    if (s) append(s, static_cast<int>(strlen(s)));
    return *this;
}

string operator+(const string& a, const string& b) {
    string r(a);
    r += b;
    return r;
}
string operator+(const string& a, const char* b) {
    string r(a);
    r += b;
    return r;
}
string operator+(const char* a, const string& b) {
    string r(a);
    r += b;
    return r;
}
string operator+(const string& a, char b) {
    string r(a);
    r += b;
    return r;
}

// Compares length and bytes, so a NUL inside the text takes part, unlike in the strcmp forms
// below.
bool operator==(const string& a, const string& b) {
    return a.len_ == b.len_ && memcmp(a.text_, b.text_, static_cast<size_t>(a.len_)) == 0;
}
bool operator==(const string& a, const char* b) { return strcmp(a.text_, b ? b : "") == 0; }
bool operator<(const string& a, const string& b) { return strcmp(a.text_, b.text_) < 0; }
int string::compare(const string& o) const { return strcmp(text_, o.text_); }

string string::format(const char* fmt, ...) {
    va_list ap, ap2;
    va_start(ap, fmt);
    // The first pass uses up ap; a result that does not fit needs a second pass over the same
    // arguments.
    va_copy(ap2, ap);
    char small[256];
    int n = quick_vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    string r;
    if (n < 0) {
        va_end(ap2);
        return r;
    }
    // 255 characters fit beside the NUL; 256 do not and take the second pass. This relies on
    // quick_vsnprintf returning the full length even when its output was cut.
    if (static_cast<size_t>(n) < sizeof small) {
        r.assign(small, n);
    } else {
        r.reserve(n);
        quick_vsnprintf(r.text_, static_cast<size_t>(n) + 1, fmt, ap2);
        r.len_ = n;
    }
    va_end(ap2);
    return r;
}

int string::find(const char* s, int from) const {
    // from == len_ is allowed, so an empty s is found at the very end.
    if (!s || from < 0 || from > len_) return -1;
    const char* p = strstr(text_ + from, s);
    return p ? static_cast<int>(p - text_) : -1;
}

int string::find(char c, int from) const {
    if (from < 0 || from >= len_) return -1;
    const void* p = memchr(text_ + from, c, static_cast<size_t>(len_ - from));
    return p ? static_cast<int>(static_cast<const char*>(p) - text_) : -1;
}

// "hello" with pos 3 and len 10 gives "lo". A negative pos becomes 0 without shortening len.
string string::substr(int pos, int len) const {
    if (pos < 0) pos = 0;
    if (pos >= len_) return string();
    int avail = len_ - pos;
    if (len < 0 || len > avail) len = avail;
    return string(text_ + pos, len);
}

string& string::strip() {
    int b = 0, e = len_;
    while (b < e && isspace(static_cast<unsigned char>(text_[b]))) ++b;
    while (e > b && isspace(static_cast<unsigned char>(text_[e - 1]))) --e;
    if (b > 0 || e < len_) {
        string s(text_ + b, e - b);
        *this = std::move(s);
    }
    return *this;
}

// The first line gets no blanks: "a\nb\n" with 2 becomes "a\n  b\n".
string& string::margin(int blanks) {
    if (blanks <= 0) return *this;
    string out;
    string pad;
    for (int i = 0; i < blanks; ++i) pad += ' ';
    for (int i = 0; i < len_; ++i) {
        out += text_[i];
        if (text_[i] == '\n' && i + 1 < len_) out += pad;
    }
    *this = std::move(out);
    return *this;
}

// c goes too: "a/b/c" cut at '/' gives "a/b". The capacity stays as it was.
string& string::strtrunc(char c) {
    for (int i = len_ - 1; i >= 0; --i) {
        if (text_[i] == c) {
            len_ = i;
            text_[i] = '\0';
            break;
        }
    }
    return *this;
}

string& string::replace(const char* from, const char* to) {
    if (!from || !*from) return *this;
    if (!to) to = "";
    int fl = static_cast<int>(strlen(from));
    string out;
    int i = 0;
    // The search runs over the unchanged original and resumes after each hit, so inserted text is
    // never searched again: "aa" with "a" replaced by "aa" ends as "aaaa". Hits do not overlap.
    for (int hit; (hit = find(from, i)) >= 0; i = hit + fl) {
        out.append(text_ + i, hit - i);
        out += to;
    }
    out.append(text_ + i, len_ - i);
    *this = std::move(out);
    return *this;
}

string& string::to_lower() {
    // The cast matters because tolower is undefined for negative values other than EOF.
    for (int i = 0; i < len_; ++i) text_[i] = static_cast<char>(tolower(static_cast<unsigned char>(text_[i])));
    return *this;
}

string& string::to_upper() {
    for (int i = 0; i < len_; ++i) text_[i] = static_cast<char>(toupper(static_cast<unsigned char>(text_[i])));
    return *this;
}

// Covers exactly length() bytes, as operator== does, so equal texts hash alike.
size_t std::hash<::string>::operator()(const ::string& s) const noexcept {
    // FNV-1a: stable across runs, so nothing ordered by it changes between runs.
    size_t h = 1469598103934665603ull;
    for (int i = 0; i < s.length(); ++i) {
        h ^= static_cast<unsigned char>(s.c_str()[i]);
        h *= 1099511628211ull;
    }
    return h;
}
