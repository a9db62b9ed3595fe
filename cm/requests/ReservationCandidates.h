// ReservationCandidates: which machines a reservation may hold over a time window, beside every other reservation.
#pragma once

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "stream/Ref.h"
#include "util/String.h"

class cmMachine;
class cmReservation;

// The window [begin, end) as the other registered reservations hold it:
// the machines reserved by one whose window (its setup included) or, for a
// recurring one, any of whose occurrences meets it are busy. The
// reservation `self` (its occurrences and its recurring parent: the same
// id without occurrence number) never counts against itself.
//
// Built and used under "Update Queues" for write, so the registry and the
// machines' steps stay as they were read; each reservation's and machine's
// lock is taken for its own read only, never two at once.
class ReservationCandidates {
public:
    ReservationCandidates(time_t begin, time_t end, const cmReservation* self, bool admin);

    // Whether `m` may be reserved over the window: it permits reservations,
    // no other reservation holds it then, and the steps running there that
    // are not bound to `self` end by `begin` (for an administrator under
    // RESERVATION_PRIORITY HIGH only the nonpreemptable ones must).
    bool free(cmMachine* m) const;
    // The machine of the name, held, when it is free; empty otherwise (also
    // when there is no such machine).
    Ref<cmMachine> free_by_name(const string& name) const;
    // Every free configured machine in name order, each held, leaving out
    // the names in `skip`.
    std::vector<Ref<cmMachine>> gather(const std::vector<std::string>& skip = {}) const;

private:
    time_t begin_;
    time_t end_;
    const cmReservation* self_;
    bool admin_;
    std::set<std::string> busy_;
};
