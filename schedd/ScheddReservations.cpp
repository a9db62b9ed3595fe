// The schedd's reservation store: the orders that change it, the synchronisation that hands it over, its spooling.
#include "schedd/ScheddReservations.h"

#include <algorithm>

#include "job/reservation/Reservation.h"
#include "log/Log.h"
#include "stream/Element.h"
#include "stream/QxStream.h"

namespace {
// Keeps the schedd's reservations in a map by id and writes their changes to the spool. The map
// owns one reference to each reservation it holds, taken under this label, and mu_ guards the map.
// change, remove and take_over stage the change in the spool while they hold the lock and return a
// ticket; durable() then waits on that ticket without taking the lock. Occurrences of a recurring
// reservation are not entries of their own while their parent is held, but are recorded in the
// parent.
const char* const kLabel = "ScheddReservations";
}  // namespace

ScheddReservations::~ScheddReservations() {
    for (auto& [id, r] : held_) r->rel_ref(kLabel);
}

void ScheddReservations::adopt(std::vector<Reservation*> loaded) {
    std::lock_guard<std::mutex> g(mu_);
    for (Reservation* r : loaded) {
        // The map's reference is taken before the loader's is dropped, so the count cannot reach
        // zero in between. Of two loaded reservations with the same id, the later one is kept.
        r->get_ref(kLabel);
        r->rel_ref("SpoolStore");
        auto [it, added] = held_.emplace(r->reservation_id.c_str(), r);
        if (!added) {
            it->second->rel_ref(kLabel);
            it->second = r;
        }
    }
}

// The caller must hold mu_. Staging comes first, so a ticket of 0 leaves the map as it was.
SpoolStore::Ticket ScheddReservations::put(Reservation* r, std::string& why) {
    const std::string id = r->reservation_id.c_str();
    SpoolStore::Ticket t = spool_.stage_reservation(*r, why);
    if (t == 0) return 0;
    r->get_ref(kLabel);
    auto [it, added] = held_.emplace(id, r);
    if (!added) {
        // When the same object is stored again, the reference just taken is one too many and is
        // given back; otherwise the replaced object loses its own.
        if (it->second != r) it->second->rel_ref(kLabel);
        else r->rel_ref(kLabel);
        it->second = r;
    }
    return t;
}

SpoolStore::Ticket ScheddReservations::change(Reservation* r, std::string& why) {
    if (r == nullptr || r->reservation_id.empty()) {
        why = "a reservation without an id";
        return 0;
    }
    const std::string id = r->reservation_id.c_str();
    std::lock_guard<std::mutex> g(mu_);
    // An id that is not held may name one occurrence of a held recurring reservation. If no such
    // parent is found, r is stored under its own id.
    if (held_.count(id) == 0) {
        int occurrence = -1;
        const string parent_id = cut_occurrence_id(r->reservation_id, &occurrence);
        auto parent = occurrence >= 0 ? held_.find(parent_id.c_str()) : held_.end();
        if (parent != held_.end() && parent->second->recurring != 0) {
            // One occurrence changed: the recurring reservation carries it.
            Reservation* p = parent->second;
            Reservation* old = p->first_occurrence;
            // This extra reference keeps the old occurrence alive across the swap, since it is put
            // back when the spool does not accept the parent.
            if (old) old->get_ref(kLabel);
            p->setFirstOccurrence(r);
            SpoolStore::Ticket t = spool_.stage_reservation(*p, why);
            if (t == 0) p->setFirstOccurrence(old);
            if (old) old->rel_ref(kLabel);
            if (t != 0)
                dprintfx(D_ALWAYS, 0, "RES: occurrence %d of reservation %s is now %s\n", occurrence, p->reservation_id.c_str(),
                         reservation_state(r->state));
            return t;
        }
    }
    SpoolStore::Ticket t = put(r, why);
    if (t != 0)
        dprintfx(D_ALWAYS, 0, "RES: reservation %s kept in state %s, update count %d\n", id.c_str(),
                 reservation_state(r->state), r->update_count);
    return t;
}

SpoolStore::Ticket ScheddReservations::remove(const std::string& id, time_t actual_end, int type,
                                              const std::vector<int>& occurrences, std::string& why) {
    std::lock_guard<std::mutex> g(mu_);
    // An exact match wins; only an id that is not held is tried as an occurrence of a recurring
    // parent.
    auto it = held_.find(id);
    if (it == held_.end()) {
        int occurrence = -1;
        const string parent_id = cut_occurrence_id(string(id.c_str()), &occurrence);
        auto parent = occurrence >= 0 ? held_.find(parent_id.c_str()) : held_.end();
        if (parent == held_.end() || parent->second->recurring == 0) {
            why = "no reservation " + id + " is kept here";
            return 0;
        }
        it = parent;
    }
    Reservation* r = it->second;
    // An occurrence that ended, or a recurring reservation that reports
    // some: the occurrences are recorded and the reservation stays.
    if (it->first != id || (r->recurring != 0 && !occurrences.empty())) {
        Reservation* first = r->first_occurrence;
        // With first occurrence 3 and the list {3, 5}, 3 is marked complete with its end time,
        // unless it was already cancelled, and 5 goes into interrupted_occurrences. An earlier
        // number such as 2 is only logged.
        for (int n : occurrences) {
            if (first != nullptr && first->occurrence_id == n && first->state != RESERVATION_CANCEL) {
                first->state = RESERVATION_COMPLETE;
                first->actual_end_time = actual_end;
            } else if (first == nullptr || n > first->occurrence_id) {
                // A later occurrence was cancelled: a negotiator that takes this copy over must not make it again.
                if (!r->isInterrupted(n)) r->interrupted_occurrences.insert(n);
                dprintfx(D_ALWAYS, 0, "RES: occurrence %d of reservation %s is cancelled\n", n,
                         r->reservation_id.c_str());
                continue;
            }
            dprintfx(D_ALWAYS, 0, "RES: occurrence %d of reservation %s has ended\n", n, r->reservation_id.c_str());
        }
        return spool_.stage_reservation(*r, why);
    }
    // The removal is staged before the map changes, so a failure keeps the reservation. The entry
    // is erased last because it->first is still needed for the spool and the log.
    SpoolStore::Ticket t = spool_.stage_reservation_remove(it->first);
    if (t == 0) {
        why = "the removal cannot be spooled";
        return 0;
    }
    dprintfx(D_ALWAYS, 0, "RES: reservation %s (type %d) removed, ended at %ld\n", it->first.c_str(), type,
             static_cast<long>(actual_end));
    r->rel_ref(kLabel);
    held_.erase(it);
    return t;
}

SpoolStore::Ticket ScheddReservations::take_over(std::vector<Reservation*>& copies) {
    SpoolStore::Ticket last = 0;
    std::lock_guard<std::mutex> g(mu_);
    for (Reservation* r : copies) {
        auto it = held_.find(r->reservation_id.c_str());
        // Only a strictly higher count keeps the copy held here: against a held count of 7, a copy
        // with 6 is skipped, while one with 7 or 8 replaces it.
        if (it != held_.end() && it->second->update_count > r->update_count) continue;
        std::string why;
        SpoolStore::Ticket t = put(r, why);
        if (t == 0) {
            dprintfx(D_ALWAYS, 0, "RES: the negotiator's copy of reservation %s cannot be kept: %s\n",
                     r->reservation_id.c_str(), why.c_str());
            continue;
        }
        dprintfx(D_ALWAYS, 0, "RES: reservation %s taken from the negotiator, update count %d\n",
                 r->reservation_id.c_str(), r->update_count);
        // The highest ticket is returned, or 0 when no copy was stored. A copy that cannot be
        // staged does not stop the others.
        last = std::max(last, t);
    }
    return last;
}

// The lock is held for the whole transfer, so the set cannot change midway. On false, count tells
// how many reservations were encoded before the failure.
bool ScheddReservations::route_all(QxStream& s, int& count) {
    count = 0;
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [id, r] : held_) {
        if (!Element::route_encode(s, r)) return false;
        ++count;
    }
    return true;
}

bool ScheddReservations::durable(SpoolStore::Ticket t) {
    // A ticket of 0 means nothing to wait for, as when take_over stores no copy. change and remove
    // use 0 for failure, so their callers must test for it before calling this.
    if (t == 0) return true;
    std::string why;
    if (spool_.wait(t, why)) return true;
    dprintfx(D_ALWAYS, 0, "RES: a reservation change is not durable: %s\n", why.c_str());
    return false;
}

int ScheddReservations::count() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(held_.size());
}

Reservation* ScheddReservations::find(const std::string& id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = held_.find(id);
    if (it == held_.end()) return nullptr;
    // Taken under the lock, so that a concurrent remove cannot drop the last reference first. The
    // caller must release it.
    it->second->get_ref("ScheddReservations::find");
    return it->second;
}
