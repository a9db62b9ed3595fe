// Text forms of qxq's listings: dates, durations, limits, byte amounts and bounded texts.
#pragma once

#include <cstdint>
#include <ctime>

#include "util/String.h"

// A 64-bit value clamped into 32 bits.
int32_t clamp32(int64_t v);

// Date and time in local time, "Mon Dec 21 14:05:09 2026"; the empty text
// for a time of 0 or less.
string NLS_Time_r(int64_t t);
// A number of seconds as "hh:mm:ss", with "d+" in front for a day or more;
// negative counts show a leading "-".
string format_time(int64_t seconds);
// Limits: "undefined" for a negative value, else the value with its unit.
string FormatTimeLimit(int64_t seconds);
string FormatByteLimit(int64_t bytes);
string FormatUnitLimit(int64_t units);
// Byte amounts with a unit: "512 b", "1.500 kb", "2.000 gb". Form 2 takes
// bytes, form 3 a consumable amount in megabytes.
string AbbreviatedByteFormat2(int64_t bytes);
string AbbreviatedByteFormat3(int64_t megabytes);

// The host name up to its first "."; a dotted IPv4 address whole; "" for null.
string trim_domain(const char* host);
// "%02d/%02d %02d:%02d" (month, day, hour, minute) in local time, or with
// the four-digit year after the day; "" for a time of 0 or less.
string CreateTimeString(int64_t t, int with_year);
// `text` when it is shorter than `n`, else its first min(n, 4095) characters.
string trunc_string(const char* text, int n);
// A reservation id fitted to `width` (0: whole): a longer id keeps its
// first width-1 characters followed by "-".
string trunc_reservation_id(const char* id, int width);
