// nls_verify_string, strtok_rx and dprintfToBuf.
#include "api/TextServices.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "log/Printer.h"

// Checks, splits and formats plain byte text for commands. Both formatting entry points gather
// their arguments and pass them to one shared routine that writes into the caller's buffer. The
// tokenizer keeps its position only in the caller's save pointer, so no state is held here between
// calls.
int nls_verify_string(const char* /*command*/, const char* word) {
    if (!word) return 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(word); *p; ++p)
        if (*p > 127) return 1;
    return 0;
}

char* strtok_rx(char* s, const char* delim, char** save) {
    if (!save) return nullptr;
    char* p = s ? s : *save;
    if (!p) return nullptr;
    if (!delim) delim = "";
    p += strspn(p, delim);
    if (*p == '\0') {
        *save = p;
        return nullptr;
    }
    char* end = p + strcspn(p, delim);
    // Stepping past the NUL puts the next call at the following byte; at the end of the text the
    // pointer stays on the terminator and the next call finds no token.
    if (*end != '\0') *end++ = '\0';
    *save = end;
    return p;
}

namespace {

int vformat_into(string& buf, const char* fmt, va_list ap) {
    if (!fmt) {
        buf = "";
        return 0;
    }
    char small[256];
    va_list copy;
    // The first pass uses up its argument list, so it works on a copy; ap is then still fresh for
    // the second pass, which texts of 256 bytes or more need.
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) {
        buf = "";
        return 0;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        buf = string(small, n);
        return n;
    }
    std::vector<char> big(static_cast<size_t>(n) + 1);
    vsnprintf(big.data(), big.size(), fmt, ap);
    buf = string(big.data(), n);
    return n;
}

}  // namespace

int dprintfToBuf(string& buf, unsigned /*flags*/, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vformat_into(buf, fmt, ap);
    va_end(ap);
    return n;
}

int dprintfToBuf(string& buf, unsigned /*flags*/, int set, int number, const char* fmt, ...) {
    const char* text = nullptr;
    PrinterHold p;   // keeps the catalogue text alive while it is formatted
    if (p) text = p->catalog_text(set, number);
    va_list ap;
    va_start(ap, fmt);
    int n = vformat_into(buf, text ? text : fmt, ap);
    va_end(ap);
    return n;
}
