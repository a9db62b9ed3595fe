// Text forms of qxq's listings.
#include "support/QxqText.h"

#include <arpa/inet.h>

#include <cstring>

// Turns numbers, times and names into the short texts that qxq's listings show. The functions keep
// no state and return new strings. Missing input becomes text rather than an error: an empty
// string for a null name or a time of 0 or less, "undefined" for a negative limit. The limit
// formatters build on format_time and AbbreviatedByteFormat2 and add the exact value in
// parentheses.
int32_t clamp32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Day and month names follow the program's locale. If the text did not fit the buffer, strftime
// would return 0 and the result would be empty.
string NLS_Time_r(int64_t t) {
    if (t <= 0) return string();
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    if (!localtime_r(&tt, &tmv)) return string();
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tmv);
    return string(buf, static_cast<int>(n));
}

string format_time(int64_t seconds) {
    string sign;
    uint64_t s;
    if (seconds < 0) {
        sign = "-";
        // Negating after adding 1 avoids overflow for INT64_MIN, whose positive value has no
        // int64_t form: -5 becomes 4, then 5.
        s = static_cast<uint64_t>(-(seconds + 1)) + 1;
    } else {
        s = static_cast<uint64_t>(seconds);
    }
    // Each remainder feeds the next unit: 90061 seconds give 1 day, 1 hour, 1 minute and 1 second,
    // shown as "1+01:01:01".
    uint64_t days = s / 86400, h = s % 86400 / 3600, m = s % 3600 / 60, sec = s % 60;
    if (days > 0)
        return sign + string::format("%llu+%02llu:%02llu:%02llu", static_cast<unsigned long long>(days),
                                     static_cast<unsigned long long>(h), static_cast<unsigned long long>(m),
                                     static_cast<unsigned long long>(sec));
    return sign + string::format("%02llu:%02llu:%02llu", static_cast<unsigned long long>(h),
                                 static_cast<unsigned long long>(m), static_cast<unsigned long long>(sec));
}

string FormatTimeLimit(int64_t seconds) {
    if (seconds < 0) return "undefined";
    return format_time(seconds) + string::format(" (%lld seconds)", static_cast<long long>(seconds));
}

string FormatByteLimit(int64_t bytes) {
    if (bytes < 0) return "undefined";
    return AbbreviatedByteFormat2(bytes) + string::format(" (%lld bytes)", static_cast<long long>(bytes));
}

string FormatUnitLimit(int64_t units) {
    if (units < 0) return "undefined";
    return string::format("%lld", static_cast<long long>(units));
}

string AbbreviatedByteFormat2(int64_t bytes) {
    static const char* const kUnits[] = {"kb", "mb", "gb", "tb", "pb", "eb"};
    if (bytes < 0) return string::format("%lld b", static_cast<long long>(bytes));
    if (bytes < 1024) return string::format("%lld b", static_cast<long long>(bytes));
    double v = static_cast<double>(bytes) / 1024.0;
    int u = 0;
    // Stopping at index 5 keeps kUnits in range. 1536 bytes never enter the loop and show as
    // "1.500 kb"; INT64_MAX ends as "8.000 eb".
    while (v >= 1024.0 && u < 5) {
        v /= 1024.0;
        ++u;
    }
    return string::format("%.3f %s", v, kUnits[u]);
}

string AbbreviatedByteFormat3(int64_t megabytes) {
    if (megabytes < 0) return string::format("%lld mb", static_cast<long long>(megabytes));
    // Kept in 64 bits: amounts beyond 8 exabytes of megabytes stay in megabytes.
    if (megabytes > INT64_MAX / (1024 * 1024)) return string::format("%lld mb", static_cast<long long>(megabytes));
    return AbbreviatedByteFormat2(megabytes * 1024 * 1024);
}

string trim_domain(const char* host) {
    if (!host) return string();
    // A dotted IPv4 address has no domain part to remove.
    in_addr ip;
    // Tested before looking for a dot, which would otherwise cut an address down to its first
    // number.
    if (inet_pton(AF_INET, host, &ip) == 1) return string(host);
    const char* dot = std::strchr(host, '.');
    return dot ? string(host, static_cast<int>(dot - host)) : string(host);
}

string CreateTimeString(int64_t t, int with_year) {
    if (t <= 0) return string();
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    if (!localtime_r(&tt, &tmv)) return string();
    if (with_year == 1)
        return string::format("%02d/%02d/%04d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_year + 1900,
                              tmv.tm_hour, tmv.tm_min);
    return string::format("%02d/%02d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
}

string trunc_string(const char* text, int n) {
    if (!text) return string();
    int len = static_cast<int>(std::strlen(text));
    // A shorter text is returned whole even beyond 4095 characters; the 4095 limit applies only
    // once the text has to be cut.
    if (len < n) return string(text);
    if (n > 4095) n = 4095;
    if (n < 0) n = 0;
    return string(text, n);
}

string trunc_reservation_id(const char* id, int width) {
    if (!id) return string();
    int len = static_cast<int>(std::strlen(id));
    // A width of 1 leaves just "-" of a longer id; "abcdefghij" in width 8 becomes "abcdefg-".
    if (width <= 0 || len <= width) return string(id);
    return string(id, width - 1) + "-";
}
