// Checkpoints in the schedd: 320 CkptRequest passed to the startd that runs the step, its updates (93) passed on to the negotiator.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "job/Machine.h"
#include "job/cluster/CkptParms.h"
#include "job/step/CkptUpdateData.h"
#include "stream/TransAction.h"

// The record is a CkptParms; the requester is the connection's user, who
// must own the step or be an administrator. Answered with a code (0: the
// order went to the startd, whose outcome reaches a waiting command later)
// and the reason of a refusal (docs/wire.md).
class CkptRequestInbound : public InboundTransAction {
public:
    CkptRequestInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}
    void do_command() override;
};

// 321 to the startd of the step's first machine, with a reference on the
// order. A refusal, or a startd that cannot be reached, is told to the
// waiting command.
class CkptStepOrderOutbound : public OutboundTransAction {
public:
    explicit CkptStepOrderOutbound(CalvexCkptParms* parms);
    ~CkptStepOrderOutbound() override;
    void do_command() override;
    int reInit(int failures) override;

private:
    void tell_command(const std::string& why);
    CalvexCkptParms* parms_;
};

// The kind of each checkpoint ordered and not yet ended, by step id, so
// that its end can carry out what was asked after a good checkpoint.
// Lock: mu_ is a leaf.
class ScheddCkptOrders {
public:
    static ScheddCkptOrders& the();
    void add(const std::string& step_id, int kind);
    // The kind of the step's checkpoint, -1 when none was ordered; forgotten
    // with `forget`.
    int kind(const std::string& step_id, bool forget);

private:
    std::mutex mu_;
    std::map<std::string, int> kinds_;
};

// 93 from the startd of a running step's first machine: a CkptUpdateData
// with the step's event (start, end, start failed); answered 1 when taken.
class ScheddCkptUpdateInbound : public InboundTransAction {
public:
    ScheddCkptUpdateInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    Machine* peer_;
};

// 93 to the negotiator: the CkptUpdateData, with a reference; no answer.
class CkptUpdateNegotiatorOutbound : public OutboundTransAction {
public:
    explicit CkptUpdateNegotiatorOutbound(CkptUpdateData* data);
    ~CkptUpdateNegotiatorOutbound() override;
    void do_command() override;
    int reInit(int failures) override { return failures < 3; }

private:
    CkptUpdateData* data_;
};
