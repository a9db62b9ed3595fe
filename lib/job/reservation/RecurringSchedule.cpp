// RecurringSchedule: parsing the five fields and stepping through their starts by field, not by minute.
#include "job/reservation/RecurringSchedule.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <strings.h>

#include "stream/QxStream.h"

namespace {

constexpr int64_t kDay = 86400;
constexpr int kLastYear = 9999;

// Rounds toward minus infinity, where C++ division rounds toward zero: floor_div(-30, 60) is -1,
// not 0. day_cover() needs this when a setup reaches back past midnight.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, int m, int d) {
    // The year is made to begin in March, so a leap day falls at its end. For 1970-01-01 this
    // gives y = 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is
    // 0.
    y -= m <= 2;
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in_month(int y, int m) {
    static const int k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : k[m - 1];
}
// 0 is Sunday; 1970-01-01 was a Thursday.
int weekday(int64_t days) { return static_cast<int>(((days % 7) + 11) % 7); }

// The lowest set bit at or above `from`, -1 when none.
int next_bit(uint64_t set, int from) {
    if (from >= 64) return -1;
    const uint64_t rest = set >> from;
    return rest == 0 ? -1 : from + std::countr_zero(rest);
}
// Bit n itself is left out: hours {8, 17} with n = 17 give 1. From n = 64 on the shift would be
// undefined, so the whole set is counted.
int bits_below(uint64_t set, int n) { return n >= 64 ? std::popcount(set) : std::popcount(set & ((uint64_t{1} << n) - 1)); }
// The position of the k-th (0-based) set bit.
int nth_bit(uint64_t set, int64_t k) {
    for (int i = 0; i < 64; ++i)
        if ((set >> i) & 1) {
            if (k == 0) return i;
            --k;
        }
    return -1;
}

const int64_t kHorizon = (days_from_civil(kLastYear + 1, 1, 1)) * kDay;

const char* const kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

struct FieldForm {
    const char* name;
    int low, high;
    const char* const* names;   // null: numbers only
    int name_base;              // the number of names[0]
};

// set() parses word i with entry i, so this order is the order of the fields in the text. The
// weekday runs to 7 so that 0 and 7 both read as Sunday; set() folds the two.
const FieldForm kForms[5] = {
    {"minute", 0, 59, nullptr, 0},      {"hour", 0, 23, nullptr, 0},   {"day_of_month", 1, 31, nullptr, 0},
    {"month", 1, 12, kMonthNames, 1},   {"day_of_week", 0, 7, kDayNames, 0},
};

// One number or name of a field; false when it is neither or out of range.
bool read_value(const FieldForm& f, const char*& p, int& out) {
    if (std::isdigit(static_cast<unsigned char>(*p))) {
        long v = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            v = v * 10 + (*p++ - '0');
            if (v > 1000) return false;
        }
        out = static_cast<int>(v);
        return v >= f.low && v <= f.high;
    }
    if (f.names == nullptr) return false;
    const int n = f.name_base == 1 ? 12 : 7;
    // The letter check refuses "monday"; it looks at p[3] only once three letters have matched, so
    // it stays inside the text.
    for (int i = 0; i < n; ++i)
        if (strncasecmp(p, f.names[i], 3) == 0 && !std::isalpha(static_cast<unsigned char>(p[3]))) {
            p += 3;
            out = i + f.name_base;
            return true;
        }
    return false;
}

// A whole field into its bit set; false with the reason on a bad element.
bool parse_field(const FieldForm& f, const std::string& text, uint64_t& bits, bool& star, std::string& why) {
    bits = 0;
    star = !text.empty() && text[0] == '*';
    size_t at = 0;
    // The bound includes text.size() so that a trailing comma yields one more, empty item, and
    // "1," is refused.
    while (at <= text.size()) {
        const size_t comma = text.find(',', at);
        const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const char* p = item.c_str();
        int lo = f.low, hi = f.high, step = 1;
        bool ok = !item.empty();
        if (ok && *p == '*') {
            ++p;
        } else if (ok) {
            ok = read_value(f, p, lo);
            hi = lo;
            if (ok && *p == '-') {
                ++p;
                ok = read_value(f, p, hi) && lo <= hi;
            }
        }
        if (ok && *p == '/') {
            ++p;
            char* end = nullptr;
            const long v = std::isdigit(static_cast<unsigned char>(*p)) ? std::strtol(p, &end, 10) : 0;
            ok = v >= 1 && v <= f.high + 1;
            step = static_cast<int>(v);
            p = ok ? end : p;
            // "5/10" means from 5 to the field's end.
            if (ok && lo == hi && item[0] != '*') hi = f.high;
        }
        if (!ok || *p != '\0') {
            why = "the " + std::string(f.name) + " field holds \"" + item + "\"";
            return false;
        }
        // "5-10/2" has lo 5, hi 10 and step 2 and sets bits 5, 7 and 9.
        for (int v = lo; v <= hi; v += step) bits |= uint64_t{1} << v;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return true;
}

}  // namespace

// Builds the schedule in a local object and assigns it only after every check has passed, so a
// failed call changes nothing. The order matters: the bit sets and start_ must be filled before
// nextOccurrence() can search, and first_ must be known before slotsBefore() can give its rank.
int RecurringSchedule::set(const string& text, time_t start, string* why) {
    auto fail = [why](int code, const std::string& reason) {
        if (why != nullptr) *why = reason.c_str();
        return code;
    };
    std::vector<std::string> words;
    const char* p = text.c_str();
    while (*p) {
        while (*p == ' ' || *p == '\t') ++p;
        const char* b = p;
        while (*p && *p != ' ' && *p != '\t') ++p;
        if (p > b) words.emplace_back(b, p);
    }
    if (words.size() != 5) return fail(kFieldCount, "a schedule has five fields, not " + std::to_string(words.size()));
    if (start < 0) return fail(kBadStart, "the start time is before 1970");
    RecurringSchedule s;
    uint64_t bits[5];
    bool star[5];
    std::string reason;
    for (int i = 0; i < 5; ++i)
        if (!parse_field(kForms[i], words[i], bits[i], star[i], reason)) return fail(kBadField, reason);
    s.minutes_ = bits[0];
    s.hours_ = static_cast<uint32_t>(bits[1]);
    s.mdays_ = static_cast<uint32_t>(bits[2]);
    s.months_ = static_cast<uint32_t>(bits[3] >> 1);
    // Bit 7 folds onto bit 0: "5-7" sets bits 5, 6 and 7 and ends as 0, 5 and 6. A plain "*" ends
    // as exactly kAllWdays, which period() compares with.
    s.wdays_ = static_cast<uint32_t>((bits[4] | (bits[4] >> 7)) & kAllWdays);
    s.dom_star_ = star[2];
    s.dow_star_ = star[4];
    // When both day fields must match, a day of the month must exist in one
    // of the months (29 February counts: it comes at least every eight years).
    if (s.dom_star_ || s.dow_star_) {
        bool some = false;
        // "0 0 30 2 *" has no day up to 29 in its only month and is refused here, without a search
        // through thousands of years.
        for (int m = 1; m <= 12 && !some; ++m)
            if ((s.months_ >> (m - 1)) & 1)
                some = bits_below(s.mdays_, (m == 2 ? 29 : days_in_month(2001, m)) + 1) > 0;
        if (!some) return fail(kNeverOccurs, "no month of the schedule has any of its days of the month");
    }
    s.start_ = start;
    std::string joined;
    for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
    s.text_ = joined.c_str();
    s.first_ = s.nextOccurrence(start);
    if (s.first_ < 0) return fail(kNeverOccurs, "the schedule has no start before the year 10000");
    s.first_rank_ = s.slotsBefore(s.first_);
    *this = s;
    return kOk;
}

// Moves the start back until `next` has number n. A trial schedule started at `from` tells through
// indexAtTime() that k starts precede `next`; its start at index k - n then becomes occurrence 0.
// With k = 5 and n = 3 that is index 2, three starts before `next`.
bool RecurringSchedule::backOffFirst(time_t next, int n) {
    if (empty() || n < 0 || next < 0 || nextOccurrence(next) != next) return false;
    // Widen the look back until n starts lie in it; every start is at least
    // a minute after the one before.
    int64_t span = int64_t{n} * 60;
    for (;;) {
        const int64_t from = std::max<int64_t>(int64_t{next} - span, 0);
        RecurringSchedule s;
        if (s.set(text_, static_cast<time_t>(from)) != kOk) return false;
        const int k = s.indexAtTime(next);
        if (k >= n) {
            RecurringSchedule b;
            if (b.set(text_, s.timeAtIndex(k - n)) != kOk) return false;
            *this = b;
            return true;
        }
        if (from == 0) return false;
        // Doubling keeps the trials few for rare starts: a daily schedule with n = 3 begins at 180
        // seconds and spans three days after eleven doublings.
        span *= 2;
    }
}

// Both arguments must name the same date. "0 0 13 * 5" has no star in its day fields and matches
// every 13th and every Friday; with a star in either, both tests must hold.
bool RecurringSchedule::dayMatches(int64_t days, int month_day) const {
    const bool dom = (mdays_ >> month_day) & 1;
    const bool dow = (wdays_ >> weekday(days)) & 1;
    return (dom_star_ || dow_star_) ? (dom && dow) : (dom || dow);
}

// slotsBefore() and slotAtRank() both count days through here, so they stay inverse only while
// this count, its shortcut included, agrees with dayMatches().
int RecurringSchedule::matchingDays(int y, int m, int from) const {
    if (!((months_ >> (m - 1)) & 1)) return 0;
    const int dim = days_in_month(y, m);
    if (from > dim) return 0;
    // Every weekday allowed under the both-must-match rule: the days of the month decide.
    if ((dom_star_ || dow_star_) && wdays_ == kAllWdays)
        return bits_below(mdays_, dim + 1) - bits_below(mdays_, from);
    int n = 0;
    const int64_t first = days_from_civil(y, m, from);
    for (int d = from; d <= dim; ++d) n += dayMatches(first + (d - from), d);
    return n;
}

int64_t RecurringSchedule::slotsPerDay() const { return int64_t{std::popcount(hours_)} * std::popcount(minutes_); }

// Tries month, day, hour and minute in turn: one that does not match moves on and sets the finer
// ones back to their lowest, so whole months and days are skipped at once. For "30 8 * * *" from
// 08:31, minute 30 is past, no later hour matches, and the answer is 08:30 on the next day.
time_t RecurringSchedule::nextOccurrence(time_t from) const {
    if (minutes_ == 0) return -1;
    int64_t t = std::max<int64_t>(from, start_);
    if (first_ >= 0 && t <= first_) return first_;
    if (t >= kHorizon) return -1;
    // Starts lie on whole minutes, so a time inside a minute rounds up: 61 becomes 120. The
    // horizon test above also keeps t + 59 from overflowing.
    t = floor_div(t + 59, 60) * 60;
    int64_t days = floor_div(t, kDay);
    int minute_of_day = static_cast<int>((t - days * kDay) / 60);
    int y, m, d;
    civil_from_days(days, y, m, d);
    int h = minute_of_day / 60, mi = minute_of_day % 60;
    auto next_month = [&] {
        if (++m > 12) {
            m = 1;
            ++y;
        }
        d = 1;
        h = mi = 0;
        days = days_from_civil(y, m, 1);
    };
    auto next_day = [&] {
        ++days;
        h = mi = 0;
        if (++d > days_in_month(y, m)) next_month();
    };
    while (y <= kLastYear) {
        if (!((months_ >> (m - 1)) & 1)) {
            next_month();
            continue;
        }
        if (!dayMatches(days, d)) {
            next_day();
            continue;
        }
        const int nh = next_bit(hours_, h);
        if (nh < 0) {
            next_day();
            continue;
        }
        if (nh != h) {
            h = nh;
            mi = 0;
        }
        const int nm = next_bit(minutes_, mi);
        if (nm < 0) {
            // h may become 24 here; no hour bit lies there, so next_bit() answers -1 and the
            // search goes to the next day.
            ++h;
            mi = 0;
            continue;
        }
        return static_cast<time_t>(days * kDay + h * 3600 + nm * 60);
    }
    return -1;
}

// Ranks count from midnight of start_'s day, so that day's slots before start_ are included;
// subtracting first_rank_ turns a rank into an occurrence number. With hours {8, 17}, minutes {0,
// 30} and a start at noon, occurrence 0 is at 17:00 and has rank 2.
int64_t RecurringSchedule::slotsBefore(int64_t t) const {
    const int64_t day0 = floor_div(start_, kDay);
    const int64_t dayT = floor_div(t, kDay);
    if (dayT < day0) return 0;
    const int64_t per_day = slotsPerDay();
    int64_t n = 0;
    int y, m, d;
    civil_from_days(day0, y, m, d);
    int64_t days = day0;
    // Whole months first, then the days of the last month.
    while (true) {
        const int dim = days_in_month(y, m);
        const int64_t month_end = days + (dim - d + 1);
        if (month_end > dayT) break;
        n += matchingDays(y, m, d) * per_day;
        days = month_end;
        d = 1;
        if (++m > 12) {
            m = 1;
            ++y;
        }
    }
    const int tday = d + static_cast<int>(dayT - days);
    n += (matchingDays(y, m, d) - matchingDays(y, m, tday)) * per_day;
    if (((months_ >> (m - 1)) & 1) && dayMatches(dayT, tday)) {
        // The slots of that day strictly before t.
        const int limit = static_cast<int>((t - dayT * kDay + 59) / 60);
        // A begun minute counts in limit: 10:30:00 gives 630 and leaves the 10:30 slot out, while
        // 10:30:01 gives 631 and takes it in.
        const int h = limit / 60, mi = limit % 60;
        n += int64_t{bits_below(hours_, h)} * std::popcount(minutes_);
        if (h < 24 && ((hours_ >> h) & 1)) n += bits_below(minutes_, mi);
    }
    return n;
}

// The inverse of slotsBefore(): whole months are taken off r, then whole days, and the rest picks
// the hour and minute. r is below in_month when the day loop starts, so that loop finds its day
// before the month ends.
int64_t RecurringSchedule::slotAtRank(int64_t r) const {
    const int64_t per_day = slotsPerDay();
    if (per_day == 0 || r < 0) return -1;
    const int64_t day0 = floor_div(start_, kDay);
    int y, m, d;
    civil_from_days(day0, y, m, d);
    int64_t days = day0;
    while (y <= kLastYear) {
        const int64_t in_month = matchingDays(y, m, d) * per_day;
        if (r >= in_month) {
            r -= in_month;
            days += days_in_month(y, m) - d + 1;
            d = 1;
            if (++m > 12) {
                m = 1;
                ++y;
            }
            continue;
        }
        for (;; ++d, ++days) {
            if (!dayMatches(days, d)) continue;
            if (r < per_day) break;
            r -= per_day;
        }
        const int per_hour = std::popcount(minutes_);
        // The minutes turn fastest: with hours {8, 17} and minutes {0, 30}, r = 3 gives hour index
        // 1 and minute index 1, which is 17:30.
        const int h = nth_bit(hours_, r / per_hour);
        const int mi = nth_bit(minutes_, r % per_hour);
        return days * kDay + h * 3600 + mi * 60;
    }
    return -1;
}

time_t RecurringSchedule::timeAtIndex(int n) const {
    if (first_ < 0 || n < 0) return -1;
    return static_cast<time_t>(slotAtRank(first_rank_ + n));
}

int RecurringSchedule::indexAtTime(time_t t) const {
    if (first_ < 0 || t < first_ || t >= kHorizon || t % 60 != 0) return -1;
    // Only a start is its own next occurrence, so any other minute is refused here.
    if (nextOccurrence(t) != t) return -1;
    const int64_t n = slotsBefore(t) - first_rank_;
    return n > INT_MAX ? -1 : static_cast<int>(n);
}

time_t RecurringSchedule::previousOccurrence(time_t t) const {
    if (first_ < 0 || t < first_) return -1;
    // slotsBefore() leaves out a slot exactly at its argument, so t + 1 lets a start at t count. r
    // is then the number of occurrences up to t, and the last of them has number r - 1.
    const int64_t limit = std::min<int64_t>(int64_t{t} + 1, kHorizon);
    const int64_t r = slotsBefore(limit) - first_rank_;
    return r <= 0 ? -1 : static_cast<time_t>(slotAtRank(first_rank_ + r - 1));
}

// An occurrence that ends exactly at `begin` does not count: with a duration of 3600 and `begin`
// at 10:00 the search opens at 09:00:01, just past the 09:00 start.
int RecurringSchedule::getFirstIncludeInterruptID(time_t begin, time_t expiration, int duration) const {
    // Still running at begin: it started after begin - duration.
    const time_t t = nextOccurrence(begin - std::max(duration, 0) + 1);
    if (t < 0 || (expiration != -1 && t > expiration)) return -1;
    return indexAtTime(t);
}

int RecurringSchedule::getLastInterruptID(time_t end, time_t expiration, int setupInterval) const {
    // The latest start whose setup begins before `end`. With `end` at 10:00 and a setup of 600
    // seconds this is 10:09:59; a start at 10:10 begins its setup at 10:00 and stays out.
    int64_t last = int64_t{end} + std::max(setupInterval, 0) - 1;
    if (expiration != -1) last = std::min<int64_t>(last, expiration);
    const time_t t = previousOccurrence(static_cast<time_t>(last));
    return t < 0 ? -1 : indexAtTime(t);
}

bool RecurringSchedule::isInterruptRecurringReservation(time_t setup, time_t end, time_t expiration, int duration,
                                                        int setupInterval) const {
    // Testing the earliest occurrence that runs past `setup` is enough: later ones begin their
    // setup later still, so if this one misses the window, they all do.
    const time_t t = nextOccurrence(setup - std::max(duration, 0) + 1);
    if (t < 0 || (expiration != -1 && t > expiration)) return false;
    return t - setupInterval < end;
}

int RecurringSchedule::period() const {
    if (months_ != kAllMonths) return 3;
    if (!(dom_star_ && mdays_ == kAllMdays)) return 2;
    if (!(dow_star_ && wdays_ == kAllWdays)) return 1;
    return 0;
}

// Only the text and the start travel; a decode hands them to set(), which works out the bit sets,
// first_ and its rank again. An empty text means no schedule and is handled apart, because set()
// would refuse it for its field count.
int RecurringSchedule::route(QxStream& s) {
    string text = text_;
    int64_t start = start_;
    if (!s.route(text) || !s.route(start)) return 0;
    if (s.encoding()) return 1;
    if (text.length() == 0) {
        *this = RecurringSchedule();
        return 1;
    }
    return set(text, static_cast<time_t>(start)) == kOk;
}

namespace {

// The minutes of a day that some occurrence (its setup included) touches.
std::vector<bool> day_cover(const RecurringSchedule& s, int setup, int duration) {
    std::vector<bool> cover(1440, false);
    const int64_t span = int64_t{std::max(setup, 0)} + std::max(duration, 0);
    if (span >= kDay) return std::vector<bool>(1440, true);
    for (int h = 0; h < 24; ++h) {
        if (!((s.hours() >> h) & 1)) continue;
        for (int mi = 0; mi < 60; ++mi) {
            if (!((s.minutes() >> mi) & 1)) continue;
            // Seconds of the day, widened to whole minutes.
            const int64_t from = floor_div(int64_t{h} * 3600 + mi * 60 - std::max(setup, 0), 60);
            const int64_t to = floor_div(int64_t{h} * 3600 + mi * 60 + std::max(duration, 0) + 59, 60);
            // Minutes wrap at midnight: a 00:00 start with 60 seconds of setup has from = -1 and
            // marks minute 1439. An occurrence of no length still marks its own minute.
            for (int64_t x = from; x < std::max(to, from + 1); ++x) cover[static_cast<size_t>(((x % 1440) + 1440) % 1440)] = true;
        }
    }
    return cover;
}

}  // namespace

// Compares times of day alone, so schedules that share an hour on different weekdays still give
// true.
bool checkHourOverlap(const RecurringSchedule& a, int setupA, int durationA, const RecurringSchedule& b, int setupB,
                      int durationB) {
    const std::vector<bool> ca = day_cover(a, setupA, durationA), cb = day_cover(b, setupB, durationB);
    for (int i = 0; i < 1440; ++i)
        if (ca[static_cast<size_t>(i)] && cb[static_cast<size_t>(i)]) return true;
    return false;
}

bool checkMismatch(const RecurringSchedule& a, const RecurringSchedule& b) {
    if (!(a.weekly() && b.weekly())) return true;
    // Both repeat every day (or every week): the scan sees their joint
    // pattern twice, with room for the two first occurrences' steps.
    const int days = (a.daily() && b.daily()) ? 1 : 7;
    auto starts = [days](const RecurringSchedule& s) {
        return int64_t{std::popcount(s.hours())} * std::popcount(s.minutes()) * days;
    };
    // Two daily schedules of 24 starts each give 2 * 48 + 4 = 100, so false. If one is restricted
    // by weekday, days is 7 and the sum is 2 * 336 + 4 = 676, so true.
    return 2 * (starts(a) + starts(b)) + 4 > 367;
}
