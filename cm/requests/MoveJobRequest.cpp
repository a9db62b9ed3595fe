// The move-job request: the job's steps checked and marked, the move handed to its schedd, retried, given up.
#include "cm/requests/MoveJobRequest.h"

#include "api/ReturnData.h"
#include "cm/base/CallerHolds.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/steps/cmJob.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "config/QxConfig.h"
#include "config/Stanza.h"
#include "daemon/DaemonSettings.h"
#include "job/cluster/CmdParms.h"
#include "job/cluster/QxCluster.h"
#include "job/step/Job.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "stream/AnswerCodes.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"
#include "util/CString.h"

namespace {

// Takes an administrator's order to move one job, marks its steps and passes the order to the
// job's schedd. The inbound request decodes and checks the record, answers the command early, then
// marks the steps under the queue lock; a later refusal travels to the command's return address
// instead. The outbound transaction holds its own references to the record, the schedd and the
// steps, because it outlives the request. MOVE_HOLD ties the two together: set once every step has
// passed, it stays while the order is under way and comes off if the schedd keeps the job or
// cannot be reached.
const char* first_or_empty(const Vector<string>& v) { return v.size() > 0 ? v[0].c_str() : ""; }

// The catalogue form of the command's messages: "qxmovejob: ..." texts.
string move_message(const char* fmt, const char* job, const char* step = "", const char* state = "") {
    // The program name fills the first %s, so a format lists job, step and state after it in that
    // order. The 2512-385 text stops after the job and leaves the rest unused, while 2512-383 uses
    // all four.
    return string::format(fmt, "qxmovejob", job, step, state);
}

constexpr int kClusterStanza = 3;

// A cluster the schedd can hand a job to: one whose stanza names its inbound schedd.
bool known_target(const char* cluster) {
    StanzaRef s = QxConfig::find_stanza(cluster, kClusterStanza, "MoveJobInboundTransaction::process_step_list");
    // A cluster without a stanza and one with an empty inbound_hosts list are both unknown
    // targets, since neither gives the schedd a host to hand the job to.
    return s && !s->get_list("inbound_hosts").empty();
}

bool own_cluster(const char* cluster) {
    StanzaRef s = QxConfig::find_stanza(cluster, kClusterStanza, "MoveJobInboundTransaction::process_step_list");
    return s && s->get_bool("local");
}

bool scale_across_main() {
    QxCluster* c = QxCluster::thisCluster();
    // With no cluster object the answer is false, and the scale-across refusal then rests on the
    // first step's flags alone.
    return c != nullptr && c->isScaleAcrossMain();
}

// Back to the queues its state and remaining marks call for. Caller holds
// "Update Queues" and the step's write lock.
void release_move_mark(cmStep* step) {
    holds::queues_and_step(step, __PRETTY_FUNCTION__);
    ProcessView* c = ProcessView::current();
    // The step leaves its queues before its flags change and is queued again afterwards, so that
    // its place matches the new flags. Clearing MOVE_HOLD while it is still queued would leave it
    // where the old mark put it.
    c->dequeueStep(step);
    step->flags &= ~Step::MOVE_HOLD;
    const int other_holds = Step::USER_HOLD | Step::SYSTEM_HOLD | Step::RESOURCE_HOLD;
    // Only an IDLE step with no other hold becomes a candidate again for its user. One that also
    // carries USER_HOLD loses just the move mark, skips this block and is requeued as held.
    if ((step->flags & other_holds) == 0 && step->state == Step::IDLE) {
        step->removeFromClassQueues();
        step->flags &= ~cmStep::HELD_MASK;
        c->addToUser(step);
    }
    c->enqueueStep(step);
}

}  // namespace

void send_move_outcome(const QueryParms& record, int rc, const string& message) {
    // A record without a return address gets no outcome message; the callers have already logged
    // the reason.
    if (record.name.empty()) return;
    return_data::tell(record.name.c_str(), first_or_empty(record.jobs), kMoveJob, rc, message.c_str(), "MoveJob");
}

// ---- the request ----------------------------------------------------------------

MoveJobInboundTransaction::~MoveJobInboundTransaction() {
    // The references are given back while the list still has the pointers; clearing it first would
    // lose them.
    release_refs(&steps);
    steps.clear();
    // This runs however do_command ended, refusals included, so the negotiator is tapped even when
    // no step was marked.
    if (ProcessView* c = ProcessView::current()) c->tapNegotiator();
}

// Every step offered is accepted, because the administrator test has already passed before the
// scan starts. State and job type are judged later in process_step_list, where a refusal can be
// explained to the command.
int MoveJobInboundTransaction::check_step(cmStep*) {
    job_found = 1;
    return 1;
}

void MoveJobInboundTransaction::do_command() {
    static const char* const fn = "virtual void MoveJobInboundTransaction::do_command()";
    dprintfx(D_ALWAYS, 0, "Got MoveJob command\n");
    dprintfx(0, D2_TRANSACTION, "@@@ MoveJob\n");
    Ref<QueryParms> held(new QueryParms(), fn);
    QueryParms* record = held.get();
    // One request moves exactly one job to one cluster. The later uses of jobs[0] and clusters[0]
    // depend on this test; two jobs in the record end the request here with status 0 and no answer
    // code.
    if (!decode_parms(*record) || !initialize_for_usercommand(*record) || record->jobs.size() != 1 ||
        record->clusters.size() != 1) {
        dprintfx(D_ALWAYS, 0, "Error found processing MoveJob command\n");
        status = 0;
        return;
    }
    job_list.insert(record->jobs[0]);
    identify_requester(record->user_name.c_str());
    if (!requester_is_administrator()) {
        dprintfx(D_ALWAYS, 0, "Quorix administrator must issue MoveJob command\n");
        answer(kMoveJobNotAdministrator);
        return;
    }
    scan_cmdjoblist(&steps);
    if (steps.size() == 0) {
        dprintfx(D_ALWAYS, 0, "Job %s does not exist.\n", record->jobs[0].c_str());
        answer(kMoveJobNoSuchJob);
        return;
    }
    // The command hears "taken" before the steps are examined. From here on a refusal can't be an
    // answer code and goes out through send_move_outcome.
    answer(kMoveJobTaken);
    dprintfx(D_ALWAYS, 0, "User %s requested to move job %s to cluster %s\n", user_name.c_str(),
             record->jobs[0].c_str(), record->clusters[0].c_str());
    int rc;
    {
        // The inner scope drops the queue lock before the transaction is built and queued to the
        // schedd.
        UpdateQueuesGuard q("MoveCommand::do_command");
        rc = process_step_list(&steps, record);
    }
    if (rc != 0) return;
    cmMachine* schedd = steps[0]->schedd_machine.get();
    if (schedd == nullptr) return;
    // The transaction takes references of its own, since this request gives back its step
    // references and its hold on the record when it ends.
    auto* t = new MoveJobOutboundTransaction(record, schedd, steps);
    t->set_origin(3, 2);
    schedd->queueTransaction(DaemonKind::Schedd, t);
    ProcessView* c = ProcessView::current();
    if (c && c->negotiationWanted()) {
        dprintfx(D_ALWAYS, 0, "Tapping the negotiator thread.\n");
        c->tapNegotiator();
    }
}

// Works in two passes under the caller's queue lock: the first only checks, the second marks. If
// the third of three steps is running, the first two have not been touched when the move is
// refused.
int MoveJobInboundTransaction::process_step_list(StepRefList* list, QueryParms* record) {
    static const char* const fn = "int MoveJobInboundTransaction::process_step_list(Vector<cmStep*>*, QxMoveJobParms*)";
    ProcessView::requireQueues(fn);
    const char* job = record->jobs[0].c_str();
    // Refused before any step is marked: a move that cannot go anywhere
    // leaves the job as it was. The job's own cluster is this one, whose
    // inbound schedd would only take it back under a new id.
    const char* to = record->clusters[0].c_str();
    const bool own = own_cluster(to);
    // The own cluster is tested first so that it gets its own message, even if its stanza also
    // lists inbound hosts.
    if (own || !known_target(to)) {
        const string message =
            own ? string::format("qxmovejob: Job %s cannot be moved to cluster %s: it is the job's own cluster.\n", job,
                                 to)
                : string::format("qxmovejob: Job %s cannot be moved to cluster %s: the cluster %s is not known here.\n",
                                 job, to, to);
        dprintfx(D_ALWAYS, 0, "%s", message.c_str());
        send_move_outcome(*record, -1, message);
        return -1;
    }
    // The first step's flag speaks for the whole job: when it is set, any scale-across step is
    // refused even if this cluster is not the scale-across main.
    const bool first_scale_across = list->size() > 0 && (*list)[0]->stepVars() &&
                                    ((*list)[0]->stepVars()->flags & 0x20) != 0;
    for (int i = 0; i < list->size(); ++i) {
        cmStep* s = (*list)[i];
        StepWriteGuard g(s, fn, __LINE__);
        Job* j = s->job();
        int rc = 0;
        string message;
        // The order of the tests picks the code sent. An interactive job that is running gets -1
        // for being interactive, not -32 for its state; -32 is kept for a step in the wrong state
        // or already being moved.
        if (j != nullptr && j->isInteractive()) {
            rc = -1;
            message = move_message("%s: 2512-385 Cannot move job %s because interactive jobs cannot be moved.\n", job);
        } else if (s->state != Step::IDLE && s->state != Step::HOLD && s->state != Step::NOTQUEUED) {
            rc = -32;
            message = move_message(
                "%s: 2512-383 Cannot move job %s because step %s is not in an idle state, current state is %s.\n", job,
                s->id.c_str(), Step::stateName(s->state));
        } else if (s->flags & Step::MOVE_HOLD) {
            rc = -32;
            message = move_message(
                "%s: 2512-388 Cannot move job %s because the job is already in the process of being moved.\n", job);
        } else if ((s->stepVars() && (s->stepVars()->flags & cmStep::VARS_SCALE_ACROSS)) &&
                   (scale_across_main() || first_scale_across)) {
            rc = -1;
            message = move_message("%s: 2512-390 Cannot move job %s because it is a scale_across job on the main cluster.\n",
                                   job);
        }
        if (rc != 0) {
            // The step's lock is released before the outcome is sent, so a slow delivery to the
            // command does not hold up other users of the step.
            g.unlock();
            dprintfx(D_ALWAYS, 0, "%s", message.c_str());
            send_move_outcome(*record, rc, message);
            return rc;
        }
    }
    ProcessView* c = ProcessView::current();
    for (int i = 0; i < list->size(); ++i) {
        cmStep* s = (*list)[i];
        StepWriteGuard g(s, fn, __LINE__);
        // Dequeue, mark, enqueue: the same order as release_move_mark, so that the step is filed
        // by its new flags.
        c->dequeueStep(s);
        s->flags |= Step::MOVE_HOLD;
        c->enqueueStep(s);
    }
    c->requestNegotiation();
    return 0;
}

// ---- the order to the schedd ------------------------------------------------------------

namespace {
// Labels handed to each Ref for the taking and the giving back of its reference.
const char* const kTaken =
    "MoveJobOutboundTransaction::MoveJobOutboundTransaction(QxMoveJobParms*, cmMachine*, Vector<cmStep*>&)";
const char* const kGivenBack = "virtual MoveJobOutboundTransaction::~MoveJobOutboundTransaction()";
}  // namespace

MoveJobOutboundTransaction::MoveJobOutboundTransaction(QueryParms* record, cmMachine* schedd, StepRefList& steps)
    : OutboundTransAction(kMoveJob, 1), record_(record, kTaken, kGivenBack), schedd_(schedd, kTaken, kGivenBack) {
    for (int i = 0; i < steps.size(); ++i) steps_.emplace_back(steps[i], kTaken, kGivenBack);
}

// Members are destroyed in reverse order of declaration, so the step references go before those on
// the schedd and the record.
MoveJobOutboundTransaction::~MoveJobOutboundTransaction() = default;

void MoveJobOutboundTransaction::do_command() {
    static const char* const fn = "virtual void MoveJobOutboundTransaction::do_command()";
    dprintfx(0, D2_ORDERS, "%s: Sending MoveJob data to Schedd on %s.\n", fn, schedd_->name().c_str());
    if (stream == nullptr) {
        status = 0;
        return;
    }
    // The one stream carries both directions: encode for sending the record, then decode before
    // the schedd's answer is read.
    stream->encode();
    if (!Element::route_encode(*stream, record_.get())) {
        dprintfx(D_ALWAYS, 0, "%s: Error routing move job data to %s.\n", fn, schedd_->name().c_str());
        status = 0;
        return;
    }
    if (!stream->endofrecord(1))
        dprintfx(D_ALWAYS, 0, "%s: Failed to send endofrecord to %s.\n", fn, schedd_->name().c_str());
    stream->decode();
    int answer = 0;
    // Both the integer and the end of its record must arrive. On failure the method leaves before
    // touching the steps, so they stay marked while reInit decides on another attempt.
    status = stream->route(answer) && stream->skiprecord();
    if (!status) {
        dprintfx(D_ALWAYS, 0, "%s: Failed to receive acknowledgement from %s.\n", fn, schedd_->name().c_str());
        return;
    }
    // Nonzero means the schedd took the job. The steps keep MOVE_HOLD, so a second move request
    // for them is refused with 2512-388.
    if (answer != 0) return;
    // The schedd kept the job (it told the command why): it is as it was.
    dprintfx(D_ALWAYS, 0, "%s: Job %s was not moved by the schedd on %s.\n", fn, first_or_empty(record_->jobs),
             schedd_->name().c_str());
    UpdateQueuesGuard q(fn);
    for (const Ref<cmStep>& s : steps_) {
        StepWriteGuard g(s.get(), fn, __LINE__);
        release_move_mark(s.get());
    }
    if (ProcessView* c = ProcessView::current()) c->requestNegotiation();
}

int MoveJobOutboundTransaction::reInit(int) {
    static const char* const fn = "virtual OutboundTransAction::_reinit_rc MoveJobOutboundTransaction::reInit(int)";
    // Counted before the test: with a limit of 3, the first three failures return 1 for another
    // attempt and the fourth gives up. A schedd not marked up ends it at the first failure.
    ++retries_;
    if (retries_ <= retry_limit_ && schedd_->flagSet(cmMachine::SCHEDD_UP)) {
        dprintfx(0, D2_ORDERS, "%s: Failed to send MoveJobCmd to Schedd on %s, will retry. Retry count = %d.\n", fn,
                 schedd_->name().c_str(), retries_);
        return 1;
    }
    ProcessView* c = ProcessView::current();
    const char* program = c ? c->myName() : "Quorx_negotiator";
    const string message = string::format("%s: 2512-021 Cannot connect to Quorx_schedd on host %s.\n", program,
                                          schedd_->name().c_str());
    dprintfx(D_ALWAYS, 0, "%s: Job %s cannot be moved, cannot connect to the schedd on %s.\n", fn,
             first_or_empty(record_->jobs), schedd_->name().c_str());
    // The command is told before the queue lock is taken, so the sending does not block the
    // queues.
    send_move_outcome(*record_, -2, message);
    UpdateQueuesGuard q(fn);
    for (const Ref<cmStep>& s : steps_) {
        StepWriteGuard g(s.get(), fn, __LINE__);
        release_move_mark(s.get());
    }
    // The steps are eligible again, so a new cycle is requested; returning 0 ends the attempts.
    if (ProcessView* c = ProcessView::current()) c->requestNegotiation();
    return 0;
}
