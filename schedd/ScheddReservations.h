// The reservations this schedd owns: kept in its spool, changed by the negotiator's orders, handed back to it after a restart.
#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "schedd/SpoolStore.h"

class QxStream;
class Reservation;

// The negotiator keeps only a memory copy of a reservation; this store is
// the copy that outlives it. Every change is staged in the spool's next
// group (with the jobs' changes) and answered only once durable.
//
// A recurring reservation is kept as one object: an order about one of its
// occurrences (an id with an occurrence suffix) changes that object's first
// occurrence, never a separate entry.
//
// Lock: mu_ guards held_; a leaf, held while a reservation is staged or
// routed, never while the spool syncs.
class ScheddReservations {
public:
    explicit ScheddReservations(SpoolStore& spool) : spool_(spool) {}
    ~ScheddReservations();
    ScheddReservations(const ScheddReservations&) = delete;
    ScheddReservations& operator=(const ScheddReservations&) = delete;

    // At start: what the spool held (its references are taken over).
    void adopt(std::vector<Reservation*> loaded);

    // 124: the whole object, added or in place of the copy of its id; the
    // store takes its own reference. 0 with `why` when it cannot be spooled.
    SpoolStore::Ticket change(Reservation* r, std::string& why);
    // 125: the reservation leaves; for an occurrence of a recurring one the
    // ended occurrences are recorded on it instead. 0 with `why` for an id
    // held by nobody here (nothing changes).
    SpoolStore::Ticket remove(const std::string& id, time_t actual_end, int type, const std::vector<int>& occurrences,
                              std::string& why);
    // The negotiator's copies from a synchronisation, taken when newer than
    // ours (a higher update count) or unknown here; the ticket of the last
    // change staged (0: none was needed or possible).
    SpoolStore::Ticket take_over(std::vector<Reservation*>& copies);

    // Writes every reservation held, each whole, in id order; false when
    // the stream failed. `count` is how many were written.
    bool route_all(QxStream& s, int& count);
    int count();
    // Waits for a ticket this store staged (0: nothing to wait for, true).
    bool durable(SpoolStore::Ticket t);
    // The one held under `id` with a reference for the caller, or null.
    Reservation* find(const std::string& id);

private:
    // Caller holds mu_: replaces (or adds) the object of its id and stages it.
    SpoolStore::Ticket put(Reservation* r, std::string& why);

    SpoolStore& spool_;
    std::mutex mu_;
    std::map<std::string, Reservation*> held_;   // one reference each
};
