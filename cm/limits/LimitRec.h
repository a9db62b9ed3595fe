// LimitRec: the counters and limits a user, a group and a class-user record share, with their stanza reads.
#pragma once

#include "util/ResourceAmount.h"

class Stanza;

// The limit test shared by users, groups and class users: room when (MQ < 0
// or count < MQ) and (MI < 0 or count - running - preempted < MI), with
// count = queued, less the dependent steps unless `dependent` is 1.
bool maxqueued_room(int dependent, int queued, int dependent_queued, int running, int sys_preempted,
                    int user_preempted, int max_queued, int max_idle);

// The texts that tell a user's record from a group's in the traces.
struct LimitRecKind {
    const char* rec;                  // "UserRec"
    const char* word;                 // "user"
    int stanza_type;                  // the QxConfig stanza kind
    const char* null_stanza;          // the line before the abort without a stanza
    const char* fairshare_sep;        // what follows the name in the fair-share line
    const char* reconfig_expiration;  // the expiration's name in the reconfiguration line
};

// What a user, a group and a class-user record have in common (the stanza
// reads are the user's and the group's). "Update Queues" guards it.
class LimitRec {
public:
    LimitRec(const LimitRec&) = delete;
    LimitRec& operator=(const LimitRec&) = delete;

    int idleSteps() const;
    // The max-queued room of the record (see maxqueued_room).
    bool room(int dependent) const;
    // The same limits again at reconfiguration, with the reconfiguration traces.
    void reconfigLimits(const Stanza& s, const LimitRecKind& kind, bool fair_share);

    char* name;
    ResourceAmount<int> steps_running{ResourceAmount<int>::AMOUNT_USED};
    ResourceAmount<int> cur_total_tasks{ResourceAmount<int>::AMOUNT_USED};
    int running_steps = 0;
    int maxjobs = -1;
    int steps_queued = 0;
    int dependent_steps_queued = 0;
    int max_steps_queued = -1;
    int max_steps_idle = -1;
    int step_count = 0;
    unsigned flags = 0;
    int max_total_tasks = -1;
    int max_reservations = -1;
    int max_reservation_duration = -1;
    int cur_total_reservations = 0;
    int fair_shares = 0;
    int max_reservation_expiration = -1;
    int sys_preempted_steps_queued = 0;
    int user_preempted_steps_queued = 0;

protected:
    explicit LimitRec(const char* name);
    ~LimitRec();
    // The stanza's limits at creation, with their traces; without a
    // configuration (tools, tests) the limits stay unset; aborts without the
    // record's stanza and a "default" one.
    void readStanzaLimits(const LimitRecKind& kind);
};
