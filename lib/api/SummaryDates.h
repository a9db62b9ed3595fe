// The date words of the accounting summary: MM/DD/YYYY, MM/DD/YY or seconds since 1970, read into a work text and converted.
#pragma once

#include <string>

// The work text is twelve digits, "MMDDYYhhmmss" in local time; the
// caller presets it ("000000000000" before a start bound, "000000235959"
// before an end bound) and get_start_date fills the date part from a date
// word, or all of it from a count of seconds. A two-digit year YY stands
// for 19YY from 69 on, else 20YY, so the dates run from 1969 to 2068.

// 0 when `value` has the form of a date and `work` is filled; non-zero
// (and `work` unchanged) when it has not. `word` and `keyword` name what is
// read, `cmd` the command, for messages of the caller.
int get_start_date(const char* word, const char* value, const char* keyword, std::string* work, const char* cmd);

// The work text as seconds since the epoch; negative when it is no valid
// local time (a 13th month, a 30th of February, a 25th hour ...).
long time_cvt(const std::string& work, const char* keyword, const char* cmd);
