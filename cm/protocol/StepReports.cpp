// The listener side of the schedd's step reports: reading, answering, checking and recording them.
#include "cm/protocol/StepReports.h"

#include <map>
#include <mutex>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/machines/cmMachine.h"
#include "cm/protocol/ProtocolSupport.h"
#include "cm/steps/StepLookup.h"
#include "cm/steps/cmStep.h"
#include "config/QxClusterConfig.h"
#include "job/cluster/QxCluster.h"
#include "job/cluster/QxMCluster.h"
#include "log/Log.h"
#include "stream/TransactionNumbers.h"
#include "thread/Thread.h"

// Receives the schedd's step reports through one shared do_command, which a constant row of this
// type adapts to each kind: the fields to read, whether to compare the dispatch time, which states
// to accept and which state to record. A report is read, answered, matched to its step and owner,
// checked, recorded on the step and queued as a pending update. apply_status_work later maps the
// same command number to the do_work that changes the step. Rejecting machines and hold requests
// do not fit in that update, so they wait in a mutex-guarded table keyed by step and must be
// stored before the update is queued.
struct StepReportKind {
    int number;                // the local number recorded
    const char* name;          // "JobStarted" in the log lines
    const char* remote_name;   // the "@@@ " trace name
    bool dispatch;             // a dispatch time follows the id
    bool compare;              // it must equal the step's
    int reported;              // the reported state set
    const int* accepted;       // states accepted by the listener; null: any
    int accepted_count;
    const char* refused_text;  // the state-refused line
};

namespace {

// The rows below give this array's length as a plain 7, and the next one's as 2. A state added
// here is ignored until those counts grow with it.
const int kRunStates[] = {Step::PENDING, Step::STARTING, Step::RUNNING, Step::VACATE_PENDING, Step::PREEMPTED,
                          Step::PREEMPT_PENDING, Step::RESUME_PENDING};
const int kStartedStates[] = {Step::PENDING, Step::STARTING};

// With no accepted list the listener takes any state and leaves the decision to do_work.
// refused_text may then be null, because it is printed only when a state is refused.
const StepReportKind kStarting{kJobStarting, "JobStarting", "RemoteStartingJob", false, false, Step::STARTING,
                               nullptr, 0, nullptr};
// refused_text is used as a format string and is given the step id alone, so it must hold exactly
// one %s.
const StepReportKind kStarted{kJobStarted, "JobStarted", "RemoteJobStarted", true, true, Step::RUNNING,
                              kStartedStates, 2, "Step %s not found in pending queue by JobStarted command.\n"};
const StepReportKind kPreempted{kPreemptedJob, "JobPreempted", "PreemptedJob", false, false, Step::PREEMPTED,
                                nullptr, 0, nullptr};
const StepReportKind kResumed{kResumedJob, "JobResumed", "ResumedJob", false, false, Step::RUNNING, nullptr, 0,
                              nullptr};
// The dispatch time must match, but any state passes here: do_work decides which states can
// complete.
const StepReportKind kCompleted{kJobCompleted, "JobCompleted", "JobCompleted", true, true, Step::COMPLETED, nullptr, 0,
                                nullptr};
// The dispatch time is read because it is in the record, but it is not compared, so a removal
// counts whichever run it names.
const StepReportKind kRemoved{kJobRemoved, "JobRemoved", "JobRemoved", true, false, Step::REMOVED, nullptr, 0, nullptr};
const StepReportKind kRejected{kJobRejected, "JobRejected", "RemoteJobRejected", true, true, Step::IDLE, kRunStates, 7,
                               "Step %s found to be not pending or running by JobRejected command.\n"};
const StepReportKind kVacated{
    kJobVacated, "JobVacated", "JobVacated", true, true, Step::IDLE, kRunStates, 7,
    "Step %s found neither pending, starting, running, vacate pending preempt pending, preempted, nor resume "
    "pending by JobVacated command.\n"};

bool accepted(const StepReportKind& k, int state) {
    if (k.accepted == nullptr) return true;
    for (int i = 0; i < k.accepted_count; ++i)
        if (k.accepted[i] == state) return true;
    return false;
}

// Whether the step is the distributed copy of a scale-across step for the
// vacate rules.
bool distributed(cmStep* step) {
    QxClusterConfig* cfg = QxConfig::this_cluster;
    if (cfg == nullptr || !cfg->multicluster_configured()) return false;
    QxCluster* c = QxCluster::thisCluster();
    // The handle takes over the reference from getMCluster and gives it up on every return.
    Ref<QxMCluster> m = Ref<QxMCluster>::adopt(c ? c->getMCluster() : nullptr, "JobVacatedCommand distributed");
    if (!m) return false;
    const int flags = step->stepVars() ? step->stepVars()->flags : 0;
    bool main = m->flagIsSet(QxMCluster::MAIN), local = m->flagIsSet(QxMCluster::LOCAL);
    // A cluster that is local but not main goes by the DISTRIBUTED flag, a main cluster by
    // SCALE_ACROSS. One that is both follows the main rule, and one that is neither answers false.
    return (local && !main && (flags & cmStep::VARS_DISTRIBUTED)) || (main && (flags & cmStep::VARS_SCALE_ACROSS));
}

// The longest hold reason kept from a schedd.
constexpr int kMaxHoldReason = 1024;

// What a report carries beyond the step's own fields, kept from the listener's receipt until
// do_work uses it. An entry holds no reference to its step, so it has to be erased once used.
struct ReportData {
    string rejecting;
    bool hold = false;
    string hold_reason;
};
std::mutex& data_mu() {
    static std::mutex m;
    return m;
}
// Allocated once and never deleted, so threads that still run while the process exits find a live
// map. Callers must hold data_mu().
std::map<const cmStep*, ReportData>& data() {
    static auto* d = new std::map<const cmStep*, ReportData>;
    return *d;
}

}  // namespace

namespace protocol {

// Creates the entry if needed and replaces an earlier name; a hold mark in the same entry is left
// alone.
void set_rejecting_machine(cmStep* step, const string& name) {
    std::lock_guard<std::mutex> g(data_mu());
    data()[step].rejecting = name;
}

// Reading uses the name up: a second call returns an empty string, as does a step without an
// entry. The entry is erased unless it also carries a hold, which the vacate has yet to read.
string take_rejecting_machine(cmStep* step) {
    std::lock_guard<std::mutex> g(data_mu());
    auto it = data().find(step);
    if (it == data().end()) return string();
    string name = it->second.rejecting;
    it->second.rejecting = string();
    if (!it->second.hold) data().erase(it);
    return name;
}

void set_hold_and_vacate(cmStep* step, const string& reason) {
    std::lock_guard<std::mutex> g(data_mu());
    ReportData& d = data()[step];
    d.hold = true;
    d.hold_reason = reason;
}

// Leaves the entry in place. An empty result means either no entry or a hold without a reason, so
// hold_and_vacate is the one to ask whether a hold is wanted.
string hold_reason(cmStep* step) {
    std::lock_guard<std::mutex> g(data_mu());
    auto it = data().find(step);
    return it != data().end() ? it->second.hold_reason : string();
}

bool hold_and_vacate(cmStep* step) {
    std::lock_guard<std::mutex> g(data_mu());
    auto it = data().find(step);
    return it != data().end() && it->second.hold;
}

// Drops the name and the hold together; a step without an entry is no error.
void clear_report_data(cmStep* step) {
    std::lock_guard<std::mutex> g(data_mu());
    data().erase(step);
}

}  // namespace protocol

StepReportCommand::StepReportCommand(QxStream& s, Machine* peer, const StepReportKind& kind)
    : InboundScheddTransAction(s, peer), kind_(kind) {}

void StepReportCommand::set_thread_control() {
    if (Thread* t = Thread::current()) t->loseControl();
}

void StepReportCommand::do_command() {
    if (refused()) return;
    const StepReportKind& k = kind_;
    const char* name = k.name;
    dprintfx(D_ROUTE, 0, "Got %s command\n", name);
    QxStream& s = *stream;
    s.decode();
    string id;
    int rc = s.route(id);
    if (!rc) {
        dprintfx(D_ALWAYS, 0, "Cannot receive stepid for %s command\n", name);
        return;
    }
    const bool early =
        k.number == kJobStarting || k.number == kJobStarted || k.number == kPreemptedJob || k.number == kResumedJob;
    if (early) dprintfx(D_ALWAYS, 0, "Got %s command for %s\n", name, id.c_str());
    int dispatch = 0, completion = 0, hold = 0;
    string rejecting, hold_text;
    // From here on the fields must be read in the order the schedd wrote them. A missing dispatch
    // time ends the report without an answer.
    if (k.dispatch && !s.route(dispatch)) {
        dprintfx(D_ALWAYS, 0, "Cannot receive dispatch_time for step %s %s command\n", id.c_str(), name);
        return;
    }
    if (k.number == kJobCompleted) {
        dprintfx(D_QUEUES, 0, "Got JobCompleted command for %s\n", id.c_str());
        dprintfx(0, D2_TRANSACTION, "@@@ JobCompleted stepid %s\n", id.c_str());
        // An unreadable code does not drop the report: 1000 is recorded in its place, so that the
        // step still ends.
        if (!s.route(completion)) {
            dprintfx(D_ALWAYS, 0, "Cannot receive JobCompleted completion code for step %s\n", id.c_str());
            completion = 1000;
        }
    }
    if (k.number == kJobRejected && !s.route(rejecting)) {
        dprintfx(D_ALWAYS, 0, "Cannot receive rejecting machine name for JobRejected command for step %s\n",
                 id.c_str());
        return;
    }
    if (k.number == kJobVacated) {
        // Version 201 and older send no hold flag, so hold stays 0 and the report is a plain
        // vacate. From 202 on, or with an unknown version, the flag is required.
        const int version = remoteVersion();
        if ((version == kNoPeerVersion || version > 201) && !s.route(hold)) {
            dprintfx(D_ALWAYS, 0, "Cannot receive hold_and_vacate flag for JobVacated command\n");
            return;
        }
        // A schedd that holds a step it could not start may say why; the
        // text is optional, so a record that ends here is no error.
        if (hold && !s.route(hold_text)) hold_text = string();
        // A reason of 1500 characters is cut to its first 1024.
        if (hold_text.length() > kMaxHoldReason) hold_text = hold_text.substr(0, kMaxHoldReason);
    }
    if (k.number == kJobStarting || k.number == kJobRemoved)
        dprintfx(0, D2_TRANSACTION, "@@@ %s stepid %s\n", k.remote_name, id.c_str());

    // The answer goes out before the step is looked up, but an end's once
    // it is marked on the step: a schedd that has the answer may send its
    // jobs without the ended one, and the step is not to end for want of it.
    bool answered = false;
    // The flag lets several places call this while only one answer goes out. The answer is always
    // 1: it confirms receipt, and a step that is not found or is refused gets the same.
    auto answer = [&] {
        if (answered) return;
        answered = true;
        s.encode();
        int one = 1;
        if (s.route(one) && s.endofrecord(1))
            dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
    };
    // Answers on each return below this point, so a completion or removal that is dropped early
    // still gets its reply. Returns above it, for records that could not be read, send none.
    struct AnswerOnReturn {
        decltype(answer)& f;
        ~AnswerOnReturn() { f(); }
    } on_return{answer};
    if (k.number != kJobCompleted && k.number != kJobRemoved) answer();

    switch (k.number) {
    case kJobStarting: case kJobStarted: case kPreemptedJob: case kResumedJob:
        if (k.number != kJobStarting) dprintfx(0, D2_TRANSACTION, "@@@ %s stepid %s\n", k.remote_name, id.c_str());
        dprintfx(D_QUEUES, 0, "Got %s command for %s errorCode %d \n", name, id.c_str(), rc);
        break;
    case kJobRemoved:
        dprintfx(D_QUEUES, 0, "Got JobRemoved command for %s\n", id.c_str());
        break;
    case kJobRejected:
        dprintfx(D_TREES | D_QUEUES, 0, "Got JobRejected command for %s on machine \"%s\"\n", id.c_str(), rejecting.c_str());
        dprintfx(0, D2_TRANSACTION, "@@@ RemoteJobRejected stepid %s  machine %s\n", id.c_str(), rejecting.c_str());
        break;
    case kJobVacated:
        dprintfx(D_QUEUES, 0, hold ? "Got JobHoldAndVacate command for %s\n" : "Got JobVacated command for %s\n",
                 id.c_str());
        dprintfx(0, D2_TRANSACTION, "@@@ JobVacated stepid %s\n", id.c_str());
        break;
    default:
        break;
    }

    ProcessView* p = ProcessView::current();
    if (p == nullptr) return;
    static const char* const fn = "virtual void StepReportCommand::do_command()";
    // JobRemoved's lookup writes no lock lines.
    const LockTraceForm& lookup = k.number != kJobRemoved ? step_lookup::kSteppath : lock_trace::kSilent;
    // The handle keeps the step alive while the raw pointer is used, until it is moved into the
    // pending update at the end.
    Ref<cmStep> held = lookup_step(p->steps(), id, fn, lookup);
    cmStep* step = held.get();
    if (step == nullptr) {
        dprintfx(D_ALWAYS, 0, "Step %s not found by %s command.\n", id.c_str(), name);
        return;
    }
    // A schedd reports only its own steps.
    if (step->schedd_machine.get() != nullptr && step->schedd_machine.get() != schedd()) {
        protocol::log_refusal(name, peerName(), "the step belongs to another schedd");
        return;
    }
    // For a distributed copy IDLE passes the state check too, although it is not among the run
    // states.
    const bool dist = k.number == kJobVacated && distributed(step);
    if (k.compare || k.accepted) {
        // Time and state are read under one lock so that they belong together. There is no guard
        // object here, so each return inside the block has to unlock by hand.
        Step::readLock(step, fn, __LINE__);
        // Tells runs apart: if the step was dispatched again at 2000, a report that still carries
        // 1000 belongs to the earlier run and is dropped.
        if (k.compare && dispatch != step->dispatch_time) {
            dprintfx(D_ALWAYS, 0, "Step %s dispatch time, %s, differs from dispatch time in command, %s.\n",
                     id.c_str(), protocol::time_text(step->dispatch_time).c_str(),
                     protocol::time_text(dispatch).c_str());
            Step::unlock(step, fn, __LINE__);
            return;
        }
        if (!accepted(k, step->state) && !(dist && step->state == Step::IDLE)) {
            dprintfx(D_ALWAYS, 0, k.refused_text, id.c_str());
            if (dist)
                dprintfx(D_ALWAYS, 0, "Also, scale-across step %s is not found idle by JobVacated command.\n",
                         id.c_str());
            Step::unlock(step, fn, __LINE__);
            return;
        }
        Step::unlock(step, fn, __LINE__);
    }
    // The step is held already, so the report goes on as a plain vacate and no hold mark is
    // stored.
    if (k.number == kJobVacated && hold && (step->flags & Step::USER_HOLD) != 0) {
        dprintfx(D_ALWAYS, 0, "Step %s already on user hold\n", id.c_str());
        hold = 0;
    }
    {
        // The start and query threads read these under the step's lock.
        StepWriteGuard g(step, fn, __LINE__);
        // Only the reported state is set here; the real state changes in do_work. The read lock
        // was released in between, which is one reason do_work checks the state again.
        step->reported_state = k.reported;
        if (k.number == kJobCompleted) step->pending_completion_code = completion;
    }
    // The actual reply for a completion or a removal, and without effect for the others. It is
    // sent after the guard is released, so the step is not locked during stream output.
    answer();
    dprintfx(D_ALWAYS, 0, "QX: Step %s: %s from Schedd\n", id.c_str(), Step::stateName(k.reported));
    if (k.number == kJobRejected) protocol::set_rejecting_machine(step, rejecting);
    // The hold mark is set before the update is queued: the dispatch
    // thread may apply the update at once.
    if (k.number == kJobVacated && hold) protocol::set_hold_and_vacate(step, hold_text);
    // The pending update takes the lookup's reference.
    p->pendingStatusUpdate(std::move(held), static_cast<AllCommands>(k.number));
}

// Ties each class to its row, so the classes differ in their constructor's table entry and their
// do_work while sharing do_command.
#define QX_REPORT_CTOR(Class, kind) \
    Class::Class(QxStream& s, Machine* peer) : StepReportCommand(s, peer, kind) {}

QX_REPORT_CTOR(JobStartingInboundTransaction, kStarting)
QX_REPORT_CTOR(JobStartedCommand, kStarted)
QX_REPORT_CTOR(JobPreemptedInboundTransaction, kPreempted)
QX_REPORT_CTOR(JobResumedInboundTransaction, kResumed)
QX_REPORT_CTOR(JobCompletedCommand, kCompleted)
QX_REPORT_CTOR(JobRemovedCommand, kRemoved)
QX_REPORT_CTOR(JobRejectedCommand, kRejected)
QX_REPORT_CTOR(JobVacatedCommand, kVacated)

#undef QX_REPORT_CTOR

namespace protocol {

// Runs the work for a pending update, with the numbers the listener queued from its rows. Returns
// false for a command that is no step report, leaving the step untouched. A new kind of report
// needs a case here as well as a row above, or its updates are queued but not applied by this
// function.
bool apply_status_work(int command, cmStep* step) {
    switch (command) {
    case kJobRemoved: JobRemovedCommand::do_work(step); return true;
    case kJobStarted: JobStartedCommand::do_work(step); return true;
    case kJobCompleted: JobCompletedCommand::do_work(step); return true;
    case kJobRejected: JobRejectedCommand::do_work(step); return true;
    case kJobVacated: JobVacatedCommand::do_work(step); return true;
    case kPreemptedJob: JobPreemptedInboundTransaction::do_work(step); return true;
    case kResumedJob: JobResumedInboundTransaction::do_work(step); return true;
    case kJobStarting: JobStartingInboundTransaction::do_work(step); return true;
    default: return false;
    }
}

}  // namespace protocol
