// Reservation: the base record, its reference count, its lock and the inline changes.
#include "job/reservation/Reservation.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "job/torrix/ZbPartition.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {

// The reservation lock's lines: the changing operation, the id and the lock's value.
const LockTraceForm kReservationLock = {
    .request_write = "RES: {fn}: Attempting to lock Reservation {id} for write, value = {value}\n",
    .grant_write = "RES: {fn}: Got Reservation write lock, value = {value}\n",
    .release = "RES: {fn}: Releasing lock on Reservation {id} , value = {value}\n",
};

using Change = ReservationWriteGuard;

// These two let a partition pointer be null. Each pointer the record stores is taken once and
// given back once, so code that stores or drops one goes through them.
void take(ZbPartition* p, const char* label) {
    if (p != nullptr) p->get_ref(label);
}
void give(ZbPartition* p, const char* label) {
    if (p != nullptr) p->rel_ref(label);
}

}  // namespace

// The id is passed as a pointer into the record's own text, so code running under a guard leaves
// reservation_id alone, as the setters below do.
ReservationWriteGuard::ReservationWriteGuard(Reservation& r, const char* fn)
    : WriteGuard(r.lock(), fn, kReservationLock, r.reservation_id.c_str()) {}

namespace {

// The state travels as a plain int. A decoded number is checked against the range before the cast,
// so a value outside it fails the record and the old state stays.
int route_state(Reservation& r, QxStream& s) {
    int v = static_cast<int>(r.state);
    if (!s.route(v)) return 0;
    if (s.decoding()) {
        if (v < RESERVATION_WAITING || v > RESERVATION_COMPLETE) return 0;
        r.state = static_cast<Reservation_State_t>(v);
    }
    return 1;
}

// A count read from the stream, bounded by what the record can carry.
bool count_ok(QxStream& s, int n, int min_bytes) { return model::list_count_ok(s, n, min_bytes) != 0; }

// Routes the count, then each step id with its occurrence number. On decode the old list is
// dropped only once the count has passed its check, at 8 bytes or more for a pair; a later failure
// leaves the pairs read so far.
int route_bound_steps(Reservation& r, QxStream& s) {
    int n = r.bound_steps.size();
    if (!s.route(n)) return 0;
    if (s.encoding()) {
        for (int i = 0; i < n; ++i)
            if (!s.route(r.bound_steps[i].first) || !s.route(r.bound_steps[i].second)) return 0;
        return 1;
    }
    if (!count_ok(s, n, 8)) return 0;
    r.bound_steps.clear();
    for (int i = 0; i < n; ++i) {
        string id;
        int occurrence = -1;
        if (!s.route(id) || !s.route(occurrence)) return 0;
        r.bound_steps.insert(std::make_pair(id, occurrence));
    }
    return 1;
}

// The alternates' start times, each with its host list (the partitions stay behind).
int route_alternates(Reservation& r, QxStream& s) {
    int n = static_cast<int>(r.alternate_start_times.size());
    if (!s.route(n)) return 0;
    if (s.encoding()) {
        for (int i = 0; i < n; ++i) {
            int64_t t = r.alternate_start_times[i];
            Vector<string> hosts;
            // An alternate added with a partition has a start time but no host list, so
            // alternate_hosts can be the shorter vector. An empty list is sent in its place, and
            // the decoded vectors come out equally long.
            if (i < static_cast<int>(r.alternate_hosts.size()))
                for (const string& h : r.alternate_hosts[i]) hosts.insert(h);
            if (!s.route(t) || !hosts.route(s)) return 0;
        }
        return 1;
    }
    if (!count_ok(s, n, 12)) return 0;
    r.alternate_start_times.clear();
    r.alternate_hosts.clear();
    for (int i = 0; i < n; ++i) {
        int64_t t = 0;
        Vector<string> hosts;
        if (!s.route(t) || !hosts.route(s)) return 0;
        r.alternate_start_times.push_back(static_cast<time_t>(t));
        std::vector<string> list;
        for (int k = 0; k < hosts.size(); ++k) list.push_back(hosts[k]);
        r.alternate_hosts.push_back(list);
    }
    return 1;
}

// A null element when there is none; a decode keeps a new one only when it was read whole.
int route_first_occurrence(Reservation& r, QxStream& s) {
    if (s.encoding()) {
        if (r.first_occurrence == nullptr) {
            Element* none = nullptr;
            return Element::route_encode(s, none);
        }
        return Element::route_encode(s, r.first_occurrence);
    }
    Element* e = nullptr;
    if (!Element::route_decode(s, e, &model::is_a<Reservation>)) return 0;
    if (e == nullptr) return 1;
    auto* fresh = dynamic_cast<Reservation*>(e);
    // Some other kind of element arrived; nothing refers to it yet, so it is disposed of here.
    if (fresh == nullptr) {
        Element::dispose(e);
        return 0;
    }
    // Decoded with no reference yet: the field takes the first.
    r.setFirstOccurrence(fresh);
    return 1;
}

// Gives RecurringSchedule::route() the signature the field table needs. A decoded text that cannot
// be set returns 0 and leaves the old schedule in place.
int route_schedule(Reservation& r, QxStream& s) { return r.schedule.route(s); }

}  // namespace

// Ties each field's number and name to the way it is routed. Plain members go through a member
// pointer; the custom entries use the functions above, where a decode must check a range, rebuild
// a list or take a reference. The table describes the class and not one object, so it is built on
// the first call and shared.
model::Fields<Reservation> Reservation::fields() {
    using R = Reservation;
    static const model::Field<R> k[] = {
        model::value<&R::reservation_id>(kId, "Id"),
        model::value<&R::reserved_nodes>(kReservedNodes, "ReservedNodes"),
        model::custom<R>(kBoundSteps, "BoundSteps", route_bound_steps),
        model::value<&R::schedd_host>(kScheddHost, "ScheddHost"),
        model::value<&R::owner>(kOwner, "Owner"),
        model::value<&R::group>(kGroup, "Group"),
        model::value<&R::start_time>(kStartTime, "StartTime"),
        model::value<&R::setup_time>(kSetupTime, "SetupTime"),
        model::value<&R::duration, 0>(kDuration, "Duration"),
        model::value<&R::mode, 0, 15>(kMode, "Mode"),
        model::custom<R>(kState, "State", route_state),
        model::value<&R::creation_time>(kCreationTime, "CreationTime"),
        model::value<&R::last_modified_by>(kLastModifiedBy, "LastModifiedBy"),
        model::value<&R::modification_time>(kModificationTime, "ModificationTime"),
        model::value<&R::update_count>(kUpdateCount, "UpdateCount"),
        model::value<&R::actual_start_time>(kActualStartTime, "ActualStartTime"),
        model::value<&R::actual_end_time>(kActualEndTime, "ActualEndTime"),
        model::value<&R::occurrence_id>(kOccurrenceId, "OccurrenceId"),
        model::value<&R::occurrence>(kOccurrence, "Occurrence"),
        model::custom<R>(kAlternates, "Alternates", route_alternates),
        model::value<&R::setup_interval, 0>(kSetupInterval, "SetupInterval"),
        model::value<&R::expiration>(kExpiration, "Expiration"),
        model::value<&R::recurring>(kRecurring, "Recurring"),
        model::value<&R::interrupted_occurrences>(kInterruptedOccurrences, "InterruptedOccurrences"),
        model::custom<R>(kFirstOccurrence, "FirstOccurrence", route_first_occurrence),
        model::value<&R::HistoryPendingOccurrences>(kHistoryPendingOccurrences, "HistoryPendingOccurrences"),
        model::value<&R::reservation_type>(kReservationType, "ReservationType"),
        model::value<&R::provision>(kProvision, "Provision"),
        model::value<&R::users>(kUsers, "Users"),
        model::value<&R::groups>(kGroups, "Groups"),
        model::custom<R>(kSchedule, "Schedule", route_schedule),
    };
    return k;
}

Reservation::Reservation() : lock_(1, 0, 0, "Reservation") {}

// The base is default-constructed and the copy gets a new lock, so the original's lock state does
// not come along. copyData() then fills in the record and takes the copy's own partition
// references.
Reservation::Reservation(const Reservation& other) : Routed(), lock_(1, 0, 0, "Reservation") { copyData(other); }

// Gives back what the record still holds: its partitions and the reference setFirstOccurrence()
// took. If that was the last one, the first occurrence is deleted in turn.
Reservation::~Reservation() {
    releasePartitions();
    if (first_occurrence != nullptr) first_occurrence->rel_ref("Reservation::~Reservation()");
}

// The pointers are cleared along with the release, so no later call can give the same reference
// back twice.
void Reservation::releasePartitions() {
    give(_reservation_zb_partition, nullptr);
    _reservation_zb_partition = nullptr;
    for (ZbPartition* p : alternate_partitions) give(p, nullptr);
    alternate_partitions.clear();
}

// Takes no lock, so the caller guards both records. `other` must be a different record:
// bound_steps is cleared before it is refilled, and the partitions are released before they are
// taken. A partition that both share survives the release because `other` still holds its own
// reference.
void Reservation::copyData(const Reservation& other) {
    reservation_id = other.reservation_id;
    reserved_nodes = other.reserved_nodes;
    bound_steps.clear();
    for (int i = 0; i < other.bound_steps.size(); ++i) bound_steps.insert(other.bound_steps[i]);
    schedd_host = other.schedd_host;
    owner = other.owner;
    group = other.group;
    start_time = other.start_time;
    setup_time = other.setup_time;
    duration = other.duration;
    mode = other.mode;
    state = other.state;
    creation_time = other.creation_time;
    last_modified_by = other.last_modified_by;
    modification_time = other.modification_time;
    update_count = other.update_count;
    actual_start_time = other.actual_start_time;
    actual_end_time = other.actual_end_time;
    occurrence_id = other.occurrence_id;
    alternate_start_times = other.alternate_start_times;
    alternate_hosts = other.alternate_hosts;
    // The partitions are shared, each copy holding its own references.
    releasePartitions();
    _reservation_zb_partition = other._reservation_zb_partition;
    take(_reservation_zb_partition, nullptr);
    alternate_partitions = other.alternate_partitions;
    for (ZbPartition* p : alternate_partitions) take(p, nullptr);
    setup_interval = other.setup_interval;
    expiration = other.expiration;
    recurring = other.recurring;
    interrupted_occurrences = other.interrupted_occurrences;
    HistoryPendingOccurrences = other.HistoryPendingOccurrences;
    reservation_type = other.reservation_type;
    provision = other.provision;
    users = other.users;
    groups = other.groups;
    schedule = other.schedule;
}

// Copying a record onto itself would empty bound_steps, hence the test; a null argument changes
// nothing.
void Reservation::setData(Reservation* other) {
    if (other != nullptr && other != this) copyData(*other);
}

int Reservation::get_ref(const char* label) {
    const string id = reservation_id;
    const int n = Context::get_ref(label);
    if (dprintf_flag_is_set(0, D2_REFCOUNT))
        dprintfx(0, D2_REFCOUNT, "+REF(RES): %s: count incremented to %d, label %s.\n", id.c_str(), n,
                 label ? label : "NULL");
    return n;
}

int Reservation::rel_ref(const char* label) {
    // Copied first: the last release deletes the reservation.
    const string id = reservation_id;
    // After this call only the locals id, n and label are used, because the object may be gone.
    const int n = Context::rel_ref(label);
    if (dprintf_flag_is_set(0, D2_REFCOUNT))
        dprintfx(0, D2_REFCOUNT, "-REF(RES): %s: count decremented to %d, label %s.\n", id.c_str(), n,
                 label ? label : "NULL");
    return n;
}

// The pattern of the setters: the guard is a local, so it lasts to the closing brace, early
// returns included, and its string names the operation in the lock trace. The state is stored as
// given; no order between states is checked.
void Reservation::setReservationStatus(Reservation_State_t s) {
    Change c(*this, "void Reservation::setReservationStatus(Reservation_State_t)");
    state = s;
}

void Reservation::setModeShared(bool on) {
    Change c(*this, "void Reservation::setModeShared(Boolean)");
    // Touches the SHARED bit alone: switching it off turns SHARED|FIRM into FIRM.
    mode = on ? (mode | SHARED) : (mode & ~SHARED);
}

void Reservation::setModeRemoveOnIdle(bool on) {
    Change c(*this, "void Reservation::setModeRemoveOnIdle(Boolean)");
    mode = on ? (mode | REMOVE_ON_IDLE) : (mode & ~REMOVE_ON_IDLE);
}

void Reservation::setOccurrenceID(int n) {
    Change c(*this, "void Reservation::setOccurrenceID(int)");
    occurrence_id = n;
}

void Reservation::setActualReservationStartTime(time_t t) {
    Change c(*this, "void Reservation::setActualReservationStartTime(time_t)");
    actual_start_time = t;
}

void Reservation::setActualReservationEndTime(time_t t) {
    Change c(*this, "void Reservation::setActualReservationEndTime(time_t)");
    actual_end_time = t;
}

void Reservation::setReservationDuration(int seconds) {
    Change c(*this, "void Reservation::setReservationDuration(int)");
    duration = seconds;
}

// Keeps setup_time at start_time less setup_interval: a 10:00 start with an interval of 600
// seconds sets up at 09:50. setReservationModificationTime() counts an update by itself, so pass 0
// as count_update when both calls belong to one change, or update_count rises by two.
void Reservation::setReservationStartTime(time_t t, int count_update) {
    Change c(*this, "void Reservation::setReservationStartTime(time_t, int)");
    start_time = t;
    setup_time = t - setup_interval;
    if (count_update) ++update_count;
}

// Takes no lock, unlike the setters; the caller holds it while the list is read.
bool Reservation::isInterrupted(int n) const {
    for (int i = 0; i < interrupted_occurrences.size(); ++i)
        if (interrupted_occurrences[i] == n) return true;
    return false;
}

void Reservation::setReservationExpiration(time_t t) {
    Change c(*this, "void Reservation::setReservationExpiration(time_t)");
    expiration = t;
}

void Reservation::setReservationModificationTime(time_t t) {
    Change c(*this, "void Reservation::setReservationModificationTime(time_t)");
    ++update_count;
    modification_time = t;
}

// For changes whose own setter does not count them, such as changeUsers() or
// setReservationDuration().
void Reservation::incrementReservationUpdateCount() {
    Change c(*this, "void Reservation::incrementReservationUpdateCount()");
    ++update_count;
}

void Reservation::reservationLastModifiedBy(const string& user) {
    Change c(*this, "void Reservation::reservationLastModifiedBy(const string&)");
    last_modified_by = user;
}

namespace {

// Set (replace), add or delete: the three list changes of a change request.
void change_list(Vector<string>& list, int set, int add, int del, int code, const Vector<string>& names) {
    // Replacing also drops duplicates within `names`, since each name is looked up in the list
    // built so far. The list is emptied first, so `names` must not be that same list. A code that
    // is none of the three changes nothing.
    if (code == set) {
        list.clear();
        for (int i = 0; i < names.size(); ++i)
            if (!list.find(names[i])) list.insert(names[i]);
    } else if (code == add) {
        for (int i = 0; i < names.size(); ++i)
            if (!list.find(names[i])) list.insert(names[i]);
    } else if (code == del) {
        // Searches again from position 0 after each removal, because a name may be held more than
        // once: deleting a from {a, b, a} takes two rounds and leaves {b}.
        for (int i = 0; i < names.size(); ++i)
            for (int at = list.locate(names[i], 0); at >= 0; at = list.locate(names[i], 0)) list.remove(at);
    }
}

}  // namespace

void Reservation::changeUsers(int code, const Vector<string>& names) {
    Change c(*this, "void Reservation::changeUsers(int, const Vector<string>&)");
    // 11 replaces, 12 adds and 13 deletes; changeGroups() uses 14, 15 and 16 in the same order.
    // The codes do not overlap, so one code handed to both changes at most one list.
    change_list(users, 11, 12, 13, code, names);
}

void Reservation::changeGroups(int code, const Vector<string>& names) {
    Change c(*this, "void Reservation::changeGroups(int, const Vector<string>&)");
    change_list(groups, 14, 15, 16, code, names);
}

void Reservation::setReservationZbPartition(ZbPartition* p) {
    Change c(*this, "void Reservation::setReservationZbPartition(ZbPartition*)");
    // The old reference is given back before the new one is taken, so the same pointer must return
    // early: its release could drop the last reference.
    if (p == _reservation_zb_partition) return;
    give(_reservation_zb_partition, nullptr);
    _reservation_zb_partition = p;
    take(p, nullptr);
}

void Reservation::addAlternate(time_t start, ZbPartition* p) {
    Change c(*this, "void Reservation::addAlternate(time_t, ZbPartition*)");
    alternate_start_times.push_back(start);
    // A null partition still leaves its start time recorded, so positions in alternate_partitions
    // need not match those in alternate_start_times.
    if (p != nullptr) {
        take(p, nullptr);
        alternate_partitions.push_back(p);
    }
}

void Reservation::addAlternate(time_t start, std::vector<string>& hosts) {
    Change c(*this, "void Reservation::addAlternate(time_t, std::vector<string>&)");
    alternate_start_times.push_back(start);
    alternate_hosts.push_back(hosts);
}

// Takes the new reference first, then moves the field, and drops the old reference last, so the
// field never points to a record that its release may have deleted. It takes no write guard of its
// own.
void Reservation::setFirstOccurrence(Reservation* first) {
    static const char* const fn = "void Reservation::setFirstOccurrence(Reservation*)";
    if (first == first_occurrence) return;
    if (first != nullptr) first->get_ref(fn);
    Reservation* old = first_occurrence;
    first_occurrence = first;
    if (old != nullptr) old->rel_ref(fn);
}

// Answers from the owner and the user list alone; groups are not consulted here. The empty name is
// refused first because it would match a record with no owner set.
bool Reservation::canUse(const string& user) const {
    if (user.empty()) return false;
    if (user == owner) return true;
    for (int i = 0; i < users.size(); ++i)
        if (users[i] == user) return true;
    return false;
}

// Splits off a trailing number at the last dot: "host.12.3" gives "host.12" and 3, while "host.",
// ".5" and "host.x" come back whole. *occurrence is set to -1 first, so every early return already
// reports that there is none.
string cut_occurrence_id(const string& id, int* occurrence) {
    if (occurrence != nullptr) *occurrence = -1;
    const char* s = id.c_str();
    const char* dot = std::strrchr(s, '.');
    if (dot == nullptr || dot == s || dot[1] == '\0') return id;
    for (const char* p = dot + 1; *p; ++p)
        if (*p < '0' || *p > '9') return id;
    // A number too long for an int is part of the id, not an occurrence.
    char* end = nullptr;
    const long n = std::strtol(dot + 1, &end, 10);
    if (*end != '\0' || n > 2147483647L) return id;
    if (occurrence != nullptr) *occurrence = static_cast<int>(n);
    return string(s, static_cast<int>(dot - s));
}

int locate_bound_step(const SimpleVector<std::pair<string, int>>& bound, const string& step_id) {
    for (int i = 0; i < bound.size(); ++i)
        if (bound[i].first == step_id) return i;
    return -1;
}

// Keeps step ids unique: a step already bound stays at its position with its old occurrence
// number, and the number passed in is ignored. The result is the position in that case too.
int insert_bound_step(SimpleVector<std::pair<string, int>>& bound, const string& step_id, int occurrence) {
    const int at = locate_bound_step(bound, step_id);
    if (at >= 0) return at;
    return bound.insert(std::make_pair(step_id, occurrence));
}

// A mode value is the index of its own name: 5 has bits 0 and 2 and gives "SHARED|FIRM", and 0
// gives "DEFAULT". The names live in a static vector, so the returned pointer outlasts the call
// and is not the caller's to free.
const char* reservation_mode(int m) {
    // Every set of the four bits, named once.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        const char* bit_names[] = {"SHARED", "REMOVE_ON_IDLE", "FIRM", "SOFT"};
        for (int set = 0; set < 16; ++set) {
            std::string n;
            for (int b = 0; b < 4; ++b)
                if (set & (1 << b)) n += (n.empty() ? "" : "|") + std::string(bit_names[b]);
            out.push_back(n.empty() ? "DEFAULT" : n);
        }
        return out;
    }();
    // A value with a bit beyond the four would index past the sixteen names.
    if (m < 0 || m > 15) return "UNKNOWN";
    return names[m].c_str();
}

const char* reservation_state(int s) {
    switch (s) {
        case RESERVATION_WAITING: return "WAITING";
        case RESERVATION_SETUP: return "SETUP";
        case RESERVATION_ACTIVE: return "ACTIVE";
        case RESERVATION_ACTIVE_SHARED: return "ACTIVE_SHARED";
        case RESERVATION_CANCEL: return "CANCEL";
        case RESERVATION_COMPLETE: return "COMPLETE";
        default: return "UNKNOWN";
    }
}

// Replaces what `text` held with a heading and one line for each printed field, and returns the
// same string. It reads the fields without taking the lock, so the caller guards them.
string& Reservation::to_string(string& text) {
    auto line = [&text](const char* name, const string& value) { text = text + "\t" + name + " = " + value + "\n"; };
    auto number = [](long long v) { return string::format("%lld", v); };
    auto names = [](const Vector<string>& v) {
        string out;
        for (int i = 0; i < v.size(); ++i) out = out + (i ? " " : "") + v[i];
        return out;
    };
    text = string("RES: Reservation ") + reservation_id + "\n";
    line("state", reservation_state(state));
    line("mode", reservation_mode(mode));
    line("owner", owner);
    line("group", group);
    line("schedd_host", schedd_host);
    line("start_time", number(start_time));
    line("setup_time", number(setup_time));
    line("duration", number(duration));
    line("expiration", number(expiration));
    line("recurring", number(recurring));
    line("occurrence_id", number(occurrence_id));
    line("creation_time", number(creation_time));
    line("modified_by", last_modified_by);
    line("modification_time", number(modification_time));
    line("update_count", number(update_count));
    line("actual_start_time", number(actual_start_time));
    line("actual_end_time", number(actual_end_time));
    line("reserved_nodes", names(reserved_nodes));
    // A bound step is printed in the form cut_occurrence_id() takes apart: "host.12" with
    // occurrence 3 becomes "host.12.3", and a negative occurrence adds nothing.
    string bound;
    for (int i = 0; i < bound_steps.size(); ++i)
        bound = bound + (i ? " " : "") + bound_steps[i].first +
                (bound_steps[i].second >= 0 ? string::format(".%d", bound_steps[i].second) : string());
    line("bound_steps", bound);
    return text;
}
