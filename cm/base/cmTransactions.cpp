// The outbound transactions of the negotiator's process core: what each sends and how it retries.
#include "cm/base/cmTransactions.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include <chrono>

#include "job/cluster/QxCluster.h"
#include "job/cluster/QxMCluster.h"
#include "job/step/Step.h"
#include "log/Log.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"
#include "thread/Thread.h"

namespace {

// Ends the record and reads an int acknowledgement; the acknowledgement is
// stored in *ack. 1 when both worked.
int end_and_ack(QxStream& s, int* ack) {
    if (!s.endofrecord(1)) return 0;
    s.decode();
    int a = 0;
    if (!s.route(a)) return 0;
    (void)s.skiprecord();
    // Written only after the read succeeded, so on a 0 return the caller's variable is unchanged;
    // callers that need no value pass null.
    if (ack) *ack = a;
    return 1;
}

}  // namespace

OutboundStepTransAction::OutboundStepTransAction(int number, int socket_type, Step* step)
    : OutboundTransAction(number, socket_type),
      step_(step, "OutboundStepTransAction::OutboundStepTransAction", "OutboundStepTransAction::~OutboundStepTransAction") {
    // A null step is accepted and leaves the id empty.
    if (step_) step_id_ = step_->id;
}

OutboundStepTransAction::~OutboundStepTransAction() = default;

// `extra` runs after the id and before the record ends, so what it routes travels in the same
// record; it returns 0 to abort with status 0.
int OutboundStepTransAction::send_and_ack(int (*extra)(OutboundStepTransAction&, QxStream&)) {
    if (stream == nullptr) return status = 0;
    QxStream& s = *stream;
    s.encode();
    // route takes a modifiable reference because the same call also stores when decoding, hence
    // the local copy.
    string id = step_id_;
    if (!s.route(id) || (extra && !extra(*this, s))) return status = 0;
    int ack = 0;
    // Only the arrival of an acknowledgement counts here; its value is not examined.
    status = end_and_ack(s, &ack) ? 1 : 0;
    return status;
}

// JobStartCommand is the daemon protocol handlers' (cm/protocol/JobStart.cpp): made through
// Services::current().orders->start_order.

JobNotRunCommand::JobNotRunCommand(Step* step) : OutboundStepTransAction(kJobNotRun, 1, step) {}

void JobNotRunCommand::do_command() {
    // The lambda captures nothing, so it converts to the plain function pointer and reaches the
    // step through `t`. Without a step an empty text is still routed, which keeps the record's
    // shape.
    send_and_ack([](OutboundStepTransAction& t, QxStream& s) {
        string text;
        if (t.step()) t.step()->getMessages(text);
        return s.route(text);
    });
}

JobEligibleCommand::JobEligibleCommand(Step* step, int when)
    : OutboundStepTransAction(kJobEligible, 1, step), when(when) {}

void JobEligibleCommand::do_command() {
    // Unpipelined use: both halves run back to back on one stream, and the answer is awaited only
    // when the request went out. Each half sets the status itself.
    if (sendRequest(stream)) (void)readAnswer(stream);
}

int JobEligibleCommand::sendRequest(QxStream* s) {
    stream = s;
    if (s == nullptr) return status = 0;
    s->encode();
    string id = stepId();
    // Waiting ends before the time is written, so no later time can be folded into a command
    // already on its way. Queued with 100 and folded to 160, it sends 160; a fold after this point
    // returns false.
    int w = stop_waiting_as_eligible(this);
    return status = s->route(id) && s->route(w) && s->endofrecord(1) ? 1 : 0;
}

// Drops the table's reference when the command leaves its queue; after a send this finds nothing
// and changes nothing.
void JobEligibleCommand::dequeued() { (void)stop_waiting_as_eligible(this); }

namespace {

const char* const kWaitingLabel = "waiting JobEligible";
std::mutex g_waiting_mu;   // guards waiting_eligible() and the `when` of the commands in it
// Allocated once and never destroyed, so it stays usable while the process ends. The raw step
// pointer is a sound key because the command stored under it holds a reference on that step.
std::unordered_map<const Step*, Ref<JobEligibleCommand>>& waiting_eligible() {
    static auto* m = new std::unordered_map<const Step*, Ref<JobEligibleCommand>>;
    return *m;
}

}  // namespace

bool fold_into_waiting_eligible(Step* step, int when) {
    std::lock_guard<std::mutex> g(g_waiting_mu);
    auto it = waiting_eligible().find(step);
    if (it == waiting_eligible().end()) return false;
    // The last caller wins: the times are not compared, so an earlier one also replaces a later
    // one.
    it->second->when = when;
    return true;
}

void wait_as_eligible(JobEligibleCommand* t) {
    Ref<JobEligibleCommand> held(t, kWaitingLabel);   // held while it is folded into
    {
        std::lock_guard<std::mutex> g(g_waiting_mu);
        // A step has at most one waiting command. With none before, operator[] creates an empty
        // Ref and `held` ends up empty; with A waiting and B arriving, B is stored and `held`
        // carries A out of the locked block.
        std::swap(waiting_eligible()[t->step()], held);
    }
    // `held` is now the command it replaced, given back outside the lock.
}

int stop_waiting_as_eligible(JobEligibleCommand* t) {
    // Copied to a local because the reset below may give back the last reference, after which `t`
    // must not be touched.
    int when;
    Ref<JobEligibleCommand> was_waiting;
    {
        std::lock_guard<std::mutex> g(g_waiting_mu);
        auto it = waiting_eligible().find(t->step());
        // The entry may belong to a newer command for the same step. If B replaced A, stopping A
        // must leave B in place, so the pointer is compared as well as the key.
        if (it != waiting_eligible().end() && it->second.get() == t) {
            was_waiting = std::move(it->second);
            waiting_eligible().erase(it);
        }
        // Read under the lock even when `t` was not in the table, since folding writes the field
        // under the same lock.
        when = t->when;
    }
    was_waiting.reset();   // its queue holds it still, unless it was never queued
    return when;
}

int JobEligibleCommand::readAnswer(QxStream* s) {
    stream = s;
    if (s == nullptr) return status = 0;
    s->decode();
    int ack = 0;
    if (!s->route(ack)) return status = 0;
    (void)s->skiprecord();
    return status = 1;
}

JobBindOutboundTransaction::JobBindOutboundTransaction(Step* step, const string& id, int method)
    : OutboundStepTransAction(kJobBind, 1, step), reservation_id(id), binding_method(method) {}

void JobBindOutboundTransaction::do_command() {
    dprintfx(0, D2_RESERVATION, "RES: JobBindOutboundTransaction::do_command: step %s: Update Schedd with reservation_id=%s.\n",
             stepId().c_str(), reservation_id.c_str());
    // Set first so that each early return below reports failure.
    status = 0;
    if (stream == nullptr) return;
    QxStream& s = *stream;
    s.encode();
    string id = stepId();
    // Keeps the name of the first field that failed; the chain stops there, so nothing after it is
    // sent.
    const char* failed = nullptr;
    if (!s.route(id))
        failed = "stepid";
    else if (!s.route(reservation_id))
        failed = "reservation_id";
    else if (!s.route(binding_method))
        failed = "step reservation_binding_method";
    if (failed != nullptr) {
        dprintfx(D_ALWAYS, 0, "RES: JobBindOutboundTransaction::do_command: Error routing %s.\n", failed);
        return;
    }
    if (!s.endofrecord(1)) {
        dprintfx(D_ALWAYS, 0, "RES: JobBindOutboundTransaction::do_command: Error routing endofrecord.\n");
        return;
    }
    s.decode();
    int ack = -1;
    status = s.route(ack) ? 1 : 0;
    if (!status)
        dprintfx(D_ALWAYS, 0, "RES: JobBindOutboundTransaction::do_command: Error receiving ack from Schedd. ack=%d.\n", ack);
    else
        (void)s.skiprecord();
}

// MachineDownCommand: cm/machines/MachineDownCommand.cpp.

void VerifyJobsOutboundTransaction::do_command() {
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    // No answer is read: status 1 means only that the empty record went out.
    status = stream->endofrecord(1) ? 1 : 0;
}

void RefetchJobsOutboundTx::do_command() {
    if (stream == nullptr) {
        status = 0;
        return;
    }
    QxStream& s = *stream;
    s.encode();
    // The flag goes ahead of the list, which is routed in both cases: two clusters send 1 and the
    // list, none sends 0 and an empty list.
    int any = clusters.size() > 0 ? 1 : 0;
    if (!s.route(any) || !clusters.route(s)) {
        status = 0;
        return;
    }
    status = end_and_ack(s, nullptr);
}

void StepLimitOutboundTransaction::do_command() {
    if (stream == nullptr) {
        status = 0;
        return;
    }
    QxStream& s = *stream;
    s.encode();
    string id = step_id;
    int k = kind;
    if (!s.route(id) || !s.route(k) || !s.endofrecord(1)) {
        dprintfx(D_ALWAYS, 0, "Cannot send STEP_LIMIT data to %s\n", machine.c_str());
        status = 0;
        return;
    }
    // Logged before the acknowledgement is read, so a receive error can still follow this line for
    // the same step.
    dprintfx(D_QUEUES, 0, "Sent STEP_LIMIT (%d) for %s limit for step %s to %s\n", kind,
             kind == 2 ? "Hard Wall Clock" : "Soft Wall Clock", step_id.c_str(), machine.c_str());
    s.decode();
    int ack = 0;
    if (!s.route(ack)) {
        dprintfx(D_ALWAYS, 0, "Error receiving STEP_LIMIT ack from %s\n", machine.c_str());
        status = 0;
        return;
    }
    (void)s.skiprecord();
    status = 1;
}

void RemoveDuplicateRemoteJobOutboundTransaction::do_command() {
    if (stream == nullptr) {
        status = 0;
        return;
    }
    static const char* const fn = "virtual void RemoveDuplicateRemoteJobOutboundTransaction::do_command()";
    QxStream& s = *stream;
    s.encode();
    string id = job_id;
    if (!s.route(id) || !s.endofrecord(1)) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot send data to schedd on %s\n", fn, machine.c_str());
        status = 0;
        return;
    }
    s.decode();
    int ack = 0;
    if (!s.route(ack)) {
        dprintfx(D_ALWAYS, 0, "%s: Error receiving ack from %s\n", fn, machine.c_str());
        status = 0;
        return;
    }
    (void)s.skiprecord();
    // Here the value matters: an answer of 0 arrives correctly and still leaves status 0.
    status = ack == 1 ? 1 : 0;
}

int RemoveDuplicateRemoteJobOutboundTransaction::reInit(int) {
    // Counts on the object's own counter and ignores the argument: calls one to five return 1, the
    // sixth logs and returns 0.
    if (++retries <= 5) return 1;
    dprintfx(D_ALWAYS, 0, "%s: Could not send cancel order for job %s to schedd on %s.\n",
             "virtual int RemoveDuplicateRemoteJobOutboundTransaction::reInit(int)", job_id.c_str(), machine.c_str());
    return 0;
}

void CMnotifyTxOut::set_thread_control() {
    if (Thread* t = Thread::current()) t->loseControl();
}

void CMnotifyTxOut::do_command() {
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    status = stream->endofrecord(1) ? 1 : 0;
    dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
}

namespace {

// The own cluster's name from its multicluster record; empty without one.
string own_cluster_name() {
    string name;
    QxCluster* c = QxCluster::thisCluster();
    if (c == nullptr) return name;
    // adopt takes over the reference that getMCluster hands out instead of adding one; it is given
    // back when the `if` ends, after the name was copied.
    if (Ref<QxMCluster> m = Ref<QxMCluster>::adopt(c->getMCluster(), "own_cluster_name")) name = m->name;
    return name;
}

// The body both local-manager notices send to the main cluster: this
// cluster's name. 1 when it went out.
int send_cluster_name(QxStream* stream, string& cluster, const char* transaction) {
    if (stream == nullptr) return 0;
    // `cluster` is the transaction's own member, so a name found here is kept and a later call
    // skips the lookup.
    if (cluster.empty()) cluster = own_cluster_name();
    if (cluster.empty())
        dprintfx(D_ALWAYS, 0,
                 "%s: Unable to find local cluster information to send with transaction %s to main CM at %s.\n",
                 dprintf_command(), transaction, "the main cluster");
    stream->encode();
    string name = cluster;
    int ok = (stream->route(name) && stream->endofrecord(1)) ? 1 : 0;
    if (!ok)
        dprintfx(D_ALWAYS, 0, "%s: Failed to send %s transaction to %s.\n", dprintf_command(), transaction,
                 "the main cluster");
    return ok;
}

}  // namespace

void LocalCMResetOutboundTransaction::do_command() {
    status = send_cluster_name(stream, cluster, "LocalCMResetCmd");
}

void ShutdownLatch::post_ready() {
    std::lock_guard<std::mutex> g(mu_);
    // posted_ is never cleared, so a post that comes before the wait is not lost. Notifying under
    // the lock keeps the waiter from returning, and perhaps destroying the latch, while cv_ is
    // still in use.
    posted_ = true;
    cv_.notify_all();
}

bool ShutdownLatch::wait_for(int ms) {
    std::unique_lock<std::mutex> g(mu_);
    // The predicate covers spurious wakeups and an earlier post; on timeout its final value is
    // returned.
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return posted_; });
}

LocalCMShutdownOutboundTransaction::~LocalCMShutdownOutboundTransaction() {
    // Posting from the destructor releases the waiter whichever way the transaction ended, without
    // telling it the status. The event must therefore outlive this object.
    if (done) done->post_ready();
}

void LocalCMShutdownOutboundTransaction::do_command() {
    status = send_cluster_name(stream, cluster, "LocalCMShutdownCmd");
}
