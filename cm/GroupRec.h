// GroupRec: the negotiator's record of a group: limits, counters and class-group records.
#pragma once

#include "cm/AuxClassRec.h"
#include "cm/UserRec.h"
#include "util/BTreeManager.h"
#include "util/ResourceAmount.h"

class ClassRec;

// One group. Created on first lookup and never deleted while the negotiator
// runs; "Update Queues" guards it. The members keep the group's own order
// (max-queued before the dependent count, the preempted counts before the
// reservation expiration).
class GroupRec {
public:
    enum Flag : unsigned { AT_LIMIT = 0x1 };

    // Aborts without a group stanza and a "default" one.
    explicit GroupRec(const char* name);
    ~GroupRec();
    GroupRec(const GroupRec&) = delete;
    GroupRec& operator=(const GroupRec&) = delete;

    // The group's class-group record of the class (no limits), made on first use.
    AuxClassRec* get_gclass(ClassRec* c);
    int test_maxqueued(int dependent);
    // Releases the group's best held steps while there is room. Caller holds "Update Queues".
    void check_maxqueued_group();
    void readLimits();
    int idleSteps() const;
    bool atLimit() const { return (flags & AT_LIMIT) != 0; }

    char* name;
    ResourceAmount<int> steps_running{ResourceAmount<int>::AMOUNT_USED};
    ResourceAmount<int> cur_total_tasks{ResourceAmount<int>::AMOUNT_USED};
    int running_steps = 0;
    int maxjobs = -1;
    int steps_queued = 0;
    int max_steps_queued = -1;
    int dependent_steps_queued = 0;
    int max_steps_idle = -1;
    int step_count = 0;
    unsigned flags = 0;
    int max_total_tasks = -1;
    int max_reservations = -1;
    int max_reservation_duration = -1;
    int cur_total_reservations = 0;
    int fair_shares = 0;
    int sys_preempted_steps_queued = 0;
    int user_preempted_steps_queued = 0;
    int max_reservation_expiration = -1;
    BTreeManager<AuxClassRec, char> gclass_tree{auxclass_name_compare};
};

// strcmpx of the record's name and the key text.
int group_name_compare(void* rec, void* name);
