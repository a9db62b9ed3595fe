// Steps: field table, reference traces, the step lock and the messages lock.
#include "job/step/Step.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "job/model/LockForms.h"
#include "job/step/JobQueue.h"
#include "log/Log.h"
#include "thread/LockGuard.h"
#include "thread/LockOrder.h"
#include "util/SeenSet.h"

// Gives a step its reference traces, its locking, its message text and its field table. Two locks
// divide the work: the step lock, taken through static functions that accept a null step, and the
// messages lock, held inside single calls around the message text, the considered time and the
// estimated start time. The field table reaches those three through accessors that take the
// messages lock. The context lock functions take the step lock unless the stream carries the
// unlocked flag. refreshMachineList derives the machine states from the machines named by the
// nodes.
Step* (*Step::_allocFcn)() = nullptr;

// An installed _allocFcn decides what is built, so a program can supply a type derived from Step;
// without one the result is a plain Step.
Step* Step::allocate() { return _allocFcn ? _allocFcn() : new Step; }

Step::Step() : step_lock_(1, 0, 0) {
    step_lock_.set_name("step");   // the rank of the step family, named in order reports
    step_vars_ = new StepVars;
    network_usages.owner = 1;
    clusters.refCounting = true;
}

Step::~Step() = default;

// This set, isRunningLike and hasEnded do not overlap, and they do not cover all states: one shown
// as "Complete Pending" or "Terminated" answers false to all three. A false here therefore does
// not mean that the step runs or has ended.
bool Step::isIdleLike(int state) {
    return state == IDLE || state == REJECTED || state == VACATED || state == HOLD || state == DEFERRED ||
           state == NOTQUEUED;
}

// A preempted step and the two transitions around it count too, so true does not mean that the
// state is RUNNING.
bool Step::isRunningLike(int state) {
    return state == PENDING || state == STARTING || state == RUNNING || state == PREEMPTED ||
           state == PREEMPT_PENDING || state == RESUME_PENDING;
}

// REJECTED and VACATED are left out on purpose of the grouping: isIdleLike claims them, so such a
// step is not treated as finished.
bool Step::hasEnded(int state) {
    return state == COMPLETED || state == REMOVED || state == CANCELED || state == NOTRUN;
}

// Ignores the stream and answers the stored time. The DispatchTime entry of the field table writes
// what this returns, not the member itself.
int Step::dispatchTimeFor(const QxStream&) const { return dispatch_time; }

const char* Step::stateName(int state) {
    // The position of a name is its state number, so the names must stay in the order of the enum:
    // 8 is "Completed" and 17 is "Hold".
    static const char* const kNames[] = {
        "Idle",      "Pending",   "Starting",       "Running",          "Complete Pending", "Reject Pending",
        "Remove Pending", "Vacate Pending", "Completed", "Rejected", "Removed", "Vacated", "Canceled",
        "Not Run",   "Terminated", "",              "Submission Error", "Hold",             "Deferred",
        "Not Queued", "Preempted", "Preempt Pending", "Resume Pending",
    };
    // RESUME_PENDING is the bound of the table. A state numbered after it needs both a name above
    // and a new bound here, or it reads "Unknown", as -1 does.
    return state >= 0 && state <= RESUME_PENDING ? kNames[state] : "Unknown";
}

// ---- reference counts ---------------------------------------------------------

// The id is copied only for a trace that is written: every reference a
// cycle takes and gives back would copy it.
int Step::get_ref(const char* label) {
    // Counted before the trace, so the new reference already keeps the step alive while its id is
    // read.
    int n = Context::get_ref(label);
    if (dprintf_flag_is_set(0, D2_REFCOUNT))
        dprintfx(0, D2_REFCOUNT, "+REF(STEP): %s: count incremented to %d, label %s.\n", id.c_str(), n,
                 label ? label : "NULL");
    return n;
}

int Step::rel_ref(const char* label) {
    // Read once, so that the copy and the trace agree. If the flag were read again after the
    // release and had been switched on meanwhile, the line would show no id.
    const bool trace = dprintf_flag_is_set(0, D2_REFCOUNT);
    // Taken before the release, which may delete this step.
    const string copy = trace ? id : string();
    // No member may be touched from here on; the trace uses only the copy, the returned count and
    // the label.
    int n = Context::rel_ref(label);
    if (trace)
        dprintfx(0, D2_REFCOUNT, "-REF(STEP): %s: count decremented to %d, label %s.\n", copy.c_str(), n,
                 label ? label : "NULL");
    return n;
}

// ---- the step lock ---------------------------------------------------------------

namespace {


}  // namespace

namespace {
// The step lock's lines (lock_forms::kStep) for this step and caller.
TracedLockRef step_ref(Step* s, Semaphore& l, const char* fn, int line) {
    // Reads the id through s, which is why each caller tests for a null step first.
    return TracedLockRef{l, lock_forms::kStep, fn, s->id.c_str(), line};
}

// Serves writeLockDemotable alone, whose request and grant are worded differently from the
// ordinary step lines. The members not named here keep their defaults.
const LockTraceForm kStepDemotable = {
    .request_promotable = "{fn}-{line}: Attempting to lock Step {id} for write_to_demote, value = {value}\n",
    .grant_promote = "{fn}: Got demotable step write lock, value = {value}\n",
};
}  // namespace

// A null step gets a line of its own and no lock.
void Step::writeLock(Step* s, const char* fn, int line) {
    if (!s) {
        dprintfx(D_LOCKING, 0, "%s: Attempt to lock null Step exclusive at line %d\n", fn, line);
        return;
    }
    step_ref(s, s->step_lock_, fn, line).take(LockMode::Write);
}

void Step::readLock(Step* s, const char* fn, int line) {
    if (!s) {
        dprintfx(D_LOCKING, 0, "%s: Attempt to lock null Step shared at line %d\n", fn, line);
        return;
    }
    step_ref(s, s->step_lock_, fn, line).take(LockMode::Read);
}

// For a caller that reads first and may have to write later: promote() raises the hold taken here,
// and demote() lowers it again.
void Step::promotableLock(Step* s, const char* fn, int line) {
    if (!s) {
        dprintfx(D_LOCKING, 0, "%s: Attempt to lock null Step shared at line %d\n", fn, line);
        return;
    }
    step_ref(s, s->step_lock_, fn, line).take(LockMode::Promotable);
}

void Step::promote(Step* s, const char* fn, int line) {
    if (!s) {
        dprintfx(D_LOCKING, 0, "%s: Attempt to lock null Step exclusive at line %d\n", fn, line);
        return;
    }
    step_ref(s, s->step_lock_, fn, line).promote();
}

void Step::demote(Step* s, const char* fn, int line) {
    if (!s) {
        dprintfx(D_LOCKING, 0, "%s: Attempt to lock null Step shared at line %d\n", fn, line);
        return;
    }
    step_ref(s, s->step_lock_, fn, line).demote();
}

// Starts with write access in a mode meant for a later demote(), for a caller that changes the
// step first and then only reads it.
void Step::writeLockDemotable(Step* s, const char* fn, int line) {
    if (!s) {
        dprintfx(D_LOCKING, 0, "%s: Attempt to lock null Step exclusive at line %d\n", fn, line);
        return;
    }
    TracedLockRef{s->step_lock_, kStepDemotable, fn, s->id.c_str(), line}.take(LockMode::PromotableWrite);
}

// One release serves the read, write, promotable and demotable modes, so the caller need not say
// how it took the lock. It traces with the ordinary step form, even for a lock taken by
// writeLockDemotable.
void Step::unlock(Step* s, const char* fn, int line) {
    if (!s) {
        dprintfx(D_LOCKING, 0, "%s: Attempt to release lock on null Step at line %d\n", fn, line);
        return;
    }
    step_ref(s, s->step_lock_, fn, line).give(fn);
}

// The flag is looked at here and again in contextUnLock, so it must not change in between: set
// after locking, it would leave the lock held; cleared after a skipped lock, it would release one
// that was not taken. A null stream does lock.
void Step::contextLock(QxStream* s) {
    if (s && s->route_flag == kUnlockedRouteFlag) return;
    writeLock(this, __PRETTY_FUNCTION__, __LINE__);
}

// The shared counterpart of contextLock, under the same flag rule and also ended by contextUnLock.
void Step::contextReadLock(QxStream* s) {
    if (s && s->route_flag == kUnlockedRouteFlag) return;
    readLock(this, __PRETTY_FUNCTION__, __LINE__);
}

void Step::contextUnLock(QxStream* s) {
    if (s && s->route_flag == kUnlockedRouteFlag) return;
    unlock(this, __PRETTY_FUNCTION__, __LINE__);
}

// ---- messages and times ------------------------------------------------------

namespace {

// These lines name the function and the lock value but no step. Inside Step's own members the name
// kMessages means the field number, as in the field table, so the form is handed over by
// MessagesGuard, which stands outside the class.
const LockTraceForm kMessages = {
    .request_write = "{fn}: Attempting to get messages lock, value = {value}\n",
    .grant_write = "{fn}: Got messages lock, value = {value}\n",
    .request_read = "{fn}: Getting read lock of messages lock, value = {value}\n",
    .grant_read = "{fn}: Got messages lock for read, value = {value}\n",
    .release = "{fn}: Releasing messages lock, value = {value}\n",
};

// The messages lock for write or read, with its traces, for one scope.
class MessagesGuard : public ScopedLock {
public:
    MessagesGuard(Semaphore& lock, const char* fn, bool write)
        : ScopedLock(lock, write ? LockMode::Write : LockMode::Read, fn, kMessages) {}
};

}  // namespace

// Clearing and appending share one hold of the lock, so a reader sees the old text or the new one,
// never the empty text between them.
void Step::setMessages(const string& text) {
    MessagesGuard g(messages_lock_, __PRETTY_FUNCTION__, true);
    messages_.clear();
    messages_.append(text);
}

void Step::messages(const string& text) {
    MessagesGuard g(messages_lock_, __PRETTY_FUNCTION__, true);
    messages_.append(text);
}

// Traced under the name of the text form: the lock traces read as before.
void Step::messages(const TextPieces& text) {
    MessagesGuard g(messages_lock_, "void Step::messages(const string&)", true);
    messages_.append(text);
}

// Traced under the name of the text form, as the other pieces forms are.
void Step::setMessages(const TextPieces::Piece& head, const TextPieces& rest) {
    MessagesGuard g(messages_lock_, "void Step::setMessages(const string&)", true);
    messages_.clear();
    messages_.append(head).append(rest);
}

void Step::clearMessages() {
    MessagesGuard g(messages_lock_, __PRETTY_FUNCTION__, true);
    messages_.clear();
}

// The test and the clear share one hold, so text that another thread adds cannot slip in between
// and be lost. When the head does not match, the text stays as it was and the answer is false.
bool Step::clearMessagesStartingWith(const char* head) {
    MessagesGuard g(messages_lock_, __PRETTY_FUNCTION__, true);
    if (!messages_.startsWith(head)) return false;
    messages_.clear();
    return true;
}

// The pieces are joined into the caller's string while the lock is held. The reference returned is
// to that string, so it stays good after the lock is released.
string& Step::getMessages(string& out) {
    MessagesGuard g(messages_lock_, __PRETTY_FUNCTION__, false);
    out = messages_.joined();
    return out;
}

// The two times are guarded by the messages lock, not the step lock, so setting one does not call
// for write access to the step.
void Step::consideredAt(time_t t) {
    MessagesGuard g(messages_lock_, __PRETTY_FUNCTION__, true);
    considered_at_ = t;
}

time_t Step::consideredAt() {
    MessagesGuard g(messages_lock_, __PRETTY_FUNCTION__, false);
    // The return value is copied before the guard is destroyed, so the read itself happens under
    // the lock.
    return considered_at_;
}

void Step::estimatedStartTime(time_t t) {
    MessagesGuard g(messages_lock_, __PRETTY_FUNCTION__, true);
    estimated_start_time_ = t;
}

time_t Step::estimatedStartTime() {
    MessagesGuard g(messages_lock_, __PRETTY_FUNCTION__, false);
    return estimated_start_time_;
}

string Step::messages_value(Step& s) {
    string m;
    // The reference that comes back is to m, and it is copied into the result before m goes away.
    return s.getMessages(m);
}

// A received text replaces the messages and is not added to them. The answer is 1 for whatever
// text arrives, so this setter refuses nothing.
int Step::set_messages_value(Step& s, const string& v) {
    s.setMessages(v);
    return 1;
}

// The time is handed to the field table as int64_t, so its form there does not depend on the width
// of time_t.
int64_t Step::considered_value(Step& s) { return s.consideredAt(); }

int Step::set_considered_value(Step& s, const int64_t& v) {
    s.consideredAt(static_cast<time_t>(v));
    return 1;
}

int64_t Step::estimated_value(Step& s) { return s.estimatedStartTime(); }

int Step::set_estimated_value(Step& s, const int64_t& v) {
    s.estimatedStartTime(static_cast<time_t>(v));
    return 1;
}

// ---- other members -------------------------------------------------------------

void Step::addToQueue(JobQueue& q) { q.store(this); }

// The cluster list has no entry in the field table, so its number is caught here before the base
// class looks it up. It is decoded into the existing clusters member; a failure is reported under
// the field's name and answers 0.
int Step::decode(QX_Specification spec, QxStream& s) {
    if (static_cast<int>(spec) != kClusterList) return Routed::decode(spec, s);
    if (model::route_nested(s, &clusters)) return 1;
    model::report_refused(type_name(), "ClusterList", kClusterList);
    return 0;
}

int Step::getFromQueue(JobQueue& q) { return q.fetch(this); }

// Applies only when a data staging flag, inbound or outbound, is set; other steps keep their
// exit_status. It copies completion_code as it stands, so that must be set beforehand.
void Step::setExitCodeForDstgSteps() {
    if (step_vars_ && (step_vars_->flags & (SV_DSTG_INBOUND | SV_DSTG_OUTBOUND))) exit_status = completion_code;
}

// Makes machine_status name each machine of the nodes once, in the order of first mention: nodes
// with a, b and b, c give a, b, c. The given state goes only to machines that are new to the list.
// It walks the nodes and rewrites the list, so the caller must hold the step for write.
void Step::refreshMachineList(int state) {
    // Reused from call to call: every start made a vector here. Nothing
    // below calls back into this function.
    static thread_local std::vector<const string*> names;
    static thread_local SeenSet<std::string_view> seen;
    // Both containers refer to strings inside the nodes' machine usages, and what is left from an
    // earlier call may point to strings that are gone. They must be emptied before anything is
    // looked up.
    names.clear();
    seen.clear();
    UiLink<Node>* nc = nullptr;
    for (Node* n = nodes.next(nc); n; n = nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        // Only the first insert of a name succeeds, so a machine used by several nodes is taken
        // once.
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc))
            if (seen.insert(u->machine_name.view())) names.push_back(&u->machine_name);
    }
    // A list that names these machines in this order already is what the
    // rebuild would make (each machine keeps its state): a state change of a
    // placed step leaves it as it is.
    size_t same = 0;
    const auto* c = machine_status.associations().first_link();
    // A link that lacks a part stops the comparison with c not null, which leads to a rebuild
    // without that link.
    for (; c && same < names.size(); c = c->next, ++same)
        if (!c->elem || !c->elem->object || !c->elem->attribute || c->elem->object->name != *names[same]) break;
    // Both sides must run out together. A list of a, b against the names a, b, c ends with c null
    // but same at 2 of 3, so it is rebuilt.
    if (c == nullptr && same == names.size()) return;
    // A step placed for the first time (every start) has no states to keep:
    // its list is made in place, not made aside and copied. The names are
    // distinct, so none is looked for first.
    if (machine_status.associations().first_link() == nullptr) {
        for (const string* name : names) machine_status.append(*name, state);
        return;
    }
    // Rebuilt in node order; a machine still named keeps its state.
    std::unordered_map<std::string_view, int> kept;
    // emplace leaves an existing entry alone, so for a machine listed twice the first state
    // counts.
    for (auto* k = machine_status.associations().first_link(); k; k = k->next)
        if (k->elem && k->elem->object && k->elem->attribute)
            kept.emplace(k->elem->object->name.view(), k->elem->attribute->state);
    MachineStatusList fresh;
    for (const string* name : names) {
        auto old = kept.find(name->view());
        // With b kept as RUNNING and the call made with STARTING, the names b, c give b RUNNING
        // and c STARTING. A machine no longer named is simply not carried over.
        fresh.append(*name, old != kept.end() ? old->second : state);
    }
    // Emptied only now, because the keys of kept are views of names held by these pairs, and the
    // loop above had to look them up first.
    machine_status.clear_pairs();
    // Moved over in the order of fresh, which is the node order that the comparison at the top
    // expects on the next call.
    for (auto* k = fresh.associations().first_link(); k; k = k->next)
        if (k->elem) machine_status.insert_last(k->elem->object, k->elem->attribute);
}

model::Fields<Step> Step::fields() {
    using S = Step;
    // Built once, on the first call, and shared by all steps, so an entry holds member pointers
    // and functions but nothing of a single step. Further template arguments are bounds on the
    // value: number has a lower bound of 0, and node_usage must lie from 0 to 4.
    static const model::Field<S> k[] = {
        model::custom<S>(
            kStepVars, "StepVars", [](S& s, QxStream& st) { return model::route_nested(st, s.stepVars()); },
            [](S& s) -> Element* { return s.stepVars(); }),
        model::value<&S::id>(kId, "Id"),
        model::value<&S::name>(kName, "Name"),
        model::value<&S::number, 0>(kNumber, "Number"),
        model::value<&S::state>(kState, "State"),
        model::value<&S::prev_state>(kPrevState, "PrevState"),
        model::value<&S::state_change_time>(kStateChangeTime, "StateChangeTime"),
        model::value<&S::reported_state>(kReportedState, "ReportedState"),
        model::value<&S::flags>(kFlags, "Flags"),
        model::value<&S::eligibility_time>(kEligibilityTime, "EligibilityTime"),
        [] {
            // Starts from the ordinary entry and replaces only its write function, so a decode
            // still stores into dispatch_time.
            model::Field<S> f = model::value<&S::dispatch_time>(kDispatchTime, "DispatchTime");
            // The value sent is asked for per stream, and goes out as the int that dispatchTimeFor
            // returns.
            f.write = [](S& t, QxStream& st) { return model::value_traits<int>::write(st, t.dispatchTimeFor(st)); };
            return f;
        }(),
        model::value<&S::completion_date>(kCompletionDate, "CompletionDate"),
        model::value<&S::completion_code>(kCompletionCode, "CompletionCode"),
        model::value<&S::job_key, -1>(kJobKey, "JobKey"),
        model::value<&S::accounting_key>(kAccountingKey, "AccountingKey"),
        model::value<&S::user_hold_time, 0>(kUserHoldTime, "UserHoldTime"),
        model::value<&S::hold_start_time>(kHoldStartTime, "HoldStartTime"),
        model::value<&S::mode, SERIAL, TORRIX>(kMode, "Mode"),
        model::value<&S::node_usage, 0, 4>(kNodeUsage, "NodeUsage"),
        model::value<&S::dependency>(kDependency, "Dependency"),
        model::value<&S::task_geometry>(kTaskGeometry, "TaskGeometry"),
        model::value<&S::task_geometry_indicator>(kTaskGeometryIndicator, "TaskGeometryIndicator"),
        model::value<&S::dependency_count, 0>(kDependencyCount, "DependencyCount"),
        model::value<&S::sysprio>(kSysprio, "Sysprio"),
        model::value<&S::prev_sysprio>(kPrevSysprio, "PrevSysprio"),
        model::value<&S::computed_sysprio>(kComputedSysprio, "ComputedSysprio"),
        model::value<&S::user_sysprio>(kUserSysprio, "UserSysprio"),
        model::value<&S::group_sysprio>(kGroupSysprio, "GroupSysprio"),
        model::value<&S::class_sysprio>(kClassSysprio, "ClassSysprio"),
        model::value<&S::queue_sysprio>(kQueueSysprio, "QueueSysprio"),
        model::value<&S::prev_queue_sysprio>(kPrevQueueSysprio, "PrevQueueSysprio"),
        model::value<&S::prio>(kPrio, "Prio"),
        model::accessor<S, string, &S::messages_value, &S::set_messages_value>(kMessages, "Messages"),
        model::accessor<S, int64_t, &S::considered_value, &S::set_considered_value>(kConsideredAt, "ConsideredAt"),
        model::accessor<S, int64_t, &S::estimated_value, &S::set_estimated_value>(kEstimatedStartTime,
                                                                                  "EstimatedStartTime"),
        model::value<&S::preempt_time>(kPreemptTime, "PreemptTime"),
        model::value<&S::wall_clock_used, 0>(kWallClockUsed, "WallClockUsed"),
        model::value<&S::top_dog>(kTopDog, "TopDog"),
        model::value<&S::machine_names>(kMachines, "Machines"),
        model::value<&S::preempt_wait_list>(kPreemptWaitList, "PreemptWaitList"),
        model::value<&S::oldest_version>(kOldestVersion, "OldestVersion"),
        model::value<&S::interrupt_time1>(kInterruptTime1, "InterruptTime1"),
        model::value<&S::interrupt_time2>(kInterruptTime2, "InterruptTime2"),
        model::value<&S::wallclock_mode>(kWallClockMode, "WallClockMode"),
        model::value<&S::wallclock_time>(kWallClockTime, "WallClockTime"),
        model::value<&S::reservation_id>(kReservationId, "ReservationId"),
        model::value<&S::requested_reservation_id>(kRequestedReservationId, "RequestedReservationId"),
        model::value<&S::binding_method>(kBindingMethod, "BindingMethod"),
        model::value<&S::preemptable>(kPreemptable, "Preemptable"),
        model::value<&S::rset_support_type>(kRSetSupportType, "RSetSupportType"),
        model::value<&S::rset_name>(kRSetName, "RSetName"),
        model::value<&S::mcm_affinity1>(kMcmAffinity1, "McmAffinity1"),
        model::value<&S::mcm_affinity2>(kMcmAffinity2, "McmAffinity2"),
        model::value<&S::mcm_affinity3>(kMcmAffinity3, "McmAffinity3"),
        model::nested<&S::pcore_req>(kPCoreReq, "PCoreReq"),
        model::value<&S::cpus_per_core, 0>(kCpusPerCore, "CpusPerCore"),
        model::value<&S::parallel_threads, 0>(kParallelThreads, "ParallelThreads"),
        model::value<&S::preemption_initiator>(kPreemptionInitiator, "PreemptionInitiator"),
        model::value<&S::calvex_job_id>(kCalvexJobId, "CalvexJobId"),
        model::value<&S::vip>(kVip, "Vip"),
        model::value<&S::fanout, 0>(kFanout, "Fanout"),
        model::value<&S::ckpt_start_time>(kCkptStartTime, "CkptStartTime"),
        model::value<&S::good_ckpt_time>(kGoodCkptTime, "GoodCkptTime"),
        model::value<&S::ckpt_elapsed_time>(kCkptElapsedTime, "CkptElapsedTime"),
        model::value<&S::failed_ckpt_time>(kFailedCkptTime, "FailedCkptTime"),
        model::value<&S::ckpt_accum_time>(kCkptAccumTime, "CkptAccumTime"),
        model::value<&S::ckpt_in_progress>(kCkptInProgress, "CkptInProgress"),
        model::value<&S::host_list>(kHostList, "HostList"),
        model::value<&S::disk_req, 0>(kDiskReq, "DiskReq"),
        model::value<&S::staging_dependency>(kStagingDependency, "StagingDependency"),
        model::value<&S::tracker>(kTracker, "Tracker"),
        model::value<&S::tracker_args>(kTrackerArgs, "TrackerArgs"),
        model::value<&S::umask>(kUmask, "Umask"),
        model::private_value<&S::user_script>(kUserScript, "UserScript"),
        model::value<&S::prolog>(kProlog, "Prolog"),
        model::value<&S::epilog>(kEpilog, "Epilog"),
        model::value<&S::recurring>(kRecurring, "Recurring"),
        model::value<&S::preempt_count, 0>(kPreemptCount, "PreemptCount"),
        model::value<&S::preempted_by>(kPreemptedBy, "PreemptedBy"),
        model::value<&S::exit_status>(kExitStatus, "ExitStatus"),
        model::list<&S::nodes>(kNodes, "Nodes"),
        model::list<&S::adapter_reqs>(kAdapterReqs, "AdapterReqs"),
        model::nested<&S::network_usages>(kNetworkUsages, "NetworkUsages"),
        model::value<&S::window_holder_id>(kWindowHolderId, "WindowHolderId"),
        model::value<&S::waiting_steps>(kWaitingSteps, "WaitingSteps"),
        model::value<&S::step_rusage>(kStepRusage, "StepRusage"),
        model::nested<&S::machine_status>(kMachineStatus, "MachineStatus"),
        model::list<&S::dstg_resource_reqs>(kDstgResourceReqs, "DstgResourceReqs"),
        model::value<&S::preemption_history>(kPreemptionHistory, "PreemptionHistory"),
        model::value<&S::wzd_host>(kWzdHost, "WzdHost"),
        model::value<&S::wzd_adapter_name>(kWzdAdapterName, "WzdAdapterName"),
        model::value<&S::wzd_adapter_address>(kWzdAdapterAddress, "WzdAdapterAddress"),
        model::value<&S::wzd_network>(kWzdNetwork, "WzdNetwork"),
        model::value<&S::zb_partition_id>(kZbPartitionId, "ZbPartitionId"),
    };
    return k;
}
