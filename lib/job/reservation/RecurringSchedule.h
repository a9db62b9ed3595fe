// RecurringSchedule: the crontab-form schedule of a recurring reservation and the numbering of its occurrences.
#pragma once

#include <cstdint>
#include <ctime>

#include "util/String.h"

class QxStream;

// Five fields, "minute hour day_of_month month day_of_week", each a list of
// numbers, ranges and steps ("1,5-10/2,*/15"); months and weekdays also by
// their three-letter English names; 7 is Sunday as 0 is. As in crontab, when
// both the day of the month and the day of the week are restricted (neither
// field begins with "*") a day matches either; otherwise it must match both.
//
// Times are evaluated in UTC: every day has 1440 minutes, so occurrence
// numbers are plain arithmetic and two schedules compare the same on every
// host. Occurrence 0 is the first start at or after the schedule's start
// time; numbers count the starts after it. Nothing starts after the end of
// year 9999. A schedule that can never occur (31 February) is refused when
// it is set, so a set schedule always has a next occurrence.
//
// Immutable once set; copies are independent. No lock: it is guarded by its
// reservation's lock.
class RecurringSchedule {
public:
    enum Error : int { kOk = 0, kFieldCount = 1, kBadField = 2, kNeverOccurs = 3, kBadStart = 4 };

    RecurringSchedule() = default;

    // Sets the schedule from its text, numbering from `start`. On an error
    // the schedule is left as it was and `why` (when given) says what is wrong.
    [[nodiscard]] int set(const string& text, time_t start, string* why = nullptr);
    // Whether no schedule is set (a one-time reservation).
    bool empty() const { return text_.length() == 0; }
    // The five fields as given, blanks between them made single.
    const string& text() const { return text_; }
    time_t start() const { return start_; }
    // Numbers the starts so that `next`, one of them, is occurrence n: a
    // changed schedule goes on counting from the occurrence it takes over.
    // Only the start moves, so the numbering travels with the schedule.
    // False, the schedule unchanged, when `next` is no start or fewer than
    // n starts lie before it.
    [[nodiscard]] bool backOffFirst(time_t next, int n);

    // The start of occurrence n, -1 when there is none.
    time_t timeAtIndex(int n) const;
    // The number of the occurrence that starts exactly at t, -1 when none.
    int indexAtTime(time_t t) const;
    // The first start at or after t (and not before occurrence 0), -1 when none.
    time_t nextOccurrence(time_t t) const;
    // The last start at or before t, -1 when there is none.
    time_t previousOccurrence(time_t t) const;
    // The first occurrence still running at `begin` or starting after it
    // (each lasting `duration` seconds) and starting no later than
    // `expiration` (-1: none); -1 when none.
    int getFirstIncludeInterruptID(time_t begin, time_t expiration, int duration) const;
    // The last occurrence whose setup (`setupInterval` seconds before its
    // start) begins before `end`, starting no later than `expiration`; -1 when none.
    int getLastInterruptID(time_t end, time_t expiration, int setupInterval) const;
    // Whether a one-time window [setup, end) meets any occurrence's
    // [start - setupInterval, start + duration) up to the expiration.
    bool isInterruptRecurringReservation(time_t setup, time_t end, time_t expiration, int duration,
                                         int setupInterval) const;
    // 0 daily, 1 weekly (the day of the week restricted), 2 monthly (the day
    // of the month restricted), 3 yearly (the month restricted).
    int period() const;

    // The text and the start; a decoded text that does not set is refused.
    [[nodiscard]] int route(QxStream& s);

    bool operator==(const RecurringSchedule& o) const { return text_ == o.text_ && start_ == o.start_; }

    // The fields' bit sets, for the comparisons below.
    uint64_t minutes() const { return minutes_; }
    uint32_t hours() const { return hours_; }
    bool daily() const { return months_ == kAllMonths && dayRuleAll(); }
    bool weekly() const { return months_ == kAllMonths && (dom_star_ && mdays_ == kAllMdays); }

private:
    static constexpr uint32_t kAllMonths = 0xFFFu;
    static constexpr uint32_t kAllMdays = 0xFFFFFFFEu;   // bits 1..31
    static constexpr uint32_t kAllWdays = 0x7Fu;

    bool dayMatches(int64_t days, int month_day) const;
    bool dayRuleAll() const { return mdays_ == kAllMdays && wdays_ == kAllWdays; }
    // Matching days of month (y, m) from day `from` (1-based) to its end.
    int matchingDays(int y, int m, int from) const;
    // The starts in [day of start_, t): the rank of t among all slots.
    int64_t slotsBefore(int64_t t) const;
    // The time of the slot of rank r counted from the day of start_; -1 past the horizon.
    int64_t slotAtRank(int64_t r) const;
    int64_t slotsPerDay() const;

    string text_;
    time_t start_ = 0;
    uint64_t minutes_ = 0;
    uint32_t hours_ = 0;
    uint32_t mdays_ = 0;
    uint32_t months_ = 0;   // bit 0 is January
    uint32_t wdays_ = 0;    // bit 0 is Sunday
    bool dom_star_ = true;
    bool dow_star_ = true;
    int64_t first_ = -1;       // occurrence 0
    int64_t first_rank_ = 0;   // its rank
};

// False only when no instant can lie in an occurrence (its setup included)
// of both schedules: their times of day never meet.
bool checkHourOverlap(const RecurringSchedule& a, int setupA, int durationA, const RecurringSchedule& b, int setupB,
                      int durationB);
// True when a scan of 367 steps over 366 days cannot prove the two
// schedules' occurrences apart: unless both repeat daily or weekly with few
// enough starts for the scan to see their joint pattern twice.
bool checkMismatch(const RecurringSchedule& a, const RecurringSchedule& b);
