// The runtime's C-string helpers: null-safe forms of the standard ones.
#pragma once

// strcmp where a null pointer compares as the empty text.
int strcmpx(const char* a, const char* b);
int strcasecmpx(const char* a, const char* b);
// A malloc'ed copy (free with free()); null for null.
char* strdupx(const char* s);
// strlen, 0 for null.
int strlenx(const char* s);
// atoi, 0 for null; values outside int are clamped.
int atoix(const char* s);
// True when s is an optionally signed decimal integer with nothing else
// but surrounding blanks.
int isint(const char* s);
