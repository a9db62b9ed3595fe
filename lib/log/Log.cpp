// dprintfx: formats a line and hands it to the default printer.
#include "log/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "log/Printer.h"

namespace {

std::string g_command = "quorix";

std::string vformat(const char* fmt, va_list ap) {
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), fmt, ap);
    big.resize(static_cast<size_t>(n));
    return big;
}

// The argument each conversion of `fmt` reads, by position: 's' a text,
// 'i' an int, 'l' a long, 'f' a double, 'p' a pointer. False when a
// conversion is not one these messages use.
bool conversions(const char* fmt, std::string& kinds) {
    kinds.clear();
    int next = 0;
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') continue;
        if (*++p == '\0') return false;
        if (*p == '%') continue;
        int pos = -1;
        const char* q = p;
        int n = 0;
        while (*q >= '0' && *q <= '9') n = n * 10 + (*q++ - '0');
        if (*q == '$' && n > 0) {
            pos = n - 1;
            p = q + 1;
        }
        while (*p && std::strchr("-+ #0'", *p)) ++p;
        while (*p >= '0' && *p <= '9') ++p;
        if (*p == '.') {
            ++p;
            while (*p >= '0' && *p <= '9') ++p;
        }
        if (*p == '*') return false;   // a width argument: none of ours
        bool wide = false;   // an l, j, z, t or q length: a long argument
        for (; *p && std::strchr("hlLqjzt", *p); ++p)
            if (*p != 'h' && *p != 'L') wide = true;
        char kind;
        switch (*p) {
            case 's': kind = wide ? '?' : 's'; break;
            case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c': kind = wide ? 'l' : 'i'; break;
            case 'f': case 'e': case 'g': case 'E': case 'G': kind = 'f'; break;
            case 'p': kind = 'p'; break;
            default: return false;
        }
        if (kind == '?') return false;
        if (pos < 0) pos = next++;
        if (kinds.size() <= static_cast<size_t>(pos)) kinds.resize(static_cast<size_t>(pos) + 1, '.');
        if (kinds[static_cast<size_t>(pos)] != '.' && kinds[static_cast<size_t>(pos)] != kind) return false;
        kinds[static_cast<size_t>(pos)] = kind;
    }
    return true;
}

// A catalogue is read from a file a site may edit: a text whose conversions
// read other arguments than the program passes would read the wrong ones (a
// number taken for a text ends the program), so only a text that asks for
// what the default text asks for is used.
bool same_arguments(const char* catalogue, const char* fallback) {
    if (fallback == nullptr) return false;
    std::string a, b;
    if (!conversions(catalogue, a) || !conversions(fallback, b) || a.size() > b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != '.' && a[i] != b[i]) return false;
    return true;
}

}  // namespace

// Each entry point first asks the gate (one atomic load), then formats and
// prints while a PrinterHold keeps the default printer from being swapped
// out and destroyed under it.
namespace {
void write_line(unsigned flags, unsigned flags2, const char* fmt, va_list ap) {
    if (!printer_gate_open(flags, flags2) || !fmt) return;
    PrinterHold p;
    if (!p || !p->enabled(flags, flags2)) return;
    std::string line = vformat(fmt, ap);
    p->print(line.data(), line.size());
}
}  // namespace

void dprintfx_write(unsigned flags, unsigned flags2, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_line(flags, flags2, fmt, ap);
    va_end(ap);
}

#if !defined(__GNUC__) || defined(__clang__)
void dprintfx(unsigned flags, unsigned flags2, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_line(flags, flags2, fmt, ap);
    va_end(ap);
}
#endif

void dprintfx(unsigned flags, unsigned flags2, int set, int number, const char* default_fmt, ...) {
    if (!printer_gate_open(flags, flags2)) return;
    PrinterHold p;
    if (!p || !p->enabled(flags, flags2)) return;
    const char* fmt = p->catalog_text(set, number);
    if (!fmt || (default_fmt && fmt != default_fmt && !same_arguments(fmt, default_fmt))) fmt = default_fmt;
    if (!fmt) return;
    va_list ap;
    va_start(ap, default_fmt);
    std::string line = vformat(fmt, ap);
    va_end(ap);
    p->print(line.data(), line.size());
}

const char* dprintf_command() { return g_command.c_str(); }

void set_dprintf_command(const char* name) {
    if (!name) return;
    const char* slash = nullptr;
    for (const char* s = name; *s; ++s)
        if (*s == '/') slash = s;
    g_command = slash ? slash + 1 : name;
}
