// qxqres's listings: rows and blocks from the values each reservation gives by number.
#include "support/ReservationListing.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "api/CommandGlobals.h"
#include "api/QxQuery.h"
#include "api/ReservationData.h"
#include "job/reservation/RecurringSchedule.h"
#include "job/reservation/Reservation.h"
#include "support/QxqDriver.h"
#include "support/QxqText.h"
#include "support/ReservationMessages.h"

namespace {

// The values of one reservation that the listings read, freed with it.
struct ResValues {
    std::string id, owner, group, modified_by, recurrence;
    // Times are in seconds and durations in minutes, so an end time is start + duration * 60. An
    // expiration of -1 means that the reservation has none.
    int64_t start = 0, creation = 0, modified = 0, expiration = -1;
    int duration = 0, state = 0, shared = 0, idle = 0, type = 0, binding = 0, provision = 0;
    std::vector<std::string> machines, steps, users, groups;
    // step_occurrences runs parallel to steps: entry i is the occurrence number that belongs to
    // steps[i].
    std::vector<int> canceled, step_occurrences;
};

// Takes over the null-terminated array: each string is copied and freed, then the array itself, so
// the caller must not touch `l` afterwards. A null array gives an empty list.
std::vector<std::string> take_list(char** l) {
    std::vector<std::string> out;
    for (char** p = l; p && *p; ++p) {
        out.emplace_back(*p);
        std::free(*p);
    }
    std::free(l);
    return out;
}

// A null text counts as a successful read and becomes "". Only a nonzero return from qx_get_data
// is a failure, and then `into` keeps its old value. The text handed out is freed here.
bool read_text(Element* o, int spec, std::string& into) {
    char* t = nullptr;
    if (qx_get_data(o, spec, &t) != 0) return false;
    into = t ? t : "";
    std::free(t);
    return true;
}

bool read_list(Element* o, int spec, std::vector<std::string>& into) {
    char** l = nullptr;
    if (qx_get_data(o, spec, &l) != 0) return false;
    into = take_list(l);
    return true;
}

// Reads all the values or reports failure. The chain stops at the first value that can't be read
// and leaves `v` partly filled, so callers skip the whole reservation on false.
bool read_values(Element* o, ResValues& v) {
    int n = 0;
    int* ints = nullptr;
    bool ok = read_text(o, QX_RES_ID, v.id) && qx_get_data(o, QX_RES_START_TIME, &v.start) == 0 &&
              qx_get_data(o, QX_RES_DURATION, &v.duration) == 0 && read_list(o, QX_RES_MACHINES, v.machines) &&
              read_list(o, QX_RES_STEPS, v.steps) && qx_get_data(o, QX_RES_SHARED, &v.shared) == 0 &&
              qx_get_data(o, QX_RES_REMOVE_ON_IDLE, &v.idle) == 0 && qx_get_data(o, QX_RES_STATUS, &v.state) == 0 &&
              read_text(o, QX_RES_OWNER, v.owner) && read_text(o, QX_RES_GROUP, v.group) &&
              qx_get_data(o, QX_RES_CREATION_TIME, &v.creation) == 0 && read_text(o, QX_RES_MODIFIED_BY, v.modified_by) &&
              qx_get_data(o, QX_RES_MODIFY_TIME, &v.modified) == 0 && read_list(o, QX_RES_USERS, v.users) &&
              read_list(o, QX_RES_GROUPS, v.groups) && qx_get_data(o, QX_RES_EXPIRATION, &v.expiration) == 0 &&
              read_text(o, QX_RES_RECURRENCE, v.recurrence) && qx_get_data(o, QX_RES_TYPE, &v.type) == 0 &&
              qx_get_data(o, QX_RES_BINDING_METHOD, &v.binding) == 0 && qx_get_data(o, QX_RES_PROVISION, &v.provision) == 0 &&
              qx_get_data(o, QX_RES_CANCELED_COUNT, &n) == 0;
    // The array of canceled numbers carries no length of its own, so the count `n` has to be read
    // before it.
    if (!ok || qx_get_data(o, QX_RES_CANCELED_OIDS, &ints) != 0) return false;
    v.canceled.assign(ints, ints + n);
    std::free(ints);
    ints = nullptr;
    if (qx_get_data(o, QX_RES_STEP_OCCURRENCES, &ints) != 0) return false;
    // The length comes from v.steps, which must therefore be filled before this point.
    v.step_occurrences.assign(ints, ints + v.steps.size());
    std::free(ints);
    return true;
}

// The first occurrence of a recurring reservation, else the reservation.
Element* shown_of(Element* o) {
    // An object that is not a Reservation fails the cast and is shown as itself.
    auto* r = dynamic_cast<Reservation*>(o);
    return r && r->first_occurrence ? r->first_occurrence : o;
}

// The id's occurrence number, -1 when it names none.
int occurrence_of(const std::string& id) {
    int n = -1;
    (void)cut_occurrence_id(string(id.c_str()), &n);
    return n;
}

std::string base_of(const std::string& id) { return cut_occurrence_id(string(id.c_str()), nullptr).c_str(); }

std::string full_id(const std::string& id) {
    string full;
    // An id that can't be completed is used as it was given.
    return formFullRid(id.c_str(), full) < 0 ? id : std::string(full.c_str());
}

// Gives 11 characters, the width of the table's start column: 5 March, 09:07 becomes " 3/5
// 09:07", with the month padded on the left and the day on the right. A time that can't be
// converted gives "".
std::string start_text(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    char buf[32] = "";
    if (localtime_r(&tt, &tmv))
        std::snprintf(buf, sizeof buf, "%2d/%-2d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
    return buf;
}

std::string time_text(int64_t t) { return NLS_Time_r(t).c_str(); }

// The time window shared by every listing.
bool outside_window(const QxqresOptions& o, const ResValues& r, const ResValues& shown) {
    // A recurring reservation is judged by its expiration, since later occurrences may still fall
    // in the window; any other by its end. Both limits are exclusive: a start of 1000 with 5
    // minutes ends at 1300, so a begin of 1300 leaves it out and 1299 keeps it.
    if (o.b) {
        if (r.type == 1) {
            if (r.expiration != -1 && r.expiration <= o.begin) return true;
        } else if (shown.start + int64_t{r.duration} * 60 <= o.begin) {
            return true;
        }
    }
    // A start exactly at the window's end is already outside.
    return o.e && shown.start >= o.end;
}

// Which objects to list, and under which requested id: the walk over the
// -R ids, or every object under its own id.
struct Pick {
    Element* object;
    std::string requested;   // full id, possibly with an occurrence; "" without -R
};

std::vector<Pick> walk(const QxqresOptions& o, const std::vector<Element*>& objects, bool keep_unmatched) {
    std::vector<Pick> out;
    if (!o.R) {
        for (Element* e : objects) out.push_back({e, ""});
        return out;
    }
    // A working copy of the requested ids. Each match is erased from it, so one requested id
    // selects one object at most, and the walk stops when none are left.
    std::vector<std::string> left = o.ids_with_oid;
    for (Element* e : objects) {
        if (left.empty()) break;
        std::string id;
        if (!read_text(e, QX_RES_ID, id)) continue;
        const std::string mine = base_of(full_id(id));
        bool matched = false;
        for (auto it = left.begin(); it != left.end();) {
            // The occurrence number is cut from both sides before comparing. Several requested
            // occurrences of one reservation thus give several picks of the same object, each
            // keeping its own requested id.
            if (base_of(*it) == mine) {
                out.push_back({e, *it});
                it = left.erase(it);
                matched = true;
            } else {
                ++it;
            }
        }
        if (!matched && keep_unmatched) out.push_back({e, full_id(id)});
    }
    return out;
}

struct Row {
    std::string id, owner, state, start;
    int duration = 0, nodes = 0, cnodes = 0;
};

// Pads to `width`. Left-aligned text is also cut, but right-aligned text is not, so a number too
// long for its column widens the line instead of losing digits: "abcdef" at 4 gives "abcd" on the
// left and stays whole on the right.
std::string fit(const std::string& text, int width, bool right) {
    std::string t = text.size() > static_cast<size_t>(width) && !right ? text.substr(0, width) : text;
    if (t.size() < static_cast<size_t>(width))
        t = right ? std::string(width - t.size(), ' ') + t : t + std::string(width - t.size(), ' ');
    return t;
}

int display_table(const QxqresOptions& o, const std::vector<Element*>& objects) {
    std::vector<Row> rows;
    // Minimum widths. The headings can widen a column, and with -W so can the longest id and
    // owner, which is why rows are collected first and printed afterwards.
    int widths[7] = {24, 10, 2, 11, 8, 6, 11};
    for (const Pick& p : walk(o, objects, true)) {
        ResValues r, shown;
        Element* so = shown_of(p.object);
        // `r` holds the reservation's own values and `shown` those of its first occurrence;
        // without an occurrence both are read from the same object.
        if (!read_values(p.object, r) || !read_values(so, shown)) continue;
        if (outside_window(o, r, shown)) continue;
        Row row;
        row.id = trunc_reservation_id(r.id.c_str(), o.W ? 0 : 24).c_str();
        row.owner = r.owner;
        row.state = reservation_state_string(shown.state, false);
        row.start = start_text(shown.start);
        row.duration = shown.duration;
        row.nodes = static_cast<int>(r.machines.size());
        const int wanted = occurrence_of(p.requested);
        auto* res = dynamic_cast<Reservation*>(p.object);
        // The requested number goes onto the id here. When it is the current occurrence, the
        // state, start and duration already taken from `shown` stay.
        if (o.R && res && res->recurring && wanted >= 0) {
            row.id += "." + std::to_string(wanted);
            const int current = occurrence_of(shown.id);
            if (current >= 0 && current != wanted) {
                // Another occurrence: the reservation's own state and duration, the schedule's start.
                const time_t at = res->schedule.timeAtIndex(wanted);
                // A negative time means that the schedule has no such occurrence. One that starts
                // exactly at the expiration is still listed.
                if (at < 0 || (r.expiration != -1 && at > r.expiration)) continue;
                row.state = reservation_state_string(r.state, false);
                row.duration = r.duration;
                row.start = start_text(at);
            }
        }
        if (o.W) {
            widths[0] = std::max<int>(widths[0], static_cast<int>(row.id.size()));
            widths[1] = std::max<int>(widths[1], static_cast<int>(row.owner.size()));
        }
        rows.push_back(row);
    }
    // With -R an empty result prints nothing, not even the heading, and the caller gets 0. Without
    // -R the heading is printed over an empty table.
    if (o.R && rows.empty()) return 0;
    using namespace resmsg;
    const CatalogMessage* heads[7] = {&HdrId, &HdrOwner, &HdrSt, &HdrStart, &HdrDuration, &HdrNodes, &HdrCnodes};
    const int columns = o.torrix ? 7 : 6;
    std::string header, dashes;
    for (int i = 0; i < columns; ++i) {
        const std::string h = heads[i]->text;
        widths[i] = std::max<int>(widths[i], static_cast<int>(h.size()));
        header += (i ? " " : "") + fit(h, widths[i], false);
        dashes += (i ? " " : "") + std::string(widths[i], Dash.text[0]);
    }
    print_msg(Line, header.c_str());
    print_msg(Line, dashes.c_str());
    for (const Row& row : rows) {
        std::string line = fit(row.id, widths[0], false) + " " + fit(row.owner, widths[1], false) + " " +
                           fit(row.state, widths[2], false) + " " + fit(row.start, widths[3], false) + " " +
                           fit(std::to_string(row.duration), widths[4], true) + " " +
                           fit(std::to_string(row.nodes), widths[5], true);
        if (o.torrix) line += " " + fit(std::to_string(row.cnodes), widths[6], true);
        print_msg(Line, line.c_str());
    }
    return static_cast<int>(rows.size());
}

void print_list_long(const QxqresOptions& o, const std::vector<std::string>& list, int kind) {
    for (const std::string& e : list) print_msg(resmsg::LEntry, (o.s ? chop_domain(e, kind) : e).c_str());
}

std::string raw_list(const QxqresOptions& o, const std::vector<std::string>& list, int kind) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + (o.s ? chop_domain(list[i], kind) : list[i]);
    return out;
}

std::string canceled_text(const std::vector<int>& canceled) {
    if (canceled.empty()) return "(none)";
    std::string out;
    for (int n : canceled) {
        // Leaves room for the longest int, 11 characters with its sign, and the blank after it, so
        // the text stays within 8192 characters. Numbers that no longer fit are dropped from the
        // end.
        if (out.size() + 12 > 8192) break;
        out += std::to_string(n) + " ";
    }
    return out;
}

// The future occurrences section of a recurring block.
struct Window {
    // The listing loop runs on first and count, because last can be -2 for a schedule without an
    // end. A current of -1 means that the shown id names no occurrence.
    int first = -1, last = -1, count = 0, current = -1;
    int64_t shown_start = 0;
    std::vector<std::string> lines;
    const RecurringSchedule* schedule = nullptr;
};

void print_block(const QxqresOptions& o, const ResValues& r, const ResValues& shown, const std::string& id,
                 int state, const Window* future) {
    using namespace resmsg;
    // The bits are the values that binding_word returns. Firm is tested first and wins if both are
    // set.
    const char* binding = (r.binding & 4) ? "firm" : (r.binding & 8) ? "soft" : "firm (by default)";
    const std::string state_name = reservation_state_string(state, true);
    const std::vector<std::string>& machines = shown.machines;
    std::vector<std::string> steps;
    const int shown_oid = occurrence_of(shown.id);
    // For a recurring reservation the list keeps the steps of the shown occurrence and earlier
    // ones: with occurrence 3 shown, a step of occurrence 5 is left out. Other reservations keep
    // all their steps.
    for (size_t i = 0; i < r.steps.size(); ++i)
        if (r.type != 1 || i >= r.step_occurrences.size() || r.step_occurrences[i] <= shown_oid)
            steps.push_back(r.steps[i]);
    // Raw mode puts the whole reservation on one line, where a value is known only by its
    // position. Adding, removing or reordering a field changes the output for whatever reads it.
    if (o.query_mode == 4) {
        std::string line;
        const auto field = [&](const std::string& text) {
            // The separator depends on the line, not on the field, so an empty value after the id
            // still takes its place between two separators.
            if (!line.empty()) line += RawSep.text;
            line += text;
        };
        field(id);
        field(time_text(r.creation));
        field(r.owner);
        field(r.group);
        field(time_text(shown.start));
        field(std::to_string(r.duration));
        field(time_text(shown.start + int64_t{shown.duration} * 60));
        field(shown.idle ? "yes" : "no");
        field(r.shared ? "yes" : "no");
        field(state_name);
        field(shown.modified_by);
        field(time_text(shown.modified));
        field(std::to_string(shown.users.size()));
        field(raw_list(o, shown.users, 1));
        field(std::to_string(shown.groups.size()));
        field(raw_list(o, shown.groups, 2));
        field(std::to_string(machines.size()));
        field(raw_list(o, machines, 4));
        field(std::to_string(r.steps.size()));
        field(raw_list(o, r.steps, 8));
        if (o.torrix) {
            for (const char* t : {"0", "", "", "0", "", ""}) field(t);
        }
        print_msg(RawText, line.c_str());
        dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n");
        return;
    }
    print_msg(LBanner, id.c_str());
    print_msg(LId, id.c_str());
    print_msg(LCreation, time_text(r.creation).c_str());
    print_msg(LOwner, r.owner.c_str());
    print_msg(LGroup, r.group.c_str());
    print_msg(LStart, time_text(shown.start).c_str());
    print_msg(LDuration, static_cast<long>(shown.duration));
    print_msg(LEnd, time_text(shown.start + int64_t{shown.duration} * 60).c_str());
    print_msg(LShared, shown.shared ? "yes" : "no");
    print_msg(LRemoveOnIdle, shown.idle ? "yes" : "no");
    print_msg(LBinding, binding);
    print_msg(LStatus, state_name.c_str());
    print_msg(LModifiedBy, shown.modified_by.c_str());
    print_msg(LModifyTime, time_text(shown.modified).c_str());
    print_msg(LUsers, static_cast<long>(shown.users.size()));
    print_list_long(o, shown.users, 1);
    print_msg(LGroups, static_cast<long>(shown.groups.size()));
    print_list_long(o, shown.groups, 2);
    if (r.provision) print_msg(LProvision, "yes");
    print_msg(LNodes, static_cast<long>(machines.size()));
    print_list_long(o, machines, 4);
    print_msg(LSteps, static_cast<long>(steps.size()));
    print_list_long(o, steps, 8);
    if (o.torrix) {
        print_msg(LCnodes, 0L);
        print_msg(LConnection, "");
        print_msg(LShape, "");
        print_msg(LBps, 0);
        print_msg(LPartition, "");
    }
    // A null window ends the block here. What follows describes the recurring reservation as a
    // whole, and so prints the values of `r` where the part above used `shown`.
    if (!future) return;
    print_msg(LFuture);
    print_msg(LExpiration, r.expiration == -1 ? "none" : time_text(r.expiration).c_str());
    print_msg(LRecurrence, r.recurrence.c_str());
    for (const std::string& line : future->lines)
        if (!line.empty()) print_msg(LDescription, line.c_str());
    bool first_line = true;
    for (int n = future->first; n < future->first + future->count; ++n) {
        // Canceled occurrences are skipped but still use up the count, so fewer lines than `count`
        // may appear.
        if (std::find(r.canceled.begin(), r.canceled.end(), n) != r.canceled.end()) continue;
        // The current occurrence prints the start it really has, which need not be the one the
        // schedule computes.
        const int64_t at = n == future->current ? future->shown_start : future->schedule->timeAtIndex(n);
        // The heading waits for the first occurrence that is printed. If none is, first_line is
        // still true after the loop and the line for no start time is printed instead.
        if (first_line) print_msg(LStartHead);
        print_msg(first_line ? LStartFirst : LStartMore, static_cast<long>(n), time_text(at).c_str());
        first_line = false;
    }
    if (first_line) print_msg(LNoStart);
    print_msg(LCanceled, canceled_text(r.canceled).c_str());
    print_msg(LDuration, static_cast<long>(r.duration));
    print_msg(LShared, r.shared ? "yes" : "no");
    print_msg(LRemoveOnIdle, r.idle ? "yes" : "no");
    print_msg(LUsers, static_cast<long>(r.users.size()));
    print_list_long(o, r.users, 1);
    print_msg(LGroups, static_cast<long>(r.groups.size()));
    print_list_long(o, r.groups, 2);
    print_msg(LSteps, static_cast<long>(r.steps.size()));
    for (const std::string& s : r.steps) print_msg(LEntry, chop_domain(s, 8).c_str());
}

int display_long(const QxqresOptions& o, const std::vector<Element*>& objects) {
    int printed = 0;
    for (const Pick& p : walk(o, objects, false)) {
        ResValues r, shown;
        Element* so = shown_of(p.object);
        if (!read_values(p.object, r) || !read_values(so, shown)) continue;
        if (outside_window(o, r, shown)) continue;
        std::string id = shown.id;
        int state = shown.state;
        const int current = occurrence_of(shown.id);
        int wanted = occurrence_of(p.requested);
        auto* res = dynamic_cast<Reservation*>(p.object);
        Window w;
        bool future = false;
        const auto canceled = [&](int n) { return std::find(r.canceled.begin(), r.canceled.end(), n) != r.canceled.end(); };
        if (r.type == 1 && res != nullptr) {
            // Three cases follow for a recurring reservation: a window of occurrences, one
            // requested occurrence other than the current one, or the requested current
            // occurrence, which needs no change. A time limit selects the window even with -R.
            bool window = !o.R || o.b || o.e;
            if (!window && wanted == -1 && current != -1) window = true;   // listed as without -R
            // Here `wanted` is 0 or more: a request without a number either became a window above
            // or equals a current of -1.
            if (!window && wanted != current) {
                // A requested later occurrence: the reservation's own values at the schedule's start.
                const time_t at = res->schedule.timeAtIndex(wanted);
                if (at < 0 || (r.expiration != -1 && at > r.expiration)) continue;
                id = base_of(r.id) + "." + std::to_string(wanted);
                // The schedule knows nothing of cancellations, so the reservation's list of
                // canceled numbers is checked first.
                state = canceled(wanted) ? RESERVATION_CANCEL : r.state;
                shown.start = at;
                shown.duration = r.duration;
                shown.shared = r.shared;
                shown.idle = r.idle;
                shown.users = r.users;
                shown.groups = r.groups;
                shown.machines = r.machines;
                shown.group = r.group;
            } else if (window) {
                const long* begin = o.b ? &o.begin : nullptr;
                const long* end = o.e ? &o.end : nullptr;
                // Nothing is printed for limits that CalculateOid refuses or that leave no first
                // occurrence.
                if (CalculateOid(res, begin, end, &w.first, &w.last) < 0 || w.first < 0) continue;
                // Without a begin time the window does not reach back before the current
                // occurrence. This can push first past last, which the count below turns into 0.
                if (!o.b && w.first < current) w.first = current;
                // The state follows from the position relative to the current occurrence:
                // canceled, later or earlier. Only the current occurrence itself keeps the state
                // that was read.
                if (canceled(w.first)) state = RESERVATION_CANCEL;
                else if (w.first > current) state = RESERVATION_WAITING;
                else if (w.first < current) state = RESERVATION_COMPLETE;
                // A last of -2 means no end, so the occurrences of one period are counted instead.
                // Otherwise both ends are included: first 3 and last 5 give 3.
                w.count = w.last == -2 ? calcOccurrenceNumInOnePeriod(res->schedule, w.first)
                                       : std::max(0, w.last + 1 - w.first);
                w.lines = recurrence_description(res->schedule);
                w.current = current;
                // Must be taken before shown.start is replaced below, since print_block uses it as
                // the current occurrence's start.
                w.shown_start = shown.start;
                // Points into the reservation, which has to outlive the print_block call.
                w.schedule = &res->schedule;
                if (o.b) {
                    id = base_of(r.id) + "." + std::to_string(w.first);
                    shown.start = res->schedule.timeAtIndex(w.first);
                }
                // A request for one numbered occurrence with only a begin time prints the block
                // without the future section.
                future = !o.R || o.e || wanted == -1;
            }
        }
        // An occurrence with a node list of its own (an alternate) shows that list.
        if (r.type == 1 && res != nullptr) {
            for (size_t i = 0; i < res->alternate_start_times.size() && i < res->alternate_hosts.size(); ++i) {
                // Alternates are matched by exact start time, so this has to follow the changes to
                // shown.start above. The two arrays run parallel, and the loop stops at the
                // shorter one.
                if (res->alternate_start_times[i] != shown.start) continue;
                shown.machines.clear();
                for (const string& h : res->alternate_hosts[i]) shown.machines.emplace_back(h.c_str());
                break;
            }
        }
        if (o.s) {
            // The occurrence number is taken off before the id is shortened and put back
            // afterwards, so shortening can't cut it.
            const int n = occurrence_of(id);
            const std::string base = n >= 0 ? base_of(id) : id;
            id = std::string(trunc_reservation_id(base.c_str(), static_cast<int>(id.size())).c_str()) +
                 (n >= 0 ? "." + std::to_string(n) : std::string());
        }
        print_block(o, r, shown, id, state, future ? &w : nullptr);
        ++printed;
    }
    return printed;
}

}  // namespace

const char* reservation_state_string(int state, bool long_name) {
    switch (state) {
    case 0: return long_name ? "WAITING" : "W";
    case 1: return long_name ? "SETUP" : "S";
    case 2: return long_name ? "ACTIVE" : "A";
    case 3: return long_name ? "ACTIVE_SHARED" : "AS";
    case 4: return long_name ? "CANCEL" : "CA";
    case 5: return long_name ? "COMPLETE" : "C";
    default: return long_name ? "UNDEFINED" : "U";
    }
}

// Kind 4 keeps the part before the first dot. Kind 8 keeps that part and the last two:
// "host.example.com.12.0" becomes "host.12.0", and a name with fewer than two dots stays whole.
// Other kinds, such as the 1 and 2 used for users and groups, are returned unchanged.
std::string chop_domain(const std::string& name, int kind) {
    if (kind == 4) return name.substr(0, name.find('.'));
    if (kind != 8) return name;
    const size_t last = name.rfind('.');
    // With the only dot at position 0, last - 1 would wrap round and the next search would find
    // the same dot again.
    if (last == std::string::npos || last == 0) return name;
    const size_t prev = name.rfind('.', last - 1);
    if (prev == std::string::npos) return name;
    return name.substr(0, name.find('.')) + name.substr(prev);
}

int display_reservations(const QxqresOptions& o, const std::vector<Element*>& objects) {
    if (o.query_mode == 2 || o.query_mode == 4) return display_long(o, objects);
    return display_table(o, objects);
}

namespace {

// The first occurrence still running at `t` or starting after it.
int first_at(const RecurringSchedule& s, time_t t, int duration) {
    const int i = s.indexAtTime(s.nextOccurrence(t));
    // Occurrence 0 has no earlier one to look at, and a negative index is handed on to the caller.
    if (i <= 0) return i;
    return t <= s.timeAtIndex(i - 1) + duration ? i - 1 : i;
}

// The last occurrence that starts before the next one after `t`.
int last_before_next(const RecurringSchedule& s, time_t t) {
    const time_t next = s.nextOccurrence(t);
    // With no later occurrence to step back from, the previous one is the last.
    if (next < 0) return s.indexAtTime(s.previousOccurrence(t));
    return s.indexAtTime(s.timeAtIndex(s.indexAtTime(next) - 1));
}

std::vector<std::string> fields_of(const string& text) {
    std::vector<std::string> out;
    std::string w;
    for (const char* p = text.c_str(); ; ++p) {
        if (*p == ' ' || *p == '\0') {
            if (!w.empty()) out.push_back(w);
            w.clear();
            if (*p == '\0') break;
        } else {
            w += *p;
        }
    }
    // Callers index fields 0 to 4 without checking, so missing fields become "" and extra ones are
    // dropped.
    out.resize(5);
    return out;
}

bool plain_list(const std::string& f) { return !f.empty() && f.find_first_not_of("0123456789,") == std::string::npos; }

std::vector<int> numbers(const std::string& f) {
    std::vector<int> out;
    size_t from = 0;
    // "1,3" gives 1 and 3. An empty piece counts as 0, so "1,,3" gives 1, 0, 3; the <= lets a
    // trailing comma produce its empty piece too.
    while (from <= f.size()) {
        const size_t comma = f.find(',', from);
        out.push_back(std::atoi(f.substr(from, comma - from).c_str()));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return out;
}

// The field's values by name where it is a plain list ("Monday, Friday"),
// else "<what> <field>"; "" for "*".
std::string named(const std::string& f, const char* what, const char* const* names, int offset, int count) {
    if (f == "*") return "";
    if (!plain_list(f)) return std::string(what) + " " + f;
    std::string out;
    for (int n : numbers(f)) {
        const int i = n - offset;
        // One number out of range gives up the names for the whole field. For months, with offset
        // 1 and count 12, "5,12" gives "May, December" but "5,13" gives "month 5,13".
        if (i < 0 || i >= count) return std::string(what) + " " + f;
        out += (out.empty() ? "" : ", ") + std::string(names[i]);
    }
    return out;
}

}  // namespace

int CalculateOid(const Reservation* r, const long* begin, const long* end, int* first, int* last) {
    // Times below 1 and an end before the begin are refused. `first` and `last` are not written
    // then, so callers must check for a negative result before using them.
    if (r == nullptr || (begin && *begin < 1) || (end && (*end < 1 || (begin && *end < *begin)))) return -1;
    if (r->reservation_type != 1) {
        *first = *last = 0;
        return 0;
    }
    const RecurringSchedule& s = r->schedule;
    const time_t S = r->start_time, X = r->expiration;
    const int D = r->duration;
    int F;
    if (!begin && !end) {
        F = first_at(s, ::time(nullptr), D);
    } else if (begin && !end) {
        // A reservation that starts at or after `begin` counts from occurrence 0. A begin time
        // later than the expiration leaves no occurrence, hence -1.
        F = S >= *begin ? 0 : (X == -1 || *begin <= X) ? first_at(s, *begin, D) : -1;
    } else if (!begin) {
        // Without a begin time the count starts at the reservation's present first occurrence,
        // provided that the reservation starts by `end`.
        F = S <= *end ? (r->first_occurrence ? std::max(0, r->first_occurrence->occurrence_id) : 0) : -1;
    } else if (S > *begin && S > *end) {
        F = -1;
    } else if (S < *begin) {
        F = (X == -1 || *begin <= X) ? first_at(s, *begin, D) : -1;
    } else {
        // What remains is a start within the limits, both included: a start of 100 with limits 50
        // and 200 gives occurrence 0.
        F = 0;
    }
    int L;
    if (end) {
        // The search for the last occurrence uses the earlier of the end time and the expiration.
        L = last_before_next(s, (X == -1 || *end < X) ? *end : X);
    } else if (X == -1) {
        // Marks a schedule that goes on without end; display_long tests for this value.
        L = -2;
    } else {
        const time_t t = s.nextOccurrence(X);
        L = t >= 0 && t <= X ? s.indexAtTime(t) : last_before_next(s, X);
    }
    *first = F;
    *last = L;
    // Can be -1 with `last` already set, when no occurrence matches the limits.
    return F;
}

std::vector<std::string> recurrence_description(const RecurringSchedule& s) {
    // Both 0 and 7 stand for Sunday, so the table has eight names.
    static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                                        "Saturday", "Sunday"};
    static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                          "July",    "August",   "September", "October", "November", "December"};
    if (s.empty()) return {};
    const std::vector<std::string> f = fields_of(s.text());
    std::string times;
    // Minutes and hours are spelled out as clock times only for plain lists with 12 combinations
    // at most. Minutes "0,30" with hours "9,17" give "09:00, 09:30, 17:00, 17:30"; anything else
    // is described by its two fields.
    if (plain_list(f[0]) && plain_list(f[1]) && numbers(f[0]).size() * numbers(f[1]).size() <= 12) {
        for (int h : numbers(f[1]))
            for (int m : numbers(f[0])) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "%02d:%02d", h % 100, m % 100);
                times += (times.empty() ? "" : ", ") + std::string(buf);
            }
    } else {
        times = "minute " + f[0] + " of hour " + f[1];
    }
    const std::string week = named(f[4], "weekday", kDays, 0, 8);
    // The pieces are meant to be read one after another, and print_block skips empty ones, so a
    // field of "*" simply drops out.
    switch (s.period()) {
    case 0: return {times + " of", "every day"};
    case 1: return {times, week.empty() ? week : week + " of each week", "Every month"};
    default: {
        std::string mday = f[2] == "*" ? "" : f[2];
        // The wording depends on whether a weekday line comes before it: "15" gives "day 15 of"
        // alone and "And day 15 of" after a weekday.
        if (!mday.empty()) mday = (week.empty() ? "day " : "And day ") + mday + " of";
        const std::string months = s.period() == 2 ? "every month" : named(f[3], "month", kMonths, 1, 12);
        return {times, week, mday, months};
    }
    }
}

// Counts the occurrences from number `from` up to, but not including, the moment one period after
// its start. A daily schedule at two times gives 2. An occurrence that doesn't exist gives 0.
int calcOccurrenceNumInOnePeriod(const RecurringSchedule& s, int from) {
    const time_t t0 = s.timeAtIndex(from);
    if (t0 < 0) return 0;
    struct tm t;
    if (gmtime_r(&t0, &t) == nullptr) return 0;
    switch (s.period()) {
    case 0: t.tm_mday += 1; break;
    case 1: t.tm_mday += 7; break;
    case 2: t.tm_mon += 1; break;
    default: t.tm_year += 1; break;
    }
    // timegm carries fields that run over, so day 32 moves into the next month, and 31 January
    // plus one month lands in early March.
    const time_t until = timegm(&t);
    int n = 0;
    // A period of starts every minute of a year is the bound.
    for (int i = from; n < 527040; ++i, ++n) {
        const time_t at = s.timeAtIndex(i);
        // The schedule may end before the period does, which shows as a negative time.
        if (at < 0 || at >= until) break;
    }
    return n;
}
