// Step limit reports and checkpoint updates: passing limits on to the startd, moving a step's end times.
#include "cm/protocol/StepLimits.h"

#include <cerrno>

#include "cm/base/CallerHolds.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/base/cmTransactions.h"
#include "cm/cycle/Scheduler.h"
#include "cm/cycle/ThreadQueues.h"
#include "cm/machines/cmMachine.h"
#include "cm/protocol/ProtocolSupport.h"
#include "cm/steps/StepLookup.h"
#include "cm/steps/cmStep.h"
#include "log/Log.h"
#include "stream/Element.h"

// Turns a startd's wall-clock limit reports and a schedd's checkpoint reports into changes on the
// negotiator's step. A limit report is read, matched to a running step and to a machine the peer
// speaks for, answered, and then queued as an order to a startd. A checkpoint report relies on
// log_trans_start running first: it vets the peer and leaves its verdict in refused_, which
// do_command obeys. do_command then looks up the step and lets CmCkptUpdateData apply the event
// under the queue and step locks. A start takes the step out of both wall-clock queues, and an end
// moves its end times before the scheduler looks at those queues again.
StepLimitInboundTransaction::StepLimitInboundTransaction(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}

// Until both the step id and the limit type are read, a failure sets status to 0 and sends no
// answer. After that the peer gets an answer on every path, 1 or 0.
void StepLimitInboundTransaction::do_command() {
    static const char* const fn = "virtual void StepLimitInboundTransaction::do_command()";
    cmMachine* from = protocol::peer_machine(*this);
    if (from == nullptr) {
        protocol::log_refusal("StepLimit", nullptr, "the connection comes from no known machine");
        status = 0;
        return;
    }
    QxStream& s = *stream;
    s.decode();
    if (!s.route(step_id)) {
        dprintfx(D_ALWAYS, 0, "StepLimit: Cannot read Step id. errno = %d\n", errno);
        status = 0;
        return;
    }
    if (!s.route(limit_type)) {
        dprintfx(D_ALWAYS, 0, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
        status = 0;
        return;
    }
    // Every type other than 2 counts as soft: a 7 is logged as "Soft Wall Clock" and passed on as
    // kind 3 below.
    limit_text = limit_type == 2 ? "Hard Wall Clock" : "Soft Wall Clock";
    dprintfx(D_QUEUES, 0, "StepLimit: received StepLimit transaction of type \"%s\" from startd for step %s.\n",
             limit_text.c_str(), step_id.c_str());
    // Without a process view the handle stays empty, and the report is answered 0 like one for an
    // unknown step. held keeps the step alive while the raw pointer is in use.
    ProcessView* p = ProcessView::current();
    Ref<cmStep> held = p ? lookup_step(p->steps(), step_id, fn) : Ref<cmStep>();
    cmStep* step = held.get();
    if (step == nullptr) dprintfx(D_ALWAYS, 0, "Step %s not found by StepLimit command.\n", step_id.c_str());
    // Only a step that runs, about a machine the peer's startd speaks for.
    cmMachine* first = step && step->run_mach.size() > 0 ? step->run_mach[0] : nullptr;
    const bool running = step && (step->state == Step::RUNNING || step->state == Step::STARTING);
    if (step != nullptr && (first == nullptr || !running)) {
        protocol::log_refusal("StepLimit", from->name().c_str(), "the step does not run");
        first = nullptr;
    } else if (step != nullptr && !protocol::speaks_for_startd(from->name().c_str(), first->name().c_str())) {
        protocol::log_refusal("StepLimit", from->name().c_str(), "the step does not run on its machines");
        first = nullptr;
    }
    s.encode();
    // Both refusals above clear first but leave step set, so found is 0 and no order follows. A
    // failed answer is only logged: the order still goes out.
    int found = step != nullptr && first != nullptr ? 1 : 0;
    if (!s.route(found) || !s.endofrecord(1)) dprintfx(D_ALWAYS, 0, "StepLimit: Can't send ack. errno = %d\n", errno);
    if (step == nullptr) return;
    if (found) {
        dprintfx(D_ALWAYS, 0, "Step %s exceeded the %s limit\n", step_id.c_str(), limit_text.c_str());
        const int kind = limit_type == 2 ? 2 : 3;
        if (kind == 3) step->soft_limit_sent = 1;
        first->queueTransaction(DaemonKind::Startd, new StepLimitOutboundTransaction(kind, step_id, first->name()));
        dprintfx(D_QUEUES, 0,
                 "WallClockHardQueue::process: Sent StepLimitOutboundTransaction for step %s to Startd on machine %s\n",
                 step_id.c_str(), first->name().c_str());
    }
}

int CmCkptUpdateData::processCkptStart(Step* step) {
    holds::queues_and_step(step, __PRETTY_FUNCTION__);
    int rc = CkptUpdateData::processCkptStart(step);
    // The base class has applied the record by now and its result is returned unchanged. Without a
    // process view there are no queues to leave.
    if (ProcessView* p = ProcessView::current()) {
        p->wallClockHardQueue().dequeue(step);
        p->wallClockSoftQueue().dequeue(step);
    }
    dprintfx(D_CHECKPOINT, 0, "CKPT: step %s is checkpointing: out of the wall-clock queues.\n", step->id.c_str());
    return rc;
}

int CmCkptUpdateData::processCkptEnd(Step* step) {
    holds::queues_and_step(step, __PRETTY_FUNCTION__);
    int rc = CkptUpdateData::processCkptEnd(step);
    auto* s = dynamic_cast<cmStep*>(step);
    // Taken in 64 bits so the subtraction cannot overflow: start 1000 and end 1300 give 300
    // seconds. A zero or negative length moves no end time.
    const int64_t d = int64_t(end_time) - start_time;
    if (s && d > 0) {
        // Capped at the largest int, since the adjusting methods are given an int.
        const int secs = d > 2147483647 ? 2147483647 : static_cast<int>(d);
        const int end = s->expected_end_time, soft = s->soft_limit_end_time;
        s->adj_expected_end_time(secs);
        s->adj_soft_limit_end_time(secs);
        dprintfx(D_CHECKPOINT, 0,
                 "CKPT: step %s checkpointed for %d seconds: expected end time %d -> %d, soft-limit end time %d -> %d.\n",
                 s->id.c_str(), secs, end, s->expected_end_time, soft, s->soft_limit_end_time);
    }
    ProcessView* p = ProcessView::current();
    // Called after the end times have moved, so the scheduler works from the new ones, and also
    // when nothing moved, because the start took the step out of the queues.
    if (Scheduler* sc = p ? p->scheduler() : nullptr; sc && s) sc->manage_wallclockqueue(s);
    return rc;
}

int CmCkptUpdateData::processData(Step* step) {
    switch (event) {
    case CKPT_START: return processCkptStart(step);
    case CKPT_END: return processCkptEnd(step);
    case CKPT_START_FAILED: return processCkptStartFail(step);
    default: return 0;
    }
}

CmCkptUpdateInboundTransaction::CmCkptUpdateInboundTransaction(QxStream& s, Machine* peer)
    : InboundTransAction(&s, peer) {}

void CmCkptUpdateInboundTransaction::log_trans_start() {
    TransAction::log_trans_start();
    cmMachine* m = protocol::peer_machine(*this);
    if (m == nullptr) {
        dprintfx(D_ALWAYS, 0, "CmCkptUpdateInboundTransaction created with qxmachine NULL.\n");
        refused_ = true;
        status = 0;
        return;
    }
    if (!protocol::runs_schedd(m->name().c_str())) {
        protocol::log_refusal("CkptUpdate", m->name().c_str(), "the machine's stanza runs no schedd");
        refused_ = true;
        status = 0;
        return;
    }
    // A fenced machine's report is still handled, as refused_ stays false; only the schedd_up call
    // is left out.
    if (!m->fenced) m->schedd_up();
}

void CmCkptUpdateInboundTransaction::do_command() {
    static const char* const fn = "virtual void CmCkptUpdateInboundTransaction::do_command()";
    if (refused_) return;
    Ref<CmCkptUpdateData> data(new CmCkptUpdateData, fn);
    stream->decode();
    if (!data->route(*stream)) return;
    ProcessView* p = ProcessView::current();
    Ref<cmStep> step = p ? lookup_step(p->steps(), data->step_id, fn) : Ref<cmStep>();
    // A schedd reports only its own steps.
    cmMachine* from = protocol::peer_machine(*this);
    if (step && step->schedd_machine.get() != nullptr && step->schedd_machine.get() != from) {
        protocol::log_refusal("CkptUpdate", from ? from->name().c_str() : nullptr, "the step belongs to another schedd");
        return;
    }
    if (step) {
        // The queues are locked before the step and released after it. The reference is dropped
        // last, so the step cannot go away while its own lock is held.
        UpdateQueuesGuard q("CmCkptUpdate::do_command");
        StepWriteGuard g(step.get(), fn, __LINE__);
        (void)data->processData(step.get());
        g.unlock();
        q.unlock();
        step.reset();
    }
}
