// qxqres's listings of the reservations a query returned: the table, the long blocks and the raw lines.
#pragma once

#include <string>
#include <vector>

class Element;

// What the listings read of the command line.
struct QxqresOptions {
    int query_mode = 0;   // 2 long, 4 raw, 0 the table
    bool W = false;       // widen the table's columns
    bool s = false;       // short machine names and step ids
    bool b = false, e = false;
    long begin = 0, end = 0;
    bool R = false;
    // The -R ids in full form, with their occurrence part, sorted, unique.
    std::vector<std::string> ids_with_oid;
    bool torrix = false;   // the cluster has Torrix support: the Torrix column and lines
};

// Lists `objects` (the reservations of the answer, in order) as the
// options say; the number of rows, blocks or lines printed (0: the caller
// prints the no-status message).
int display_reservations(const QxqresOptions& o, const std::vector<Element*>& objects);

class Reservation;
class RecurringSchedule;

// The window of occurrences of a recurring reservation: the first (also the
// result) and the last occurrence number for the begin and end times where
// given (null: none); the last is -2 when the window has no end. -1, storing
// nothing, for no reservation, a begin or end below 1, or an end before the
// begin; 0 and 0 for a one-time reservation.
int CalculateOid(const Reservation* r, const long* begin, const long* end, int* first, int* last);
// Up to four lines describing the schedule, by its period.
std::vector<std::string> recurrence_description(const RecurringSchedule& s);
// The occurrences that start within one period (a day, a week, a month or a
// year, as the schedule repeats) from occurrence `from` on.
int calcOccurrenceNumInOnePeriod(const RecurringSchedule& s, int from);

// "WAITING" / "W" and the other states; "UNDEFINED" / "U" for other numbers.
const char* reservation_state_string(int state, bool long_name);
// A host name cut at its first "." (kind 4), a step id "host.domain.job.step"
// as "host.job.step" (kind 8).
std::string chop_domain(const std::string& name, int kind);
