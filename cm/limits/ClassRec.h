// ClassRec: the negotiator's record of a job class with its limits, counters, rules and step queues.
#pragma once

#include <atomic>
#include <vector>

#include "cm/base/QueueOrder.h"
#include "cm/base/StepCounts.h"
#include "cm/limits/QueuedSteps.h"
#include "stream/Vector.h"
#include "util/BTreeManager.h"
#include "util/ResourceAmount.h"
#include "util/SimpleVector.h"
#include "util/String.h"

class ClassRec;
class cmMachine;
class cmStep;

// The START_CLASS rules of a class: parallel lists of class names ("allclasses"
// or a class), their records (not owned; null for "allclasses" and for a class
// not known when the rules were read) and task limits per machine, and the
// classes an "allclasses" entry leaves out.
class StartClassRec {
public:
    int count() const { return names.size(); }
    Vector<string> names{0, 5};
    SimpleVector<ClassRec*> classes{0, 5};
    Vector<int> counts{0, 5};
    Vector<string> leave_out{0, 5};
};

// The PREEMPT_CLASS rules of a class: parallel lists of target names, their
// records (not owned; null for "allclasses"), rule types (0 ALL, 1 ENOUGH) and
// preempt methods (0 suspend .. 4 user hold).
class PreemptClassRec {
public:
    int count() const { return names.size(); }
    Vector<string> names{0, 5};
    SimpleVector<ClassRec*> classes{0, 5};
    Vector<int> types{0, 5};
    Vector<int> methods{0, 5};
};

// The class tree holds plain records, builds a missing one from its name and
// prints a record as its name.
template <>
struct BTreeTraits<ClassRec, char> : BTreePlainTraits<ClassRec, char> {
    static ClassRec* on_miss(char* name);
    static void print(ClassRec* r);
};

// One job class. Created on first lookup by name and never deleted while the
// negotiator runs; reconfiguration copies new limits and rules into it.
// "Update Queues" guards the counters and queues; "classpath" the tree.
class ClassRec {
public:
    enum Flag : unsigned { MASTER_REQUIRED = 0x1, RESCAN = 0x2 };

    // Caller holds "classpath" for write. Aborts without a class stanza.
    explicit ClassRec(const char* name);
    ~ClassRec();
    ClassRec(const ClassRec&) = delete;
    ClassRec& operator=(const ClassRec&) = delete;

    // Class-tree callbacks; a null record or unexpected argument is fatal.
    static void reconfig(ClassRec* rec, void* a, void* b);
    static void scan(ClassRec* rec, void* list, void* filter);
    static void set_scan_off(ClassRec* rec, void* a, void* b);
    // Caller holds "Update Queues"; takes each waiting step's lock in turn.
    void rescan_class();
    void readStartClass();
    // Preempt rules resolve their targets among the known records; a target
    // without a record is made by resolvePendingTargets, which the callers
    // of the tree's get and walk run afterwards. Caller holds "classpath"
    // for write and walks nothing.
    void readPreemptClass();
    static void resolvePendingTargets();

    const char* className() const { return name; }
    bool isDataStage() const { return data_stage != 0; }

    char* name;
    unsigned flags = 0;
    int data_stage = 0;
    ResourceAmount<int> steps_running{ResourceAmount<int>::AMOUNT_USED};
    ResourceAmount<int> num_node_avail{ResourceAmount<int>::AMOUNT_AVAILABLE};
    ResourceAmount<int> num_init_avail{ResourceAmount<int>::AMOUNT_AVAILABLE};
    ResourceAmount<int> cur_total_tasks{ResourceAmount<int>::AMOUNT_USED};
    // The queue position of the last step whose class may preempt this one,
    // good in the dependency round it was set in only.
    int preemptor_position = 0;
    unsigned preemptor_round = 0;
    int maxjobs = -1;
    int max_top_dogs = 0;
    int top_dogs = 0;
    int domain_number = 0;
    int max_total_tasks = -1;
    PreemptClassRec* preempt_class = nullptr;   // owned
    StartClassRec* start_class = nullptr;       // owned
    BTreeManager<cmStep, cmStep> waiting_queue{QueuedSteps::current()->priorityOrder()};
    BTreeManager<cmStep, cmStep> not_queued_queue{QueuedSteps::current()->priorityOrder()};
    // The machines whose startd configures the class, drained or not, so that
    // the reasons of a waiting step look at those alone; and when that list
    // or a drain of the class on one of them last changed. The list under
    // "classpath" (machines live as long as the process, as in its machine
    // index); the time is read without it.
    std::vector<cmMachine*> offered_by;
    std::atomic<int> offers_changed_at{0};

private:
    // Copies the limits of the class stanza (else "default"); false when
    // neither exists. `master` gets the stanza's master-node flag.
    bool copy_limits(const char* label, bool& master);
};

// strcmpx of the record's name and the key text.
int class_name_compare(void* rec, void* name);
