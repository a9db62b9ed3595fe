// The outbound transactions the negotiator's process core queues to schedds, startds, masters and other negotiators.
#pragma once

#include <condition_variable>
#include <mutex>

#include "stream/PipelinedRequest.h"
#include "stream/Ref.h"
#include "stream/TransAction.h"
#include "stream/TransactionNumbers.h"
#include "thread/SynchronizationEvent.h"
#include "stream/Vector.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class Step;

// An outbound transaction about one step: holds a reference on the step
// for its life and a copy of the step's id taken when it was built.
class OutboundStepTransAction : public OutboundTransAction {
public:
    OutboundStepTransAction(int number, int socket_type, Step* step);
    ~OutboundStepTransAction() override;
    Step* step() const { return step_.get(); }
    const string& stepId() const { return step_id_; }

protected:
    // Sends the step id, then `extra` (may be null), ends the record and
    // reads an int acknowledgement; the status is 1 when all of it worked.
    int send_and_ack(int (*extra)(OutboundStepTransAction&, QxStream&));

private:
    Ref<Step> step_;
    string step_id_;
};

// The start order of a step (3; 109 and 110 for scale-across steps), the
// protocol's (cm/protocol/JobStart.cpp): made through the orders service.
// Retries up to its retry limit while the step is still Pending with the
// dispatch time the order was built with.
class JobStartCommand : public OutboundStepTransAction {
public:
    JobStartCommand(int number, Step* step);
    ~JobStartCommand() override;
    void do_command() override;
    int reInit(int failures) override;

    string name;
    int retry_count = 0;
    int retry_limit = 5;
    Vector<string>* run_clusters = nullptr;   // owned; null until a cluster is added
    int dispatch_time = 0;
};

// 65: the step cannot run; carries the step id and its messages.
class JobNotRunCommand : public OutboundStepTransAction {
public:
    explicit JobNotRunCommand(Step* step);
    void do_command() override;
};

// 235: the step became eligible at `when`. Sending it again sets the same
// time, so the ones queued together go on a session as one run. While one
// waits in its queue, a later time of the step is folded into it instead of
// queued behind it (cm/steps/cmStepDispatch.cpp).
class JobEligibleCommand : public OutboundStepTransAction, public PipelinedRequest {
public:
    JobEligibleCommand(Step* step, int when);
    void do_command() override;
    int sendRequest(QxStream* s) override;
    int readAnswer(QxStream* s) override;
    void dequeued() override;
    int when;   // read and folded into under the waiting commands' lock
};

// The waiting JobEligible of a step takes `when`; false when none waits.
bool fold_into_waiting_eligible(Step* step, int when);
// `t` waits for its queue: later times of its step are folded into it.
void wait_as_eligible(JobEligibleCommand* t);
// `t` no longer waits (it is being sent, or left its queue): its time now.
int stop_waiting_as_eligible(JobEligibleCommand* t);

// 126: the step's reservation id (empty once unbound) and binding method,
// as the negotiator holds them after a change.
class JobBindOutboundTransaction : public OutboundStepTransAction {
public:
    JobBindOutboundTransaction(Step* step, const string& reservation_id, int binding_method);
    void do_command() override;
    string reservation_id;
    int binding_method;
};

// 2: the named machines of the step may be down (cm/machines/MachineDownCommand.cpp).
class MachineDownCommand : public OutboundStepTransAction {
public:
    MachineDownCommand(Step* step, const Vector<string>& names);
    void do_command() override;
    Vector<string> names;
};

// 50: the startd is asked to verify the steps it runs; no data of its own.
class VerifyJobsOutboundTransaction : public OutboundTransAction {
public:
    VerifyJobsOutboundTransaction() : OutboundTransAction(kVerifyJobs, 1) {}
    void do_command() override;
};

// 116: the schedd sends the jobs of the named clusters again.
class RefetchJobsOutboundTx : public OutboundTransAction {
public:
    explicit RefetchJobsOutboundTx(const Vector<string>& clusters)
        : OutboundTransAction(kRefetchJobs, 1), clusters(clusters) {}
    void do_command() override;
    Vector<string> clusters;
};

// 90: a step reached its wall-clock limit (kind 2 hard, 3 soft).
class StepLimitOutboundTransaction : public OutboundTransAction {
public:
    StepLimitOutboundTransaction(int kind, const string& step_id, const string& machine)
        : OutboundTransAction(kStepLimit, 1), kind(kind), step_id(step_id), machine(machine) {}
    void do_command() override;
    int kind;
    string step_id;
    string machine;   // for the log lines
};

// 148: a remote job duplicates a queued one; only the answer 1 counts as
// done; at most 5 retries.
class RemoveDuplicateRemoteJobOutboundTransaction : public OutboundTransAction {
public:
    explicit RemoveDuplicateRemoteJobOutboundTransaction(const string& job_id, const string& machine = string())
        : OutboundTransAction(kRemoveDuplicateRemoteJob, 1), job_id(job_id), machine(machine) {}
    void do_command() override;
    int reInit(int failures) override;
    string job_id;
    string machine;   // for the log lines
    int retries = 0;
};

// 67 to the master of the negotiator's own machine: the negotiator is up.
// An empty record; it runs without the runtime's thread control.
class CMnotifyTxOut : public OutboundTransAction {
public:
    CMnotifyTxOut() : OutboundTransAction(kCMnotify, 1) {}
    ~CMnotifyTxOut() override = default;
    void set_thread_control() override;
    void do_command() override;
};

// 185 to the main cluster's negotiator: this cluster became a local one.
class LocalCMResetOutboundTransaction : public OutboundTransAction {
public:
    explicit LocalCMResetOutboundTransaction(const string& cluster)
        : OutboundTransAction(kLocalCMResetCmd, 1), cluster(cluster) {}
    void do_command() override;
    int reInit(int) override { return 0; }
    string cluster;
};

// A one-shot signal that one thread waits for, with a time limit.
class ShutdownLatch : public SynchronizationEvent {
public:
    void post_ready() override;
    // True when posted within `ms` milliseconds.
    bool wait_for(int ms);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool posted_ = false;
};

// 186 to the main cluster's negotiator: this local cluster stops. Posts
// `done` (when given) when it goes, after it was sent or failed.
class LocalCMShutdownOutboundTransaction : public OutboundTransAction {
public:
    LocalCMShutdownOutboundTransaction(SynchronizationEvent* done, const string& cluster)
        : OutboundTransAction(kLocalCMShutdownCmd, 1), done(done), cluster(cluster) {}
    ~LocalCMShutdownOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override { return 0; }
    SynchronizationEvent* done;   // not owned
    string cluster;
};
