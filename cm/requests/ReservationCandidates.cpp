// Which machines a reservation may hold over a time window: permission, other reservations and running steps.
#include "cm/requests/ReservationCandidates.h"

#include <algorithm>

#include "cm/base/ProcessView.h"
#include "cm/base/RefList.h"
#include "cm/machines/cmMachine.h"
#include "cm/requests/ReservationSelection.h"
#include "cm/reservation/cmReservation.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {

// Decides machine availability in two stages. The constructor goes once through a snapshot of the
// registry and gathers into busy_ the machine names that other reservations hold in the window.
// free() then tests one machine against that set, its own permission and its running steps;
// free_by_name() and gather() only add the lookup and the reference. busy_ is not refreshed, so an
// object serves one window and one decision.
constexpr const char* kFn = "ReservationCandidates";

// Whether the other reservation holds its machines at some time of [begin, end).
bool meets(const Reservation& r, time_t begin, time_t end) {
    if (r.state == RESERVATION_CANCEL || r.state == RESERVATION_COMPLETE) return false;
    // A recurring reservation with an empty schedule is judged below by its single window, like a
    // one-time one.
    if (r.recurring && !r.schedule.empty())
        return r.schedule.isInterruptRecurringReservation(begin, end, r.expiration, r.duration, r.setup_interval);
    // An explicit setup time counts only when it lies before the start. With start 1000, interval
    // 100 and no setup time, from is 900, so a window ending at 900 does not meet it.
    time_t from = r.setup_time > 0 && r.setup_time < r.start_time ? r.setup_time : r.start_time - r.setup_interval;
    if (r.state != RESERVATION_WAITING && r.actual_start_time > 0) from = std::min(from, r.actual_start_time);
    return from < end && begin < r.start_time + r.duration;
}

}  // namespace

ReservationCandidates::ReservationCandidates(time_t begin, time_t end, const cmReservation* self, bool admin)
    : begin_(begin), end_(end), self_(self), admin_(admin) {
    const string mine = self ? cut_occurrence_id(self->reservation_id, nullptr) : string();
    for (ReservationRef& r : registered_reservations(kFn)) {
        ReadGuard g(r->lock(), kFn);
        if (self && cut_occurrence_id(r->reservation_id, nullptr) == mine) continue;
        if (!meets(*r, begin, end)) continue;
        for (int i = 0; i < r->reserved_nodes.size(); ++i) busy_.insert(r->reserved_nodes[i].c_str());
    }
}

bool ReservationCandidates::free(cmMachine* m) const {
    if (m == nullptr) return false;
    const char* name = m->name().c_str();
    if (busy_.count(name)) {
        dprintfx(0, D2_RESERVATION, "RES: %s: machine %s is reserved by another reservation in begin_time=%d end_time=%d\n",
                 kFn, name, static_cast<int>(begin_), static_cast<int>(end_));
        return false;
    }
    auto* self = const_cast<cmReservation*>(self_);
    ReadGuard ml(m->lock(), kFn);
    if (!m->get_reservation_permitted()) {
        dprintfx(0, D2_RESERVATION, "RES: %s: machine %s: reservation_permitted=False\n", kFn, name);
        return false;
    }
    // Equality is enough, because steps ending exactly at begin_ leave the whole window free.
    if (begin_ >= m->runningStepsEndtime(cmMachine::ALL_STEPS, self)) return true;
    QxClusterConfig* c = QxConfig::this_cluster;
    if (admin_ && c && c->reservation_priority() == 1 &&
        begin_ >= m->runningStepsEndtime(cmMachine::NONPREEMPTABLE_STEPS, self))
        return true;
    dprintfx(0, D2_RESERVATION, "RES: %s: machine %s: the time period overlaps with running steps.\n", kFn, name);
    return false;
}

Ref<cmMachine> ReservationCandidates::free_by_name(const string& name) const {
    Ref<cmMachine> m = cmMachine::hold(name, kFn);
    if (!m || !free(m.get())) return Ref<cmMachine>();
    return m;
}

std::vector<Ref<cmMachine>> ReservationCandidates::gather(const std::vector<std::string>& skip) const {
    std::vector<Ref<cmMachine>> out;
    HeldMachines machines = cmMachine::inNameOrder(kFn, true);
    for (cmMachine* m : machines) {
        // Skipped names are dropped before free() is asked, so their machines are not locked or
        // logged as refused.
        if (m == nullptr || std::find(skip.begin(), skip.end(), m->name().c_str()) != skip.end()) continue;
        if (free(m)) out.emplace_back(m, kFn);
    }
    return out;
}
