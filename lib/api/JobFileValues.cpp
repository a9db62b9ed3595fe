// Readers for the values of job command file statements.
#include "api/JobFileValues.h"

#include <climits>
#include <ctime>
#include <string>

namespace jobfile {

namespace {

string quoted(std::string_view s) { return string::format("\"%.*s\"", static_cast<int>(s.size()), s.data()); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Digits only, at most 18 of them (so the value fits in 64 bits).
bool read_digits(std::string_view s, int64_t& v) {
    if (s.empty() || s.size() > 18) return false;
    int64_t x = 0;
    for (char c : s) {
        if (!is_digit(c)) return false;
        x = x * 10 + (c - '0');
    }
    v = x;
    return true;
}

// Splits at `sep`, trimming each piece; empty pieces are kept.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        size_t p = s.find(sep);
        out.push_back(trim(s.substr(0, p)));
        if (p == std::string_view::npos) break;
        s.remove_prefix(p + 1);
    }
    return out;
}

bool read_amount(std::string_view s, LimitKind kind, int64_t& v, string& why) {
    switch (kind) {
    case LimitKind::Time: return read_time(s, v, why);
    case LimitKind::Size: return read_size(s, v, why);
    case LimitKind::Count: return read_count(s, v, why);
    }
    return false;
}

}  // namespace

std::string_view trim(std::string_view s) {
    while (!s.empty() && (is_blank(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!start(s[0])) return false;
    for (char c : s)
        if (!start(c) && !is_digit(c)) return false;
    return true;
}

bool read_time(std::string_view s, int64_t& seconds, string& why) {
    if (iequals(s, "unlimited")) return (seconds = -1), true;
    std::vector<std::string_view> parts = split(s, ':');
    int64_t total = 0;
    bool ok = parts.size() <= 3;
    for (size_t i = 0; ok && i < parts.size(); ++i) {
        int64_t p = 0;
        ok = read_digits(parts[i], p) && (i == 0 || p < 60);
        if (ok) total = total * 60 + p;
        ok = ok && total <= INT32_MAX;   // checked at every step: no overflow
    }
    if (!ok) {
        why = total > INT32_MAX ? string::format("%s is too long (at most 2147483647 seconds)", quoted(s).c_str())
                                : string::format("%s is not a time: use [[hh:]mm:]ss or unlimited", quoted(s).c_str());
        return false;
    }
    seconds = total;
    return true;
}

bool read_size(std::string_view s, int64_t& bytes, string& why) {
    if (iequals(s, "unlimited")) return (bytes = -1), true;
    size_t n = 0;
    while (n < s.size() && is_digit(s[n])) ++n;
    std::string_view unit = trim(s.substr(n));
    struct Unit {
        const char* name;
        int shift;
    };
    static const Unit kUnits[] = {{"", 0}, {"b", 0}, {"kb", 10}, {"mb", 20}, {"gb", 30}, {"tb", 40}, {"pb", 50}};
    int64_t v = 0;
    if (!read_digits(s.substr(0, n), v)) {
        why = string::format("%s is not a size: use a whole number with b, kb, mb, gb, tb or pb, or unlimited",
                             quoted(s).c_str());
        return false;
    }
    for (const Unit& u : kUnits) {
        if (!iequals(unit, u.name)) continue;
        if (v > (INT64_MAX >> u.shift)) {
            why = string::format("%s is too large", quoted(s).c_str());
            return false;
        }
        bytes = v << u.shift;
        return true;
    }
    why = string::format("%s: unknown unit %s (b, kb, mb, gb, tb or pb)", quoted(s).c_str(), quoted(unit).c_str());
    return false;
}

bool read_count(std::string_view s, int64_t& count, string& why) {
    if (iequals(s, "unlimited")) return (count = -1), true;
    return read_int(s, 0, INT32_MAX, count, why);
}

bool read_limit(std::string_view s, LimitKind kind, LimitPair& out, string& why) {
    std::vector<std::string_view> parts = split(s, ',');
    if (parts.size() > 2) {
        why = "give a hard limit and at most one soft limit (hard, soft)";
        return false;
    }
    LimitPair p;
    if (!read_amount(parts[0], kind, p.hard, why)) return false;
    p.soft = p.hard;
    if (parts.size() == 2 && !read_amount(parts[1], kind, p.soft, why)) return false;
    if (p.hard != -1 && (p.soft == -1 || p.soft > p.hard)) {
        why = string::format("the soft limit %s exceeds the hard limit %s", quoted(parts[1]).c_str(),
                             quoted(parts[0]).c_str());
        return false;
    }
    out = p;
    return true;
}

bool read_int(std::string_view s, int64_t min, int64_t max, int64_t& out, string& why) {
    std::string_view d = s;
    bool negative = false;
    if (!d.empty() && (d[0] == '-' || d[0] == '+')) {
        negative = d[0] == '-';
        d.remove_prefix(1);
    }
    int64_t v = 0;
    if (!read_digits(d, v)) {
        why = string::format("%s is not a whole number", quoted(s).c_str());
        return false;
    }
    if (negative) v = -v;
    if (v < min || v > max) {
        if (max == INT32_MAX && v > max)
            why = string::format("%s is larger than 2147483647", quoted(s).c_str());
        else if (max == INT32_MAX)
            why = string::format("%s must be at least %lld", quoted(s).c_str(), static_cast<long long>(min));
        else
            why = string::format("%s must be between %lld and %lld", quoted(s).c_str(),
                                 static_cast<long long>(min), static_cast<long long>(max));
        return false;
    }
    out = v;
    return true;
}

bool read_bool(std::string_view s, bool& out, string& why) {
    if (iequals(s, "yes") || iequals(s, "true")) return (out = true), true;
    if (iequals(s, "no") || iequals(s, "false")) return (out = false), true;
    why = string::format("%s is not yes or no", quoted(s).c_str());
    return false;
}

bool read_choice(std::string_view s, const char* choices, int& out, string& why) {
    std::string_view c = choices;
    std::string names;
    while (!c.empty()) {
        size_t end = c.find(' ');
        std::string_view entry = c.substr(0, end);
        size_t eq = entry.find('=');
        std::string_view word = entry.substr(0, eq);
        if (iequals(s, word)) {
            int64_t code = 0;
            read_digits(entry.substr(eq + 1), code);
            out = static_cast<int>(code);
            return true;
        }
        if (!names.empty()) names += ", ";
        names += word;
        if (end == std::string_view::npos) break;
        c.remove_prefix(end + 1);
    }
    why = string::format("%s is not one of %s", quoted(s).c_str(), names.c_str());
    return false;
}

namespace {

// Reads 1 to `max` digits at `i`.
bool take_number(std::string_view s, size_t& i, size_t max, int& v) {
    size_t start = i;
    int x = 0;
    while (i < s.size() && i - start < max && is_digit(s[i])) x = x * 10 + (s[i++] - '0');
    v = x;
    return i > start;
}

bool take_char(std::string_view s, size_t& i, char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
}

}  // namespace

bool read_date(std::string_view s, int& out, string& why) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    size_t i = 0;
    bool ok;
    if (s.find('/') != std::string_view::npos)
        ok = take_number(s, i, 2, mo) && take_char(s, i, '/') && take_number(s, i, 2, d) && take_char(s, i, '/') &&
             take_number(s, i, 4, y);
    else
        ok = take_number(s, i, 4, y) && take_char(s, i, '-') && take_number(s, i, 2, mo) && take_char(s, i, '-') &&
             take_number(s, i, 2, d);
    ok = ok && i < s.size() && is_blank(s[i]);
    while (i < s.size() && is_blank(s[i])) ++i;
    ok = ok && take_number(s, i, 2, h) && take_char(s, i, ':') && take_number(s, i, 2, mi);
    if (ok && i < s.size()) ok = take_char(s, i, ':') && take_number(s, i, 2, sec);
    if (!ok || i != s.size()) {
        why = string::format("%s is not a date: use YYYY-MM-DD HH:MM[:SS] or MM/DD/YYYY HH:MM[:SS]",
                             quoted(s).c_str());
        return false;
    }
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    bool fields_ok = y >= 1970 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h <= 23 && mi <= 59 && sec <= 59;
    time_t when = fields_ok ? mktime(&tm) : time_t(-1);
    // mktime moves a day that the month lacks (31 April) into the next
    // month; such a date does not exist.
    if (!fields_ok || when == time_t(-1) || tm.tm_mday != d || tm.tm_mon != mo - 1) {
        why = string::format("%s is not a valid date and time", quoted(s).c_str());
        return false;
    }
    if (when <= 0 || when > INT32_MAX) {
        why = string::format("%s lies outside the years 1970 to 2038", quoted(s).c_str());
        return false;
    }
    out = static_cast<int>(when);
    return true;
}

bool read_resources(std::string_view s, std::vector<ResourceSpec>& out, string& why, std::vector<std::string>* warnings) {
    std::vector<ResourceSpec> list;
    while (!(s = trim(s)).empty()) {
        size_t open = s.find('(');
        size_t close = s.find(')');
        std::string_view name = open == std::string_view::npos ? s : trim(s.substr(0, open));
        if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
            !is_identifier(name)) {
            why = string::format("%s is not a list of Name(amount)", quoted(s).c_str());
            return false;
        }
        std::string_view inside = trim(s.substr(open + 1, close - open - 1));
        size_t n = 0;
        while (n < inside.size() && is_digit(inside[n])) ++n;
        std::string_view unit = trim(inside.substr(n));
        ResourceSpec r;
        r.name = string(name.data(), static_cast<int>(name.size()));
        bool beyond = false;
        bool read = read_digits(inside.substr(0, n), r.amount);
        if (!read && n > 0 && warnings != nullptr) {
            // More digits than read_digits takes: the amount, or the largest one with a warning.
            r.amount = 0;
            for (size_t i = 0; i < n && !beyond; ++i)
                beyond = __builtin_mul_overflow(r.amount, 10, &r.amount) ||
                         __builtin_add_overflow(r.amount, inside[i] - '0', &r.amount);
            if (beyond) r.amount = INT64_MAX;
            read = true;
        }
        if (!read) {
            why = string::format("%s needs a whole amount of 0 or more", r.name.c_str());
            return false;
        }
        if (!unit.empty()) {
            int64_t mul = 0;
            if (iequals(unit, "kb")) r.amount = (r.amount + 1023) / 1024, mul = 1;
            else if (iequals(unit, "mb")) mul = 1;
            else if (iequals(unit, "gb")) mul = 1024;
            else if (iequals(unit, "tb")) mul = 1024 * 1024;
            if (mul == 0) {
                why = string::format("%s: unknown unit %s (kb, mb, gb or tb)", r.name.c_str(), quoted(unit).c_str());
                return false;
            }
            if (__builtin_mul_overflow(r.amount, mul, &r.amount)) {
                if (warnings == nullptr) {
                    why = string::format("%s: the amount is too large", r.name.c_str());
                    return false;
                }
                r.amount = INT64_MAX;
                beyond = true;
            }
        }
        if (beyond)
            warnings->push_back(string::format("The value associated with consumable resource \"%s\" is greater "
                                               "than INT64_MAX. It is set to: %lld.",
                                               r.name.c_str(), static_cast<long long>(INT64_MAX)).c_str());
        bool again = false;
        for (const ResourceSpec& o : list)
            if (iequals(o.name.c_str(), r.name.c_str())) again = true;
        if (again && warnings == nullptr) {
            why = string::format("%s is named twice", r.name.c_str());
            return false;
        }
        if (again)
            warnings->push_back(string::format("The consumable resource \"%s\" is specified more than once. "
                                               "Accepting only the first specification.", r.name.c_str()).c_str());
        else
            list.push_back(r);
        s.remove_prefix(close + 1);
    }
    out = std::move(list);
    return true;
}

bool read_task_geometry(std::string_view s, std::vector<int>& tasks_per_node, string& why) {
    auto bad = [&](const char* what) {
        why = string::format("%s: %s", quoted(s).c_str(), what);
        return false;
    };
    std::string_view t = s;
    if (t.size() < 2 || t.front() != '{' || t.back() != '}') return bad("write the nodes as {(0,1) (2,3)}");
    t = trim(t.substr(1, t.size() - 2));
    std::vector<int> sizes;
    std::vector<int64_t> ids;
    while (!t.empty()) {
        size_t close = t.find(')');
        if (t.front() != '(' || close == std::string_view::npos) return bad("write the nodes as {(0,1) (2,3)}");
        std::vector<std::string_view> items = split(t.substr(1, close - 1), ',');
        for (std::string_view item : items) {
            int64_t id = 0;
            if (!read_digits(item, id) || id > INT32_MAX) return bad("task numbers are whole numbers");
            ids.push_back(id);
        }
        sizes.push_back(static_cast<int>(items.size()));
        t = trim(t.substr(close + 1));
    }
    if (sizes.empty()) return bad("no node is given");
    // Every number from 0 to count-1 exactly once; the marks are bounded by
    // the number of ids, which the text bounds.
    std::vector<char> seen(ids.size(), 0);
    for (int64_t id : ids) {
        if (id >= static_cast<int64_t>(ids.size())) return bad("task numbers must run from 0 without gaps");
        if (seen[id]) return bad(string::format("task %lld is given twice", (long long)id).c_str());
        seen[id] = 1;
    }
    tasks_per_node = std::move(sizes);
    return true;
}

bool read_shape(std::string_view s, Shape& out, string& why) {
    std::string lowered(s);
    for (char& c : lowered) c = lower(c);
    std::vector<std::string_view> parts = split(lowered, 'x');
    int64_t v[3] = {0, 0, 0};
    bool ok = parts.size() == 3;
    for (size_t i = 0; ok && i < 3; ++i) ok = read_digits(parts[i], v[i]) && v[i] >= 1 && v[i] <= INT32_MAX;
    if (!ok) {
        why = string::format("%s is not a shape: use XxYxZ with sides of 1 or more", quoted(s).c_str());
        return false;
    }
    if (v[0] * v[1] > INT32_MAX || v[0] * v[1] * v[2] > INT32_MAX) {   // each factor fits in 31 bits
        why = string::format("%s is too large", quoted(s).c_str());
        return false;
    }
    out = Shape{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2])};
    return true;
}

bool read_network(std::string_view s, NetworkSpec& out, string& why) {
    std::vector<std::string_view> parts = split(s, ',');
    auto network_name = [](std::string_view n) {
        if (n.empty()) return false;
        for (char c : n)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '.' ||
                  c == '-' || c == ':'))
                return false;
        return true;
    };
    if (parts.size() < 2 || !is_identifier(parts[0]) || !network_name(parts[1])) {
        why = string::format("%s: write protocol, network[, sharing][, ip|us][, low|average|high][, instances=N]",
                             quoted(s).c_str());
        return false;
    }
    NetworkSpec n;
    n.protocol = string(parts[0].data(), static_cast<int>(parts[0].size()));
    n.network = string(parts[1].data(), static_cast<int>(parts[1].size()));
    bool seen[4] = {false, false, false, false};
    for (size_t i = 2; i < parts.size(); ++i) {
        std::string_view w = parts[i];
        int group = -1;
        int code = 0;
        if (read_choice(w, "shared=0 step_shared=1 not_shared=2", code, why)) group = 0, n.sharing = code;
        else if (read_choice(w, "ip=0 us=1", code, why)) group = 1, n.subsystem = code;
        else if (read_choice(w, "low=0 average=1 high=2", code, why)) group = 2, n.comm_level = code;
        else if (w.size() > 10 && iequals(w.substr(0, 10), "instances=")) {
            int64_t v = 0;
            if (!read_int(trim(w.substr(10)), 1, INT32_MAX, v, why)) return false;
            group = 3, n.instances = static_cast<int>(v);
        }
        if (group < 0) {
            why = string::format("%s is not a sharing, subsystem, level or instances=N", quoted(w).c_str());
            return false;
        }
        if (seen[group]) {
            static const char* const kGroups[] = {"the sharing", "the subsystem", "the level", "the instances"};
            why = string::format("%s is given twice", kGroups[group]);
            return false;
        }
        seen[group] = true;
    }
    why = "";
    out = n;
    return true;
}

bool read_environment(std::string_view s, std::vector<EnvEntry>& out, string& why) {
    std::vector<EnvEntry> list;
    for (std::string_view e : split(s, ';')) {
        if (e.empty()) continue;
        EnvEntry entry;
        std::string_view name = e;
        if (iequals(e, "COPY_ALL")) {
            entry.kind = EnvEntry::CopyAll;
            name = "COPY_ALL";
        } else if (e[0] == '$' || e[0] == '!') {
            entry.kind = e[0] == '$' ? EnvEntry::Copy : EnvEntry::Remove;
            name = trim(e.substr(1));
        } else {
            size_t eq = e.find('=');
            if (eq == std::string_view::npos) {
                why = string::format("%s: write COPY_ALL, $NAME, !NAME or NAME=value", quoted(e).c_str());
                return false;
            }
            name = trim(e.substr(0, eq));
            std::string_view value = trim(e.substr(eq + 1));
            entry.value = string(value.data(), static_cast<int>(value.size()));
        }
        if (!is_identifier(name)) {
            why = string::format("%s is not a variable name", quoted(name).c_str());
            return false;
        }
        entry.name = string(name.data(), static_cast<int>(name.size()));
        list.push_back(entry);
    }
    out = std::move(list);
    return true;
}

std::vector<string> split_words(std::string_view s) {
    std::vector<string> words;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (is_blank(s[i]) || s[i] == ',')) ++i;
        size_t start = i;
        while (i < s.size() && !is_blank(s[i]) && s[i] != ',') ++i;
        if (i > start) words.emplace_back(s.data() + start, static_cast<int>(i - start));
    }
    return words;
}

}  // namespace jobfile
