// Date words of the accounting summary into the work text, and the work text into seconds.
#include "api/SummaryDates.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

bool digits(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
    return true;
}

}  // namespace

int get_start_date(const char* /*word*/, const char* value, const char* /*keyword*/, std::string* work,
                   const char* /*cmd*/) {
    if (value == nullptr || work == nullptr || work->size() != 12) return 1;
    const size_t n = std::strlen(value);
    if (n > 0 && n <= 10 && digits(value, n)) {
        // Seconds since 1970: the exact time, the preset time part too.
        const std::time_t t = static_cast<std::time_t>(std::strtoll(value, nullptr, 10));
        struct tm tm;
        if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 69 || tm.tm_year > 168) return 1;
        char b[80];
        std::snprintf(b, sizeof b, "%02d%02d%02d%02d%02d%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        *work = b;
        return 0;
    }
    // MM/DD/YYYY or MM/DD/YY.
    if ((n != 10 && n != 8) || value[2] != '/' || value[5] != '/' || !digits(value, 2) || !digits(value + 3, 2) ||
        !digits(value + 6, n - 6))
        return 1;
    int yy = std::atoi(value + 6);
    if (n == 10) {
        if (yy < 1969 || yy > 2068) return 1;
        yy %= 100;
    }
    char b[24];
    std::snprintf(b, sizeof b, "%.2s%.2s%02d", value, value + 3, yy);
    work->replace(0, 6, b);
    return 0;
}

long time_cvt(const std::string& work, const char* /*keyword*/, const char* /*cmd*/) {
    if (work.size() != 12 || !digits(work.data(), 12)) return -1;
    auto two = [&](size_t at) { return (work[at] - '0') * 10 + (work[at + 1] - '0'); };
    struct tm tm = {};
    tm.tm_mon = two(0) - 1;
    tm.tm_mday = two(2);
    const int yy = two(4);
    tm.tm_year = yy >= 69 ? yy : yy + 100;
    tm.tm_hour = two(6);
    tm.tm_min = two(8);
    tm.tm_sec = two(10);
    tm.tm_isdst = -1;
    struct tm asked = tm;
    const std::time_t t = std::mktime(&tm);
    // mktime carries a 32nd into the next month: such a date is no date.
    if (t == static_cast<std::time_t>(-1) || tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday ||
        tm.tm_year != asked.tm_year || tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec || asked.tm_hour > 23)
        return -1;
    return static_cast<long>(t);
}
