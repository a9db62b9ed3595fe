// The reservation commands' time and id forms: clock times, crontab schedules, reservation ids.
#pragma once

#include <ctime>

#include "util/String.h"

struct QX_crontab_time;

// "[mm/dd[/[cc]yy] ]HH:MM" on a 24-hour clock in local time, as seconds
// since the epoch; a time without a date is today's, a date without a year
// this year's, a two-digit year of this century. -1 for any other text.
// `name` is the caller's name (unused: the caller prints its own message).
long cvt_dateTime_to_utc(const char* text, const char* name);

// 1 when `word` holds at least the five fields of a crontab schedule, 0
// when it holds one or two words (a clock time, or a date and a clock time
// quoted together), -1 otherwise (three or four blank-separated words).
int isRecurringReservation(const char* word);
// Splits a recurring `-t` word into its five crontab fields and what
// follows them (a clock time, possibly empty). 0, or -1 when fewer than
// five fields stand in it.
int parseCmdTimeInput(string& crontab, string& start, const char* word);
// Parses five fields: minute 0-59, hour 0-23, day of month 1-31, month
// 1-12, day of week 0-7 (0 and 7 Sunday); each "*" or a comma list of
// numbers and ranges, each optionally with "/step", and a schedule that
// occurs at all (not 31 February). *rc 0 and a new record, or *rc non-zero
// and null.
QX_crontab_time* cvt_string_to_crontab(const char* text, int* rc);
void free_crontab(QX_crontab_time* t);
// The crontab text of a record (its five fields joined by one blank).
string crontab_text(const QX_crontab_time& t);
// 0 when the clock time `start` converts and is a start of the schedule as
// the runtime's RecurringSchedule numbers it (in UTC); -1 otherwise.
int compareFirstOccurrence(const char* start, const QX_crontab_time* t);
// Whether time `t` (UTC, as the schedules are evaluated) falls on a minute of the schedule.
bool crontab_matches(const QX_crontab_time& c, time_t t);

// The form of a reservation id: 1 the full form host.rid.r, 2 a short form
// (rid, rid.r, host.rid), 3 one occurrence of it (a full or short id, then
// ".r." and the occurrence number, e.g. host.12.r.3), 4 not a reservation id.
int parseReservationIdType(const char* id);
// The full form of a reservation id of the forms 1 to 3, the occurrence
// kept: a short id names a reservation of this machine's schedd
// (official_host_name). 0, or -1 for anything else, `full` left as it was.
int full_reservation_id(const char* id, string& full);
