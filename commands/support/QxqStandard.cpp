// qxq's column table, state names, step identifiers and the standard, extended and Torrix listings.
#include "support/QxqStandard.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "api/TextServices.h"
#include "support/QxqMessages.h"
#include "support/QxqState.h"
#include "support/QxqText.h"

// Builds qxq's one-line-per-step listings from a column table that its functions share and change.
// A listing goes through passes: init_default_disp_recs sets the starting widths, a measure pass
// over the steps can widen columns, the header and separator follow, then the rows, so that cells
// line up under their headers. GetStepStatus turns a state and its flags into a name plus active
// and idle marks, and the Running On cell depends on those marks. Standard and Torrix rows wait in
// query_status_lines until DisplayQueryStatusLines sorts and prints them, while extended rows are
// printed at once.
DISPLAY_RECORD qxq::dispRecs[kQxqColumns];
// Owns the finished row texts together with their sort keys; a row's text is laid out before it
// gets here, so widening a column later does not change it.
std::vector<std::unique_ptr<QXQ_STATUS_LINE>> query_status_lines;

using qxq::dispRecs;

namespace {

void set_rec(int slot, const CatalogMessage& m, int width) {
    set_disp_rec(&dispRecs[slot], m.text, m.set, m.number, width);
}

// No arguments follow the text, so this suits only messages without placeholders, such as the
// separator pieces.
string catalogue_text(const CatalogMessage& m) {
    string out;
    dprintfToBuf(out, 0x83, m.set, m.number, m.text);
    return out;
}

bool is_scale_across(const string& option) { return strcasecmp(option.c_str(), "scale_across") == 0; }

// The Torrix cells of a step; the model carries no Torrix job or partition
// state, so a step shows them empty.
struct TorrixCells {
    string job_state, partition_state, partition, size;
};
// The default-built result has four empty texts, so the Torrix columns keep their place in a row
// although nothing fills them.
TorrixCells torrix_cells(const QXQ_STEP*) { return {}; }

// Columns of each variant, in order.
const int kStandardCols[] = {0, 1, 2, 3, 4, 5, 6};
// Indices into dispRecs, not positions on the line: the extended listing has its own slots for Id,
// Owner and so on, so widening them leaves the standard columns alone.
const int kExtendedCols[] = {12, 13, 14, 15, 16, 17, 18, 19};
const int kTorrixCols[] = {20, 21, 22, 23, 24, 25, 26, 27};

// `count` has to match the length of the array behind `cols`, since the pointer alone does not
// carry it.
struct Variant {
    const int* cols;
    int count;
    const CatalogMessage* separator;
};

// Compares for equality, so a submode with several bits set, or any value other than these two,
// gets the seven standard columns.
Variant variant_of(int submode) {
    if (submode == QXQ_REPORT_EXTENDED) return {kExtendedCols, 8, &qxqmsg::SepDash};
    if (submode == QXQ_REPORT_TORRIX) return {kTorrixCols, 8, &qxqmsg::SepUnder};
    return {kStandardCols, 7, &qxqmsg::SepDash};
}

// The text is 11 characters wide, like the Submitted columns: the month is padded on the left and
// the day on the right, so 5 December 09:07 gives "12/5  09:07". A date of 0 is not treated as
// missing here and shows the epoch in local time.
string submitted_text(int queue_date) {
    time_t t = queue_date;
    struct tm tmv;
    if (!localtime_r(&t, &tmv)) return string();
    return string::format("%2d/%-2d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
}

// Pads or cuts to the 13 characters of the column, which "none recorded" fills exactly. A duration
// fits up to 9999 days, as in "9999+00:00:00".
string job_cpu_text(const QXQ_STEP* step) {
    if (!step->usage) return string::format("%-13.13s", "none recorded");
    const QXQ_RUSAGE& u = step->usage->step;
    // User and system time are added with their microseconds before the fraction is dropped: 3.6 s
    // and 1.5 s make 5.1 and show as 00:00:05, where cutting each first would give 4.
    double secs = static_cast<double>(u.utime_sec) + 1e-6 * u.utime_usec + static_cast<double>(u.stime_sec) +
                  1e-6 * u.stime_usec;
    return string::format("%-13.13s", format_time(static_cast<int64_t>(secs)).c_str());
}

}  // namespace

// Run this before a new listing pass, or the widths reached by the previous one carry over.
void qxq::init_default_disp_recs() {
    using namespace qxqmsg;
    // Clearing first gives slot 35, which no entry below sets, a null text and zero width instead
    // of stale contents.
    for (DISPLAY_RECORD& r : dispRecs) r = DISPLAY_RECORD{nullptr, 0, 0, 0};
    set_rec(0, HdrId, 24);
    set_rec(1, HdrOwner, 10);
    set_rec(2, HdrSubmitted, 11);
    set_rec(3, HdrSt, 2);
    set_rec(4, HdrPri, 3);
    set_rec(5, HdrClass, 12);
    set_rec(6, HdrRunningOn, -11);
    set_rec(7, HdrEvent, 5);
    set_rec(8, HdrTime, 11);
    set_rec(9, HdrPreemptor, 64);
    set_rec(10, HdrPreemptorEnd, 14);
    set_rec(11, HdrPmptSt, 2);
    set_rec(12, HdrId, 17);
    set_rec(13, HdrOwner, 9);
    set_rec(14, HdrSubmitted, 11);
    set_rec(15, HdrSt, 2);
    set_rec(16, HdrPri, 3);
    set_rec(17, HdrClass, 8);
    set_rec(18, HdrRunningOn, 10);
    set_rec(19, HdrJobCpu, 13);
    set_rec(20, HdrId, 24);
    set_rec(21, HdrOwner, 10);
    set_rec(22, HdrSubmitted, 11);
    set_rec(23, HdrQx, 2);
    set_rec(24, HdrZb, 2);
    set_rec(25, HdrPt, 2);
    set_rec(26, HdrPartition, -16);
    set_rec(27, HdrSize, -6);
    const struct {
        int slot;
        const CatalogMessage* m;
        int width;
    } kFields[] = {
        {28, &HdrJobName, 20},      {29, &HdrStepName, 20},      {30, &HdrStepId, 24},       {31, &HdrFOwner, 11},
        {32, &HdrFSt, 2},           {33, &HdrQueueDate, 11},     {34, &HdrDispDate, 11},     {36, &HdrCompDate, 11},
        {37, &HdrHoldUntil, 11},    {38, &HdrCc, 3},             {39, &HdrFPri, 3},          {40, &HdrImSize, 11},
        {41, &HdrType, 4},          {42, &HdrNm, 4},             {43, &HdrNw, 4},            {44, &HdrFClass, 10},
        {45, &HdrQxGroup, 10},      {46, &HdrUnixGroup, 10},     {47, &HdrAccount, 8},       {48, &HdrFRunningOn, 24},
        {49, &HdrResId, 24},        {50, &HdrSchedCluster, 18},  {51, &HdrSubmitCluster, 18}, {52, &HdrReqCluster, 24},
        {53, &HdrSubmitUser, 18},   {54, &HdrSendCluster, 18},   {55, &HdrFavored, 11},      {56, &HdrZb, 2},
        {57, &HdrPt, 2},            {58, &HdrPartition, 16},     {59, &HdrSize, -6},
    };
    for (const auto& f : kFields) set_rec(f.slot, *f.m, f.width);
}

// Works on the shared table: in header mode it also changes the widths, so the header has to come
// before the separator for the dashes to match it.
void qxq_print_heading(int mode, const int* cols, int count, const CatalogMessage& separator) {
    string piece = catalogue_text(separator);
    string line, cell;
    for (int i = 0; i < count; ++i) {
        DISPLAY_RECORD* r = &dispRecs[cols[i]];
        if (mode == QXQ_HEADER) {
            const char* h = disp_rec_header(r);
            // Widening comes before printing; otherwise a header longer than its column would be
            // laid out in the old width.
            resize_disp_rec(r, h);
            print_with_width(cell, r, h, 0);
        } else {
            print_separator(cell, r, piece.c_str());
        }
        if (i > 0) line += ' ';
        line += cell;
    }
    print_line(line.c_str());
}

// Hold flags change the name only in states 0, 15 and 17; a running step with a hold flag still
// shows as Running. `active` and `idle` may be null. `preempt_text` matters only in states 20 and
// 21, where an empty text means the user started the preemption.
string GetStepStatus(int state, int flags, int form, int* active, int* idle, const string& preempt_text) {
    bool lng = form == 1;
    int act = 0, idl = 0;
    string out;
    auto pick = [&](const char* l, const char* s) { out = lng ? l : s; };
    bool user = flags & QXQ_USER_HOLD;
    bool move = flags & QXQ_MOVE_HOLD;
    // A move hold counts as a system hold, so it gives the code S, or HS together with a user
    // hold; only the long name tells the two apart.
    bool system = (flags & QXQ_SYSTEM_HOLD) || move;
    auto hold_name = [&](const char* l, const char* s) {
        if (user && system)
            pick(move ? "User & System Hold (Move Job)" : "User & System Hold", "HS");
        else if (user)
            pick("User Hold", "H");
        else if (system)
            pick(move ? "System Hold (MoveJob)" : "System Hold", "S");
        else
            pick(l, s);
    };
    switch (state) {
    case 0:
    case 15:
        // The idle mark is set whether or not a hold replaces the name, so a held step in state 0
        // is still reported as idle.
        idl = 1;
        hold_name("Idle", "I");
        break;
    // Unlike states 0 and 15 this one leaves idle at 0, and it reads as User Hold even when no
    // hold flag is set.
    case 17: hold_name("User Hold", "H"); break;
    case 1: act = 1; pick("Pending", "P"); break;
    case 2: act = 1; pick("Starting", "ST"); break;
    case 3:
        act = 1;
        if (flags & QXQ_CHECKPOINTING)
            pick("Checkpointing", "CK");
        else
            pick("Running", "R");
        break;
    case 4: pick("Complete Pending", "CP"); break;
    case 5: pick("Reject Pending", "XP"); break;
    case 6: pick("Remove Pending", "RP"); break;
    case 7: pick("Vacate Pending", "VP"); break;
    case 8: pick("Completed", "C"); break;
    case 9: pick("Rejected", "X"); break;
    case 10: pick("Removed", "RM"); break;
    case 11: pick("Vacated", "V"); break;
    case 12: pick("Canceled", "CA"); break;
    case 13: pick("Not Run", "NR"); break;
    case 14: pick("Terminated", "TX"); break;
    case 16: pick("Submission Error", "SX"); break;
    case 18: pick("Deferred", "D"); break;
    case 19: pick("Not Queued", "NQ"); break;
    case 20:
        if (!lng)
            out = "E";
        else if (preempt_text.empty())
            out = "Preempted (user-initiated)";
        else
            out = "Preempted (system-initiated-" + preempt_text + ")";
        break;
    case 21:
        pick(preempt_text.empty() ? "Preempt Pending (user-initiated)" : "Preempt Pending (system-initiated)", "EP");
        break;
    case 22: pick("Resume Pending", "MP"); break;
    default: pick("Unknown", "?"); break;
    }
    if (active) *active = act;
    if (idle) *idle = idl;
    return out;
}

// Only the order of the values counts. States not listed get 6, which puts them below Not Queued
// (9) and above Remove Pending (3).
int qxq_state_rank(int state) {
    switch (state) {
    case 3: return 15;
    case 2: return 14;
    case 1: return 13;
    case 0: return 12;
    case 15: return 11;
    case 17: return 10;
    case 19: return 9;
    case 6: return 3;
    case 10: return 2;
    case 8: return 1;
    default: return 6;
    }
}

// Callers pass keeps that fill the width with the dot: 18 + 1 + 5 = 24 and 12 + 1 + 4 = 17. A null
// step gives the empty text.
string CreateIdString(const QXQ_STEP* step, int width, int host_keep, int id_keep) {
    if (!step) return string();
    string host = trim_domain(step->id_host.c_str());
    string num = string::format("%d.%d", step->job_number, step->step_number);
    // The 1 taken off the width is for the dot between host and number. With -W nothing is cut,
    // and the measure pass is given the whole identifier.
    if (!W_option && host.length() + num.length() > width - 1) {
        auto cut = [](string& s, int n) {
            if (n < 1) n = 1;
            // The "-" that marks a cut takes the last of the n places, so the result is n
            // characters long, not n + 1.
            if (s.length() > n) s = s.substr(0, n - 1) + "-";
        };
        if (host.length() > host_keep && num.length() > id_keep) {
            cut(host, host_keep);
            cut(num, id_keep);
        } else if (num.length() <= id_keep) {
            // A short number is kept whole and the host takes the rest: in width 24 a 23-character
            // host with "12.0" is cut to 24 - 4 - 1 = 19 characters, "-" included.
            cut(host, width - num.length() - 1);
        } else {
            // Here the host is within its share, so the number gives way: a 16-character host
            // leaves 24 - 16 - 1 = 7 places, and "123456.10" becomes "123456-".
            cut(num, width - host.length() - 1);
        }
    }
    string id = host + "." + num;
    return trunc_string(id.c_str(), 1023);
}

string running_on(const QXQ_STEP* step, bool with_scale_across) {
    int active = 0, idle = 0;
    GetStepStatus(step->state, step->flags, 2, &active, &idle, step->preemption_initiator);
    // Decided before the machine list is looked at, so an idle scale-across step shows an empty
    // cell and not "(alloc)".
    if (with_scale_across && is_scale_across(step->cluster_option)) return active ? "scale_across" : "";
    if (step->machines.empty() || step->machines[0]->name.empty()) return string();
    if (active) return trim_domain(step->machines[0]->name.c_str());
    if (idle) return "(alloc)";
    return string();
}

void DisplayStepStandard(int mode, const QXQ_STEP* step, int submode) {
    Variant v = variant_of(submode);
    string line, cell;
    bool first = true;
    auto add = [&](int col, const char* text) {
        print_with_width(cell, &dispRecs[col], text, 0);
        if (!first) line += ' ';
        first = false;
        line += cell;
    };
    if (mode == QXQ_HEADER || mode == QXQ_SEPARATOR) {
        qxq_print_heading(mode, v.cols, v.count, *v.separator);
        return;
    }
    // A step without its job is skipped in the measure and row passes alike, because owner and
    // queue date are read from the job.
    if (!step || !step->job) return;
    bool torrix = submode == QXQ_REPORT_TORRIX;
    bool extended = submode == QXQ_REPORT_EXTENDED;
    if (torrix && step->step_type != 4) return;
    // Measure and row passes share this text, so the width measured is that of the identifier
    // printed.
    string id = extended ? CreateIdString(step, 17, 12, 4) : CreateIdString(step, 24, 18, 5);
    const string& owner = step->job->owner;
    if (mode == QXQ_MEASURE) {
        resize_disp_rec(&dispRecs[v.cols[0]], id.c_str());
        resize_disp_rec(&dispRecs[v.cols[1]], owner.c_str());
        if (torrix) {
            resize_disp_rec(&dispRecs[26], torrix_cells(step).partition.c_str());
        } else {
            resize_disp_rec(&dispRecs[v.cols[5]], step->job_class.c_str());
            if (extended) resize_disp_rec(&dispRecs[18], running_on(step, true).c_str());
        }
        return;
    }
    if (mode != QXQ_ROW) return;
    int active = 0, idle = 0;
    string st = GetStepStatus(step->state, step->flags, 2, &active, &idle, step->preemption_initiator);
    add(v.cols[0], id.c_str());
    add(v.cols[1], owner.c_str());
    add(v.cols[2], submitted_text(step->job->queue_date).c_str());
    add(v.cols[3], st.c_str());
    if (torrix) {
        TorrixCells t;
        // An idle step keeps the empty cells of a fresh TorrixCells without asking for them.
        if (!idle) t = torrix_cells(step);
        add(24, t.job_state.substr(0, 2).c_str());
        add(25, t.partition_state.substr(0, 2).c_str());
        add(26, t.partition.c_str());
        add(27, t.size.c_str());
    } else {
        add(v.cols[4], string::format("%d", step->user_priority).c_str());
        add(v.cols[5], step->job_class.c_str());
        add(v.cols[6], running_on(step, true).c_str());
        if (extended) add(19, job_cpu_text(step).c_str());
    }
    // Tests the bit, while the columns were chosen by equality; a combined submode with this bit
    // thus prints standard columns at once and unsorted.
    if (submode & QXQ_REPORT_EXTENDED) {
        print_line(line.c_str());
        return;
    }
    auto sl = std::make_unique<QXQ_STATUS_LINE>();
    sl->rank = qxq_state_rank(step->state);
    sl->q_sysprio = step->q_sysprio;
    sl->queue_date = step->job->queue_date;
    sl->id_host = step->id_host;
    sl->job_number = step->job_number;
    sl->step_number = step->step_number;
    sl->text = line;
    query_status_lines.push_back(std::move(sl));
}

// Lines equal in rank, priority and date follow the order their steps were
// submitted in: the answer lists them by id as text, job 10 before job 2.
void DisplayQueryStatusLines() {
    // Rank outweighs priority: a running step (15) comes before an idle one (12) however high the
    // idle step's q_sysprio is. The lines stay in the vector afterwards, so a second call prints
    // them again.
    std::stable_sort(query_status_lines.begin(), query_status_lines.end(),
                     [](const std::unique_ptr<QXQ_STATUS_LINE>& a, const std::unique_ptr<QXQ_STATUS_LINE>& b) {
                         if (a->rank != b->rank) return a->rank > b->rank;
                         if (a->q_sysprio != b->q_sysprio) return a->q_sysprio > b->q_sysprio;
                         if (a->queue_date != b->queue_date) return a->queue_date < b->queue_date;
                         if (int c = std::strcmp(a->id_host.c_str(), b->id_host.c_str())) return c < 0;
                         if (a->job_number != b->job_number) return a->job_number < b->job_number;
                         return a->step_number < b->step_number;
                     });
    for (const auto& l : query_status_lines) print_line(l->text.c_str());
}
