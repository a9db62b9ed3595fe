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

// "WAITING" / "W" and the other states; "UNDEFINED" / "U" for other numbers.
const char* reservation_state_string(int state, bool long_name);
// A host name cut at its first "." (kind 4), a step id "host.domain.job.step"
// as "host.job.step" (kind 8).
std::string chop_domain(const std::string& name, int kind);
