// qxq's -f table and -r raw lines.
#include "support/QxqFields.h"

#include <cstring>

#include "api/TextServices.h"
#include "support/QxqMessages.h"
#include "support/QxqStandard.h"
#include "support/QxqState.h"
#include "support/QxqText.h"
#include "support/TablePrint.h"

namespace {

// Prints the chosen fields of one step, either as a table row or as a raw line. The lookups turn a
// typed key into a bit number k, and the two printers turn k back into the value 1 << k that
// field_value switches on, so the key table, that switch and column slot 28 + k have to agree.
// Table cells are laid out with the shared records in qxq::dispRecs. Under -W a measuring pass
// over the steps has to come before the rows, or the widths could change from one row to the next.
struct Key {
    const char* key;
    unsigned code;
};
// Bit k selects column slot 28 + k; bit 7 has no key.
const Key kKeys[] = {
    {"jn", 0x1},        {"sn", 0x2},        {"id", 0x4},        {"o", 0x8},          {"st", 0x10},
    {"dq", 0x20},       {"dd", 0x40},       {"dc", 0x100},      {"dh", 0x200},       {"cc", 0x400},
    {"p", 0x800},       {"is", 0x1000},     {"jt", 0x2000},     {"nh", 0x4000},      {"nw", 0x8000},
    {"c", 0x10000},     {"gl", 0x20000},    {"gu", 0x40000},    {"a", 0x80000},      {"h", 0x100000},
    {"R", 0x200000},    {"X", 0x400000},    {"Xs", 0x800000},   {"Xk", 0x1000000},   {"Xu", 0x2000000},
    {"Xf", 0x4000000},  {"fj", 0x8000000},  {"ZB", 0x10000000}, {"PT", 0x20000000}, {"BB", 0x40000000},
    {"BS", 0x80000000},
};

// Gives -1 for zero and for a value with more than one bit set. The 1 is unsigned because k goes
// up to 31. For "dc", 0x100 gives 8 and so column slot 36.
int bit_of(unsigned code) {
    for (int k = 0; k < 32; ++k)
        if (code == (1u << k)) return k;
    return -1;
}

// States 9 and 13 count as completed but are absent from coded_state, so such a step shows a
// completion date and a blank completion code. DisplayStepLong spells out the same two lists,
// which have to change together with these.
bool completed_state(int state) {
    return state == 8 || state == 9 || state == 10 || state == 12 || state == 13 || state == 14;
}
bool coded_state(int state) { return state == 8 || state == 10 || state == 12 || state == 14; }

// A number for a narrow column: "-1" when negative, at most `cap`.
string capped(int v, int cap) { return string::format("%d", z_imax(v, cap)); }

// The value of one field of a step; `raw` for the -r form.
string field_value(const QXQ_STEP* s, unsigned code, bool raw) {
    // Used below without a test: both printers return early when the step or its job is null.
    const QXQ_JOB* j = s->job;
    int with_year = raw ? 1 : 0;
    switch (code) {
    case 0x1: return j->job_name;
    case 0x2: return s->step_name;
    case 0x4:
        return raw ? s->id_host + string::format(".%d.%d", s->job_number, s->step_number)
                   : CreateIdString(s, 24, 18, 5);
    case 0x8: return j->owner;
    case 0x10: return GetStepStatus(s->state, s->flags, 2, nullptr, nullptr, s->preemption_initiator);
    case 0x20: return CreateTimeString(j->queue_date, with_year);
    case 0x40: return CreateTimeString(s->dispatch_time, with_year);
    case 0x100: return completed_state(s->state) ? CreateTimeString(s->completion_date, with_year) : string();
    case 0x200: return CreateTimeString(s->hold_until, with_year);
    case 0x400:
        if (!coded_state(s->state)) return string();
        return raw ? string::format("%d", s->completion_code) : capped(s->completion_code, 999);
    case 0x800: return raw ? string::format("%d", s->user_priority) : capped(s->user_priority, 999);
    case 0x1000:
        // The table shows at most eleven digits: 99999999999 is printed whole, while 100000000000
        // becomes 1.000e+11. The raw form is a plain number at any size.
        if (raw || s->image_size < 100000000000LL) return string::format("%lld", static_cast<long long>(s->image_size));
        return string::format("%.3e", static_cast<double>(s->image_size));
    case 0x2000:
        switch (s->step_type) {
        case 0: return raw ? "Serial" : "SER";
        case 1: return raw ? (s->mpich ? "MPICH Parallel" : "General Parallel") : "PAR";
        case 2: return "PVM3";
        default: return string();
        }
    case 0x4000: {
        int n = static_cast<int>(s->machines.size());
        if (raw) return string::format("%d", n < 1 ? 0 : n);
        return capped(n, 9999);
    }
    case 0x8000: return raw ? string::format("%d", s->switch_windows) : capped(s->switch_windows, 9999);
    case 0x10000: return s->job_class;
    case 0x20000: return s->group;
    case 0x40000: return j->owner_group;
    case 0x80000: return s->account;
    case 0x100000: {
        if (!raw) return running_on(s, false);
        int active = 0, idle = 0;
        // Called for its two flags, not for its text. An active step shows its first machine, an
        // idle one that has a machine shows (alloc), and a step with neither flag shows nothing.
        GetStepStatus(s->state, s->flags, 2, &active, &idle, s->preemption_initiator);
        if (s->machines.empty() || s->machines[0]->name.empty()) return string();
        if (active) return s->machines[0]->name;
        return idle ? "(alloc)" : "";
    }
    case 0x200000:
        return raw ? s->reservation_id : trunc_reservation_id(s->reservation_id.c_str(), W_option ? 0 : 24);
    case 0x400000: return j->scheduling_cluster;
    case 0x800000: return j->submitting_cluster;
    case 0x1000000: return j->requested_cluster;
    case 0x2000000: return j->submitting_user;
    case 0x4000000: return j->sending_cluster;
    case 0x8000000: return (s->flags & QXQ_FAVORED) ? "Yes" : "No";
    // The model carries no Torrix job or partition state: the Torrix fields stay empty.
    default: return string();
    }
}

// Text columns that -W widens to their values.
bool widens(unsigned code) {
    // Dates, counts and the status are not in this mask, so -W leaves their columns at the set
    // width.
    const unsigned kText = 0x1 | 0x2 | 0x4 | 0x8 | 0x10000 | 0x20000 | 0x40000 | 0x80000 | 0x100000 | 0x200000 |
                           0x400000 | 0x800000 | 0x1000000 | 0x2000000 | 0x4000000 | 0x40000000;
    return (code & kText) != 0;
}

}  // namespace

int qxq_field_code(const char* key) {
    if (!key) return -1;
    for (const Key& k : kKeys)
        if (std::strcmp(k.key, key) == 0) return bit_of(k.code);
    return -1;
}

// *code is written before the checks, so the caller also gets the code of a repeated key. With
// codes {0, 8} and count 2, the key "dc" stores 8 and returns -2.
int CheckUserFormat(const char* key, const int* codes, int count, int* code) {
    int c = qxq_field_code(key);
    *code = c;
    if (c == -1) return -1;
    for (int i = 0; i < count; ++i)
        if (codes[i] == c) return -2;
    return 0;
}

void Display_F_Format(int mode, const QXQ_STEP* step, const int* codes, int count) {
    if (mode == 1 || mode == 2) {
        int cols[kQxqMaxFields];
        int n = 0;
        // Drops the same codes as the row loop below, which keeps each heading over its values:
        // {0, 7, 8} gives slots 28 and 36.
        for (int i = 0; i < count && n < kQxqMaxFields; ++i)
            if (codes[i] >= 0 && codes[i] <= 31 && codes[i] != 7) cols[n++] = 28 + codes[i];
        qxq_print_heading(mode, cols, n, qxqmsg::SepDash);
        return;
    }
    string line, cell;
    bool first = true;
    if (!step || !step->job) return;
    for (int i = 0; i < count; ++i) {
        int bit = codes[i];
        if (bit < 0 || bit > 31 || bit == 7) continue;
        unsigned code = 1u << bit;
        DISPLAY_RECORD* r = &qxq::dispRecs[28 + bit];
        string v = field_value(step, code, false);
        if (W_option && widens(code)) resize_disp_rec(r, v.c_str());
        if (mode == 8) continue;
        print_with_width(cell, r, v.c_str(), 0);
        if (!first) line += ' ';
        first = false;
        line += cell;
    }
    if (mode != 8) print_line(line.c_str());
}

// Unlike in the table, a code that has no value still leaves an empty field between separators, so
// the position of a field in the line depends on the list alone.
void Display_R_Format(const QXQ_STEP* step, const int* codes, int count) {
    if (!step || !step->job) return;
    string line;
    for (int i = 0; i < count; ++i) {
        if (codes[i] >= 0 && codes[i] <= 31) line += field_value(step, 1u << codes[i], true);
        line += '!';
    }
    // Removes just the separator after the last field. An empty last field therefore stays
    // visible: owner u1 with a blank class prints as "u1!".
    if (!line.empty() && line[line.length() - 1] == '!') line = line.substr(0, line.length() - 1);
    print_line(line.c_str());
}
