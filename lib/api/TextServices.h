// Small text services of the runtime that every command carries.
#pragma once

#include "util/String.h"

// Non-zero when `word` holds a byte outside the ASCII set (above 127).
// Prints nothing; the caller names the command in its own message.
int nls_verify_string(const char* command, const char* word);

// Reentrant tokenizer: the next token of `s` (or, with `s` null, of the text
// that `*save` points into) separated by any byte of `delim`. Leading
// delimiters are skipped, the byte ending the token is overwritten with NUL.
// Null when no token is left.
char* strtok_rx(char* s, const char* delim, char** save);

// Replaces the content of `buf` with the formatted text and returns its
// length. The mask only says what kind of text it is; nothing is printed.
int dprintfToBuf(string& buf, unsigned flags, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Catalogue form (flags carry 0x80): the text of (set, number) from the
// default printer's catalogue, else `fmt`. Positional %1$s arguments work.
int dprintfToBuf(string& buf, unsigned flags, int set, int number, const char* fmt, ...);
