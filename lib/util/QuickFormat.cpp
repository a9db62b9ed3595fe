// quick_vsnprintf: the plain %s and %d texts without the C library's stream machinery.
#include "util/QuickFormat.h"

#include <cstdio>
#include <cstring>

namespace {
// Whether every conversion of the format is a plain %s, %d or %%.
bool plain(const char* fmt) {
    for (const char* p = fmt; (p = strchr(p, '%')) != nullptr; p += 2)
        if (p[1] != 's' && p[1] != 'd' && p[1] != '%') return false;
    return true;
}

// Appends to the buffer as far as it goes, counting all.
struct Out {
    char* buf;
    size_t cap;
    size_t n = 0;
    void put(const char* s, size_t len) {
        if (n + 1 < cap) {
            const size_t room = cap - 1 - n;
            memcpy(buf + n, s, len < room ? len : room);
        }
        n += len;
    }
};
}  // namespace

int quick_vsnprintf(char* buf, size_t cap, const char* fmt, va_list ap) {
    if (!plain(fmt)) return vsnprintf(buf, cap, fmt, ap);
    Out out{buf, cap};
    const char* p = fmt;
    while (const char* pc = strchr(p, '%')) {
        out.put(p, static_cast<size_t>(pc - p));
        if (pc[1] == 's') {
            const char* s = va_arg(ap, const char*);
            if (!s) s = "(null)";
            out.put(s, strlen(s));
        } else if (pc[1] == 'd') {
            const int v = va_arg(ap, int);
            char digits[12];
            char* e = digits + sizeof digits;
            char* d = e;
            // Unsigned, so that INT_MIN has a magnitude.
            unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
            do *--d = static_cast<char>('0' + u % 10);
            while ((u /= 10) != 0);
            if (v < 0) *--d = '-';
            out.put(d, static_cast<size_t>(e - d));
        } else {
            out.put("%", 1);
        }
        p = pc + 2;
    }
    out.put(p, strlen(p));
    if (cap > 0) buf[out.n < cap ? out.n : cap - 1] = '\0';
    return static_cast<int>(out.n);
}
