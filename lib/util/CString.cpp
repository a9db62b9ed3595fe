// The runtime's C-string helpers.
#include "util/CString.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Stateless wrappers that settle a null argument before the C library sees it; atoix takes a
// leading number and ignores what follows, while isint judges the whole text.
int strcmpx(const char* a, const char* b) { return strcmp(a ? a : "", b ? b : ""); }
int strcasecmpx(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : ""); }

char* strdupx(const char* s) { return s ? strdup(s) : nullptr; }

int strlenx(const char* s) { return s ? static_cast<int>(strlen(s)) : 0; }

int atoix(const char* s) {
    if (!s) return 0;
    long long v = strtoll(s, nullptr, 10);
    // strtoll saturates on overflow, so digit runs of any length still meet these clamps:
    // "3000000000" gives INT_MAX.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int isint(const char* s) {
    if (!s) return 0;
    while (isspace(static_cast<unsigned char>(*s))) ++s;
    if (*s == '+' || *s == '-') ++s;
    // Demands one digit directly after the sign, so "", "-" and "+ 5" fail here.
    if (!isdigit(static_cast<unsigned char>(*s))) return 0;
    while (isdigit(static_cast<unsigned char>(*s))) ++s;
    while (isspace(static_cast<unsigned char>(*s))) ++s;
    // "1 2" stops at the 2 and gives 0.
    return *s == '\0';
}
