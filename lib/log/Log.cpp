// dprintfx: formats a line and hands it to the default printer.
#include "log/Log.h"

#include <cstdarg>
#include <cstdio>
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

}  // namespace

// Each entry point first asks the gate (one atomic load), then formats and
// prints while a PrinterHold keeps the default printer from being swapped
// out and destroyed under it.
void dprintfx(unsigned flags, unsigned flags2, const char* fmt, ...) {
    if (!printer_gate_open(flags, flags2) || !fmt) return;
    PrinterHold p;
    if (!p || !p->enabled(flags, flags2)) return;
    va_list ap;
    va_start(ap, fmt);
    std::string line = vformat(fmt, ap);
    va_end(ap);
    p->print(line.data(), line.size());
}

void dprintfx(unsigned flags, unsigned flags2, int set, int number, const char* default_fmt, ...) {
    if (!printer_gate_open(flags, flags2)) return;
    PrinterHold p;
    if (!p || !p->enabled(flags, flags2)) return;
    const char* fmt = p->catalog_text(set, number);
    if (!fmt) fmt = default_fmt;
    if (!fmt) return;
    va_list ap;
    va_start(ap, default_fmt);
    std::string line = vformat(fmt, ap);
    va_end(ap);
    p->print(line.data(), line.size());
}

int dprintf_flag_is_set(unsigned flags, unsigned flags2) { return printer_gate_open(flags, flags2) ? 1 : 0; }

const char* dprintf_command() { return g_command.c_str(); }

void set_dprintf_command(const char* name) {
    if (!name) return;
    const char* slash = nullptr;
    for (const char* s = name; *s; ++s)
        if (*s == '/') slash = s;
    g_command = slash ? slash + 1 : name;
}
