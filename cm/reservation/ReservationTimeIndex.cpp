// The registry's time index: one-time reservations by setup time, recurring ones beside them.
#include "cm/reservation/ReservationTimeIndex.h"

#include "cm/reservation/cmReservation.h"
#include "thread/LockGuard.h"

namespace {
constexpr const char* kFn = "ReservationTimeIndex";
}  // namespace

ReservationTimeIndex::Filed ReservationTimeIndex::filing(cmReservation* r) {
    ReadGuard g(r->lock(), kFn);
    Filed f;
    f.recurring = r->recurring != 0;
    f.id = r->reservation_id.c_str();
    f.setup = static_cast<long>(r->start_time) - r->setup_interval;
    // A duration is an int: the sum cannot overflow.
    f.length = static_cast<long>(r->start_time) + r->duration - f.setup;
    return f;
}

void ReservationTimeIndex::file(cmReservation* r, const Filed& f) {
    if (f.recurring)
        recurring_[f.id] = r;
    else {
        one_time_[{f.setup, f.id}] = r;
        lengths_.insert(f.length);
    }
    filed_[r] = f;
    ReservationCounts::take(r, nullptr);
}

void ReservationTimeIndex::unfile(cmReservation* r) {
    auto at = filed_.find(r);
    if (at == filed_.end()) return;
    const Filed& f = at->second;
    if (f.recurring) {
        recurring_.erase(f.id);
    } else {
        one_time_.erase({f.setup, f.id});
        lengths_.erase(lengths_.find(f.length));
    }
    filed_.erase(at);
    ReservationCounts::give(r, nullptr);
}

void ReservationTimeIndex::refile(cmReservation* r, bool only_filed) {
    if (r == nullptr) return;
    // Its times read before the mutex: the reservation's lock is never taken under it but by a refill.
    const Filed f = filing(r);
    std::lock_guard<std::mutex> g(mutex_);
    if (only_filed && filed_.find(r) == filed_.end()) return;
    unfile(r);
    file(r, f);
}

void ReservationTimeIndex::entered(cmReservation* r) { refile(r, false); }

void ReservationTimeIndex::moved(cmReservation* r) { refile(r, true); }

void ReservationTimeIndex::left(cmReservation* r) {
    if (r == nullptr) return;
    std::lock_guard<std::mutex> g(mutex_);
    unfile(r);
}

void ReservationTimeIndex::clear() {
    std::lock_guard<std::mutex> g(mutex_);
    while (!filed_.empty()) unfile(filed_.begin()->first);
}

void ReservationTimeIndex::refill(BTreeManager<cmReservation, string>& registry) {
    while (!filed_.empty()) unfile(filed_.begin()->first);
    BTreeManager<cmReservation, string>::PathVector pv(0, 5);
    for (void* x = registry.path.locate_first(pv); x; x = registry.path.locate_next(pv))
        file(static_cast<cmReservation*>(x), filing(static_cast<cmReservation*>(x)));
}

std::vector<ReservationRef> ReservationTimeIndex::meeting(BTreeManager<cmReservation, string>& registry, long begin,
                                                          long end, const char* label) {
    std::vector<ReservationRef> out;
    std::lock_guard<std::mutex> g(mutex_);
    if (static_cast<int>(filed_.size()) != registry.count()) refill(registry);
    if (!lengths_.empty()) {
        // A one-time reservation meets the window when its setup is no later
        // than the end and its end is later than the begin: none that sets up
        // more than the longest length before the begin can.
        const long longest = *lengths_.rbegin();
        const long from = begin - longest;
        for (auto it = one_time_.lower_bound({from, std::string()}); it != one_time_.end() && it->first.first <= end;
             ++it) {
            const Filed& f = filed_.at(it->second);
            if (f.setup + f.length <= begin) continue;
            out.emplace_back(it->second, label);
        }
    }
    for (auto& [id, r] : recurring_) out.emplace_back(r, label);
    return out;
}
