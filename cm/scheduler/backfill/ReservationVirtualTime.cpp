// Reservations in virtual time: waiting occurrences entered into the plan, booked on their spaces, dropped after a request.
#include "cm/scheduler/backfill/ReservationVirtualTime.h"

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <utility>

#include "cm/base/ProcessView.h"
#include "cm/base/ReservationRef.h"
#include "cm/machines/cmMachine.h"
#include "cm/reservation/ReservationTimeIndex.h"
#include "cm/reservation/cmReservation.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "job/Machine.h"
#include "job/torrix/ZbPartition.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {

// Enters waiting reservation occurrences into a backfill plan as entries that take their machines
// from setup to end, and takes them out again. A window's reservations are looked up, their
// occurrences collected as candidates under read locks, and each new candidate then gets a space,
// a booking, a place in the list and a container on the time axis. A per-plan record of what was
// entered keeps overlapping windows from booking an occurrence twice, so a planning start and the
// clean-up after a request erase it along with the entries. Reservations already set up or active
// become containers only, which own their entries.
constexpr const char* kInsert = "insert_reservation_virtual_space";

// How far a cycle's plan already holds the reservations, and which
// occurrences it holds; per plan, reset at every planning start.
struct Coverage {
    // LONG_MIN means that no window has been covered yet; cover_until then starts at V0's time.
    long until = LONG_MIN;
    // Keyed by reservation id and occurrence start, so two occurrences of one recurring
    // reservation count separately.
    std::set<std::pair<string, long>> entered;
};

// The map has no lock of its own and relies on its callers running under "Update Queues". The key
// is the plan's address, so a record left behind would be taken up by whatever plan is at that
// address next.
std::map<const BackfillPlan*, Coverage>& coverages() {
    static std::map<const BackfillPlan*, Coverage> all;
    return all;
}

// A plan seen for the first time, or again after its record was erased, gets an empty record here.
Coverage& coverage(BackfillPlan& plan) { return coverages()[&plan]; }

// Names that find no machine, or one that is not a cmMachine, are left out, so the result can be
// shorter than the list of names or empty.
std::vector<cmMachine*> machinesNamed(const std::vector<string>& names) {
    std::vector<cmMachine*> out;
    for (const string& n : names)
        if (Machine* m = Machine::find_machine(n.c_str())) {
            if (auto* cm = dynamic_cast<cmMachine*>(m)) out.push_back(cm);
            // The reference from the lookup is released even when the cast fails. The pointer kept
            // in the result stays usable because machines live as long as the process.
            m->rel_ref("std::vector<cmMachine*> machinesNamed(const std::vector<string>&)");
        }
    return out;
}

// Carries an occurrence from the locked collecting to the booking. Empty machines mean that the
// reservation's own machines are to be used. The pointers hold no references, so the caller must
// keep the reservation alive until booking is done.
struct Candidate {
    cmReservation* reservation;
    long start;
    std::vector<cmMachine*> machines;
    ZbPartition* partition = nullptr;   // borrowed from the reservation
};

// The occurrences of one registered reservation that the window needs.
void collect(cmReservation* r, long begin, long end, const string* skip_id, int skip_from, bool from_planning,
             std::vector<Candidate>& out) {
    ReadGuard g(r->lock(), kInsert);
    const bool skipped = skip_id && r->reservation_id == *skip_id;
    if (!r->recurring) {
        // A one-time reservation is left out only for exactly -1; any other skip_from leaves it
        // in.
        if (skipped && skip_from == -1) return;
        const long setup = static_cast<long>(r->start_time) - r->setup_interval;
        const long stop = saturatingAdd(static_cast<long>(r->start_time), r->duration);
        dprintfx(0, D2_RESERVATION, "%s: One time reservation status:%s, reservation:%s, start time:%d, end time:%d\n",
                 kInsert, reservation_state(r->state), r->reservation_id.c_str(), static_cast<int>(setup),
                 static_cast<int>(stop));
        // With start 1000, setup 100 and duration 500 the machines are held from 900 to 1500. A
        // window ending at 900 still takes it, while one beginning at 1500 does not, since the
        // machines are back by then.
        if (r->state != RESERVATION_WAITING || setup > end || stop <= begin) return;
        out.push_back({r, static_cast<long>(r->start_time), {}, r->_reservation_zb_partition});
        return;
    }
    if (r->state == RESERVATION_CANCEL || r->state == RESERVATION_COMPLETE || r->schedule.empty()) return;
    dprintfx(0, D2_RESERVATION, "%s: Recurring reservation:%s\n", kInsert, r->reservation_id.c_str());
    const int first = r->schedule.getFirstIncludeInterruptID(begin, r->expiration, r->duration);
    const int last = r->schedule.getLastInterruptID(end, r->expiration, r->setup_interval);
    if (first < 0 || last < first) return;
    // Without a current occurrence c is -1, and as first is not negative, the test against c in
    // the loop then drops nothing.
    const Reservation* cur = r->first_occurrence;
    const int c = cur ? cur->occurrence_id : -1;
    const bool cur_waiting = cur && cur->state == RESERVATION_WAITING;
    dprintfx(0, D2_RESERVATION, "%s: recurring reservation:%s overlap startid:%d, endid:%d\n", kInsert,
             r->reservation_id.c_str(), first, last);
    // A planning also takes the waiting current occurrence the window
    // reaches into, whatever the schedule's numbering says.
    int from = first;
    // For example, with current occurrence 3 waiting and first 4, a window beginning before 3 ends
    // starts the loop at 3 instead.
    if (from_planning && cur_waiting && first == c + 1 && begin < static_cast<long>(cur->start_time) + r->duration)
        from = c;
    for (int n = from; n <= last; ++n) {
        // The current occurrence once set up holds its machines itself.
        if (n < c || (n == c && !cur_waiting)) continue;
        // With skip_from 5, occurrences 3 and 4 are still entered while 5 and later are not; -1
        // leaves out all of them.
        if (skipped && n >= skip_from) continue;
        if (r->isInterrupted(n)) continue;
        const time_t t = r->schedule.timeAtIndex(n);
        // A negative time ends the walk, so later numbers are not tried either.
        if (t < 0) break;
        Candidate cand{r, static_cast<long>(t), {}, r->_reservation_zb_partition};
        // The three alternate lists are matched by position, and the host and partition lists may
        // be shorter than the list of times. Where no alternate matches, the reservation's own
        // partition and machines stand.
        for (size_t k = 0; k < r->alternate_start_times.size(); ++k) {
            if (r->alternate_start_times[k] != t) continue;
            if (k < r->alternate_hosts.size()) cand.machines = machinesNamed(r->alternate_hosts[k]);
            if (k < r->alternate_partitions.size()) cand.partition = r->alternate_partitions[k];
        }
        dprintfx(0, D2_RESERVATION, "%s: insert new ReservationAllocation for recurring reservation:%s, start time:%d\n",
                 kInsert, r->reservation_id.c_str(), static_cast<int>(t));
        out.push_back(std::move(cand));
    }
}

// Opens the entry's space (at V0's time when its setup has passed) and books it.
void book(BackfillPlan& plan, PlannedReservation* a, bool fake_start) {
    // The order matters: the space must exist and be stored in the entry before the range can be
    // set, and the range must be set before the tracker takes the resources.
    VirtualSpaces& vs = virtual_spaces();
    const long v0 = spaceTime(vs, 0);
    long at = a->getStartTime();
    // With V0 at 1000, start 1030 and setup 60, the setup time 970 has passed, so the space is
    // asked for at 1000. The entry keeps its own start time, and with it its end.
    if (at < v0) {
        at = v0;
        fake_start = true;
    }
    const int space = plan.addVirtualSpace(at);
    a->virtual_space = space < 0 ? 0 : space;
    if (fake_start)
        dprintfx(0, D2_RESERVATION,
                 "addReservationVirtualSpace: Add new VirtualSpace vs(%d) with fake start time, orig start time:%d, "
                 "insert start time:%d, reservation id:%s\n",
                 a->virtual_space, static_cast<int>(a->getStartTime()), static_cast<int>(at), a->reservation_id.c_str());
    dprintfx(0, D2_RESERVATION, "addReservationVirtualSpace: Add new VS vs(%d) for reservation %s start time:%d\n",
             a->virtual_space, a->reservation_id.c_str(), static_cast<int>(a->start_time));
    {
        // The tracker call works on the current space range, so that range is narrowed to the
        // entry's spaces and put back when the block ends.
        ScopedSpaceRange keep;
        keep.set(a->virtual_space, lastSpaceBefore(a->expectedEndTime()));
        PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(a);
    }
    plan.allocations().insert(a);
    plan.getClusterAvailabilityVSpace()->addResourceContainer(a->createResourceUpdatingContainer());
}

// Gives an entry back and drops it from the list and the axis; its space goes.
void unbook(BackfillPlan& plan, int at) {
    // The cast is unchecked: the caller must already know that the entry at this index is a
    // PlannedReservation.
    auto* a = static_cast<PlannedReservation*>(plan.allocations()[at]);
    {
        // Giving back comes before the space is removed, because the range is worked out from the
        // spaces as they stand and has to cover those that were booked.
        ScopedSpaceRange keep;
        keep.set(a->virtual_space, lastSpaceBefore(a->expectedEndTime()));
        PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(a);
    }
    plan.allocations().remove(at);
    reservation_planning::forget_in_axis(plan, a);
    const int space = a->virtual_space;
    // V0 is never removed, and a space is kept as long as the plan does not report it empty.
    if (space > 0 && plan.isEmptyVirtualSpace(space)) plan.removeVirtualSpace(space);
    delete a;
}

// Keeps the current range on the same spaces while spaces are opened
// before them (their numbers move, their storage slots do not).
class KeepRangeBySlot {
public:
    // Remembers storage slots instead of numbers. If the range starts at space 1 in slot 7 and one
    // space is opened before it, the destructor finds slot 7 at number 2 and sets that.
    KeepRangeBySlot() : vs_(virtual_spaces()), current_(slotOf(vs_.currentSpace)), last_(slotOf(vs_.lastSpace)) {}
    ~KeepRangeBySlot() {
        vs_.currentSpace = indexOf(current_, vs_.currentSpace);
        vs_.lastSpace = indexOf(last_, vs_.lastSpace);
    }
    KeepRangeBySlot(const KeepRangeBySlot&) = delete;
    KeepRangeBySlot& operator=(const KeepRangeBySlot&) = delete;

private:
    int slotOf(int i) const { return i >= 0 && i < vs_.count ? vs_.vsMap[i] : -1; }
    // A number that was out of range at the start has slot -1 and skips the search. It keeps its
    // old value, cut down to the last space if it lies beyond it.
    int indexOf(int slot, int fallback) const {
        for (int i = 0; slot >= 0 && i < vs_.count; ++i)
            if (vs_.vsMap[i] == slot) return i;
        return fallback < vs_.count ? fallback : vs_.count - 1;
    }
    // Must stay declared before the two slots, since their initialisers read the spaces through
    // it.
    VirtualSpaces& vs_;
    int current_;
    int last_;
};

// Books each candidate the plan does not hold yet on a space of its own.
int book_candidates(BackfillPlan& plan, std::vector<Candidate>& found) {
    Coverage& cov = coverage(plan);
    // Covers the whole loop, so the range is put back once, after all the spaces have been opened.
    KeepRangeBySlot keep;
    int made = 0;
    for (Candidate& c : found) {
        const string& id = c.reservation->reservation_id;
        // An occurrence reaching across the border of two windows is found in both; the second
        // insert fails and it is not booked again.
        if (!cov.entered.insert({id, c.start}).second) continue;
        auto* a = new PlannedReservation();
        a->reservation_id = id;
        a->start_time = c.start;
        a->end_time = saturatingAdd(c.start, c.reservation->duration);
        a->setup_interval = c.reservation->setup_interval;
        // Alternate hosts win when there are some; otherwise the reservation's own machines are
        // looked up, which takes its read lock, so the caller must not hold that lock here.
        a->machines = c.machines.empty() ? reservation_planning::reserved_machines(c.reservation) : std::move(c.machines);
        a->setPartition(c.partition);
        dprintfx(0, D2_RESERVATION, "%s: insert new ReservationAllocation for one time reservation:%s, start time:%d\n",
                 kInsert, id.c_str(), static_cast<int>(c.start));
        book(plan, a, false);
        ++made;
    }
    return made;
}

}  // namespace

PlannedReservation::~PlannedReservation() { setPartition(nullptr); }

// The new reference is taken before the old one is released, so setting the same partition again
// cannot drop its last reference in between. Null just releases.
void PlannedReservation::setPartition(ZbPartition* p) {
    if (p) p->get_ref("PlannedReservation");
    if (partition_) partition_->rel_ref("PlannedReservation");
    partition_ = p;
}

ResourceUpdatingContainer* PlannedReservation::createResourceUpdatingContainer() {
    return new ResourceUpdatingCMReservationContainer(this);
}

ResourceUpdatingCMReservationContainer::~ResourceUpdatingCMReservationContainer() {
    if (owns_) delete entry_;
}

void ResourceUpdatingCMReservationContainer::dprintfMe() {
    dprintfx(0x100000, 0, "BF PR: end time of %s (res) is at %d\n", name(), static_cast<int>(expected_end_));
}

// Expects the current space range to be set already, which the base class's range forms do. It
// goes straight to the tracker, as the base was given no booking.
void ResourceUpdatingCMReservationContainer::book(bool give_back) {
    if (give_back)
        PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(entry_);
    else
        PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(entry_);
}

namespace reservation_planning {

// The names are a fallback for an empty tree. They are copied under the read lock and looked up
// after its release.
std::vector<cmMachine*> reserved_machines(cmReservation* r) {
    std::vector<cmMachine*> out;
    r->resnodespath.scan([](cmMachine* m, void* v, void*) { static_cast<std::vector<cmMachine*>*>(v)->push_back(m); },
                         &out, nullptr);
    if (!out.empty()) return out;
    std::vector<string> names;
    {
        ReadGuard g(r->lock(), "std::vector<cmMachine*> reservation_planning::reserved_machines(cmReservation*)");
        for (int i = 0; i < r->reserved_nodes.size(); ++i) names.push_back(r->reserved_nodes[i]);
    }
    return machinesNamed(names);
}

std::vector<ResourceUpdatingContainer*> held_reservation_containers(BackfillPlan& plan, long now) {
    constexpr const char* kRetrieve = "virtual void ClusterAvailabilityVSpace::retrieveResourceContainers()";
    // References are gathered first, so the reservations stay alive while each is locked and read
    // after the scan.
    std::vector<ReservationRef> all;
    BTreeManager<cmReservation, string>::PathVector pv(0, 5);
    plan.process().reservations().scan(
        pv,
        [](cmReservation* r, void* out, void*) {
            static_cast<std::vector<ReservationRef>*>(out)->emplace_back(r, "held_reservation_containers");
        },
        &all, nullptr);
    std::vector<ResourceUpdatingContainer*> out;
    for (ReservationRef& held : all) {
        cmReservation* o = nullptr;
        auto* a = new PlannedReservation();
        {
            cmReservation* r = held.get();
            ReadGuard g(r->lock(), kRetrieve);
            // A recurring reservation is represented by its current occurrence, a one-time one by
            // itself; o stays null when there is nothing to take.
            if (r->include_first_occurrence) o = r->recurring ? dynamic_cast<cmReservation*>(r->first_occurrence) : r;
            if (o != nullptr && (o->state == RESERVATION_SETUP || o->state == RESERVATION_ACTIVE)) {
                a->reservation_id = o->reservation_id;
                a->start_time = static_cast<long>(o->start_time);
                a->end_time = saturatingAdd(a->start_time, o->duration);
                // It holds its machines now, before a start still to come:
                // an end the axis passes gives them back however far it moves.
                a->setup_interval = std::max<long>(o->setup_interval, a->start_time - now);
                a->setPartition(o->_reservation_zb_partition);
            } else {
                o = nullptr;
            }
        }
        if (o == nullptr) {
            delete a;
            continue;
        }
        // Runs after the lock is released, since reserved_machines may lock the same reservation.
        // An entry with a partition carries no machine list.
        if (a->partition() == nullptr) a->machines = reserved_machines(o);
        out.push_back(new ResourceUpdatingCMReservationContainer(a, true));
    }
    return out;
}

int insert_reservation_virtual_space(BackfillPlan& plan, long begin, long end, const string* skip_id, int skip_from,
                                     bool from_planning) {
    dprintfx(0, D2_RESERVATION, "%s: start_time:%d, end_time:%d\n", kInsert, static_cast<int>(begin),
             static_cast<int>(end));
    std::vector<Candidate> found;
    // Only the reservations the window can meet, from the registry's time
    // index: the cost follows them, not the registry's size.
    std::vector<ReservationRef> held;
    {
        BTreeManager<cmReservation, string>& index = plan.process().reservations();
        ReadGuard g(index.lock, kInsert);
        // The references outlive the registry lock, so collecting and booking run without it, and
        // they last until the candidates' borrowed pointers are no longer used.
        held = plan.process().reservationTimes().meeting(index, begin, end, kInsert);
    }
    for (ReservationRef& r : held) collect(r.get(), begin, end, skip_id, skip_from, from_planning, found);
    return book_candidates(plan, found);
}

// Applies no window and no skipping. The caller keeps the reservations alive during the call, as
// only plain pointers are held.
int enter_one_time(BackfillPlan& plan, const std::vector<cmReservation*>& reservations) {
    std::vector<Candidate> found;
    for (cmReservation* r : reservations) {
        ReadGuard g(r->lock(), kInsert);
        if (!r->recurring && r->state == RESERVATION_WAITING) found.push_back({r, static_cast<long>(r->start_time), {}, r->_reservation_zb_partition});
    }
    return book_candidates(plan, found);
}

void cover_until(BackfillPlan& plan, long end) {
    Coverage& cov = coverage(plan);
    // A window that reaches no further than an earlier one costs nothing.
    if (end <= cov.until) return;
    // After covering up to 5000, a call with 8000 looks only at 5000 to 8000.
    const long from = cov.until == LONG_MIN ? spaceTime(virtual_spaces(), 0) : cov.until;
    (void)insert_reservation_virtual_space(plan, from, end, nullptr, -1, false);
    cov.until = end;
}

void planning_started(BackfillPlan& plan) {
    PlanAllocations& list = plan.allocations();
    for (int i = list.size() - 1; i >= 0; --i) {
        auto* a = dynamic_cast<PlannedReservation*>(list[i]);
        if (!a || a->alternate) continue;
        list.remove(i);
        delete a;
    }
    // Without this, the record would still name the entries just deleted and keep their
    // occurrences out of the new planning.
    coverages().erase(&plan);
}

void clearReservationVirtualSpace(BackfillPlan& plan) {
    dprintfx(0, D2_RESERVATION, "clearReservationVirtualSpace: Entered\n");
    PlanAllocations& list = plan.allocations();
    // Runs backwards because unbook removes the entry at the index, which moves only those already
    // visited.
    for (int i = list.size() - 1; i >= 0; --i) {
        auto* a = dynamic_cast<PlannedReservation*>(list[i]);
        if (a && !a->alternate) unbook(plan, i);
    }
    plan.deleteClusterAvailabilityVSpace();
    coverages().erase(&plan);
    dprintfx(0, D2_RESERVATION, "clearReservationVirtualSpace: Exiting(%d)\n", __LINE__);
}

void forget_in_axis(BackfillPlan& plan, ReservationAllocation* a) {
    ClusterAvailabilityVSpace* axis = plan.clusterAvailability();
    if (!axis) return;
    // The type test is what makes the static cast valid. Comparing entry pointers passes over
    // containers the axis made for itself, whose entries are not in the plan's list.
    for (int i = 0; i < axis->count(); ++i)
        if (axis->at(i)->type() == 4 && static_cast<ResourceUpdatingCMReservationContainer*>(axis->at(i))->entry() == a) {
            dprintfx(0x100000, 0, "BF PR: %s (s) removed from CAS\n", a->reservation_id.c_str());
            axis->removeResourceContainer(i);
            return;
        }
}

}  // namespace reservation_planning
