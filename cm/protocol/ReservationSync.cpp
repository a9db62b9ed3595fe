// The reservation exchange with a schedd: the received list, the merge into the registry, the conflict rules and the answer.
#include "cm/protocol/ReservationSync.h"

#include <algorithm>
#include <set>
#include <string>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/cycle/ReservationRegistry.h"
#include "cm/machines/cmMachine.h"
#include "cm/protocol/ProtocolSupport.h"
#include "cm/reservation/ReservationOrders.h"
#include "cm/reservation/cmReservation.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "daemon/LocalMailer.h"
#include "job/reservation/RecurringSchedule.h"
#include "job/reservation/Reservation.h"
#include "job/torrix/ZbPartition.h"
#include "log/Log.h"
#include "log/QxExcept.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/QxTypes.h"
#include "thread/LockGuard.h"
#include "thread/TimeDelayQueue.h"

namespace {

// Brings the negotiator's reservations and one schedd's into line over a single connection.
// do_command checks the peer and calls syncReservations, which decodes the schedd's list, hands it
// to process_reservations and sends back whatever that leaves in the same vector. The merge runs
// under the queue guard: recover_reservation judges each new reservation against the registered
// ones, winners are registered, and beaten existing ones are collected and cancelled at the end.
// The lists hold counted references, so each path that leaves early has to release what it
// gathered.
const char* const kProcessFn = "void process_reservations(std::vector<Reservation*, std::allocator<Reservation*> >&, string&)";
const char* const kSyncFn = "int syncReservations(QxStream&, string&)";
const char* const kRecoverFn = "bool recover_reservation(Reservation*, cmReservation*, std::vector<cmReservation*>&)";
// A schedd's list is bounded by the stream's record limits; this bounds the count too.
constexpr int kMaxReceived = 100000;

bool active(int state) { return state == RESERVATION_ACTIVE || state == RESERVATION_ACTIVE_SHARED; }
bool finished(int state) { return state == RESERVATION_CANCEL || state == RESERVATION_COMPLETE; }
time_t end_of(const Reservation* r) { return r->start_time + r->duration; }
const char* id_of(const Reservation* r) { return r->reservation_id.c_str(); }

// What a reservation holds at one of its start times.
struct Held {
    // Filled from one source per start time: either host names or a partition for an alternate
    // start, both for the reservation's own resources. The partition pointer is borrowed from the
    // reservation.
    std::vector<std::string> hosts;
    ZbPartition* partition = nullptr;
};

// A recurring reservation may hold different resources at each start. With alternate_start_times
// {100, 200}, t = 200 gives k = 1 and so entry 1 of alternate_hosts, or of alternate_partitions
// when there is no such host entry. A time that is not listed falls back to the reservation's own
// nodes and partition.
Held held_at(const Reservation* r, time_t t) {
    Held h;
    if (r->recurring != 0) {
        const auto& starts = r->alternate_start_times;
        const auto at = std::find(starts.begin(), starts.end(), t);
        const size_t k = static_cast<size_t>(at - starts.begin());
        if (at != starts.end() && k < r->alternate_hosts.size()) {
            for (const string& n : r->alternate_hosts[k]) h.hosts.emplace_back(n.c_str());
            return h;
        }
        if (at != starts.end() && k < r->alternate_partitions.size()) {
            h.partition = r->alternate_partitions[k];
            return h;
        }
    }
    for (int i = 0; i < r->reserved_nodes.size(); ++i) h.hosts.emplace_back(r->reserved_nodes[i].c_str());
    h.partition = r->_reservation_zb_partition;
    return h;
}

// Two partitions overlap when they are one, or share a base partition or a node card.
bool partitions_overlap(const ZbPartition* a, const ZbPartition* b) {
    if (a == nullptr || b == nullptr) return false;
    // Empty names are not compared, or two unnamed partitions would count as one.
    if (a == b || (!a->name.empty() && a->name == b->name)) return true;
    const auto shares = [](const Vector<string>& x, const Vector<string>& y) {
        for (int i = 0; i < x.size(); ++i)
            for (int j = 0; j < y.size(); ++j)
                if (x[i] == y[j]) return true;
        return false;
    };
    return shares(a->bps, b->bps) || shares(a->node_cards, b->node_cards);
}

// The owner hears that the reservation is gone; the administrators too.
void reservation_remove_mail(const Reservation& r) {
    // Recipients are separated by blanks, with the owner last. Without a cluster configuration
    // only the owner is written to.
    string to;
    if (QxConfig::this_cluster != nullptr)
        for (const string& admin : QxConfig::this_cluster->administrators()) to = to + admin + " ";
    to = to + r.owner;
    LocalMailer mail;
    mail.initialize(to, string(), string::format("%s: Reservation %s has been removed", dprintf_command(), id_of(&r)));
    mail.append_line("Reservation \"%s\" (owner=%s) has been removed: it conflicted with another reservation when the "
                     "negotiator and the schedd on %s synchronized their reservations.\n",
                     id_of(&r), r.owner.c_str(), r.schedd_host.c_str());
    mail.send();
}

// Like the two helpers below, returns the verdict that recover_reservation passes on: false drops
// the received reservation, true keeps it.
bool existing_active_discards(Reservation* x) {
    dprintfx(D_ALWAYS, 0,
             "RES_SYNC: Existing reservation %s is already active; discarding newly received reservation.\n", id_of(x));
    return false;
}

bool existing_earlier_discards(Reservation* x) {
    dprintfx(D_ALWAYS, 0,
             "RES_SYNC: Existing reservation %s created earlier than newly received reservation; discarding newly "
             "received reservation.\n",
             id_of(x));
    return false;
}

// Only records the loss of x; the cancelling waits until the received reservation is registered.
// The reference taken here travels with the entry in conflicts, and whoever empties that list must
// release it.
bool received_wins(Reservation* r, cmReservation* x, std::vector<cmReservation*>& conflicts) {
    dprintfx(D_ALWAYS, 0,
             "RES_SYNC: Removing existing reservation %s due to a conflict with reservation %s received from Schedd.\n",
             id_of(x), id_of(r));
    x->get_ref(kRecoverFn);
    x->HistoryPendingOccurrences.clear();
    conflicts.push_back(x);
    return true;
}

// The registered reservations, each with a reference, walked under the
// registry's read lock; released by release_all.
std::vector<cmReservation*> registered(ProcessView& p) {
    struct Collect {
        static void one(cmReservation* r, void* list, void*) {
            r->get_ref(kProcessFn);
            static_cast<std::vector<cmReservation*>*>(list)->push_back(r);
        }
    };
    // A snapshot with references lets the merge register reservations while it goes through this
    // list, without holding the registry's lock.
    std::vector<cmReservation*> out;
    BTreeManager<cmReservation, string>& index = p.reservations();
    BTreeManager<cmReservation, string>::PathVector pv(0, 5);
    index.scan(pv, &Collect::one, &out, nullptr);
    return out;
}

// The list is emptied as well, so a second call on it releases nothing twice.
template <class R>
void release_all(std::vector<R*>& list, const char* label) {
    for (R* r : list) r->rel_ref(label);
    list.clear();
}

// Out of every timer queue and the active index, with the references they held.
void leave_queues(ProcessView& p, cmReservation* r, bool remove_queue_too) {
    // With remove_queue_too false, an entry in the remove queue is left where it is.
    p.reservationSetupQueue().dequeue(r);
    p.reservationStartQueue().dequeue(r);
    p.reservationEndQueue().dequeue(r);
    if (remove_queue_too) p.reservationRemoveQueue().dequeue(r);
    p.activeReservations().dequeue(r);
}

// The occurrence object a recurring reservation taken over starts with: the
// schedd's copy of its current occurrence.
void install_first_occurrence(cmReservation* n, Reservation* r) {
    Reservation* from = r->first_occurrence;
    if (from == nullptr) return;
    auto* o = new cmReservation();
    o->setData(from);
    o->occurrence = true;
    o->setOccurrenceID(from->occurrence_id);
    n->setFirstOccurrence(o);
    // The hosts come from the entry for this occurrence's start time, which can differ from the
    // nodes of the recurring reservation itself. The node list is cleared before addMachines so
    // that it holds only what that call puts there.
    const Held h = held_at(r, o->start_time);
    Vector<string> names(0, 5);
    for (const std::string& name : h.hosts) names.insert(string(name.c_str()));
    o->reserved_nodes.clear();
    o->addMachines(names);
}

// What the conflict rules read of a recurring reservation's current
// occurrence (its own times when it has none).
struct Occurrence {
    time_t start;
    int duration;
    int number;
    int state;
};

// Falls back to the reservation itself when there is no occurrence object, so callers need no null
// check.
Occurrence first_of(const Reservation* r) {
    const Reservation* f = r->first_occurrence != nullptr ? r->first_occurrence : r;
    return {f->start_time, f->duration, f->occurrence_id, f->state};
}

// Folds zero and negative values into -1, meaning no expiration; callers test for > 0 before
// comparing times.
time_t expiration_of(const Reservation* r) { return r->expiration > 0 ? r->expiration : -1; }

// Ignores times and alternates. When r has a partition only partitions are compared, otherwise
// only node names.
bool shares_own_resources(Reservation* r, Reservation* x) {
    if (r->_reservation_zb_partition != nullptr)
        return partitions_overlap(r->_reservation_zb_partition, x->_reservation_zb_partition);
    for (int i = 0; i < r->reserved_nodes.size(); ++i)
        for (int j = 0; j < x->reserved_nodes.size(); ++j)
            if (r->reserved_nodes[i] == x->reserved_nodes[j]) return true;
    return false;
}

}  // namespace

// Returns 1 for shared resources, 0 for none and -1 when it cannot tell. Times are not compared
// here, so the caller must already know that the two meet. The first argument picks the kind of
// comparison: if a has no partition of its own, host names are matched, so n1 and n2 against n2
// gives 1.
int overlap_resource(Reservation* a, time_t ta, Reservation* b, time_t tb) {
    const Held ha = held_at(a, ta);
    const Held hb = held_at(b, tb);
    if (a->_reservation_zb_partition == nullptr) {
        for (const std::string& n : ha.hosts)
            if (std::find(hb.hosts.begin(), hb.hosts.end(), n) != hb.hosts.end()) return 1;
        return 0;
    }
    // a is a partition reservation but holds no partition at ta, for instance because that start
    // has a host entry instead.
    if (ha.partition == nullptr) return -1;
    return partitions_overlap(ha.partition, hb.partition) ? 1 : 0;
}

namespace {

// Two recurring reservations: their hours, then their occurrences over at
// most a year side by side, then, when that cannot tell, their own machines.
bool recurring_pair(Reservation* r, cmReservation* x, std::vector<cmReservation*>& conflicts) {
    constexpr time_t kHorizon = 31622400;   // 366 days
    constexpr int kScanSteps = 367;
    // If the daily hours with their setup times do not meet, no occurrence can collide, and the
    // received one stays.
    if (!checkHourOverlap(r->schedule, r->setup_interval, r->duration, x->schedule, x->setup_interval, x->duration))
        return true;
    const Occurrence fr = first_of(r), fx = first_of(x);
    // Worked out in advance but used only if a conflict turns up. An existing reservation that is
    // no longer waiting keeps its place; if both wait, the earlier created one does, and with
    // equal creation times the existing one.
    bool wins = true;
    if (fx.state != RESERVATION_WAITING) {
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Existing reservation %s is already active.\n", id_of(x));
        wins = false;
    } else if (fr.state == RESERVATION_WAITING && x->creation_time <= r->creation_time) {
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Existing reservation %s created earlier than newly received reservation.\n",
                 id_of(x));
        wins = false;
    }
    // The scan ends 366 days after the later start, or at the earliest expiration before that.
    // Starts of 1000 and 2000 give 31624400; if one side expires at 5000, the horizon is 5000 and
    // lowered is set.
    time_t horizon = std::max(fr.start, fx.start) + kHorizon;
    bool lowered = false;
    for (const Reservation* e : {static_cast<const Reservation*>(r), static_cast<const Reservation*>(x)})
        if (expiration_of(e) > 0 && expiration_of(e) < horizon) {
            horizon = expiration_of(e);
            lowered = true;
        }
    // Without an occurrence number there is no index to step on from, so the received reservation
    // is turned down before the scan.
    if (fr.number == -1 || fx.number == -1) return false;
    time_t tr = fr.start, tx = fx.start;
    const time_t dr = fr.duration, dx = fx.duration;
    // Each side steps once past its current occurrence before the scan.
    const auto advance_r = [&] { tr = r->schedule.timeAtIndex(fr.number + 1); };
    const auto advance_x = [&] { tx = x->schedule.timeAtIndex(fx.number + 1); };
    const auto pair = [&] { return overlap_resource(r, tr, x, tx); };
    bool conflict = false;
    // Equal starts match neither this test nor the next one when the durations are positive, so
    // the scan below then begins with the current occurrences themselves.
    if ((tr < tx && tx < tr + dr) || (tx < tr && tr < tx + dx)) {
        const int o = pair();
        if (o == 1) {
            conflict = true;
        } else if (o == 0 && tr + dr > tx + dx) {
            // r ends later, so it may also meet the next occurrence of x. With tr = 100, dr = 50,
            // tx = 120 and dx = 10, x steps on; if its next start is 140, that is before 150 and
            // the pair is compared again. Only then does r step.
            advance_x();
            if (tx < tr + dr) {
                const int again = pair();
                if (again == 1) conflict = true;
            }
            advance_r();
        } else if (o == 0) {
            // The mirrored case: x ends last or both end together, so r steps first and x follows.
            advance_r();
            if (tr < tx + dx) {
                const int again = pair();
                if (again == 1) conflict = true;
            }
            advance_x();
        }
    } else if (tr >= tx + dx || tx > tr + dr) {
        // The two lie apart, and the one that ended first steps on. With tr = 500, tx = 100 and dx
        // = 50, 500 >= 150 makes r the later one, so x moves.
        const bool r_later = tr >= tx + dx;
        if (r_later) advance_x();
        else advance_r();
        const bool meets = r_later ? tx < tr + dr : tr < tx + dx;
        const int o = meets ? pair() : 0;
        if (o == 1) conflict = true;
        else if (o == 0 && r_later) advance_r();
        else if (o == 0) advance_x();
    }
    // Walks both schedules in step, moving one side per pass. A negative time means that side has
    // no further occurrence. When pair() answers -1 neither side moves, and the step limit is what
    // ends the loop.
    for (int step = 0; !conflict && step < kScanSteps && tr >= 0 && tx >= 0 && tr < horizon; ++step) {
        if (expiration_of(x) > 0 && expiration_of(x) < tx) {
            dprintfx(0, D2_RESERVATION, "RES_SYNC: Reservation %s cur_st has expand %s expiration time.\n", id_of(r),
                     id_of(x));
            break;
        }
        // An interrupted occurrence holds nothing and is passed over. Asking from 60 seconds after
        // its start keeps the search from returning the same occurrence.
        if (x->interrupted_occurrences.size() > 0 && x->isInterrupted(x->schedule.indexAtTime(tx))) {
            tx = x->schedule.nextOccurrence(tx + 60);
            continue;
        }
        if (r->interrupted_occurrences.size() > 0 && r->isInterrupted(r->schedule.indexAtTime(tr))) {
            tr = r->schedule.nextOccurrence(tr + 60);
            continue;
        }
        // Each start is brought forward by its setup interval. With tr = 1000, dr = 100, tx = 1150
        // and a setup of 60 for x, 1090 < 1100 makes them meet although x starts after r has
        // ended.
        if (tx - x->setup_interval < tr + dr && tr - r->setup_interval < tx + dx) {
            const int o = pair();
            if (o == 1) conflict = true;
            else if (o == 0) tr = r->schedule.nextOccurrence(tr + 60);
        } else if (tr - r->setup_interval < tx + dx) {
            // r is over before the setup of x begins, so r moves on; in the last branch r begins
            // after x has ended and x moves.
            tr = r->schedule.nextOccurrence(tr + 60);
        } else {
            tx = x->schedule.nextOccurrence(tx + 60);
        }
    }
    if (!conflict) {
        // If an expiration set the horizon, finding no conflict is enough to keep the received
        // one. Otherwise checkMismatch and then the reservations' own resources decide, and only
        // if neither clears the pair does it count as a conflict below.
        if (lowered || !checkMismatch(r->schedule, x->schedule)) return true;
        if (!shares_own_resources(r, x)) return true;
    }
    if (wins) return received_wins(r, x, conflicts);
    dprintfx(D_ALWAYS, 0, "RES_SYNC: Discarding newly received reservation %s.\n", id_of(r));
    return false;
}

}  // namespace

// True means r may stay as far as x is concerned, false that r must be dropped. True can also mean
// that x lost: x is then in conflicts with a reference the caller has to release. A null on either
// side is no conflict.
bool recover_reservation(Reservation* r, cmReservation* x, std::vector<cmReservation*>& conflicts) {
    if (r == nullptr || x == nullptr) return true;
    const bool r_recurring = r->recurring != 0;
    const bool x_recurring = x->recurring != 0;
    if (!r_recurring && !x_recurring) {
        // The comparison is strict: if x ends at 200 and r starts at 200, they are not taken as
        // apart and their resources are still compared.
        if (end_of(x) < r->start_time || end_of(r) < x->start_time) return true;
        if (overlap_resource(r, r->start_time, x, x->start_time) != 1) return true;
        dprintfx(0, D2_RESERVATION, "RES_SYNC: New reservation %s overlaps existing reservation %s.\n", id_of(r),
                 id_of(x));
        if (active(x->state)) return existing_active_discards(x);
        // An active existing reservation has already won above. An active received one comes next,
        // then the earlier creation time; on a tie the existing one stays.
        if (active(r->state) || r->creation_time < x->creation_time) return received_wins(r, x, conflicts);
        return existing_earlier_discards(x);
    }
    if (r_recurring && x_recurring) return recurring_pair(r, x, conflicts);
    // One recurring, one not: the recurring one's occurrences in the other's window.
    Reservation* rec = r_recurring ? r : x;
    Reservation* one = r_recurring ? x : r;
    const Occurrence f = first_of(rec);
    // The range may contain interrupted occurrences, which the loop skips. A negative first, or a
    // last below it, means that no occurrence falls in the window.
    const int first = rec->schedule.getFirstIncludeInterruptID(one->start_time, expiration_of(rec), rec->duration);
    const int last = rec->schedule.getLastInterruptID(end_of(one), expiration_of(rec), rec->setup_interval);
    if (first < 0 || last < first) return true;
    for (int n = first; n <= last; ++n) {
        if (rec->isInterrupted(n)) continue;
        // The current occurrence is taken at its own recorded start, the others at the time the
        // schedule gives for their index.
        const time_t t = n == f.number ? f.start : rec->schedule.timeAtIndex(n);
        if (t < 0) break;
        if (overlap_resource(rec, t, one, one->start_time) != 1) continue;
        dprintfx(0, D2_RESERVATION, "RES_SYNC: New reservation %s overlaps existing reservation %s.\n", id_of(r),
                 id_of(x));
        // The first occurrence that shares resources settles the matter, since each path from here
        // returns. The state that counts for the recurring side is that of its current occurrence,
        // held in f.
        if (r_recurring) {
            if (active(x->state)) return existing_active_discards(x);
            if (f.state == RESERVATION_WAITING && x->creation_time <= r->creation_time)
                return existing_earlier_discards(x);
            return received_wins(r, x, conflicts);
        }
        // Here f belongs to the existing reservation, so an occurrence past waiting protects it
        // whatever the creation times say.
        if (f.state != RESERVATION_WAITING) return existing_active_discards(x);
        if (active(r->state) || r->creation_time < x->creation_time) return received_wins(r, x, conflicts);
        return existing_earlier_discards(x);
    }
    return true;
}

// Takes over the references in received and leaves the answer there: on return the vector holds
// the reservations to send to the schedd, which the caller must release. Without a process view it
// comes back empty.
void process_reservations(std::vector<Reservation*>& received, string& scheddName) {
    ProcessView* p = ProcessView::current();
    std::vector<Reservation*> answer;
    if (p == nullptr) {
        release_all(received, kSyncFn);
        return;
    }
    // Gathered before the merge for two uses: an existing reservation the schedd also sent is not
    // judged as a rival, and it is not reported later as missing from the list.
    std::set<std::string> received_ids;
    for (Reservation* r : received) received_ids.insert(id_of(r));
    {
        UpdateQueuesGuard q(kProcessFn);
        const time_t now = time(nullptr);
        std::vector<cmReservation*> known = registered(*p);
        // Beaten reservations wait here until the whole list has been merged. cancel_ids keeps one
        // that has already lost from being judged, and cancelled, a second time.
        std::vector<cmReservation*> cancel;
        std::set<std::string> cancel_ids;
        for (Reservation* r : received) {
            if (ReservationRef e = p->findReservation(r->reservation_id, kProcessFn)) {
                // Ours is newer: the schedd takes it over.
                if (r->update_count < e->update_count) answer.push_back(e.release());
                continue;
            }
            // A finished state rules it out at once. Otherwise a single reservation must end after
            // now, and a recurring one must have no expiration or a later one.
            bool candidate = !finished(r->state);
            if (r->recurring == 0) {
                dprintfx(0, D2_RESERVATION, "RES_SYNC: New reservation %s has start time %d, end time %d.\n", id_of(r),
                         static_cast<int>(r->start_time), static_cast<int>(end_of(r)));
                candidate = candidate && end_of(r) > now;
            } else {
                candidate = candidate && (r->expiration <= 0 || r->expiration > now);
            }
            // Kept apart from candidate, which the loop may clear: removal mail is for a
            // reservation that lost a conflict, not for one that had simply ended.
            const bool may_conflict = candidate;
            std::vector<cmReservation*> conflicts;
            if (candidate) {
                for (cmReservation* x : known) {
                    const std::string xid = id_of(x);
                    if (cancel_ids.count(xid) != 0 || received_ids.count(xid) != 0) continue;
                    if (!recover_reservation(r, x, conflicts)) {
                        // One defeat is enough. Existing reservations that lost to r earlier in
                        // this loop stay registered, because their entries in conflicts are only
                        // released below.
                        candidate = false;
                        break;
                    }
                }
            }
            if (!candidate) {
                // Ended, finished or beaten: the schedd drops it.
                r->get_ref(kProcessFn);
                // The count and the end time are set before the remove order is sent, so the order
                // finds them in place.
                r->incrementReservationUpdateCount();
                r->setActualReservationEndTime(now);
                // Its occurrences cleared first: the order then tells the schedd to drop it whole.
                removeReservationFromQueue(r);
                sendReservationRemoveOrder(r);
                if (may_conflict) {
                    // The mail text reads several fields of r, hence the read lock around it.
                    ReadGuard g(r->lock(), kProcessFn);
                    reservation_remove_mail(*r);
                }
                r->rel_ref(kProcessFn);
                release_all(conflicts, kRecoverFn);
                continue;
            }
            auto* n = new cmReservation(*r);
            n->get_ref(kProcessFn);
            // The occurrence has to be in place before initializeCM and enqueue_reservation work
            // on n.
            if (n->recurring != 0) install_first_occurrence(n, r);
            n->initializeCM(nullptr, nullptr);
            // The names are copied from r because the list in n is emptied before addMachines
            // fills it again.
            Vector<string> names = r->reserved_nodes;
            n->reserved_nodes.clear();
            n->addMachines(names);
            const bool reset = enqueue_reservation(n, true);
            // Success is judged by finding the id in the registry; the return value of
            // enqueue_reservation only says whether the schedd needs our copy back.
            if (!p->findReservation(n->reservation_id, kProcessFn)) {
                // No occurrence could be made of it: the schedd keeps its copy for a later sync.
                dprintfx(D_ALWAYS, 0, "RES_SYNC: Reservation %s could not be registered.\n", id_of(n));
                // Undoes what was set up for n, limit counts and machines first, while the
                // reference still keeps it alive. Releasing conflicts leaves the reservations n
                // had beaten in force.
                n->giveBackLimitCounts();
                n->removeAllMachines();
                n->rel_ref(kProcessFn);
                release_all(conflicts, kRecoverFn);
                continue;
            }
            n->setReservationStatus(n->state);
            dprintfx(D_ALWAYS, 0, "RES_SYNC: Reservation %s registered in state %s on %d machine(s)\n", id_of(n),
                     reservation_state(n->state), n->reserved_nodes.size());
            if (reset) {
                n->incrementReservationUpdateCount();
                // The answer needs a reference of its own, since the one taken after construction
                // is dropped below.
                n->get_ref(kProcessFn);
                answer.push_back(n);
            }
            if (dprintf_flag_is_set(0, D2_RESERVATION)) {
                string text;
                dprintfx(0, D2_RESERVATION, "RES_SYNC: Adding reservation:\n%s", n->to_string(text).c_str());
            }
            n->rel_ref(kProcessFn);
            // Only now that n is registered do its defeated rivals become due for cancelling.
            // Their references pass from conflicts to cancel.
            for (cmReservation* c : conflicts) {
                cancel_ids.insert(id_of(c));
                cancel.push_back(c);
            }
        }
        release_all(known, kProcessFn);

        // What the schedd should hold and did not send.
        known = registered(*p);
        for (cmReservation* x : known) {
            if (x->schedd_host != scheddName || received_ids.count(id_of(x)) != 0) continue;
            dprintfx(D_ALWAYS, 0,
                     "RES_SYNC: Updating Schedd on %s with reservation %s, which was not received from schedd.\n",
                     scheddName.c_str(), id_of(x));
            // A second reference, because the one from the snapshot is released right after this
            // loop.
            x->get_ref(kProcessFn);
            answer.push_back(x);
        }
        release_all(known, kProcessFn);

        for (cmReservation* l : cancel) {
            // The current occurrence is an object of its own in the queues, so it is taken out and
            // put up for removal before its parent. A recurring reservation without one is treated
            // as a fatal inconsistency.
            if (l->recurring != 0) {
                auto* first = dynamic_cast<cmReservation*>(l->first_occurrence);
                if (first == nullptr) QX_EXCEPT(string::format("Reservation %s no first occurrence.", id_of(l)).c_str());
                leave_queues(*p, first, false);
                p->reservationRemoveQueue().enqueue(first);
            }
            // It leaves the timer queues and the active index before its state changes, and only
            // then enters the remove queue.
            leave_queues(*p, l, true);
            l->setReservationStatus(RESERVATION_CANCEL);
            l->incrementReservationUpdateCount();
            p->reservationRemoveQueue().enqueue(l);
            reservation_remove_mail(*l);
            // Gives back the reference received_wins took; it has to come after the mail, which
            // still reads l.
            l->rel_ref(kRecoverFn);
        }
    }
    release_all(received, kSyncFn);
    received.swap(answer);
}

// Returns 1 if both directions went through, 0 otherwise. Each direction is a run of reservations
// closed by an integer; the end of the outgoing record is left to the caller. The references
// gathered in list are released on each way out.
int syncReservations(QxStream& s, string& scheddName) {
    const char* schedd = scheddName.c_str();
    dprintfx(D_ALWAYS, 0, "RES_SYNC: Receiving reservations from schedd on %s.\n", schedd);
    std::vector<Reservation*> list;
    const auto fail = [&](const char* line) {
        dprintfx(D_ALWAYS, 0, line, schedd);
        release_all(list, kSyncFn);
        return 0;
    };
    s.decode();
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return fail("RES_SYNC: Error receiving reservations from schedd on %s.\n");
        if (e == nullptr) return fail("RES_SYNC: Error receiving reservations from schedd on %s.\n");
        // Once kMaxReceived are held, a further reservation fails this test, reaches the
        // unexpected type path, is disposed of and makes the whole list fail.
        if (auto* r = dynamic_cast<Reservation*>(e); r != nullptr && static_cast<int>(list.size()) < kMaxReceived) {
            r->get_ref(kSyncFn);
            dprintfx(0, D2_RESERVATION, "RES_SYNC: Received reservation %s from schedd.\n", id_of(r));
            list.push_back(r);
            continue;
        }
        // An integer of any value closes the list; its value is not looked at.
        if (e->type() == QX_INTEGER) {
            Element::dispose(e);
            dprintfx(0, D2_RESERVATION, "RES_SYNC: Received end of reservations from schedd.\n");
            break;
        }
        const int type = e->sub_type();
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Received unexpected data type (%d:%s) from schedd.\n", type,
                 type_to_string(type));
        Element::dispose(e);
        return fail("RES_SYNC: Error receiving reservations from schedd on %s.\n");
    }
    // Taken now because process_reservations replaces the contents of list with the answer.
    const int received = static_cast<int>(list.size());
    // A record that does not end where the list did is not merged.
    if (!s.skiprecord()) return fail("RES_SYNC: Error receiving endofrecord from schedd on %s.\n");
    process_reservations(list, scheddName);
    s.encode();
    int sent = 0;
    bool ok = true;
    for (Reservation* r : list) {
        // After a failed send the rest are skipped, but they stay in list so that release_all
        // still drops their references.
        if (ok) {
            // Held for one reservation at a time, so it cannot change halfway through its
            // encoding.
            ReadGuard g(r->lock(), kSyncFn);
            dprintfx(0, D2_RESERVATION, "RES_SYNC: Sending reservation %s to schedd.\n", id_of(r));
            ok = Element::route_encode(s, r) != 0;
            if (ok) ++sent;
        }
    }
    release_all(list, kSyncFn);
    if (!ok) {
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Error sending reservations to schedd on %s.\n", schedd);
        return 0;
    }
    dprintfx(0, D2_RESERVATION, "RES_SYNC: Sending end of reservations marker.\n");
    Element* end = Element::allocate_int(-1);
    ok = Element::route_encode(s, end) != 0;
    // Given back before the result is tested, so a failed send does not leak the marker.
    end->deallocate();
    if (!ok) {
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Error sending end of reservations marker to schedd on %s.\n", schedd);
        return 0;
    }
    dprintfx(D_ALWAYS, 0, "RES_SYNC: Received %d reservations from schedd on %s, sent %d.\n", received, schedd, sent);
    return 1;
}

ReservationSyncInboundTransaction::ReservationSyncInboundTransaction(QxStream& s, Machine* peer)
    : InboundTransAction(&s, peer) {}

// Refuses a peer that is no known machine or whose stanza runs no schedd, before anything is read.
// After the sync it closes the outgoing record and waits for the schedd's acknowledgement; status
// becomes 1 only if all of that worked.
void ReservationSyncInboundTransaction::do_command() {
    cmMachine* from = protocol::peer_machine(*this);
    if (from == nullptr || !protocol::runs_schedd(from->name().c_str())) {
        protocol::log_refusal("ReservationSync", from ? from->name().c_str() : nullptr,
                              from ? "the machine's stanza runs no schedd"
                                   : "the connection comes from no known machine");
        status = 0;
        return;
    }
    // The schedd's name comes from the connection's machine, not from the message, and it decides
    // which registered reservations count as belonging to this schedd.
    string schedd = from->name();
    QxStream& s = *stream;
    if (!syncReservations(s, schedd)) {
        status = 0;
        return;
    }
    dprintfx(0, D2_RESERVATION, "RES_SYNC: Sending endofrecord.\n");
    dprintfx(0, D2_TRANSACTION, "@@@ ReservationSync\n");
    // Sent only after a complete answer, so a failed sync does not close the record as if it were
    // whole.
    if (!s.endofrecord(1)) {
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", schedd.c_str());
        status = 0;
        return;
    }
    s.decode();
    dprintfx(0, D2_RESERVATION, "RES_SYNC: Receiving acknowldegement from schedd.\n");
    // Only the arrival of the acknowledgement counts; its value does not affect status.
    int ack = -1;
    if (!s.route(ack)) {
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Error Receiving acknowldegement from schedd on %s.\n", schedd.c_str());
        status = 0;
        return;
    }
    status = 1;
}
