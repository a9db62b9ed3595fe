// ReservationTimeIndex: the registry's reservations by time, so a window finds the ones it meets without walking them all.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cm/base/ReservationRef.h"
#include "util/BTreeManager.h"
#include "util/String.h"

class cmReservation;

// A second index of "global_reservation_path": one-time reservations by the
// time their setup begins (then by id), the recurring ones by id, each held
// with a reference. The registry's writers keep it in step (entered, left,
// moved); a registry changed behind its back (its count differs) is filed
// anew on the next lookup. Its own mutex guards it, taken after the
// registry's lock and before a reservation's (only a refill reads those
// under it); lookups are made under the registry's read lock.
class ReservationTimeIndex {
public:
    ReservationTimeIndex() = default;
    ~ReservationTimeIndex() { clear(); }
    ReservationTimeIndex(const ReservationTimeIndex&) = delete;
    ReservationTimeIndex& operator=(const ReservationTimeIndex&) = delete;

    // After `r` entered the registry; again for one already filed refiles it.
    void entered(cmReservation* r);
    // When `r` leaves the registry.
    void left(cmReservation* r);
    // Its start, setup interval or duration changed; one not filed (an
    // occurrence) stays out.
    void moved(cmReservation* r);
    void clear();

    // The registered reservations that may hold time in [begin, end]: the
    // one-time ones whose setup-to-end meets it (as filed; callers test the
    // times they read under the reservation's lock) in time order, then
    // every recurring one by id. Each with a reference labelled `label`.
    // Caller holds the registry's lock for read.
    std::vector<ReservationRef> meeting(BTreeManager<cmReservation, string>& registry, long begin, long end,
                                        const char* label);

private:
    struct Filed {
        bool recurring = false;
        long setup = 0;
        long length = 0;   // from the setup to the end
        std::string id;
    };
    static Filed filing(cmReservation* r);
    void refile(cmReservation* r, bool only_filed);
    void file(cmReservation* r, const Filed& f);
    void unfile(cmReservation* r);
    void refill(BTreeManager<cmReservation, string>& registry);

    std::mutex mutex_;
    std::map<std::pair<long, std::string>, cmReservation*> one_time_;
    std::map<std::string, cmReservation*> recurring_;
    std::multiset<long> lengths_;   // of the one-time ones: the longest bounds a lookup
    // Where each is filed; looked up by identity, never walked.
    std::unordered_map<cmReservation*, Filed> filed_;
};
