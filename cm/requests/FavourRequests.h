// OrderJobCommand and OrderUserCommand: transactions 42 and 41, favoured steps and users (administrators only).
#pragma once

#include "cm/requests/JobListCommand.h"

class UserRec;

// What both favour requests share: the administrator test, the type check
// and the test whether a mark changes anything.
class FavourCommand : public JobListCommand {
protected:
    using JobListCommand::JobListCommand;
    // begin(), the type code, the administrator test (-1 answered, after
    // `refusal`, to anyone else), the answer 0 and the type check (only 0
    // and 1; `unknown` logged for others). True when the request goes on.
    bool open(const char* refusal, const char* unknown);
    // Whether marking (type 0) or unmarking (type 1) changes `name` of
    // `kind` ("Step", "User"); logs why not when it does not.
    bool changes(bool marked, const char* kind, const char* name) const;
};

// Favour job: marks (type 0) or unmarks (type 1) the named steps as
// favoured (step flag 0x4); each step is taken out of the trees that
// step_prio_compare orders and put back after the change, and its schedd is
// told with JOB_FLAGS. Answers -1 to a non-administrator, else 0 before it
// collects.
class OrderJobCommand : public FavourCommand {
public:
    OrderJobCommand(QxStream& s, Machine* peer);

    void do_command() override;
    int check_step(cmStep* step) override;
    // Caller holds "Update Queues".
    void process_step(cmStep* step) override;
};

// Favour user: marks or unmarks users (flag 0x1 of the user's record, which
// outlives the request and applies to the user's later steps too); the
// user's queued and held steps are re-filed in their class-group trees.
class OrderUserCommand : public FavourCommand {
public:
    OrderUserCommand(QxStream& s, Machine* peer);

    void do_command() override;
    // Both: caller holds "Update Queues"; each step's write lock is taken
    // around its own move. order_user_enqueue releases the list's references.
    int order_user_dequeue(StepRefList* list, UserRec* user);
    int order_user_enqueue(StepRefList* list, UserRec* user);
};
