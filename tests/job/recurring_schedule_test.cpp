// The recurring schedule: its starts, their numbers, the windows that map onto them and the refused schedules.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "job/reservation/RecurringSchedule.h"

namespace {

// "YYYY-MM-DD HH:MM[:SS]" in UTC.
time_t utc(const char* text) {
    std::tm tm{};
    int sec = 0;
    const int n = std::sscanf(text, "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                              &tm.tm_min, &sec);
    EXPECT_GE(n, 5) << text;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_sec = sec;
    return timegm(&tm);
}

std::string text_of(time_t t) {
    if (t < 0) return "none";
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

RecurringSchedule schedule(const char* text, const char* start) {
    RecurringSchedule s;
    string why;
    EXPECT_EQ(s.set(text, utc(start), &why), RecurringSchedule::kOk) << text << ": " << why.c_str();
    return s;
}

}  // namespace

// Each field steps on its own: lists, ranges, steps, names, month ends,
// leap years (2100 is none), the either-day rule and Sunday as 7.
TEST(RecurringSchedule, NextOccurrenceStepsByField) {
    struct Case {
        const char* text;
        const char* from;
        const char* next;
    };
    constexpr Case kCases[] = {
        {"*/2 * * * *", "2026-01-01 00:00:30", "2026-01-01 00:02:00"},
        {"30 9 * * *", "2026-03-10 09:31", "2026-03-11 09:30:00"},
        {"30 9 * * *", "2026-03-10 09:30", "2026-03-10 09:30:00"},
        {"0 12 * * 1-5", "2026-01-02 12:01", "2026-01-05 12:00:00"},
        {"0 0 31 * *", "2026-04-01 00:00", "2026-05-31 00:00:00"},
        {"0 0 29 2 *", "2026-03-01 00:00", "2028-02-29 00:00:00"},
        {"0 0 29 2 *", "2096-03-01 00:00", "2104-02-29 00:00:00"},
        {"15,45 8-10/2 * * *", "2026-06-01 10:46", "2026-06-02 08:15:00"},
        {"0 0 13 * 5", "2026-02-01 00:00", "2026-02-06 00:00:00"},
        {"0 0 */10 * 1", "2026-01-01 00:00", "2026-05-11 00:00:00"},
        {"0 6 * jan,JUL sun", "2026-02-01 00:00", "2026-07-05 06:00:00"},
        {"59 23 28-31 2 *", "2027-02-28 23:59:01", "2028-02-28 23:59:00"},
        {"0 0 1 1 *", "2026-12-31 23:59", "2027-01-01 00:00:00"},
        {"0 0 * * 7", "2026-01-01 00:00", "2026-01-04 00:00:00"},
        {"5/20 * * * *", "2026-01-01 00:06", "2026-01-01 00:25:00"},
        {"0 0 31 12 *", "9999-12-31 00:01", "none"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        const RecurringSchedule s = schedule(c.text, "2000-01-01 00:00");
        EXPECT_EQ(text_of(s.nextOccurrence(utc(c.from))), c.next) << "from " << c.from;
    }
    // Nothing starts before occurrence 0.
    const RecurringSchedule s = schedule("30 9 * * *", "2026-03-10 10:00");
    EXPECT_EQ(text_of(s.nextOccurrence(utc("2020-01-01 00:00"))), "2026-03-11 09:30:00");
}

// Numbers and starts agree start after start: timeAtIndex, indexAtTime and
// previousOccurrence against walking nextOccurrence, across days, month
// ends and a leap day.
TEST(RecurringSchedule, OccurrenceNumbersFollowTheStarts) {
    struct Case {
        const char* text;
        int count;
    };
    constexpr Case kCases[] = {
        {"*/2 * * * *", 2000}, {"0 9 * * 1-5", 700},     {"0 0 29 2 *", 5},    {"0 0 13 * 5", 200},
        {"0 0 */10 * 1", 30},  {"59 23 28-31 2 *", 40}, {"7,8 1-3 1 * *", 90},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        const RecurringSchedule s = schedule(c.text, "2026-01-01 00:00:30");
        time_t t = s.nextOccurrence(s.start());
        for (int n = 0; n < c.count; ++n) {
            ASSERT_EQ(text_of(s.timeAtIndex(n)), text_of(t)) << "occurrence " << n;
            ASSERT_EQ(s.indexAtTime(t), n);
            ASSERT_EQ(s.indexAtTime(t + 1), -1);
            ASSERT_EQ(s.previousOccurrence(t + 59), t);
            const time_t next = s.nextOccurrence(t + 60);
            if (next - t > 60) {
                ASSERT_EQ(s.indexAtTime(t + 60), -1);
            }
            t = next;
        }
    }
    // A year of starts every two minutes, counted without walking them.
    const RecurringSchedule every2 = schedule("*/2 * * * *", "2026-01-01 00:00");
    EXPECT_EQ(every2.timeAtIndex(262800), utc("2027-01-01 00:00"));
    EXPECT_EQ(every2.indexAtTime(utc("2027-01-01 00:00")), 262800);
    EXPECT_EQ(every2.timeAtIndex(-1), -1);
    EXPECT_EQ(every2.previousOccurrence(utc("2025-12-31 23:59")), -1);
}

// A changed schedule takes the number of the occurrence it replaces: the
// start given becomes occurrence n, the later ones follow it, and the
// numbering survives the text and start a schedd keeps; a time that is no
// start, or too few starts before it, leaves the schedule as it was.
TEST(RecurringSchedule, BackOffFirstNumbersFromTheOccurrenceTakenOver) {
    struct Case {
        const char* text;
        const char* next;
        int n;
        bool ok;
    };
    constexpr Case kCases[] = {
        {"30 * * * *", "2026-03-10 14:30", 0, true},
        {"30 * * * *", "2026-03-10 14:30", 3, true},
        {"0 9 * * 1-5", "2026-03-09 09:00", 7, true},   // back over two weekends
        {"0 0 29 2 *", "2028-02-29 00:00", 2, true},
        {"*/2 * * * *", "2026-01-01 00:00", 100000, true},
        {"30 * * * *", "2026-03-10 14:31", 1, false},   // no start
        {"0 0 1 1 *", "1972-01-01 00:00", 5, false},    // only 1971 and 1970 before it
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.text) + " n=" + std::to_string(c.n));
        RecurringSchedule s = schedule(c.text, c.next);
        const RecurringSchedule before = s;
        const time_t next = utc(c.next);
        ASSERT_EQ(s.backOffFirst(next, c.n), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(s == before);
            continue;
        }
        EXPECT_EQ(text_of(s.timeAtIndex(c.n)), text_of(next));
        EXPECT_EQ(s.indexAtTime(next), c.n);
        EXPECT_EQ(text_of(s.timeAtIndex(c.n + 1)), text_of(before.timeAtIndex(1)));
        RecurringSchedule kept;
        ASSERT_EQ(kept.set(s.text(), s.start()), RecurringSchedule::kOk);
        EXPECT_EQ(kept.indexAtTime(next), c.n);
    }
}

// A window maps onto the first occurrence it includes (still running at its
// begin) and the last (whose setup began before its end), both bounded by
// the expiration; a one-time window interrupts the schedule when it meets
// an occurrence with its setup.
TEST(RecurringSchedule, WindowsMapToOccurrenceNumbers) {
    // Hourly from midnight, 30 minutes each, set up 10 minutes before.
    const RecurringSchedule s = schedule("0 * * * *", "2026-01-01 00:00");
    const int duration = 1800, setup = 600;
    const time_t exp = utc("2026-01-01 05:00");
    struct Case {
        const char* name;
        const char* at;
        time_t expiration;
        int first, last;
    };
    const Case kCases[] = {
        {"inside occurrence 0", "2026-01-01 00:10", -1, 0, 0},
        {"at the end of occurrence 0", "2026-01-01 00:30", -1, 1, 0},
        {"a second before its end", "2026-01-01 00:29:59", -1, 0, 0},
        {"at the setup of occurrence 3", "2026-01-01 02:50", -1, 3, 2},
        {"a second after it", "2026-01-01 02:50:01", -1, 3, 3},
        {"inside the last before the expiration", "2026-01-01 05:20", exp, 5, 5},
        {"after the last before the expiration", "2026-01-01 05:31", exp, -1, 5},
        {"before the first setup", "2025-12-31 23:50", -1, 0, -1},
        {"a second into the first setup", "2025-12-31 23:50:01", -1, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s.getFirstIncludeInterruptID(utc(c.at), c.expiration, duration), c.first);
        EXPECT_EQ(s.getLastInterruptID(utc(c.at), c.expiration, setup), c.last);
    }
    // Occurrence 0 is [23:50, 00:30), occurrence 1 [00:50, 01:30).
    EXPECT_FALSE(s.isInterruptRecurringReservation(utc("2026-01-01 00:30"), utc("2026-01-01 00:50"), -1, duration,
                                                   setup));
    EXPECT_TRUE(s.isInterruptRecurringReservation(utc("2026-01-01 00:30"), utc("2026-01-01 00:50:01"), -1, duration,
                                                  setup));
    EXPECT_FALSE(s.isInterruptRecurringReservation(utc("2026-01-01 00:30"), utc("2026-01-01 00:51"),
                                                   utc("2026-01-01 00:30"), duration, setup));
}

// A schedule that does not parse or never occurs is refused with its reason
// and leaves the schedule as it was; one that parses has its period.
TEST(RecurringSchedule, BadSchedulesAreRefused) {
    struct Case {
        const char* text;
        int error;
    };
    constexpr Case kCases[] = {
        {"", RecurringSchedule::kFieldCount},
        {"* * * *", RecurringSchedule::kFieldCount},
        {"* * * * * *", RecurringSchedule::kFieldCount},
        {"60 * * * *", RecurringSchedule::kBadField},
        {"* 24 * * *", RecurringSchedule::kBadField},
        {"* * 0 * *", RecurringSchedule::kBadField},
        {"* * * 13 *", RecurringSchedule::kBadField},
        {"* * * * 8", RecurringSchedule::kBadField},
        {"5-1 * * * *", RecurringSchedule::kBadField},
        {"*/0 * * * *", RecurringSchedule::kBadField},
        {"1,,2 * * * *", RecurringSchedule::kBadField},
        {"x * * * *", RecurringSchedule::kBadField},
        {"* * * foo *", RecurringSchedule::kBadField},
        {"0 0 31 2 *", RecurringSchedule::kNeverOccurs},
        {"0 0 30,31 feb *", RecurringSchedule::kNeverOccurs},
        {"0 0 31 4,6,9,11 *", RecurringSchedule::kNeverOccurs},
        {"0 0 31 4 1-5", RecurringSchedule::kOk},   // either day: the weekdays of April
        {"0 0 29 2 *", RecurringSchedule::kOk},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        RecurringSchedule s = schedule("0 9 * * *", "2026-01-01 00:00");
        string why;
        EXPECT_EQ(s.set(c.text, utc("2026-01-01 00:00"), &why), c.error);
        if (c.error != RecurringSchedule::kOk) {
            EXPECT_GT(why.length(), 0);
            EXPECT_EQ(std::string(s.text().c_str()), "0 9 * * *");
        }
    }
    // The widest restricted field names the period the listing describes.
    struct Period {
        const char* text;
        int period;
    };
    constexpr Period kPeriods[] = {
        {"*/5 8-17 * * *", 0}, {"0 9 * * 1-5", 1}, {"0 9 1,15 * *", 2}, {"0 9 13 * 5", 2}, {"0 9 * 6 1", 3},
    };
    for (const Period& c : kPeriods) EXPECT_EQ(schedule(c.text, "2026-01-01 00:00").period(), c.period) << c.text;

    RecurringSchedule none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.nextOccurrence(0), -1);
    EXPECT_EQ(none.timeAtIndex(0), -1);
}

// checkHourOverlap says false only when the times of day cannot meet
// (setups and midnight wraps included); checkMismatch is false only for
// daily or weekly schedules a year's scan sees whole.
TEST(RecurringSchedule, HourOverlapAndMismatch) {
    auto s = [](const char* text) { return schedule(text, "2026-01-01 00:00"); };
    struct Overlap {
        const char* a;
        int setup_a, dur_a;
        const char* b;
        int setup_b, dur_b;
        bool overlap;
    };
    const Overlap kOverlaps[] = {
        {"0 9 * * *", 0, 3600, "0 11 * * *", 0, 3600, false},
        {"0 9 * * *", 0, 3600, "0 11 * * *", 3600, 3600, false},   // touching at 10:00
        {"0 9 * * *", 0, 3600, "0 11 * * *", 3660, 3600, true},
        {"0 23 * * *", 0, 7200, "30 0 * * *", 0, 60, true},        // past midnight
        {"0 9 * * 1", 0, 60, "0 9 * * 2", 0, 60, true},            // same hour, other days
        {"0 9 * * *", 0, 86400, "0 3 * * *", 0, 60, true},
        {"*/10 * * * *", 0, 60, "5 * * * *", 0, 60, false},
    };
    for (const Overlap& c : kOverlaps) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(checkHourOverlap(s(c.a), c.setup_a, c.dur_a, s(c.b), c.setup_b, c.dur_b), c.overlap);
        EXPECT_EQ(checkHourOverlap(s(c.b), c.setup_b, c.dur_b, s(c.a), c.setup_a, c.dur_a), c.overlap);
    }
    struct Mismatch {
        const char* a;
        const char* b;
        bool mismatch;
    };
    constexpr Mismatch kMismatches[] = {
        {"0 9 * * *", "0 11 * * *", false},
        {"0 9 * * 1", "0 9 * * 2", false},
        {"*/2 * * * *", "0 9 * * *", true},
        {"0 9 1 * *", "0 9 * * *", true},
        {"0 9 * 6 *", "0 9 * * *", true},
        {"0 9 13 * 5", "0 9 * * *", true},
    };
    for (const Mismatch& c : kMismatches) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(checkMismatch(s(c.a), s(c.b)), c.mismatch);
    }
}
