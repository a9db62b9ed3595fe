// ModifyJobInboundTransaction: transaction 35, one change of one step; the orders it sends on (35, 260).
#pragma once

#include <string>

#include "cm/base/cmTransactions.h"
#include "cm/requests/UserCommand.h"
#include "util/SimpleVector.h"

class QxModifyParms;
class cmMachine;

// The modify types (the first entry of the record's type list) and the
// change marks ORed into a forwarded record's types.
enum ModifyType : int {
    CONSUMABLE_CPUS = 1, CONSUMABLE_MEMORY, WCLIMIT_ADD_MIN, JOB_CLASS, ACCOUNT_NO, PREEMPTABLE, SYSPRIO, ZB_SIZE,
    ZB_SHAPE, ZB_CONNECTION, ZB_PARTITION, ZB_ROTATE, ZB_REQUIREMENTS, RESOURCES, NODE_RESOURCES, CLUSTER_OPTION,
    DSTG_RESOURCES, ZB_PARTITION_TYPE, ZB_USER_LIST, STARTDATE, WALL_CLOCK_LIMIT,
};
inline constexpr int HARD_LIMIT_CHANGED = 0x10000;
inline constexpr int SOFT_LIMIT_CHANGED = 0x100000;
inline constexpr int API_SCHEDULER = 0x1000;
// The name the negotiator prints for a type; "UNKNOWN" outside 1 .. 21.
const char* modify_type_name(int type);

// One modify request. The requester is the authenticated user of the
// connection; an administrator may change other users' steps and is the
// only one who may ask for the administrator types. A change is checked
// whole before anything of the step is touched, so a refusal leaves the
// step as it was. The change is made under "Update Queues" and the step's
// write lock; the answer goes out after both are released.
class ModifyJobInboundTransaction : public UserCommand {
public:
    ModifyJobInboundTransaction(QxStream& s, Machine* peer);
    // Requests a dispatch cycle when the change wants one.
    ~ModifyJobInboundTransaction() override;

    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep*) override {}

    // The refusal: -1, then the codes, the steps and (to peers above
    // protocol 149) the messages, each an array element.
    void send_ack_vector();

    // A running step's limit raised by `delta` seconds and its wall-clock
    // queue entry moved (not with the API scheduler: api 1). 1 when the
    // limit changed. Caller holds "Update Queues" and the step's lock.
    int extend_hard_wall_clock_limit(cmStep* step, long long delta, int api);
    int extend_soft_wall_clock_limit(cmStep* step, long long delta, int api);

    SimpleVector<int> return_codes{0, 5};
    Vector<string> reply_steps{0, 5};
    Vector<string> messages{0, 5};

private:
    // What a type handler decided.
    struct Outcome {
        bool applied = false;   // success answered
        bool forward = false;   // the record goes on to the schedd
    };
    // Caller holds "Update Queues" and the step's write lock.
    Outcome change(cmStep* step);
    Outcome refuse(int code, const char* who, const std::string& message = "");
    // The refusal of an empty value: no code, the step id.
    Outcome refuse_empty(const char* id);
    Outcome change_class(cmStep* step);
    Outcome change_preemptable(cmStep* step);
    Outcome change_sysprio(cmStep* step);
    Outcome change_startdate(cmStep* step);
    Outcome change_torrix(cmStep* step);
    Outcome change_cluster_option(cmStep* step);
    Outcome change_wall_clock(cmStep* step);
    Outcome change_consumable(cmStep* step);
    Outcome change_statement(cmStep* step);
    // The consumable change over every node and task: checked only, or
    // applied (`apply`); an empty text when it may be made, else the refusal.
    std::string consumable_pass(cmStep* step, bool apply, int64_t value, int64_t& forwarded);
    void answer_success();

    QxModifyParms* parms_ = nullptr;   // owned until forwarded
    int type_ = 0;
    string step_id_;
    bool requeued_ = false;
};

// Transaction 35 to the step's schedd: the request's record with the change
// marks. No answer is read.
class ModifyJobOutboundTransaction : public OutboundStepTransAction {
public:
    ModifyJobOutboundTransaction(cmStep* step, QxModifyParms* parms);   // takes the record
    ~ModifyJobOutboundTransaction() override;
    void do_command() override;
    QxModifyParms* parms() const { return parms_; }

private:
    QxModifyParms* parms_;
};

// Transaction 260 to a machine the step runs on: the step's new amount of
// consumable CPUs (type 1) or memory (type 2) there.
class UpdateRQMCommand : public OutboundTransAction {
public:
    UpdateRQMCommand(const string& step_id, int type, int64_t amount);
    void do_command() override;
    const string& stepId() const { return step_id_; }
    int type() const { return type_; }
    int64_t amount() const { return amount_; }

private:
    string step_id_;
    int type_;
    int64_t amount_;
};
