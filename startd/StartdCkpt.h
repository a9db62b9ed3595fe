// Checkpoints in the startd: the schedd's order (321) passed to the master of this machine (94), its updates (93) told to the waiting command and the schedd.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "job/Machine.h"
#include "job/cluster/CkptParms.h"
#include "job/step/CkptUpdateData.h"
#include "stream/TransAction.h"

// The checkpoints passed to the master, by step id: their kind, the
// address of the command that waits for the outcome (empty: none waits)
// and the schedd that ordered it, which hears the updates.
// Lock: mu_ is a leaf.
class StartdCkptWaiters {
public:
    struct Order {
        int kind = -1;
        std::string address;
        std::string schedd;
    };
    static StartdCkptWaiters& the();
    void add(const std::string& step_id, const Order& order);
    // The order of the step's running checkpoint; false when none.
    bool find(const std::string& step_id, Order& out);
    // The outcome goes to the waiting command, if one waits; then the
    // checkpoint is forgotten. Its order's kind, -1 when none was known.
    int tell(const std::string& step_id, int rc, const std::string& message);

private:
    std::mutex mu_;
    std::map<std::string, Order> waiting_;
};

// 321 from the schedd of a step that runs here: a CalvexCkptParms. Answered
// 1 when passed on to the master, else 0 and the reason (string).
class CkptStepInbound : public InboundTransAction {
public:
    CkptStepInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    Machine* peer_;
};

// 94 to the master of this machine, with a reference on the order; the
// command hears when the master cannot be reached.
class CkptOrderOutbound : public OutboundTransAction {
public:
    explicit CkptOrderOutbound(CalvexCkptParms* parms);
    ~CkptOrderOutbound() override;
    void do_command() override;
    int reInit(int failures) override;

private:
    CalvexCkptParms* parms_;
};

// 93 from the master of this machine: a CkptUpdateData and three ints;
// answered 1. The update goes on to the schedd of the step with the step's
// event in place of the master's code.
class CkptUpdateInbound : public InboundTransAction {
public:
    CkptUpdateInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    Machine* peer_;
};

// 93 to the schedd of a checkpointed step: the CkptUpdateData, with a
// reference; the schedd answers an int.
class CkptUpdateScheddOutbound : public OutboundTransAction {
public:
    explicit CkptUpdateScheddOutbound(CkptUpdateData* data);
    ~CkptUpdateScheddOutbound() override;
    void do_command() override;
    int reInit(int failures) override { return failures < 5; }

private:
    CkptUpdateData* data_;
};
