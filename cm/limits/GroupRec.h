// GroupRec: the negotiator's record of a group: limits, counters and class-group records.
#pragma once

#include "cm/limits/AuxClassRec.h"
#include "cm/limits/UserRec.h"
#include "util/BTreeManager.h"
#include "util/ResourceAmount.h"

class ClassRec;

// One group. Created on first lookup and never deleted while the negotiator
// runs; "Update Queues" guards it.
class GroupRec : public LimitRec {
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
    // The texts of this kind of record in the traces.
    static const LimitRecKind& kind();
    bool atLimit() const { return (flags & AT_LIMIT) != 0; }

    BTreeManager<AuxClassRec, char> gclass_tree{auxclass_name_compare};
};

// strcmpx of the record's name and the key text.
int group_name_compare(void* rec, void* name);
