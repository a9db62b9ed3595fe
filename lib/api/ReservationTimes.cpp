// The reservation commands' time and id forms.
#include "api/ReservationTimes.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/CommandGlobals.h"
#include "api/QxReservation.h"
#include "job/reservation/RecurringSchedule.h"
#include "util/CString.h"

namespace {

std::vector<std::string> words_of(const char* text) {
    std::vector<std::string> out;
    std::string w;
    for (const char* p = text ? text : ""; ; ++p) {
        if (*p == '\0' || std::isspace(static_cast<unsigned char>(*p))) {
            if (!w.empty()) out.push_back(w);
            w.clear();
            if (*p == '\0') break;
        } else {
            w += *p;
        }
    }
    return out;
}

// A run of digits, as a number; -1 when `s` is not one (or is too long).
int digits(const std::string& s) {
    if (s.empty() || s.size() > 4) return -1;
    for (char c : s)
        if (c < '0' || c > '9') return -1;
    return std::atoi(s.c_str());
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t at = s.find(sep, from);
        out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return out;
        from = at + 1;
    }
}

// Whether `value` is in the field's set; false for a malformed field.
bool field_has(const std::string& field, int low, int high, int value, bool* ok) {
    *ok = false;
    bool hit = false;
    for (const std::string& item : split(field, ',')) {
        std::string range = item;
        int step = 1;
        if (size_t slash = item.find('/'); slash != std::string::npos) {
            range = item.substr(0, slash);
            step = digits(item.substr(slash + 1));
            if (step < 1) return false;
        }
        int from, to;
        if (range == "*") {
            from = low;
            to = high;
        } else if (size_t dash = range.find('-'); dash != std::string::npos) {
            from = digits(range.substr(0, dash));
            to = digits(range.substr(dash + 1));
        } else {
            from = to = digits(range);
            if (step != 1) to = high;
        }
        if (from < low || to > high || from > to) return false;
        if (value >= from && value <= to && (value - from) % step == 0) hit = true;
    }
    *ok = true;
    return hit;
}

struct FieldRange {
    int low, high;
};
constexpr FieldRange kRanges[5] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 7}};

char* dup(const std::string& s) { return strdupx(s.c_str()); }

}  // namespace

long cvt_dateTime_to_utc(const char* text, const char* /*name*/) {
    std::vector<std::string> w = words_of(text);
    if (w.empty() || w.size() > 2) return -1;
    const std::string& clock = w.back();
    std::vector<std::string> hm = split(clock, ':');
    if (hm.size() != 2 || hm[0].size() > 2 || hm[1].size() != 2) return -1;
    const int hour = digits(hm[0]), minute = digits(hm[1]);
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return -1;
    time_t now = ::time(nullptr);
    struct tm t;
    if (localtime_r(&now, &t) == nullptr) return -1;
    if (w.size() == 2) {
        std::vector<std::string> d = split(w[0], '/');
        if (d.size() < 2 || d.size() > 3 || d[0].size() > 2 || d[1].size() > 2) return -1;
        const int month = digits(d[0]), day = digits(d[1]);
        if (month < 1 || month > 12 || day < 1 || day > 31) return -1;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        if (d.size() == 3) {
            const int year = digits(d[2]);
            if (d[2].size() == 2 && year >= 0) t.tm_year = 100 + year;
            else if (d[2].size() == 4 && year >= 1970) t.tm_year = year - 1900;
            else return -1;
        }
    }
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = 0;
    t.tm_isdst = -1;
    const int want_mday = t.tm_mday, want_mon = t.tm_mon;
    time_t r = ::mktime(&t);
    // 02/30 would roll over into March: not a date.
    if (r < 0 || t.tm_mday != want_mday || t.tm_mon != want_mon) return -1;
    return static_cast<long>(r);
}

int isRecurringReservation(const char* word) {
    const size_t n = words_of(word).size();
    if (n >= 5) return 1;
    if (n == 1 || n == 2) return 0;
    return -1;
}

int parseCmdTimeInput(string& crontab, string& start, const char* word) {
    std::vector<std::string> w = words_of(word);
    if (w.size() < 5) return -1;
    std::string c, s;
    for (size_t i = 0; i < w.size(); ++i) {
        std::string& into = i < 5 ? c : s;
        if (!into.empty()) into += ' ';
        into += w[i];
    }
    crontab = c.c_str();
    start = s.c_str();
    return 0;
}

QX_crontab_time* cvt_string_to_crontab(const char* text, int* rc) {
    int dummy = 0;
    if (rc == nullptr) rc = &dummy;
    std::vector<std::string> w = words_of(text);
    *rc = 1;
    if (w.size() != 5) return nullptr;
    for (int i = 0; i < 5; ++i) {
        bool ok = false;
        field_has(w[i], kRanges[i].low, kRanges[i].high, kRanges[i].low, &ok);
        if (!ok) return nullptr;
    }
    // The runtime's own schedule must take it too: it refuses one that never occurs.
    RecurringSchedule check;
    std::string joined;
    for (const std::string& f : w) joined += (joined.empty() ? "" : " ") + f;
    if (check.set(string(joined.c_str()), ::time(nullptr)) != RecurringSchedule::kOk) return nullptr;
    auto* t = static_cast<QX_crontab_time*>(std::calloc(1, sizeof(QX_crontab_time)));
    if (t == nullptr) return nullptr;
    t->minute = dup(w[0]);
    t->hour = dup(w[1]);
    t->day_of_month = dup(w[2]);
    t->month = dup(w[3]);
    t->day_of_week = dup(w[4]);
    *rc = 0;
    return t;
}

void free_crontab(QX_crontab_time* t) {
    if (t == nullptr) return;
    for (char* f : {t->minute, t->hour, t->day_of_month, t->month, t->day_of_week}) std::free(f);
    std::free(t);
}

string crontab_text(const QX_crontab_time& t) {
    string out;
    for (const char* f : {t.minute, t.hour, t.day_of_month, t.month, t.day_of_week}) {
        if (!out.empty()) out += " ";
        out += f ? f : "";
    }
    return out;
}

bool crontab_matches(const QX_crontab_time& c, time_t when) {
    struct tm t;
    if (gmtime_r(&when, &t) == nullptr) return false;
    const char* f[5] = {c.minute, c.hour, c.day_of_month, c.month, c.day_of_week};
    const int v[5] = {t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon + 1, t.tm_wday};
    bool ok = false;
    for (int i = 0; i < 4; ++i)
        if (f[i] == nullptr || !field_has(f[i], kRanges[i].low, kRanges[i].high, v[i], &ok) || !ok) return false;
    if (f[4] == nullptr) return false;
    // Sunday is 0 and 7.
    const bool dow = field_has(f[4], 0, 7, v[4], &ok) || (v[4] == 0 && field_has(f[4], 0, 7, 7, &ok));
    return ok && dow;
}

int compareFirstOccurrence(const char* start, const QX_crontab_time* t) {
    if (t == nullptr) return -1;
    const long when = cvt_dateTime_to_utc(start, "");
    if (when < 0) return -1;
    // As the negotiator will number it: occurrence 0 starts exactly then.
    RecurringSchedule s;
    if (s.set(crontab_text(*t), static_cast<time_t>(when)) != RecurringSchedule::kOk) return -1;
    return s.indexAtTime(static_cast<time_t>(when)) == 0 ? 0 : -1;
}

int parseReservationIdType(const char* id) {
    if (id == nullptr || *id == '\0') return 4;
    std::vector<std::string> parts = split(id, '.');
    for (const std::string& p : parts)
        if (p.empty()) return 4;
    const auto number = [](const std::string& s) {
        if (s.empty() || s.size() > 9) return false;
        for (char c : s)
            if (c < '0' || c > '9') return false;
        return true;
    };
    bool occurrence = false;
    // host.rid.r.oid, rid.r.oid
    if (parts.size() >= 3 && number(parts.back()) && parts[parts.size() - 2] == "r") {
        occurrence = true;
        parts.pop_back();
    }
    const bool has_r = parts.size() >= 2 && parts.back() == "r";
    if (has_r) parts.pop_back();
    if (parts.empty() || !number(parts.back())) return 4;
    if (occurrence) return 3;
    return parts.size() >= 2 && has_r ? 1 : 2;
}

int full_reservation_id(const char* id, string& full) {
    const int type = parseReservationIdType(id);
    if (type == 4) return -1;
    std::string text = id;
    std::string occurrence;
    if (type == 3) {
        occurrence = text.substr(text.rfind('.'));
        text.resize(text.size() - occurrence.size());
    }
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".r") == 0) text.resize(text.size() - 2);
    if (text.find('.') == std::string::npos) {
        const string host = official_host_name();
        if (host.empty()) return -1;
        text = std::string(host.c_str()) + "." + text;
    }
    full = (text + ".r" + occurrence).c_str();
    return 0;
}
