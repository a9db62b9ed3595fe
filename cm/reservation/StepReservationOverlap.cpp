// cmStep's reservation lookups and overlap tests; kept with the reservations, whose records they read.
#include <climits>
#include <cstdint>
#include <ctime>
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/base/Services.h"
#include "cm/machines/cmMachine.h"
#include "cm/reservation/cmReservation.h"
#include "cm/steps/cmStep.h"
#include "job/NodeMachineUsage.h"
#include "job/step/Node.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "log/QxExcept.h"
#include "thread/LockGuard.h"

namespace {

// These signatures serve as tags: kGet goes to the lookup and the references, kAny to the
// registry's read guard, and kWith and kAny into the log lines.
const char* const kGet = "ReservationRef cmStep::getReservation()";
const char* const kWith = "bool cmStep::overlapWith(cmReservation*, int)";
const char* const kAny = "bool cmStep::overlapWithReservation(int)";

// The step's end plus the added seconds; an end past the 32-bit clock is
// the clock's last second.
int endWith(const cmStep* s, int add_time) {
    // The sum is taken in 64 bits because a 32-bit one could overflow: 2147483000 + 1000 gives
    // 2147484000, which is above INT_MAX and becomes INT_MAX. A negative sum is also turned into
    // INT_MAX, so such a step counts as one without a near end.
    const int64_t end = int64_t{s->expected_end_time} + add_time;
    return end > INT_MAX || end < 0 ? INT_MAX : static_cast<int>(end);
}

// Both overlap tests pass over a reservation in one of these states before they look at its times
// or resources.
bool ignorable(const cmReservation* r) {
    return r->state == RESERVATION_ACTIVE_SHARED || r->state == RESERVATION_CANCEL ||
           r->state == RESERVATION_COMPLETE;
}

// Tells which kind of resource matched. The callers use it to choose the log text; Machine and
// Partition both mean an overlap.
enum class Hit { None, Machine, Partition };

// One occurrence's resources: host names, or a partition, or both.
struct Resources {
    // All three pointers are borrowed, so the lists must outlive the struct. A null pointer means
    // that this kind of resource is not given and cannot match.
    const Vector<string>* names = nullptr;
    const std::vector<string>* alt_names = nullptr;
    ZbPartition* partition = nullptr;
};

// Exact name match against whichever lists are set; with neither set the answer is false.
bool listed(const Resources& res, const string& name) {
    if (res.names)
        for (int i = 0; i < res.names->size(); ++i)
            if ((*res.names)[i] == name) return true;
    if (res.alt_names)
        for (const string& n : *res.alt_names)
            if (n == name) return true;
    return false;
}

// Machines are compared first, so a step that matches on both kinds reports Machine. Partitions
// are compared when no name matched and both sides have one.
Hit touches(const cmStep* s, const std::vector<string>& machines, const Resources& res) {
    for (const string& m : machines)
        if (listed(res, m)) return Hit::Machine;
    if (s->zb_partition && res.partition &&
        Services::current().partitions->partitions_overlap(s->zb_partition, res.partition))
        return Hit::Partition;
    return Hit::None;
}

// The reservation that carries a recurring reservation's current occurrence.
const cmReservation* holderOf(const cmReservation* r) {
    // A one-time reservation and an occurrence object are their own holder. For a recurring parent
    // the cast gives null when there is no first occurrence, and the callers have to allow for
    // that.
    if (!r->recurring || r->occurrence) return r;
    return dynamic_cast<const cmReservation*>(r->first_occurrence);
}

// The occurrences of a recurring reservation: their index range from `now`
// to the step's end, and the start of one, by its schedule. A reservation
// without a schedule knows only its holder's current occurrence.
struct Occurrences {
    const cmReservation* r;
    // May be null, which is why each branch without a schedule tests it first.
    const cmReservation* holder;
    bool scheduled() const { return !r->schedule.empty(); }
    // Index of the earliest occurrence that has not ended at `now`, or -1. Without a schedule, a
    // start of 1000 and a duration of 600 end at 1600: at 1500 the holder's index is returned, at
    // 1600 it is -1.
    int first(time_t now) const {
        if (scheduled()) return r->schedule.getFirstIncludeInterruptID(now, r->expiration, r->duration);
        if (!holder || holder->occurrence_id < 0) return -1;
        return int64_t{holder->start_time} + holder->duration > now ? holder->occurrence_id : -1;
    }
    // Index of the last occurrence that begins before the step's end, with the setup time counted
    // as part of it. Without a schedule, a start of 1000 and a setup of 100 give 900, so an end of
    // 950 returns the index and an end of 900 returns -1.
    int last(int end) const {
        if (scheduled()) return r->schedule.getLastInterruptID(end, r->expiration, r->setup_interval);
        if (!holder || holder->occurrence_id < 0) return -1;
        return int64_t{holder->start_time} - r->setup_interval < end ? holder->occurrence_id : -1;
    }
    // Without a schedule the holder's index is the one that has a time. Other indexes give -1,
    // which walk() skips.
    time_t timeAtIndex(int i) const {
        if (scheduled()) return r->schedule.timeAtIndex(i);
        return holder && i == holder->occurrence_id ? holder->start_time : -1;
    }
};

// An inclusive index range. -1 on either side means no occurrence, and a last below first is empty
// too.
struct Window {
    int first = -1;
    int last = -1;
    bool empty() const { return first == -1 || last == -1 || last < first; }
};

// Steps 1 to 3 of the walk: the occurrences that may meet [now, end].
Window windowOf(const cmReservation* r, int end) {
    const cmReservation* holder = holderOf(r);
    const Occurrences occ{r, holder};
    const time_t now = ::time(nullptr);
    Window w{occ.first(now), occ.last(end)};
    // Without a holder the current occurrence is unknown, so the window is empty even if the
    // schedule gave a range.
    if (w.last == -1 || !holder) return Window{};
    const int cur = holder->occurrence_id;
    const bool after_start = end > holder->start_time;
    // For the current occurrence the holder's start time decides, not the index found by last().
    // Take index 5 starting at 1000: with an end of 1000, a last of 5 drops to 4, and a window
    // that began at 5 becomes empty. With an end of 1200, a last of 4 is raised to 5.
    if (w.last == cur)
        w.last = after_start ? cur : cur - 1;
    else if (w.last + 1 == cur && after_start)
        w.last = cur;
    return w;
}

// Interrupted occurrences are listed by index and hold no resources for the walk.
bool skipped(const cmReservation* r, int i) {
    for (int k = 0; k < r->interrupted_occurrences.size(); ++k)
        if (r->interrupted_occurrences[k] == i) return true;
    return false;
}

// Step 4 of the walk; `own_from` is the step's own occurrence when `r` is
// its own reservation, else -1. The index found, or -1.
int walk(const cmStep* s, const cmReservation* r, const Window& w, int own_from,
         const std::vector<string>& machines, Hit& hit) {
    const cmReservation* holder = holderOf(r);
    const Occurrences occ{r, holder};
    const int cur = holder ? holder->occurrence_id : -1;
    const time_t now = ::time(nullptr);
    for (int i = w.first; i <= w.last; ++i) {
        // In its own reservation a step is tested against the occurrences before its own. With
        // own_from 3 and a window of 1 to 5, indexes 1 and 2 are tested and 3 to 5 are passed
        // over.
        if (own_from != -1 && i >= own_from) continue;
        if (skipped(r, i)) continue;
        // The current occurrence uses the start kept in its holder; the others take theirs from
        // the schedule.
        const time_t t = i == cur && holder ? holder->start_time : occ.timeAtIndex(i);
        if (t < 0) continue;
        Resources res;
        std::vector<string> planned;
        int k = -1;
        // Looks for the alternate entry whose start equals this occurrence's. With equal entries
        // the last one wins, and k stays -1 when none matches.
        for (size_t j = 0; j < r->alternate_start_times.size(); ++j)
            if (r->alternate_start_times[j] == t) k = static_cast<int>(j);
        // The plan applies until the setup time begins, or for as long as no alternate entry
        // exists. With t 1000 and a setup of 100, a matching entry is used from 900 onwards.
        if (now < t - r->setup_interval || k == -1) {
            // What the plan holds for the occurrence, else the reservation's own.
            ZbPartition* partition = nullptr;
            if (Services::current().scheduling->planned_resources(const_cast<cmReservation*>(r), t, planned,
                                                                  partition)) {
                // A planned partition takes the place of the planned hosts. `planned` lives for
                // this pass of the loop, which is long enough for touches() to read it through the
                // pointer.
                res.alt_names = partition ? nullptr : &planned;
                res.partition = partition;
            } else {
                res.names = &r->reserved_nodes;
                res.partition = r->_reservation_zb_partition;
            }
        } else if (static_cast<size_t>(k) < r->alternate_hosts.size()) {
            // k indexes the host lists first and the partitions when it lies past their end. With
            // one host list and two partitions, k = 0 takes the host list and k = 1 takes
            // partition 1.
            res.alt_names = &r->alternate_hosts[k];
        } else if (static_cast<size_t>(k) < r->alternate_partitions.size()) {
            res.partition = r->alternate_partitions[k];
        } else {
            // The entry has a start time but no resources under its index, so there is nothing to
            // compare.
            continue;
        }
        hit = touches(s, machines, res);
        // The earliest matching occurrence ends the walk, and `hit` then tells the caller which
        // kind of resource matched.
        if (hit != Hit::None) return i;
    }
    return -1;
}

// Names from the step's node list, which overlapWith() compares. The running test uses
// runMachines() instead.
std::vector<string> nodeMachines(cmStep* s) {
    std::vector<string> out;
    UiLink<Node>* nc = nullptr;
    // The cursor starts as null and is moved on by next(). The inner loop needs a fresh one for
    // each node, or it would not start at that node's first machine.
    for (Node* n = s->nodes.next(nc); n; n = s->nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc)) out.push_back(u->machine_name);
    }
    return out;
}

std::vector<string> runMachines(cmStep* s) {
    std::vector<string> out;
    // Bounded by the count and by the array's size, since the two are separate values; empty slots
    // are left out.
    for (int i = 0; i < s->run_mach_count && i < s->run_mach.size(); ++i)
        if (s->run_mach[i]) out.push_back(s->run_mach[i]->name());
    return out;
}

// Used for the log lines; the overlap result does not depend on it.
int cnodes(cmStep* s) { return s->isTorrix() && s->stepVars() ? s->stepVars()->zb_size : 0; }

}  // namespace

// The occurrence number is cut off before the lookup, so a step bound to one occurrence still
// finds the whole reservation. An empty id or a missing process view gives an empty reference.
ReservationRef cmStep::getReservation() {
    if (reservation_id.empty()) return ReservationRef();
    ProcessView* p = ProcessView::current();
    if (!p) return ReservationRef();
    return p->findReservation(cut_occurrence_id(reservation_id, nullptr), kGet);
}

// For a recurring reservation the result is the object of its current occurrence instead of the
// reservation itself. One-time reservations and empty references come back unchanged.
ReservationRef cmStep::getCurrentReservation() {
    ReservationRef r = getReservation();
    if (!r || !r->recurring) return r;
    auto* first = dynamic_cast<cmReservation*>(r->first_occurrence);
    // A recurring reservation is expected to have a first occurrence by now; a missing one is
    // raised as an exception with exit code 1.
    if (!first) {
        _qxexcept_File = "cm/cmStep";
        _qxexcept_Line = __LINE__;
        _qxexcept_Exit = 1;
        qxexcept("Reservation %s no first ocurrence.", r->reservation_id.c_str());
    }
    // `first` is reached through r, so the new reference is made before r is let go.
    ReservationRef occurrence(first, kGet);
    r.reset();
    return occurrence;
}

bool cmStep::overlapWith(cmReservation* r, int add_time) {
    if (!r) return false;
    const int end = endWith(this, add_time);
    if (run_mach_count > 0)
        dprintfx(0, D2_RESERVATION, "RES: %s: step %s has %d machines. add_time=%d.\n", kWith, id.c_str(),
                 run_mach_count, add_time);
    if (cnodes(this) > 0)
        dprintfx(0, D2_RESERVATION, "RES: %s: step %s has %d ZB c-nodes. add_time=%d.\n", kWith, id.c_str(),
                 cnodes(this), add_time);
    // Taken from the node list, so the test does not depend on the step's running state.
    const std::vector<string> machines = nodeMachines(this);
    if (ignorable(r)) {
        dprintfx(0, D2_RESERVATION, "RES: Ignore overlap with reservation %s which is in the %s state.\n",
                 r->reservation_id.c_str(), reservation_state(r->state));
        return false;
    }
    // -1 stands for a step bound to the reservation as a whole and not to one occurrence.
    int own_occurrence = -1;
    const string own = cut_occurrence_id(reservation_id, &own_occurrence);
    if (!r->recurring) {
        if (!own.empty() && r->reservation_id == own) {
            dprintfx(0, D2_RESERVATION, "RES: Ignore overlap with reservation %s to which step %s belongs.\n",
                     r->reservation_id.c_str(), id.c_str());
            return false;
        }
        if (end < r->start_time) {
            dprintfx(0, D2_RESERVATION, "RES: reservation %s start time = %d, greater than step end time %d\n",
                     r->reservation_id.c_str(), static_cast<int>(r->start_time), end);
            return false;
        }
        Resources res{&r->reserved_nodes, nullptr, r->_reservation_zb_partition};
        switch (touches(this, machines, res)) {
        case Hit::Machine:
            dprintfx(0, D2_RESERVATION, "RES: %s: step %s overlaps with reservation %s.\n", kWith, id.c_str(),
                     r->reservation_id.c_str());
            return true;
        case Hit::Partition:
            dprintfx(0, D2_RESERVATION, "RES: %s: step %s overlaps with reservation %s over ZB resources.\n", kWith,
                     id.c_str(), r->reservation_id.c_str());
            return true;
        case Hit::None: return false;
        }
        return false;
    }
    // The number is cut off here as well because r may be an occurrence object, whose id carries
    // one.
    const bool mine = !own.empty() && cut_occurrence_id(r->reservation_id, nullptr) == own;
    // A step bound to the whole recurring reservation belongs to all its occurrences and cannot
    // conflict with them.
    if (mine && own_occurrence == -1) return false;
    const Window w = windowOf(r, end);
    if (w.empty()) return false;
    // When r stands for one occurrence, that index must lie inside the window; -1 means r names
    // none.
    if (r->occurrence_id != -1 && (r->occurrence_id < w.first || r->occurrence_id > w.last)) return false;
    Hit hit = Hit::None;
    const int at = walk(this, r, w, mine ? own_occurrence : -1, machines, hit);
    if (at == -1) return false;
    if (hit == Hit::Partition)
        dprintfx(0, D2_RESERVATION, "RES: %s: step %s overlaps with reservation %s occurrence id %d over ZB resources.\n",
                 kWith, id.c_str(), r->reservation_id.c_str(), at);
    else
        dprintfx(0, D2_RESERVATION, "RES: %s: step %s overlaps with reservation %s occurrence id %d.\n", kWith,
                 id.c_str(), r->reservation_id.c_str(), at);
    return true;
}

// Tests a running step against the registry and stops at the first overlap. Steps in other states,
// and a process without a view, give false.
bool cmStep::overlapWithReservation(int add_time) {
    if (!Step::isRunningLike(state)) return false;
    ProcessView* p = ProcessView::current();
    if (!p) return false;
    const int end = endWith(this, add_time);
    if (run_mach_count > 0)
        dprintfx(0, D2_RESERVATION, "RES: %s: step %s is running on %d machines. add_time=%d.\n", kAny, id.c_str(),
                 run_mach_count, add_time);
    if (cnodes(this) > 0)
        dprintfx(0, D2_RESERVATION, "RES: %s: step %s is running on %d ZB c-nodes. add_time=%d.\n", kAny,
                 id.c_str(), cnodes(this), add_time);
    const std::vector<string> machines = runMachines(this);
    int own_occurrence = -1;
    const string own = cut_occurrence_id(reservation_id, &own_occurrence);
    BTreeManager<cmReservation, string>& registry = p->reservations();
    // Held for the whole scan, because the loop uses plain pointers from the tree without taking
    // references of its own.
    ReadGuard g(registry.lock, kAny);
    // Holds the position in the tree between locate_first and locate_next, so both calls must get
    // the same one.
    BTreeManager<cmReservation, string>::PathVector pv(0, 5);
    for (void* x = registry.path.locate_first(pv); x; x = registry.path.locate_next(pv)) {
        const cmReservation* r = static_cast<cmReservation*>(x);
        const char* rid = r->reservation_id.c_str();
        if (ignorable(r)) {
            dprintfx(0, D2_RESERVATION, "RES: Skip reservation %s which is in the %s state.\n", rid,
                     reservation_state(r->state));
            continue;
        }
        const bool mine = !own.empty() && r->reservation_id == own;
        if (!r->recurring) {
            if (mine) {
                dprintfx(0, D2_RESERVATION, "RES: Skip reservation %s to which step %s belongs.\n", rid, id.c_str());
                continue;
            }
            // A reservation that starts exactly when the step ends does not overlap it: start 1000
            // with end 1000 is skipped.
            if (r->start_time >= end) continue;
            dprintfx(0, D2_RESERVATION, "RES: reservation %s start time %d.\n", rid, static_cast<int>(r->start_time));
            const Resources res{&r->reserved_nodes, nullptr, r->_reservation_zb_partition};
            const Hit hit = touches(this, machines, res);
            if (hit == Hit::None) continue;
            dprintfx(0, D2_RESERVATION,
                     hit == Hit::Machine ? "RES: %s: step %s overlaps with reservation %s.\n"
                                         : "RES: %s: step %s overlaps with reservation %s over ZB resources.\n",
                     kAny, id.c_str(), rid);
            return true;
        }
        if (mine && own_occurrence == -1) continue;
        const Window w = windowOf(r, end);
        if (w.empty()) continue;
        Hit hit = Hit::None;
        const int at = walk(this, r, w, mine ? own_occurrence : -1, machines, hit);
        if (at == -1) continue;
        // This choice affects the log wording alone; the method returns true for either kind of
        // hit.
        const bool own_partition = hit == Hit::Partition && r->alternate_start_times.empty();
        dprintfx(0, D2_RESERVATION,
                 hit == Hit::Machine || own_partition
                     ? "RES: %s: step %s overlaps with reservation %s occurrence id %d.\n"
                     : "RES: %s: step %s overlaps with reservation %s occurrence id %d over ZB resources.\n",
                 kAny, id.c_str(), rid, at);
        return true;
    }
    return false;
}
