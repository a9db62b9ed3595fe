// RunClassRec: one job class on one machine: its initiators and the hold-and-defer scan marks.
#pragma once

#include "util/ResourceAmount.h"

class ClassRec;

// Belongs to its machine and lives under the machine's lock; the machine
// creates it on first lookup and frees it when it becomes empty.
class RunClassRec {
public:
    enum Flag : int { DEFERRED = 0x2 };

    explicit RunClassRec(ClassRec* c) : class_rec(c) {}

    // The class name (the record's key).
    const char* className() const;

    ClassRec* class_rec;
    int max_initiators = 0;
    int free_initiators = 0;
    int preempted_initiators = 0;
    ResourceAmount<int> count{ResourceAmount<int>::AMOUNT_USED};
    int flags = 0;
    double run_stamp = 0.0;
    int defer_stamp = 0;
    // Hold-and-defer: how often the class was deferred here since the last reset.
    int defer_count = 0;
};

// strcmpx of the record's class name and the key text (a class name).
int runclass_name_compare(void* rec, void* name);
