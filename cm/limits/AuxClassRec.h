// AuxClassRec: a user within a class (with limits) or a group within a class (without), and its step queues.
#pragma once

#include "cm/base/StepCounts.h"
#include "cm/limits/LimitRec.h"
#include "util/BTreeManager.h"

class AuxClassRec;
class ClassRec;
class UserRec;
class cmStep;

// The class-user and class-group trees hold plain records (their owners keep
// them for good).
template <>
struct BTreeTraits<AuxClassRec, char> : BTreePlainTraits<AuxClassRec, char> {};

// Owned by its user's or group's tree; "Update Queues" guards everything.
// The counters and limits are a LimitRec's (its name is empty: the record
// is named by its class and owner); the reservation limits and fair shares
// stay unset. The two queues use the comparison given at construction
// (step_uprio_compare for class-user, step_prio_compare for class-group).
class AuxClassRec : public LimitRec {
public:
    AuxClassRec(ClassRec* c, int (*compare)(void*, void*));
    AuxClassRec(const AuxClassRec&) = delete;
    AuxClassRec& operator=(const AuxClassRec&) = delete;

    // Makes the record `user`'s class-user record and reads its limits from
    // the class stanza's user substanza; aborts without them.
    void initialize(UserRec* user);
    // 1 when one more step fits (dependent steps counted when `dependent` is
    // 1); 0 sets the at-limit flag.
    int test_maxqueued(int dependent);
    // Releases held steps while the record has room. Caller holds "Update Queues".
    void check_maxqueued();

    void incrementStepsQueued();
    void decrementStepsQueued();
    void incrementDependentStepsQueued();
    void decrementDependentStepsQueued();
    int stepsQueued() const { return steps_queued; }
    int dependentStepsQueued() const { return dependent_steps_queued; }
    const char* className() const;
    const char* ownerName() const;

    int at_limit = 0;
    ClassRec* class_rec;
    UserRec* owner = nullptr;
    BTreeManager<cmStep, cmStep> queued_queue;
    BTreeManager<cmStep, cmStep> not_queued_queue;
};

// strcmpx of the record's class name and the key text.
int auxclass_name_compare(void* rec, void* name);
