// QueuedSteps: what the limit records read and change of the steps in their queues.
#pragma once

class AuxClassRec;
class GroupRec;
class UserRec;
class cmStep;

// The records queue steps but sit below them: their walks reach a step
// through this view. The steps supply the one implementation, installed
// before any step exists; a walk visits steps only, so it never runs
// without one. Each call states what its caller holds.
class QueuedSteps {
public:
    // What a release walk reads of a step.
    struct Marks {
        bool held;            // held back by a user, group or class-user limit
        bool dependent;       // has a dependency
        UserRec* user;
        GroupRec* group;
        AuxClassRec* class_user;
        const char* id;
    };

    virtual ~QueuedSteps() = default;

    static QueuedSteps* current() { return current_; }
    static void install(QueuedSteps* steps) { current_ = steps; }

    // Caller holds "Update Queues".
    virtual Marks marks(cmStep* s) = 0;
    // release_held_step. Caller holds "Update Queues".
    virtual void release(cmStep* s, bool traced) = 0;
    // Sets the step's stamp under its write lock, traced under `fn`.
    virtual void restamp(cmStep* s, double stamp, const char* fn) = 0;
    // ScanSteps::update_step_list on a class tree's walk.
    virtual void offer(cmStep* s, void* list, void* filter) = 0;
    // The steps' orders the records' trees keep (step_prio_compare and
    // step_uprio_compare), which need the whole step.
    using Order = int (*)(void*, void*);
    virtual Order priorityOrder() = 0;
    virtual Order userPriorityOrder() = 0;

private:
    static inline QueuedSteps* current_ = nullptr;
};
