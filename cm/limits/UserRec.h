// UserRec: the negotiator's record of a user: limits, counters and class-user records.
#pragma once

#include <functional>

#include "cm/limits/AuxClassRec.h"
#include "cm/limits/LimitRec.h"
#include "cm/limits/QueuedSteps.h"
#include "util/BTreeManager.h"
#include "util/ResourceAmount.h"

class ClassRec;

// The max-queued release walk of a user or a group record: releases the
// best held step of the records `classes` (the owner's class-user or
// class-group records) while `owner_room(dependent)` allows, one at a time,
// best priority first; `others_room(marks, record, dependent)` checks the
// step of the marks against the other records' limits (false: the step stays held).
// The walk keeps the owner's `at_limit` bit of `owner_flags` as it finds it.
// Caller holds "Update Queues".
void release_max_queued(BTreeManager<AuxClassRec, char>& classes, unsigned& owner_flags, unsigned at_limit,
                        const std::function<bool(int)>& owner_room,
                        const std::function<bool(const QueuedSteps::Marks&, AuxClassRec*, int)>& others_room);

// One user. Created on first lookup and never deleted while the negotiator
// runs; "Update Queues" guards it.
class UserRec : public LimitRec {
public:
    enum Flag : unsigned { ORDERED = 0x1, AT_LIMIT = 0x2 };

    // Aborts without a user stanza and a "default" one.
    explicit UserRec(const char* name);
    ~UserRec();
    UserRec(const UserRec&) = delete;
    UserRec& operator=(const UserRec&) = delete;

    // The user's class-user record of the class, made on first use.
    AuxClassRec* get_uclass(ClassRec* c);
    // The max-queued test with its trace; full sets nothing.
    int test_maxqueued(int dependent);
    // Releases the user's best held steps while there is room. Caller holds "Update Queues".
    void check_maxqueued_user();
    // Copies the stanza limits again (reconfiguration).
    void readLimits();
    // The texts of this kind of record in the traces.
    static const LimitRecKind& kind();
    bool atLimit() const { return (flags & AT_LIMIT) != 0; }

    BTreeManager<AuxClassRec, char> uclass_tree{auxclass_name_compare};
};

// strcmpx of the record's name and the key text.
int user_name_compare(void* rec, void* name);
