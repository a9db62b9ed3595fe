// ReservationOccurrences: making a recurring reservation's current occurrence, the next one, and the numbers a window holds.
#include "cm/reservation/ReservationOccurrences.h"

#include <ctime>
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/base/QueuesFatal.h"
#include "cm/base/Services.h"
#include "cm/reservation/cmReservation.h"
#include "log/Log.h"
#include "thread/LockGuard.h"
#include "thread/TimeDelayQueue.h"

namespace {

// The first occurrence as the negotiator's object, or the fatal error.
cmReservation* first_of(cmReservation* r) {
    auto* o = dynamic_cast<cmReservation*>(r->first_occurrence);
    if (o == nullptr) QX_QUEUES_FATAL("Reservation %s no first occurrence.", r->reservation_id.c_str());
    return o;
}

// A freshly made occurrence and its parent: WAITING, an update each, and
// the occurrence's own start.
void made(cmReservation* r, cmReservation* o, time_t t) {
    r->setReservationStatus(RESERVATION_WAITING);
    o->setReservationStatus(RESERVATION_WAITING);
    r->incrementReservationUpdateCount();
    o->incrementReservationUpdateCount();
    o->setReservationStartTime(t, 0);
}

// The occurrence's machines become exactly `names`; the copy setData made
// would otherwise be listed twice.
void give_machines(cmReservation* o, Vector<string> names) {
    {
        ReservationWriteGuard g(*o, "int cmReservation::addMachines(Vector<string>&)");
        o->reserved_nodes.clear();
    }
    o->addMachines(names);
}

// The occurrence the schedd sent, decoded as a plain record: the
// negotiator's object from now on, with the same number and resources.
void adopt_decoded_first(cmReservation* r) {
    Reservation* sent = r->first_occurrence;
    if (sent == nullptr || dynamic_cast<cmReservation*>(sent) != nullptr) return;
    auto* o = new cmReservation(*sent);
    o->occurrence = true;
    {
        ReservationWriteGuard g(*r, "cmReservation* create_first_occurrence(cmReservation*, bool)");
        r->setFirstOccurrence(o);
    }
    // A record holds names only: its machines as objects too.
    give_machines(o, o->reserved_nodes);
}

// The alternate host list of the occurrence starting at t; empty when none.
Vector<string> alternate_hosts_at(cmReservation* r, time_t t) {
    Vector<string> names;
    ReadGuard g(r->lock(), "processRecurringReservation");
    for (size_t k = 0; k < r->alternate_start_times.size() && k < r->alternate_hosts.size(); ++k)
        if (r->alternate_start_times[k] == t)
            for (const string& h : r->alternate_hosts[k]) names.insert(h);
    return names;
}

// The alternate Torrix partition of the occurrence starting at t (borrowed); null when none.
ZbPartition* alternate_partition_at(cmReservation* r, time_t t) {
    ReadGuard g(r->lock(), "processRecurringReservation");
    for (size_t k = 0; k < r->alternate_start_times.size() && k < r->alternate_partitions.size(); ++k)
        if (r->alternate_start_times[k] == t) return r->alternate_partitions[k];
    return nullptr;
}

}  // namespace

cmReservation* create_first_occurrence(cmReservation* r, bool fromSchedd) {
    static const char* const fn = "cmReservation* create_first_occurrence(cmReservation*, bool)";
    ProcessView::requireQueues(fn);
    if (r == nullptr) return nullptr;
    if (r->reservation_type != 1) return r;
    int n = 0;
    time_t t = r->start_time;
    bool make = true;
    if (fromSchedd) {
        adopt_decoded_first(r);
        if (r->first_occurrence != nullptr && r->first_occurrence->occurrence_id >= 0) {
            n = r->first_occurrence->occurrence_id;
            make = false;
            // One that ended before the restart is over: the next one is due,
            // or the reservation would wait on it for ever.
            const Reservation_State_t was = r->first_occurrence->state;
            if (was == RESERVATION_COMPLETE || was == RESERVATION_CANCEL) {
                ++n;
                make = true;
            }
        } else {
            // None came with it: the first occurrence still to run.
            n = r->schedule.getFirstIncludeInterruptID(time(nullptr), r->expiration, r->duration);
        }
        while (n >= 0 && r->isInterrupted(n)) {
            ++n;
            make = true;
        }
        t = n < 0 ? -1 : r->schedule.timeAtIndex(n);
        if (t < 0) {
            dprintfx(D_ALWAYS, D2_RESERVATION, "RES: %s: Reservation %s has no occurrence left.\n", fn,
                     r->reservation_id.c_str());
            return nullptr;
        }
        if (r->expiration != -1 && r->expiration < t) return nullptr;
    }
    if (make && r->createFirstOccurrence(n) != 0) return nullptr;
    cmReservation* o = first_of(r);
    if (!make) return o;
    made(r, o, t);
    if (!fromSchedd) {
        give_machines(o, r->reserved_nodes);
        o->setReservationZbPartition(r->_reservation_zb_partition);
        return o;
    }
    // Taken over and made afresh: the alternate resources of its start, if any.
    const std::vector<time_t>& alt = r->alternate_start_times;
    for (size_t k = 0; k < alt.size(); ++k) {
        if (alt[k] != t) continue;
        bool any = false;
        if (k < r->alternate_hosts.size()) {
            Vector<string> names;
            for (const string& h : r->alternate_hosts[k]) names.insert(h);
            give_machines(o, names);
            any = true;
        }
        if (k < r->alternate_partitions.size()) {
            o->setReservationZbPartition(r->alternate_partitions[k]);
            any = true;
        }
        if (any) return o;
        break;
    }
    give_machines(o, r->reserved_nodes);
    o->setReservationZbPartition(r->_reservation_zb_partition);
    return o;
}

void processRecurringReservation(string id, bool sameOccurrence) {
    static const char* const fn = "void processRecurringReservation(string, bool)";
    static const char* const label = "processRecurringReservation";
    ProcessView::requireQueues(fn);
    ProcessView& view = *ProcessView::current();
    int occurrence = -1;
    const string base = cut_occurrence_id(id, &occurrence);
    ReservationRef held = view.findReservation(id, label);
    if (!held && occurrence != -1) held = view.findReservation(base, label);
    cmReservation* r = held.get();
    if (r == nullptr || r->recurring == 0 || occurrence == -1) return;

    int n = sameOccurrence ? occurrence : occurrence + 1;
    time_t t = r->schedule.timeAtIndex(n);
    while (true) {
        if (t < 0) {
            dprintfx(D_ALWAYS, D2_RESERVATION, "RES: processRecurringReservation: Reservation %s has no occurrence %d.\n",
                     r->reservation_id.c_str(), n);
            return;
        }
        if (r->isInterrupted(n)) {
            t = r->schedule.nextOccurrence(t + 60);
            n = r->schedule.indexAtTime(t);
            if (n == -1) return;
            continue;
        }
        if (r->expiration != -1 && r->expiration < t) {
            // The schedule has run out: the reservation ends as a whole.
            r->setReservationStatus(RESERVATION_COMPLETE);
            r->incrementReservationUpdateCount();
            {
                ReservationWriteGuard g(*r, fn);
                r->HistoryPendingOccurrences.clear();
            }
            view.reservationRemoveQueue().enqueue(r);
            return;
        }
        break;
    }
    if (r->createFirstOccurrence(n) != 0) return;
    cmReservation* o = first_of(r);
    made(r, o, t);
    dprintfx(0, D2_RESERVATION, "RES: processRecurringReservation: Create a new occurrence %s .\n",
             o->reservation_id.c_str());

    std::vector<string> planned;
    ZbPartition* partition = nullptr;
    if (Services::current().scheduling->planned_resources(o, t, planned, partition)) {
        if (partition != nullptr) {
            o->setReservationZbPartition(partition);
        } else {
            Vector<string> names;
            for (const string& h : planned) names.insert(h);
            give_machines(o, names);
        }
    } else if (ZbPartition* alt = alternate_partition_at(r, t)) {
        // Not planned yet: the partition the make request chose for this start.
        o->setReservationZbPartition(alt);
    } else if (r->_reservation_zb_partition != nullptr) {
        o->setReservationZbPartition(r->_reservation_zb_partition);
    } else if (Vector<string> alt = alternate_hosts_at(r, t); alt.size() > 0) {
        // Not planned yet: the machines the make request chose for this start.
        give_machines(o, alt);
    } else {
        give_machines(o, r->reserved_nodes);
    }

    if (view.reservationSetupQueue().enqueue(o))
        dprintfx(0, D2_RESERVATION,
                 "RES: processRecurringReservation: New occurrence %s enqueue to cm::thecm->reservationsetupqueue "
                 "Successful.\n",
                 o->reservation_id.c_str());
    else
        dprintfx(0, D2_RESERVATION,
                 "RES: processRecurringReservation: New occurrence %s enqueue to cm::thecm->reservationsetupqueu "
                 "Failed!\n",
                 o->reservation_id.c_str());
}

void setIncludeFirstOccurrence(string id, bool include) {
    ReservationRef held = ProcessView::current()->findReservation(id, "setIncludeFirstOccurrence");
    if (!held) return;
    ReservationWriteGuard g(*held.get(), "void setIncludeFirstOccurrence(string, bool)");
    held.get()->include_first_occurrence = include;
}

bool occurrence_range(const cmReservation* p, time_t begin, time_t end, int& first, int& last) {
    const RecurringSchedule& s = p->schedule;
    first = s.getFirstIncludeInterruptID(begin, p->expiration, p->duration);
    last = s.getLastInterruptID(end, p->expiration, p->setup_interval);
    if (const Reservation* f = p->first_occurrence; f != nullptr && f->occurrence_id >= 0) {
        // The current occurrence's own times decide for it and its neighbours.
        const int n = f->occurrence_id;
        const bool running = begin < f->start_time + f->duration;
        const bool set_up = f->setup_time < end;
        if (first == n) first = running ? n : n + 1;
        else if (first == n + 1 && running) first = n;
        if (last == n) last = set_up ? n : n - 1;
        else if (last == n - 1 && set_up) last = n;
    }
    return first != -1 && last != -1;
}
