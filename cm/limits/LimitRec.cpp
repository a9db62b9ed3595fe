// LimitRec: the shared counters' stanza reads and limit test of the user and group records.
#include "cm/limits/LimitRec.h"

#include <cstdint>
#include <cstdlib>

#include "cm/limits/cmFairShare.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "config/Stanza.h"
#include "log/Log.h"
#include "util/CString.h"

// Answers whether a record has room under its queued and idle limits, and fills the limits from
// configuration stanzas. The arithmetic sits in one free function, and room feeds it the record's
// own counters. readStanzaLimits looks the stanza up by the record's name, so the name must be set
// first, while reconfigLimits takes a stanza its caller has found. Neither touches the counters,
// so a lowered limit shows only at the next room test.
bool maxqueued_room(int dependent, int queued, int dependent_queued, int running, int sys_preempted,
                    int user_preempted, int max_queued, int max_idle) {
    // Widened to 64 bits so the subtractions cannot overflow. With 10 queued and 4 dependent, the
    // count is 10 for dependent 1 and 6 for any other value.
    int64_t count = dependent == 1 ? int64_t{queued} : int64_t{queued} - dependent_queued;
    int64_t idle = count - running - sys_preempted - user_preempted;
    // Both tests are strict: a count of 6 against a maximum of 6 has no room, and a count of 5
    // has.
    return (max_queued < 0 || count < max_queued) && (max_idle < 0 || idle < max_idle);
}

LimitRec::LimitRec(const char* rec_name) : name(strdupx(rec_name ? rec_name : "")) {}

// Frees the record's own copy of the name, which is why copying a record is deleted.
LimitRec::~LimitRec() { free(name); }

// Dependent steps stay in this figure, so it can exceed the idle count that room(0) tests.
int LimitRec::idleSteps() const {
    return static_cast<int>(int64_t{steps_queued} - running_steps - sys_preempted_steps_queued -
                            user_preempted_steps_queued);
}

bool LimitRec::room(int dependent) const {
    return maxqueued_room(dependent, steps_queued, dependent_steps_queued, running_steps, sys_preempted_steps_queued,
                          user_preempted_steps_queued, max_steps_queued, max_steps_idle);
}

void LimitRec::readStanzaLimits(const LimitRecKind& kind) {
    string label = string(kind.rec) + "::" + kind.rec + "(char*)";
    const char* fn = label.c_str();
    // Leaves the limits as they are; in a new record that is -1, which the room test reads as
    // unlimited.
    if (!QxConfig::this_cluster || !QxConfig::this_cluster->config()) return;
    StanzaRef s = QxConfig::find_stanza(name, kind.stanza_type, fn);
    // The record keeps its own name even when the limits come from "default".
    if (!s) s = QxConfig::find_stanza("default", kind.stanza_type, fn);
    if (!s) {
        dprintfx(D_ALWAYS, 0, "%s", kind.null_stanza);
        abort();
    }
    maxjobs = s->get_int("maxjobs");
    max_steps_queued = s->get_int("max_steps_queued");
    max_steps_idle = s->get_int("max_steps_idle");
    max_total_tasks = s->get_int("max_total_tasks");
    dprintfx(D_QUEUES, 0, "%s::%s for %s %s, max_total_tasks = %d\n", kind.rec, kind.rec, kind.word, name,
             max_total_tasks);
    max_reservations = s->get_int("max_reservations");
    max_reservation_duration = s->get_int("max_reservation_duration");
    max_reservation_expiration = s->get_int("max_reservation_expiration");
    dprintfx(0, D2_RESERVATION,
             "RES: %s %s: max_reservations = %d, max_reservation_duration = %d, max_reservation_expiration = %d "
             "seconds\n",
             kind.rec, name, max_reservations, max_reservation_duration, max_reservation_expiration);
    fair_shares = s->get_int("fair_shares");
    // The switch gates only the trace; the shares are stored either way, for the fair-share
    // queries.
    if (cmFairShare::fair_share_on)
        dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s %s%s fair_shares = %d\n", kind.rec, name, kind.fairshare_sep,
                 fair_shares);
}

// Overwrites the limits in place and releases no steps; a caller that raised a limit must start
// the release walk itself.
void LimitRec::reconfigLimits(const Stanza& s, const LimitRecKind& kind, bool fair_share) {
    max_steps_queued = s.get_int("max_steps_queued");
    max_steps_idle = s.get_int("max_steps_idle");
    maxjobs = s.get_int("maxjobs");
    max_total_tasks = s.get_int("max_total_tasks");
    dprintfx(D_QUEUES, 0,
             "reconfig:: %s %s, max_steps_queued=%d, max_steps_idle=%d, max_steps_running=%d, "
             "max_total_tasks=%d\n",
             kind.rec, name, max_steps_queued, max_steps_idle, maxjobs, max_total_tasks);
    max_reservations = s.get_int("max_reservations");
    dprintfx(0, D2_RESERVATION, "RES: cm::reconfig: %s %s, max_reservations = %d, cur_total_reservations = %d\n",
             kind.rec, name, max_reservations, cur_total_reservations);
    max_reservation_duration = s.get_int("max_reservation_duration");
    dprintfx(0, D2_RESERVATION, "RES: cm::reconfig: %s %s, max_reservation_duration = %d\n", kind.rec, name,
             max_reservation_duration);
    max_reservation_expiration = s.get_int("max_reservation_expiration");
    dprintfx(0, D2_RESERVATION, "RES: cm::reconfig: %s %s, %s = %d\n", kind.rec, name, kind.reconfig_expiration,
             max_reservation_expiration);
    fair_shares = s.get_int("fair_shares");
    if (fair_share)
        dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: cm::reconfig: %s %s, fair_shares = %d\n", kind.rec, name, fair_shares);
}
