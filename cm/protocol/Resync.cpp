// Terminate orders and the schedd resynchronisation: what each sends, reads and retries; the handlers' installation.
#include "cm/protocol/Resync.h"

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/machines/cmMachine.h"
#include "cm/protocol/ProtocolHandlers.h"
#include "cm/protocol/ReservationSync.h"
#include "cm/steps/PendingRemovals.h"
#include "cm/steps/cmStep.h"
#include "job/cluster/QxCluster.h"
#include "job/cluster/QxMCluster.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"
#include "thread/LockGuard.h"

namespace {

// A null machine gives "", so the log lines below can pass the result to %s even when the order
// has no schedd.
const char* machine_name(cmMachine* m) { return m ? m->name().c_str() : ""; }

// Reads an int acknowledgement and skips the rest of the answer.
bool read_ack(QxStream& s, int& ack) {
    // decode() turns the stream from writing to reading, so the caller must have ended its own
    // record first. Both the integer and the skip have to succeed: an acknowledgement of 1 whose
    // record cannot be skipped still counts as a failed exchange, and the caller leaves its order
    // unsettled.
    s.decode();
    ack = -1;
    return s.route(ack) && s.skiprecord();
}

// Cancels of this schedd's steps accepted before a restart, whose orders
// the schedd never took: ordered again as soon as its steps are back, in
// the same hold of "Update Queues", so no cycle starts one first. Caller
// holds "Update Queues".
void reorder_pending_removals(ProcessView& p, cmMachine* schedd, const char* fn) {
    // An entry leaves the list here only when there is nothing left to order: the step is unknown,
    // has ended, or is already being removed by its schedd. An entry that is ordered again stays
    // until JobTerminateCommand sees the answer 1 or finds the step ended.
    PendingRemovals& pending = PendingRemovals::process();
    for (const PendingRemovals::Entry& e : pending.of_schedd(schedd->name().c_str())) {
        string id(e.step_id.c_str());
        // find_r hands back a counted reference, which the Ref takes over, so each way out of the
        // loop body gives it back.
        Ref<cmStep> step = Ref<cmStep>::adopt(p.steps().find_r(&id), fn);
        if (!step) {
            pending.forget(e.step_id);
            continue;
        }
        // Declared after the Ref, so it is destroyed first: the step's lock is released while the
        // reference still holds the step. The state test and the terminate call share this one
        // hold, so the state cannot change between them.
        StepWriteGuard g(step.get(), fn, __LINE__);
        switch (step->state) {
        case Step::COMPLETED: case Step::REMOVED: case Step::CANCELED: case Step::NOTRUN: case Step::TERMINATED:
            pending.forget(e.step_id);
            continue;
        case Step::REMOVE_PENDING:
            // Sent so by the schedd, which holds the removal; or ordered by
            // this process, whose order's acknowledgement settles it.
            if (!e.ordered_here) pending.forget(e.step_id);
            continue;
        default: break;
        }
        dprintfx(D_ALWAYS, 0, "Step %s: its cancel by %s was accepted before a restart; ordered again\n", id.c_str(),
                 e.requester.c_str());
        pending.ordered(e.step_id);
        string reason(e.requester.c_str());
        step->terminate(reason, 0);
    }
}

}  // namespace

JobTerminateCommand::JobTerminateCommand(cmStep* step, int type, const string& requester)
    : OutboundStepTransAction(kJobTerminate, 1, step), type(type), requester(requester) {}

void JobTerminateCommand::do_command() {
    // A status already 0 on entry means the exchange has failed before anything was written, so
    // nothing is sent.
    if (stream == nullptr || !status) {
        status = 0;
        return;
    }
    const char* order = type != 0 ? "JOB_VACATE" : "JOB_REMOVE";
    auto* step = dynamic_cast<cmStep*>(this->step());
    const char* schedd = step ? machine_name(step->schedd_machine.get()) : "";
    dprintfx(D_QUEUES, 0, "Sent %s (%d) for %s by %s\n", order, 133, stepId().c_str(), requester.c_str());
    QxStream& s = *stream;
    s.encode();
    // route() takes a variable it can also write to, because the same call reads after decode().
    // The id, the requester and the type are therefore copied, and the members stay as they are
    // for a resend.
    string id = stepId(), who = requester;
    int t = type;
    if (!s.route(id) || !s.route(who) || !s.route(t) || !s.endofrecord(1)) {
        dprintfx(D_ALWAYS, 0, "Cannot send %s data to schedd on %s\n", order, schedd);
        status = 0;
        return;
    }
    int ack = -1;
    if (!read_ack(s, ack)) {
        dprintfx(D_ALWAYS, 0, "Error receiving %s ack from %s\n", order, schedd);
        status = 0;
        return;
    }
    // Any answer but 1 is a failure, which leaves the decision to reInit. For example, a schedd
    // that no longer holds the step answers 0, status becomes 0, and reInit then finds the step
    // COMPLETED and drops the order instead of repeating it.
    status = ack == 1 ? 1 : 0;
    // The schedd spools a removal before it answers 1.
    if (status == 1 && type == 0) PendingRemovals::process().forget(stepId().c_str());
}

// Returns 1 to have the order sent again and 0 to give it up. The failure count is ignored, so the
// step's state alone ends the retries, not a number of attempts.
int JobTerminateCommand::reInit(int) {
    static const char* const fn = "virtual OutboundTransAction::_reinit_rc JobTerminateCommand::reInit(int)";
    auto* step = dynamic_cast<cmStep*>(this->step());
    if (step == nullptr) return 0;
    Step::readLock(step, fn, __LINE__);
    // The state is copied under the read lock and judged after the unlock, so neither the log call
    // nor the pending-removals list is entered with the step locked.
    const int state = step->state;
    Step::unlock(step, fn, __LINE__);
    switch (state) {
    case Step::COMPLETED: case Step::REMOVED: case Step::CANCELED: case Step::NOTRUN: case Step::TERMINATED:
        break;
    // REMOVE_PENDING falls in here too: the removal is under way but not confirmed, so the order
    // must still reach the schedd.
    default:
        return 1;
    }
    dprintfx(D_ALWAYS, 0, "Step %s has ended at its schedd: its %s order is not sent again.\n", stepId().c_str(),
             type != 0 ? "JOB_VACATE" : "JOB_REMOVE");
    // Only a removal settles the entry. A vacate order for the same step leaves a recorded cancel
    // alone.
    if (type == 0) PendingRemovals::process().forget(stepId().c_str());
    return 0;
}

SendAllJobsCommand::SendAllJobsCommand(int number, cmMachine* schedd)
    : OutboundTransAction(number, 1), schedd_(schedd) {}

// Works in two phases: the jobs are first decoded into a local list without holding "Update
// Queues" here, then filed in one hold of it. A slow schedd thus does not block the queues through
// this method, and a transfer that breaks off files nothing.
void SendAllJobsCommand::do_command() {
    static const char* const fn = "virtual void SendAllJobsCommand::do_command()";
    ProcessView* p = ProcessView::current();
    if (stream == nullptr || p == nullptr) {
        status = 0;
        return;
    }
    const int n = transactionNumber();
    QxStream& s = *stream;
    s.encode();
    // Only the remote number carries a cluster name in its record. When the name cannot be found
    // this is logged and the field is still written, so the record keeps its layout.
    if (n == kRemoteSendAllJobs) {
        string cluster;
        QxCluster* c = QxCluster::thisCluster();
        if (Ref<QxMCluster> m = Ref<QxMCluster>::adopt(c ? c->getMCluster() : nullptr, fn)) {
            cluster = m->name;
        } else {
            dprintfx(D_ALWAYS, 0,
                     "%s: Unable to find local cluster information to send with transaction %s to schedd at %s.\n", fn,
                     "RemoteSendAllJobs", machine_name(schedd_));
        }
        if (!s.route(cluster)) {
            status = 0;
            return;
        }
    }
    if (!s.endofrecord(1)) {
        status = 0;
        return;
    }
    dprintfx(D_QUEUES, 0, "Sent SEND_ALL_JOBS (%d) to %s\n", n, machine_name(schedd_));
    JobRefList jobs;
    // The flag must cover exactly the receive and be cleared whether it succeeds or fails. Do not
    // add a return between the two setServingRouteFlag calls, or the flag would stay set after
    // this exchange.
    cmStep::setServingRouteFlag(cmStep::kSendAllRouteFlag);
    status = p->receiveSteps(s, &jobs, n);
    cmStep::setServingRouteFlag(0);
    // The record is skipped only after a good receive. If the skip fails, status drops to 0 and
    // the jobs already decoded are not filed.
    if (status == 1) status = s.skiprecord() ? 1 : 0;
    // Marked before the filing below, so that processReceivedSteps already sees the jobs as
    // resent. Empty slots are passed over.
    for (int i = 0; i < jobs.size(); ++i)
        if (jobs[i]) jobs[i]->flags |= Job::RESENT;
    {
        UpdateQueuesGuard q("SendAllJobs::do_command");
        // Asked again under "Update Queues" because the schedd may have gone down while its jobs
        // were being received; its jobs are then given back unfiled.
        if (schedd_ && schedd_->check_schedd()) {
            if (status == 1) {
                if (dprintf_flag_is_set(D_QUEUE_DUMP, 0)) {
                    dprintfx(D_QUEUE_DUMP, 0, "User and group queues before send all jobs\n");
                    p->showQueuesUserGroup();
                }
                p->processReceivedSteps(&jobs);
                // Comes after the filing, so the schedd's steps are verified with the fresh jobs
                // already in place.
                schedd_->verify_steps();
                // Must follow processReceivedSteps: the cancels are matched by step id in the
                // index, and a step not found there has its entry forgotten. Run earlier, it could
                // lose a cancel whose step had just been received but not yet filed.
                reorder_pending_removals(*p, schedd_, fn);
                if (dprintf_flag_is_set(D_QUEUE_DUMP, 0)) {
                    dprintfx(D_QUEUE_DUMP, 0, "User and group queues after send all jobs\n");
                    p->showQueuesUserGroup();
                }
                // Done: the schedd's next reset may ask again.
                WriteGuard g(schedd_->lock(), fn);
                // Machine flags are changed under the machine's lock. After a failed receive the
                // flag stays set, since the order may still be repeated.
                schedd_->clearFlag(cmMachine::SEND_ALL_ACTIVE);
            }
        } else {
            dprintfx(D_ALWAYS, 0, "Not continuing SendAllJobs because schedd on %s went down.\n",
                     machine_name(schedd_));
            // Counts as done, so the order for a schedd that is down is not treated as a failure
            // to retry.
            status = 1;
        }
    }
    // The index holds what it filed; the list's references go back.
    jobs.give_back_all(fn);
    // Reached after failed receives as well, and outside the hold of "Update Queues". The request
    // is made before the tap, so the woken thread finds it.
    p->requestNegotiation();
    p->tapNegotiatorThread();
}

// Before a retry, the verify mark is set again on the schedd's steps, so that the verify_steps
// call of the next attempt covers them all. The check and the scan share one hold of "Update
// Queues".
int SendAllJobsCommand::reInit(int) {
    UpdateQueuesGuard q("SendAllJobsCommand::reInit");
    if (schedd_ && schedd_->check_schedd()) {
        schedd_->schedd_steppath.scan(cmMachine::set_verify_on, nullptr, nullptr);
        dprintfx(D_ALWAYS, 0, "Resending SendAllJobs to %s\n", machine_name(schedd_));
        return 1;
    }
    dprintfx(D_ALWAYS, 0, "Canceling SendAllJobs because schedd on %s is down\n", machine_name(schedd_));
    return 0;
}

EnableNegotiatorQueueOutboundTransaction::EnableNegotiatorQueueOutboundTransaction(int number, cmMachine* schedd)
    : OutboundTransAction(number, 1), schedd_(schedd) {}

void EnableNegotiatorQueueOutboundTransaction::do_command() {
    static const char* const fn = "virtual void EnableNegotiatorQueueOutboundTransaction::do_command()";
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    if (!stream->endofrecord(1)) {
        dprintfx(D_ALWAYS, 0, "%s: Failed to send transaction to %s\n", fn, machine_name(schedd_));
        status = 0;
        return;
    }
    int ack = -1;
    // Only the transfer counts: an answer of 0 gives status 1 here, whereas it would fail a
    // terminate order.
    status = read_ack(*stream, ack) ? 1 : 0;
    if (!status) dprintfx(D_ALWAYS, 0, "%s: Failed to receive acknowledgement from %s\n", fn, machine_name(schedd_));
}

int EnableNegotiatorQueueOutboundTransaction::reInit(int) {
    UpdateQueuesGuard q("EnableNegotiatorQueueOutboundTransaction::reInit");
    if (schedd_ && schedd_->check_schedd()) {
        dprintfx(D_ALWAYS, 0, "Resending EnableNegotiatorQueueOutboundTransaction to %s\n", machine_name(schedd_));
        return 1;
    }
    dprintfx(D_ALWAYS, 0, "Canceling EnableNegotiatorQueueOutboundTransaction because schedd on %s is down\n",
             machine_name(schedd_));
    return 0;
}

SendAllReservationsOutbound::SendAllReservationsOutbound(int number, cmMachine* schedd)
    : OutboundTransAction(number, 1), schedd_(schedd) {}

void SendAllReservationsOutbound::do_command() {
    static const char* const fn = "virtual void SendAllReservationsOutbound::do_command()";
    // Failure is assumed from the start, so each early return below reports it without setting
    // status again.
    status = 0;
    if (stream == nullptr) return;
    QxStream& s = *stream;
    const char* schedd = machine_name(schedd_);
    s.encode();
    // Without a machine to ask, the current protocol version is assumed.
    const int version = schedd_ ? schedd_->lastKnownVersion() : kCurrentProtocolVersion;
    // The boundary is inclusive: at 132 only an acknowledgement is read here, at 133 the lists are
    // exchanged on this stream.
    if (version <= 132) {
        dprintfx(D_ALWAYS, 0,
                 "RES:%s: The Schedd version is %d. The Schedd on %s will use the ReservationSync transaction to "
                 "synchronize reservation data.\n",
                 fn, version, schedd);
        if (!s.endofrecord(1)) {
            dprintfx(D_ALWAYS, 0, "RES:%s: Failed to send transaction to %s\n", fn, schedd);
            return;
        }
        int ack = -1;
        status = read_ack(s, ack) ? 1 : 0;
        if (!status) dprintfx(D_ALWAYS, 0, "RES:%s: Failed to receive acknowledgement from %s\n", fn, schedd);
        return;
    }
    dprintfx(D_ALWAYS, 0, "RES:%s: Synchronize reservations with schedd on %s.\n", fn, schedd);
    if (!s.endofrecord(1)) {
        dprintfx(D_ALWAYS, 0, "RES:%s: Failed to send transaction to %s\n", fn, schedd);
        return;
    }
    string name = schedd;
    // syncReservations writes its answer but leaves the record open, so it has to be ended here.
    // If that fails, status is 0 although the received reservations have already been merged.
    if (!syncReservations(s, name)) return;
    status = s.endofrecord(1) ? 1 : 0;
    if (!status) dprintfx(D_ALWAYS, 0, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", schedd);
}

namespace protocol {

namespace {

// The protocol's orders and report applications; numbers it has no order
// for fall to the default.
class ProtocolOrders : public services::Orders {
public:
    // Numbers that share a class are passed on to it, since SendAllJobsCommand looks at its number
    // to decide whether to send the cluster name.
    Ref<OutboundTransAction> make_transaction(int number, cmMachine* m, const char* holder) override {
        OutboundTransAction* t = nullptr;
        switch (number) {
        case kSendAllJobs: case kRemoteSendAllJobs: t = new SendAllJobsCommand(number, m); break;
        case kEnableNegotiatorQueue: case kRemoteEnableNegotiatorQueue:
            t = new EnableNegotiatorQueueOutboundTransaction(number, m);
            break;
        case kSendAllReservations: t = new SendAllReservationsOutbound(number, m); break;
        default: return services::Orders::make_transaction(number, m, holder);
        }
        return Ref<OutboundTransAction>(t, "machine_services().make_transaction", holder);
    }
    Ref<OutboundTransAction> terminate_command(cmStep* step, const string& reason, int type,
                                               const char* holder) override {
        // The reason and the type change places here: the constructor takes the type first.
        return Ref<OutboundTransAction>(new JobTerminateCommand(step, type, reason),
                                        "cmStep::services().terminate_command", holder);
    }
    bool status_work(int command, cmStep* step) override { return apply_status_work(command, step); }
};

}  // namespace

std::unique_ptr<services::Orders> orders() { return std::make_unique<ProtocolOrders>(); }

}  // namespace protocol
