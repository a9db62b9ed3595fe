// Column records, cells and the command's exit status.
#include "support/TablePrint.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "api/TextServices.h"
#include "log/Printer.h"
#include "support/SupportMessages.h"

namespace {

int g_rc = 0;

// |w| without overflow for INT_MIN.
int64_t magnitude(int w) { return w < 0 ? -static_cast<int64_t>(w) : w; }

int clamp_int(int64_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<int>(v); }

void widen(DISPLAY_RECORD* rec, int64_t want) {
    int64_t m = magnitude(rec->width);
    if (want > m) m = want;
    int w = clamp_int(m);
    rec->width = rec->width < 0 ? -w : w;
}

}  // namespace

int set_disp_rec(DISPLAY_RECORD* rec, const char* header, int set, int number, int width) {
    rec->header = header;
    rec->set = set;
    rec->number = number;
    rec->width = width;
    return width;
}

int resize_disp_rec(DISPLAY_RECORD* rec, const char* text) {
    widen(rec, text ? static_cast<int64_t>(strlen(text)) : 0);
    return rec->width;
}

void resize_disp_rec(DISPLAY_RECORD* rec, int n) { widen(rec, magnitude(n)); }

const char* disp_rec_header(const DISPLAY_RECORD* rec) {
    const char* text = nullptr;
    if (Printer* p = Printer::defPrinter()) text = p->catalog_text(rec->set, rec->number);
    return text ? text : (rec->header ? rec->header : "");
}

void print_with_width(string& cell, const DISPLAY_RECORD* rec, const char* text, int right) {
    if (!text) text = "";
    int w = rec->width;
    char fmt[40];
    const char* justify = right ? "" : "-";
    if (w > 0)
        snprintf(fmt, sizeof fmt, "%%%s%d.%ds", justify, w, w);
    else if (w == 0)
        snprintf(fmt, sizeof fmt, "%%%ss", justify);
    else
        snprintf(fmt, sizeof fmt, "%%%s%llds", justify, static_cast<long long>(magnitude(w)));
    dprintfToBuf(cell, 3, fmt, text);
}

void print_separator(string& cell, const DISPLAY_RECORD* rec, const char* piece) {
    if (!piece) piece = "";
    int64_t n = magnitude(rec->width);
    if (n < 1) n = 1;
    string out;
    for (int64_t i = 0; i < n; ++i) out += piece;
    cell = out;
}

void print_line(const char* line) { print_msg(cmdmsg::Line, line ? line : ""); }

void NewLine() { print_line(""); }

int p_imax(int a, int b) { return a < 0 ? 0 : (a < b ? a : b); }

int z_imax(int a, int b) { return a < 0 ? -1 : (a < b ? a : b); }

int x_imax(int a, int b) {
    int floor = -(b / 10);
    return a < floor ? floor : (a < b ? a : b);
}

double p_dmax(double a, double b) { return a < 0.0 ? 0.0 : (a < b ? a : b); }

void set_rc(int rc) { g_rc = rc; }

int get_rc() { return g_rc; }
