// The modify request: one change of one step checked whole, applied under the queue lock, answered, sent on.
#include "cm/requests/ModifyRequest.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "api/JobFileValues.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/cycle/Scheduler.h"
#include "cm/cycle/ThreadQueues.h"
#include "cm/limits/UserRec.h"
#include "cm/base/CallerHolds.h"
#include "cm/steps/StepLookup.h"
#include "cm/steps/cmJob.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "cm/steps/cmStepSupport.h"
#include "cm/requests/ModifySupport.h"
#include "cm/requests/StepNotifications.h"
#include "config/ClusterConfig.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "config/Stanza.h"
#include "job/cluster/ModifyParms.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/Resource.h"
#include "job/step/Job.h"
#include "job/step/Node.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "stream/AnswerCodes.h"
#include "stream/ArrayElement.h"
#include "stream/Element.h"
#include "stream/PeerVersion.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"
#include "thread/LockGuard.h"
#include "util/CString.h"

using jobfile::Shape;
using jobfile::read_shape;

using namespace modify_support;

namespace {

// Given to the guards and lookups as the caller's name, but it also opens several change_torrix
// refusal texts, so a client may see this string; altering it alters those answers.
const char* const kFn = "virtual void ModifyJobInboundTransaction::do_command()";
constexpr int kClassStanza = 2;
// A limit at or above this counts as unlimited. Both the idle and the running path leave such a
// limit as it stands instead of adding to it.
constexpr int64_t kUnlimited = INT_MAX;

// Indexed by the request type itself, so the order must follow the type numbers, with entry 0 for
// a number out of range. A new type needs its name here at the matching position.
const char* const kTypeNames[] = {
    "UNKNOWN", "CONSUMABLE_CPUS", "CONSUMABLE_MEMORY", "WCLIMIT_ADD_MIN", "JOB_CLASS", "ACCOUNT_NO",
    "PREEMPTABLE", "SYSPRIO", "ZB_SIZE", "ZB_SHAPE", "ZB_CONNECTION", "ZB_PARTITION", "ZB_ROTATE",
    "ZB_REQUIREMENTS", "RESOURCES", "NODE_RESOURCES", "CLUSTER_OPTION", "DSTG_RESOURCES",
    "ZB_PARTITION_TYPE", "ZB_USER_LIST", "STARTDATE", "WALL_CLOCK_LIMIT",
};

// Types that change() grants only when check_permission returns 2. The others need just a nonzero
// result.
bool admin_type(int t) {
    return t == WCLIMIT_ADD_MIN || t == PREEMPTABLE || t == SYSPRIO || t == STARTDATE || t == WALL_CLOCK_LIMIT;
}
// The range test relies on the numbers from ZB_SIZE to ZB_REQUIREMENTS being consecutive and all
// of this kind. The two types numbered outside that run are named one by one.
bool torrix_type(int t) {
    return (t >= ZB_SIZE && t <= ZB_REQUIREMENTS) || t == ZB_PARTITION_TYPE || t == ZB_USER_LIST;
}
// Types refused with kModifyScaleAcross on a scale-across step, whatever its state. The top dog
// test in change() is wider: it refuses every type.
bool scale_across_checked(int t) {
    return t == CONSUMABLE_CPUS || t == CONSUMABLE_MEMORY || t == WCLIMIT_ADD_MIN || t == ACCOUNT_NO ||
           t == PREEMPTABLE || t == RESOURCES || t == NODE_RESOURCES || t == WALL_CLOCK_LIMIT;
}
// States in which change() refuses any type. check_step keeps a list of its own that is not the
// same: it has NOTRUN but neither COMPLETE_PENDING nor TERMINATED, so a new state has to be
// weighed for both.
bool terminating(int state) {
    return state == Step::COMPLETE_PENDING || state == Step::REMOVE_PENDING || state == Step::COMPLETED ||
           state == Step::REMOVED || state == Step::CANCELED || state == Step::TERMINATED;
}
// Gives "" rather than null when the job or its credential is absent, so callers can compare and
// print it freely. The pointer belongs to the credential and must not outlive it.
const char* owner_name(cmStep* s) {
    Job* j = s->job();
    return j && j->credential ? j->credential->uname.c_str() : "";
}

bool in_names(const std::vector<string>& v, const char* name) {
    for (const string& n : v)
        if (strcmpx(n.c_str(), name) == 0) return true;
    return false;
}
// A class stanza admits a name when its include list is empty or names it,
// and its exclude list does not.
bool class_admits(const Stanza& s, const char* include, const char* exclude, const char* name) {
    const std::vector<string>& in = s.get_list(include);
    // With include {a, b} and exclude {b}, a passes, b falls to the exclude list and c to the
    // include list. With an empty include list and the same exclude list, both a and c pass.
    if (!in.empty() && !in_names(in, name)) return false;
    return !in_names(s.get_list(exclude), name);
}

// Whether a machine (or machine group) stanza lists the class among its initiators.
bool offered_by_a_machine(const char* name) {
    // The shared pointer is kept for the whole scan, so the configuration being walked stays alive
    // even if another one takes its place meanwhile.
    std::shared_ptr<const ClusterConfig> cfg = QxConfig::this_cluster ? QxConfig::this_cluster->config() : nullptr;
    if (!cfg) return false;
    for (StanzaKind kind : {StanzaKind::Machine, StanzaKind::MachineGroup})
        for (const string& m : cfg->stanza_names(kind)) {
            StanzaRef st = cfg->find_stanza(m.c_str(), kind, kFn);
            // A listed name whose stanza cannot be fetched is passed over; the remaining names can
            // still offer the class.
            if (!st) continue;
            for (const ClassCount& c : st->get_class_counts("class"))
                if (strcmpx(c.name.c_str(), name) == 0) return true;
        }
    return false;
}

// Takes an idle step out of its queues and class trees before a change of
// what orders it; requeue puts it back. Caller holds "Update Queues" and
// the step's write lock.
void take_out(cmStep* step) {
    holds::queues_and_step(step, __PRETTY_FUNCTION__);
    ProcessView::current()->dequeueStep(step);
    step->removeFromClassQueues();
    // HELD_MASK is cleared only for a step without QUEUED_STEP. change_class makes the same
    // distinction, but there a step with the flag also goes through unqueueStep.
    if ((step->step_flags & cmStep::QUEUED_STEP) == 0) step->flags &= ~cmStep::HELD_MASK;
}
// Undoes take_out once the new value is in place: the step is filed under its user, then queued,
// and a negotiation is asked for. do_command looks at negotiationWanted after its locks are gone
// and taps the thread then.
void requeue(cmStep* step) {
    ProcessView* c = ProcessView::current();
    c->addToUser(step);
    c->enqueueStep(step);
    c->requestNegotiation();
}

// Which wall-clock queues held a step. A queue is ordered by the end times,
// so a step leaves both before either time moves and returns to each it was in.
struct WallClockEntries {
    bool hard = false;
    bool soft = false;
};
// Takes the step out of both queues and remembers which of them really held it; a nonzero dequeue
// result means it was there. The result must reach return_queues, or a queued step would be lost
// from its queue.
WallClockEntries leave_queues(cmStep* step) {
    WallClockEntries w;
    ProcessView* c = ProcessView::current();
    w.hard = c->wallClockHardQueue().dequeue(step) != 0;
    w.soft = c->wallClockSoftQueue().dequeue(step) != 0;
    return w;
}
// Files the step only where leave_queues found it, so a step that was in neither queue does not
// enter one here. Call it after the end times have moved, since they decide the position.
void return_queues(cmStep* step, const WallClockEntries& w) {
    ProcessView* c = ProcessView::current();
    if (w.hard) c->wallClockHardQueue().enqueue(step);
    if (w.soft) c->wallClockSoftQueue().enqueue(step);
}
// End times are 32-bit: a saturated limit moves them to the end of time.
int clamp_delta(int64_t d) { return d > INT_MAX ? INT_MAX : (d < 0 ? 0 : static_cast<int>(d)); }

}  // namespace

// Any number outside 1 to WALL_CLOCK_LIMIT reads the "UNKNOWN" entry, so the table is not indexed
// past its ends, even for a type that has not been checked yet.
const char* modify_type_name(int type) { return type >= 1 && type <= WALL_CLOCK_LIMIT ? kTypeNames[type] : kTypeNames[0]; }

ModifyJobInboundTransaction::ModifyJobInboundTransaction(QxStream& s, Machine* peer) : UserCommand(s, peer) {}

// parms_ is still owned here unless do_command handed it to the outbound transaction, which leaves
// null behind and makes the delete harmless. The negotiator is tapped for refused and unreadable
// requests too, as long as there is a process view.
ModifyJobInboundTransaction::~ModifyJobInboundTransaction() {
    delete parms_;
    if (ProcessView* c = ProcessView::current()) c->tapNegotiator();
}

// Returns 1 when the user may change the step and its state allows it, else 0. do_command does not
// come through here: it relies on the checks in change(), which answer with specific codes.
int ModifyJobInboundTransaction::check_step(cmStep* step) {
    // Set before the checks, so a step that exists but is then refused still counts as found.
    job_found = 1;
    if (check_permission(user_name.c_str(), step) == 0) {
        dprintfx(D_ALWAYS, 0, "User %s cannot change execution factor of step %s\n", user_name.c_str(), step->id.c_str());
        return 0;
    }
    switch (step->state) {
    case Step::REMOVE_PENDING: case Step::COMPLETED: case Step::REMOVED: case Step::CANCELED: case Step::NOTRUN:
        dprintfx(D_ALWAYS, 0, "Step %s is completed or removed\n", step->id.c_str());
        return 0;
    default: return 1;
    }
}

// The refusal answer, in wire order: -1 as a record of its own, then the codes, the step ids and,
// for newer peers, the texts, closed by a second end of record. The -1 is what sets it apart from
// the single 0 of answer_success. The client reads in this order, so nothing may be moved or left
// out.
void ModifyJobInboundTransaction::send_ack_vector() {
    if (stream == nullptr) {
        status = 0;
        return;
    }
    QxStream& s = *stream;
    s.encode();
    int minus_one = -1;
    if (!s.route(minus_one) || !s.endofrecord(1)) {
        dprintfx(D_ALWAYS, 0, "ModifyJob: Cannot send ack(-1) to qxmodify command.\n");
        status = 0;
        return;
    }
    // Sends one array and releases it whether or not the routing worked, so no path leaks the
    // element. A null element counts as a failure and is logged like one.
    auto send = [&](Element* e, const char* failure) {
        int ok = e != nullptr && Element::route_encode(s, e);
        if (e) e->deallocate();
        if (!ok) dprintfx(D_ALWAYS, 0, "%s", failure);
        return ok;
    };
    SimpleVector<int> codes(0, 5);
    for (int i = 0; i < return_codes.size(); ++i) codes.insert(return_codes[i]);
    SimpleVector<string> ids(0, 5), texts(0, 5);
    for (int i = 0; i < reply_steps.size(); ++i) ids.insert(reply_steps[i]);
    for (int i = 0; i < messages.size(); ++i) texts.insert(messages[i]);
    int version = remoteVersion();
    // A peer that gave no version is treated as current, and therefore also gets the message
    // texts.
    if (version == kNoPeerVersion) version = kCurrentProtocolVersion;
    // The && stops at the first failure: the second array is then not even allocated, and the
    // texts and the end of record are skipped as well.
    int ok = send(Element::allocate_array(QX_INTEGER, codes), "ModifyJob: Cannot send vector of acks to qxmodify command.\n") &&
             send(Element::allocate_array(QX_STRING, ids), "ModifyJob: Cannot send vector of stepids to qxmodify command.\n");
    // A peer at version 149 or below gets two arrays and then the end of record; a third array
    // would be data it does not expect.
    if (ok && version > 149)
        ok = send(Element::allocate_array(QX_STRING, texts),
                  "ModifyJob: Cannot send vector of error messages to qxmodify command.\n");
    // The assignment inside the test is deliberate: ok takes the result of the end of record,
    // which becomes the status below.
    if (ok && !(ok = s.endofrecord(1))) dprintfx(D_ALWAYS, 0, "ModifyJob: Cannot send end of record\n");
    status = ok;
}

// The success answer is a single 0 in one record, with no arrays after it, even when the request
// was valid but changed nothing.
void ModifyJobInboundTransaction::answer_success() {
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    int zero = 0;
    status = stream->route(zero) && stream->endofrecord(1);
}

// Records a refusal for send_ack_vector and returns an empty Outcome, which do_command reads as
// not applied. Code and name are added together, but a text only when there is one, so the texts
// cannot be matched to the codes by position. `who` need not be a step id: change_class passes a
// group or user name.
ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::refuse(int code, const char* who,
                                                                         const std::string& message) {
    return_codes.insert(code);
    reply_steps.insert(string(who));
    if (!message.empty()) messages.insert(string(message.c_str()));
    return Outcome{};
}

// Runs in fixed stages: read the parameters, find the requester and the step, change the step
// under both locks, answer with the locks released, then pass the change on to the schedd. A
// request that cannot be read or has an unknown type ends with status 0 and no answer; an unknown
// step is answered with a refusal.
void ModifyJobInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, 0, "Got Modify command\n");
    dprintfx(0, D2_TRANSACTION, "@@@ ModifyJob\n");
    Element* e = nullptr;
    bool ok = stream != nullptr;
    if (ok) {
        stream->decode();
        ok = Element::route_decode(*stream, e) != 0;
    }
    parms_ = dynamic_cast<QxModifyParms*>(e);
    // An element of another type was decoded: the cast gave null, so the destructor would never
    // free it and it has to be disposed of here.
    if (parms_ == nullptr && e) Element::dispose(e);
    // The name as the client sent it, copied before initialize_for_usercommand works on the
    // parameters, and handed to identify_requester further down.
    string claimed = parms_ ? parms_->user_name : string();
    // The null test must come before the call, which dereferences parms_.
    if (!ok || parms_ == nullptr || initialize_for_usercommand(*parms_) == 0) {
        dprintfx(D_ALWAYS, 0, "Error found processing Modify command\n");
        status = 0;
        return;
    }
    // Only the first entry names the change. An empty list gives 0, which the range check below
    // turns away.
    type_ = parms_->types.size() > 0 ? parms_->types[0] : 0;
    // change() depends on this check: its default case sends whatever it does not name to
    // change_torrix. A type numbered above WALL_CLOCK_LIMIT would need this bound, kTypeNames and
    // modify_type_name extended together.
    if (type_ < CONSUMABLE_CPUS || type_ > WALL_CLOCK_LIMIT) {
        dprintfx(D_ALWAYS, 0, "Unknown modify command type\n");
        status = 0;
        return;
    }
    identify_requester(claimed.c_str());
    step_list = parms_->steps;
    // One request changes one step: further ids in the list are not looked at here.
    step_id_ = step_list.size() > 0 ? step_list[0] : string();
    dprintfx(D_ALWAYS, 0, "User %s requested to modify step %s\n", user_name.c_str(), step_id_.c_str());
    ProcessView* c = ProcessView::current();
    // This reference keeps the step alive after the locks are released, through the answer and the
    // hand-over to the schedd queue.
    Ref<cmStep> held;
    // Without a process view the reference stays empty, and the request is answered as if the step
    // did not exist.
    if (c) held = lookup_step(c->steps(), step_id_, kFn);
    cmStep* step = held.get();
    if (step == nullptr) {
        dprintfx(D_ALWAYS, 0, "Step %s does not exist\n", step_id_.c_str());
        refuse(kModifyNoSuchStep, step_id_.c_str());
        send_ack_vector();
        return;
    }
    dprintfx(D_QUEUES | D_TREES, 0, "User %s requested to modify %s of step %s\n", user_name.c_str(),
             modify_type_name(type_), step_id_.c_str());

    Outcome r;
    Ref<cmJob> job;
    {
        // The queue lock is taken before the step's lock. Code that needs both must keep this
        // order, or two threads could each wait for the lock the other holds.
        UpdateQueuesGuard q("ModifyCommand::do_command");
        StepWriteGuard g(step, kFn, __LINE__);
        r = change(step);
        // The queue lock goes first, as soon as the change is complete. The step's lock stays a
        // little longer because cm_job is read under it.
        q.unlock();
        if (r.applied) {
            if (step->cm_job.get() == nullptr) QX_EXCEPT("cm_job != __null");
            // A reference of its own keeps the job alive once the step's lock is gone, until the
            // transaction for the schedd has been queued.
            job = Ref<cmJob>(step->cm_job.get(), kFn);
        }
        g.unlock();
    }
    // The answer goes out with no lock held: a slow client stalls nobody.
    if (r.applied)
        answer_success();
    else
        send_ack_vector();
    // A request can succeed without anything to pass on, such as a cluster option equal to the
    // current one; the client then gets its 0 and the schedd hears nothing.
    if (r.applied && r.forward) {
        auto* t = new ModifyJobOutboundTransaction(step, parms_);
        // The outbound transaction now owns the parameters and deletes them in its destructor.
        // Without this null, the destructor of this object would delete them a second time.
        parms_ = nullptr;
        t->set_origin(3, 2);
        queue_to_schedd(step, t);
    }
    job.reset();
    held.reset();
    if (c && c->negotiationWanted()) {
        dprintfx(D_ALWAYS, 0, "Tapping the negotiator thread.\n");
        c->tapNegotiator();
    }
}

// Checks run in a fixed order (step kind, permission, state, attribute) and, up to the state
// check, the first failure is the answer: a stranger asking to change a completed step hears about
// permission, not about the state. Only after all of them does one change_ method write to the
// step. In the Outcome, the first value says the request succeeded, the second that the schedd
// must be told.
ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::change(cmStep* step) {
    holds::queues_and_step(step, __PRETTY_FUNCTION__);
    const char* id = step->id.c_str();
    StepVars* v = step->stepVars();
    const char* type_name = modify_type_name(type_);
    // Step kinds.
    if (data_staging(v) && type_ == RESOURCES)
        return refuse(kModifyResourcesRefused, id, string::format("%s: 2512-213 Cannot modify the %s keyword for data stage step %s.\n",
                                              "qxmodify", "resources", id).c_str());
    if (!data_staging(v) && type_ == DSTG_RESOURCES)
        return refuse(kModifyResourcesRefused, id, string::format("%s: 2513-214 Cannot modify the \"dstg_resources\" keyword for step %s.\n",
                                              "qxmodify", id).c_str());
    if (cmstep::is_scale_across(step) && step->top_dog_rec != nullptr) {
        dprintfx(D_ALWAYS, 0, "Can not modify scale-across top dog %s.\n", id);
        return refuse(kModifyScaleAcrossTopDog, id);
    }
    // Permission.
    const int perm = check_permission(user_name.c_str(), step);
    int denied = 0;
    // For these types the administrator test comes first, so the owner and a stranger both get
    // kModifyNotAdministrator. kModifyNotOwner is left for the other types.
    if (admin_type(type_) && perm != 2) {
        dprintfx(D_QUEUES, 0, "User %s is not a QX administrator.\n", user_name.c_str());
        denied = kModifyNotAdministrator;
    } else if (perm == 0) {
        dprintfx(D_QUEUES, 0, "User %s is not the step owner.\n", user_name.c_str());
        denied = kModifyNotOwner;
    }
    if (denied) {
        dprintfx(D_ALWAYS, 0, "User %s cannot change %s of step %s\n", user_name.c_str(), type_name, id);
        return refuse(denied, id);
    }
    dprintfx(D_QUEUES, 0, "%s: Passed permission check.\n", kFn);
    // State.
    if (terminating(step->state)) {
        dprintfx(D_QUEUES, 0, "Step %s is in a terminating state.\n", id);
        return refuse(kModifyTerminating, id);
    }
    // There are three state rules. Wall-clock changes need a running-like or idle-like step; CPUs,
    // memory, preemptability and system priority are accepted in any state that got past the
    // terminating check; everything else needs an idle-like step.
    if (type_ == WCLIMIT_ADD_MIN || type_ == WALL_CLOCK_LIMIT) {
        if (modify_running_like(step->state))
            dprintfx(D_QUEUES, 0, "Step %s is in a running-like state.\n", id);
        else if (idle_like(step->state))
            dprintfx(D_QUEUES, 0, "Step %s is in a idle-like state.\n", id);
        else {
            dprintfx(D_QUEUES, 0, "Step %s is in a neither running-like nor idle-like state.\n", id);
            return refuse(kModifyNotRunningNorIdle, id);
        }
    } else if (type_ != CONSUMABLE_CPUS && type_ != CONSUMABLE_MEMORY && type_ != PREEMPTABLE && type_ != SYSPRIO &&
               !idle_like(step->state)) {
        dprintfx(D_QUEUES, 0, "Step %s is not in an idle-like state.\n", id);
        return refuse(kModifyNotIdle, id);
    }
    // Attributes.
    int code = 0;
    // The tests from here to the return do not stop at the first hit: a later one replaces the
    // code. A CONSUMABLE_CPUS change on a running scale-across step with a resource set is
    // therefore answered with kModifyAffinityConsumables, not kModifyScaleAcross.
    if (scale_across_checked(type_) && cmstep::is_scale_across(step)) {
        dprintfx(D_ALWAYS, 0, "This attribute can not be modified for scale across step %s\n", id);
        code = kModifyScaleAcross;
    }
    if ((type_ == CONSUMABLE_CPUS || type_ == CONSUMABLE_MEMORY) && modify_running_like(step->state)) {
        // Used for the trace only; the decision below rests on rset_name alone. A step without a
        // schedd machine is traced as 0.
        const int machine_kind = step->schedd_machine ? step->schedd_machine->rset_support_type : 0;
        dprintfx(D_ALWAYS, 0, "RSet in step %d.\n", step->rset_support_type);
        dprintfx(D_ALWAYS, 0, "RSet in machine %d.\n", machine_kind);
        // A running step bound to a resource set keeps its CPUs where they are.
        if (!step->rset_name.empty()) {
            dprintfx(D_ALWAYS, 0, "Affinity is not supported.\n");
            dprintfx(D_ALWAYS, 0, "This attribute can not be modified for affinity step %s\n", id);
            code = kModifyAffinityConsumables;
        }
    }
    if (torrix_type(type_) && !step->isTorrix()) {
        dprintfx(D_ALWAYS, 0, "Torrix job attributes can not be modified for non torrix step %s\n", id);
        code = kModifyNotTorrix;
    }
    if (code) return refuse(code, id);
    dprintfx(D_QUEUES, 0, "%s: Passed step state check.\n", kFn);
    // A named partition brings its own connection, rotation and requirements, so these cannot be
    // set beside it. Setting ZB_SIZE or ZB_SHAPE drops the partition name, after which these three
    // types are accepted again.
    if ((type_ == ZB_CONNECTION || type_ == ZB_ROTATE || type_ == ZB_REQUIREMENTS) && v && !v->zb_partition.empty()) {
        dprintfx(D_ALWAYS, 0,
                 "Torrix job attributes ZB_CONNECTION, ZB_ROTATE, or ZB_REQUIREMENTS can not be modified for step %s "
                 "because ZB_PARTITION is set.\n", id);
        return refuse(kModifyNamesPartition, id);
    }
    // The change_ methods use the step variables without testing them, so this must stay ahead of
    // the switch.
    if (v == nullptr) return refuse(kModifyNoSuchStep, id);

    switch (type_) {
    case CONSUMABLE_CPUS:
    case CONSUMABLE_MEMORY: return change_consumable(step);
    case WCLIMIT_ADD_MIN:
    case WALL_CLOCK_LIMIT: return change_wall_clock(step);
    case JOB_CLASS: return change_class(step);
    // The account is stored as given, with no check of its value here. It does not touch the
    // queues, so the step is not refiled and no negotiation is requested.
    case ACCOUNT_NO: {
        std::string value = text_of(parms_->value(0));
        dprintfx(D_QUEUES, 0, "Modify ACCOUNT_NO to be %s\n", value.c_str());
        v->account = value.c_str();
        return Outcome{true, true};
    }
    case PREEMPTABLE: return change_preemptable(step);
    case SYSPRIO: return change_sysprio(step);
    case STARTDATE: return change_startdate(step);
    case RESOURCES:
    case NODE_RESOURCES:
    case DSTG_RESOURCES: return change_statement(step);
    case CLUSTER_OPTION: return change_cluster_option(step);
    // Given the range check in do_command, what arrives here is exactly the set torrix_type
    // accepts.
    default: return change_torrix(step);
    }
}

// Validates the new class against the step's group and owner, then takes the step out of
// everything filed by class, rewrites the class with the records and priority that hang on it, and
// files it again. All refusals come before the first dequeue, so a refused step stays where it
// was.
ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::change_class(cmStep* step) {
    const char* id = step->id.c_str();
    StepVars* v = step->stepVars();
    const std::string to = text_of(parms_->value(0));
    const std::string from = v->job_class.c_str();
    dprintfx(D_QUEUES, 0, "Modify JOB_CLASS to be %s\n", to.c_str());
    // Barred in both directions: a step can neither enter nor leave the data staging class this
    // way.
    if (from == "data_stage" || to == "data_stage") {
        dprintfx(D_ALWAYS, 0, "Class \"%s\" cannot be changed to \"%s\"\n", from.c_str(), to.c_str());
        return refuse(kModifyDataStageClass, id);
    }
    const char* user = owner_name(step);
    const char* group = v->group.c_str();
    // A class that a machine offers without a stanza of its own takes the
    // "default" class stanza's; a class defined nowhere is no class.
    StanzaRef stanza = QxConfig::find_stanza(to.c_str(), kClassStanza, kFn);
    if (!stanza && offered_by_a_machine(to.c_str())) stanza = QxConfig::get_stanza("default", kClassStanza, kFn);
    int code = 0;
    const char* who = id;
    // The group and user tests both run, and the user's result wins. A class defined nowhere has
    // no stanza and fails both, so it is answered with kModifyClassNotForUser and the user's name.
    if (!stanza || !class_admits(*stanza, "include_groups", "exclude_groups", group)) {
        dprintfx(D_ALWAYS, 0, "Class \"%s\" is not valid for group \"%s\".\n", to.c_str(), group);
        code = kModifyClassNotForGroup;
        who = group;
    }
    if (!stanza || !class_admits(*stanza, "include_users", "exclude_users", user)) {
        dprintfx(D_ALWAYS, 0, "Class \"%s\" is not valid for user \"%s\".\n", to.c_str(), user);
        code = kModifyClassNotForUser;
        who = user;
    }
    if (code) return refuse(code, who);

    ProcessView* c = ProcessView::current();
    // The states the queues refile through dequeue_step and enqueue_step; a
    // held or deferred step keeps its hold or start date across the change.
    if (step->state != Step::IDLE && step->state != Step::HOLD && step->state != Step::DEFERRED &&
        step->state != Step::NOTQUEUED) {
        dprintfx(D_QUEUES, 0, "Step %s is not in an idle-like state.\n", id);
        return refuse(kModifyNotIdle, id);
    }
    // Kept because class_user_rec is replaced below, while the limit check at the end is about the
    // class being left.
    AuxClassRec* old_cu = step->class_user_rec;
    // The step must leave the queues while it still carries the old class. If job_class were
    // changed first, the removal would look for it under a class it was never filed in.
    c->dequeueStep(step);
    step->removeFromClassQueues();
    if ((step->step_flags & cmStep::QUEUED_STEP) != 0)
        c->unqueueStep(step);
    else
        step->flags &= ~cmStep::HELD_MASK;
    v->job_class = to.c_str();
    {
        // Held just for the class lookup, and nested inside the queue and step locks that
        // do_command already holds.
        WriteGuard cp(c->classes().lock, kFn);
        step->class_rec = c->classes().do_get(const_cast<char*>(to.c_str()));
    }
    // The user's and the group's records for the class are found through class_rec, so it has to
    // be the new class's by now.
    if (step->user_rec && step->class_rec) step->class_user_rec = step->user_rec->get_uclass(step->class_rec);
    if (step->group_rec && step->class_rec) step->class_group_rec = step->group_rec->get_gclass(step->class_rec);
    // The stanza cannot be null here, because a missing one was refused above. The class priority
    // is stored before calculate_sysprio recomputes the step's.
    step->class_sysprio = stanza->get_int("priority");
    int sysprio = step->calculate_sysprio();
    // prev_sysprio moves only when the value really changes. With sysprio 50 and prev_sysprio 40,
    // a result of 50 leaves the 40 in place, while 60 makes prev_sysprio 50.
    if (sysprio != step->sysprio) {
        step->prev_sysprio = step->sysprio;
        step->sysprio = sysprio;
    }
    step->computed_sysprio = sysprio;
    c->addToUser(step);
    c->enqueueStep(step);
    // The step's departure may bring the user back below the queued limit of the old class. That
    // matters only if the limit had been reached, so at_limit is looked at first.
    if (old_cu && old_cu->at_limit && old_cu->test_maxqueued(1)) old_cu->check_maxqueued();
    c->requestNegotiation();
    step->remap_wanted = 1;
    return Outcome{true, true};
}

// Only 1 and 0 have an effect, and 0 only on a step that is preemptable now. Any other case leaves
// the step alone, yet is answered as a success and forwarded.
ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::change_preemptable(cmStep* step) {
    const char* id = step->id.c_str();
    StepVars* v = step->stepVars();
    int value = 0;
    int_of(parms_->value(0), value);
    if (value == 1) {
        if (data_staging(v)) {
            dprintfx(D_ALWAYS, 0, "Step %s cannot be made preemptable because it is data stage step\n", id);
            return refuse(kModifyNotPreemptable, id);
        }
        // Only a step with checkpointing switched off can be made preemptable; every other
        // checkpoint setting is refused.
        if (v->checkpoint != StepVars::CHECKPOINT_NO) {
            dprintfx(D_ALWAYS, 0, "Step %s cannot be made preemptable because it is checkpointable step\n", id);
            return refuse(kModifyNotPreemptable, id);
        }
        step->preemptable = 1;
    } else if (value == 0 && step->preemptable) {
        // A reservation preempts only preemptable steps: one that would run
        // into a reservation must stay preemptable.
        if (step->overlapWithReservation(0)) {
            dprintfx(D_ALWAYS, 0,
                     "Step %s can not be made non preemptable because overlaps with an existing reservation\n", id);
            // The test was made with 0 added seconds, on the step's run time as it stands;
            // change_wall_clock asks the same question with the extension added.
            return refuse(kModifyOverlapsReservation, id);
        }
        step->preemptable = 0;
    }
    return Outcome{true, true};
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::change_sysprio(cmStep* step) {
    int value = 0;
    int_of(parms_->value(0), value);
    dprintfx(D_QUEUES, 0, "Modify SYSPRIO to be a fixed value %d\n", value);
    // Only an idle step is refiled around the change. In any other state the priority is written
    // in place, and just the negotiation request follows.
    const bool queue = step->state == Step::IDLE;
    if (queue) take_out(step);
    if (value != step->sysprio) {
        step->prev_sysprio = step->sysprio;
        step->sysprio = value;
    }
    step->computed_sysprio = value;
    // Marks the priority as set by an administrator's request rather than by calculation; both
    // sysprio and computed_sysprio hold the requested value at this point.
    step->flags |= cmStep::SYSPRIO_FIXED;
    if (queue) requeue(step);
    ProcessView::current()->requestNegotiation();
    step->remap_wanted = 1;
    return Outcome{true, true};
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::change_startdate(cmStep* step) {
    int value = 0;
    int_of(parms_->value(0), value);
    StepVars* v = step->stepVars();
    dprintfx(D_QUEUES, 0, "Modify the startdate of step %s from %lld to %lld.\n", step->id.c_str(),
             static_cast<long long>(v->start_date), static_cast<long long>(value));
    // A deferred step waits for the date it had: it goes through the queues
    // again, to be Idle at once when the new date has passed.
    const bool queue = step->state == Step::IDLE || step->state == Step::DEFERRED;
    // The step leaves the queues with its old date and returns with the new one. In a state other
    // than Idle or Deferred the date is simply stored.
    if (queue) take_out(step);
    v->start_date = value;
    if (queue) requeue(step);
    ProcessView::current()->requestNegotiation();
    step->remap_wanted = 1;
    return Outcome{true, true};
}

// Each case checks its value before it writes, so a refusal leaves the step as it was. Size, shape
// and partition name are alternatives: setting one clears the other two. After ZB_SIZE 512, for
// example, the size is 512, the shape 0x0x0 and the partition name empty.
ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::change_torrix(cmStep* step) {
    const char* id = step->id.c_str();
    StepVars* v = step->stepVars();
    int n = 0;
    const std::string text = text_of(parms_->value(0));
    auto clear_partition = [&] {
        // Connection, rotation and requirements go back to their defaults only when a partition
        // name is being dropped. Without one they may be values the user asked for, and a new size
        // or shape must not wipe them out.
        if (!v->zb_partition.empty()) {
            v->zb_connection = 0;
            v->flags |= SV_ZB_ROTATE;
            v->zb_requirements = "";
        }
        v->zb_partition = "";
    };
    switch (type_) {
    case ZB_SIZE:
        if (!int_of(parms_->value(0), n) || n <= 0)
            return refuse(kModifyBadSize, id, string::format("%s: %d is not a valid value for ZB_SIZE.  ZB_SIZE value must be be "
                                                  "greater than zero.  Step %s ZB_SIZE will not be changed. \n",
                                                  kFn, n, id).c_str());
        v->zb_size = n;
        v->zb_shape = Size3D(0, 0, 0);
        clear_partition();
        break;
    case ZB_SHAPE: {
        Shape s;
        string why;
        if (!read_shape(text, s, why))
            return refuse(kModifyBadShape, id, string::format("%s: %s is not valid for ZB_SHAPE.  SHAPE must be specified as XxYxZ "
                                                  "where X, Y and Z are integers greater than zero.  Step will not be "
                                                  "changed. \n", kFn, text.c_str()).c_str());
        v->zb_shape = Size3D(s.x, s.y, s.z);
        v->zb_size = 0;
        clear_partition();
        break;
    }
    case ZB_CONNECTION:
        int_of(parms_->value(0), n);
        // The casts turn negative input into a large number, so -1 is refused along with 2 and
        // everything above 3.
        if (static_cast<unsigned>(n) != 0 && static_cast<unsigned>(n) != 1 && static_cast<unsigned>(n) != 3)
            return refuse(kModifyBadConnection, id, string::format("%s: %d is not a valid value for ZB_CONNECTION.  Valid values are %d "
                                                  "(TORUS), %d (MESH) and %d (PREFER_TORUS).  Step %s ZB_CONNECTION "
                                                  "will not be changed. \n", kFn, n, 1, 0, 3, id).c_str());
        v->zb_connection = n;
        break;
    case ZB_PARTITION:
        if (text.empty())
            return refuse(kModifyEmptyPartition, id, string::format("%s: Requested Torrix partition name cannot be set to an empty "
                                                  "string.  Step %s ZB_PARTITION will not be changed. \n", kFn, id).c_str());
        // Naming a partition overrides every other way to describe it, so size, shape, connection,
        // rotation and requirements are all reset. change() then refuses the last three for as
        // long as the name stands.
        v->zb_partition = text.c_str();
        v->zb_size = 0;
        v->zb_shape = Size3D(0, 0, 0);
        v->zb_connection = 0;
        v->flags |= SV_ZB_ROTATE;
        v->zb_requirements = "";
        break;
    case ZB_ROTATE:
        int_of(parms_->value(0), n);
        if (n)
            v->flags |= SV_ZB_ROTATE;
        else
            v->flags &= ~SV_ZB_ROTATE;
        break;
    case ZB_REQUIREMENTS:
        if (text.empty()) return refuse_empty(id);
        v->zb_requirements = text.c_str();
        break;
    case ZB_PARTITION_TYPE:
        int_of(parms_->value(0), n);
        // One unsigned comparison covers both ends of the range: 0 to 4 pass, and a negative
        // number becomes far larger than 4.
        if (static_cast<unsigned>(n) > 4)
            return refuse(kModifyBadConnection, id, string::format("%s: %d is not a valid value for ZB_PARTITION_TYPE.  Valid values are "
                                                  "%d (HPC), %d (HTC_SMP) ,%d (HTC_DUAL), %d (HTC_VN) and %d "
                                                  "(HTC_LINUX_SMP).  Step %s ZB_PARTITION_TYPE will not be changed. \n",
                                                  kFn, n, 0, 1, 2, 3, 4, id).c_str());
        v->zb_partition_mode = n;
        break;
    case ZB_USER_LIST: {
        if (text.empty()) return refuse_empty(id);
        // Built separately and then assigned, so the new list replaces the old one instead of
        // adding to it.
        Vector<string> users(0, 5);
        size_t p = 0;
        // Splits on blanks and tabs and skips empty pieces. For "u1", two blanks, "u2": the first
        // round takes 0 to 2, the second finds a blank at once at 3 and adds nothing, and the
        // third runs to the end at 6. p is then 7 and the loop stops.
        while (p < text.size()) {
            size_t q = text.find_first_of(" \t", p);
            if (q == std::string::npos) q = text.size();
            if (q > p) users.insert(string(text.substr(p, q - p).c_str()));
            p = q + 1;
        }
        v->zb_user_list = users;
        break;
    }
    default: break;
    }
    return Outcome{true, true};
}

// Records the step id alone, with neither code nor text, unlike refuse(). do_command still sees a
// request that was not applied and sends the ack vector.
ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::refuse_empty(const char* id) {
    reply_steps.insert(string(id));
    return Outcome{};
}

// Apart from the value the step already has, only "none" is accepted, in any letter case.
// "scale_across" and unknown words are refused with a text of their own, which send_ack_vector
// passes on to peers above version 149.
ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::change_cluster_option(cmStep* step) {
    const char* id = step->id.c_str();
    StepVars* v = step->stepVars();
    const std::string value = text_of(parms_->value(0));
    dprintfx(D_QUEUES, 0, "Modify CLUSTER_OPTION to be %s\n", value.c_str());
    if (strcasecmpx(value.c_str(), v->cluster_option.c_str()) == 0) {
        dprintfx(D_QUEUES, 0, "Do nothing, because the specified cluster option is the same with current setting.\n");
        return Outcome{true, false};
    }
    std::string why;
    if (strcasecmpx(value.c_str(), "scale_across") == 0) {
        // This negotiator schedules no cluster but its own.
        why = "qxmodify: 2512-098 The current configuration does not support scale-across scheduling.\n";
    } else if (strcasecmpx(value.c_str(), "none") != 0) {
        why = string::format("qxmodify: 2512-577 %s is not a valid value for the keyword %s.\n", value.c_str(),
                             "CLUSTER_OPTION").c_str();
    }
    if (!why.empty()) {
        dprintfx(D_ALWAYS, 0, "Cannot change %s of step %s \n", "CLUSTER_OPTION", id);
        dprintfx(D_ALWAYS, 0, "%s", why.c_str());
        return refuse(kModifyClusterOptionRefused, id, why);
    }
    // Only "none" gets this far, and only when the step had something else, so the scale-across
    // flag is cleared together with the option.
    v->cluster_option = value.c_str();
    v->flags &= ~cmStep::VARS_SCALE_ACROSS;
    return Outcome{true, true};
}

// ---- wall-clock limits ---------------------------------------------------------------------------

namespace {

// The hard and the soft limit are extended alike; these are what differs.
struct WallClockSide {
    const char* word;    // "Hard", "Soft"
    const char* queue;   // the wall-clock queue's name in the traces
    // Applied to both the current and the submitted limit, so one pointer selects the same side in
    // each.
    int64_t QxLimit::*limit;
    bool WallClockEntries::*queued;
    void (cmStep::*adjust_end)(int);
    int cmStep::*end_time;
};

const WallClockSide kHardSide{"Hard", "wallclockhardqueue", &QxLimit::hard, &WallClockEntries::hard,
                              &cmStep::adj_expected_end_time, &cmStep::expected_end_time};
const WallClockSide kSoftSide{"Soft", "wallclocksoftqueue", &QxLimit::soft, &WallClockEntries::soft,
                              &cmStep::adj_soft_limit_end_time, &cmStep::soft_limit_end_time};

// Adds delta seconds to one side's limit and moves that side's end time by the same growth.
// Returns 1 when that was done, or 0 when the limit is unset or unlimited; in that case nothing
// has been touched, not even the queues. cur and orig are references, so assigning them changes
// the step.
int extend_limit(cmStep* step, const WallClockSide& side, long long delta, int api, const char* fn) {
    StepVars* v = step->stepVars();
    int64_t& cur = v->wall_clock_limit.*side.limit;
    int64_t& orig = v->wall_clock_limit_submitted.*side.limit;
    const char* id = step->id.c_str();
    if (cur == -1) {
        dprintfx(D_QUEUES, 0, "%s Wall Clock Limit is not specified for step %s.\n", side.word, id);
        return 0;
    }
    // Either value being unlimited is enough to leave both alone, so the current and submitted
    // limits cannot drift apart in kind.
    if (cur >= kUnlimited || orig >= kUnlimited) {
        dprintfx(D_QUEUES, 0, "%s Wall Clock Limit is unlimited for step %s.\n", side.word, id);
        return 0;
    }
    const WallClockEntries was = leave_queues(step);
    const bool queued = was.*side.queued;
    // api only silences these queue traces; the step is dequeued and requeued in either case.
    if (api == 0) {
        if (queued)
            dprintfx(D_QUEUES, 0, "%s: removed Step %s from %s\n", fn, id, side.queue);
        else
            dprintfx(D_QUEUES, 0, "Step %s is not in %s Wall Clock Limit queue.\n", id, side.word);
    }
    // The end time follows the growth the limit really got, not the requested delta. From 3600
    // with a delta of 600 the limit becomes 4200 and the end moves by 600; if the sum is capped,
    // the end moves only by the capped difference.
    const int64_t old_cur = cur, old_orig = orig;
    cur = extend_wall_clock_limit(cur, delta);
    // A submitted limit of -1 was never given and stays that way, even though the current limit
    // grows.
    if (orig != -1) orig = extend_wall_clock_limit(orig, delta);
    dprintfx(D_QUEUES, 0, "Current %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", side.word,
             static_cast<long long>(old_cur), static_cast<long long>(cur));
    dprintfx(D_QUEUES, 0, "Original %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", side.word,
             static_cast<long long>(old_orig), static_cast<long long>(orig));
    (step->*side.adjust_end)(clamp_delta(cur - old_cur));
    return_queues(step, was);
    if (api == 0 && queued)
        dprintfx(D_QUEUES, 0, "%s: added Step %s with end_time of %d to %s\n", fn, id, step->*side.end_time,
                 side.queue);
    return 1;
}

}  // namespace

// Needs the "Update Queues" lock and the step's lock, since the step leaves and re-enters the
// wall-clock queues. The result tells change_wall_clock whether to mark the hard limit as changed
// for the schedd.
int ModifyJobInboundTransaction::extend_hard_wall_clock_limit(cmStep* step, long long delta, int api) {
    ProcessView::requireQueues(__PRETTY_FUNCTION__);
    QX_REQUIRE_READ(step->stepLock(), __PRETTY_FUNCTION__);
    return extend_limit(step, kHardSide, delta, api, "ModifyJobInboundTransaction::extend_hard_wall_clock_limit");
}

int ModifyJobInboundTransaction::extend_soft_wall_clock_limit(cmStep* step, long long delta, int api) {
    ProcessView::requireQueues(__PRETTY_FUNCTION__);
    QX_REQUIRE_READ(step->stepLock(), __PRETTY_FUNCTION__);
    // Once the soft limit's expiry has been sent, a longer limit cannot take it back, so the step
    // is left alone and 0 is returned.
    if (step->soft_limit_sent) {
        dprintfx(D_QUEUES, 0, "Soft Wall Clock Limit is already expired for step %s.\n", step->id.c_str());
        return 0;
    }
    return extend_limit(step, kSoftSide, delta, api, "ModifyJobInboundTransaction::extend_soft_wall_clock_limit");
}

// Turns both request types into a hard and a soft growth in seconds, refuses anything that would
// not lengthen a limit, then splits by state. An idle-like step gets new limits and is refiled in
// its job queues; a running-like one also has its end times moved, after a check against
// reservations.
ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::change_wall_clock(cmStep* step) {
    const char* id = step->id.c_str();
    StepVars* v = step->stepVars();
    QxLimit& cur = v->wall_clock_limit;
    int64_t hard_delta = 0, soft_delta = 0;
    bool hard_asked = true, soft_asked = true;
    if (type_ == WCLIMIT_ADD_MIN) {
        dprintfx(D_QUEUES, 0, "Command type is WCLIMIT_ADD_MIN.\n");
        // For scale: 40000000 minutes make 2400000000 seconds, which is already more than an int
        // can hold.
        int minutes = 0;
        int_of(parms_->value(0), minutes);
        // Minutes in 64 bits: a large count must not wrap into a cut.
        hard_delta = soft_delta = int64_t{minutes} * 60;
    } else {
        dprintfx(D_QUEUES, 0, "Command type is WALL_CLOCK_LIMIT.\n");
        // Absolute limits in seconds, hard first and soft second. Starting from -1, a value that
        // is not filled in fails the comparison with a limit the step has.
        int64_t hard = -1, soft = -1;
        int64_of(parms_->value(0), hard);
        int64_of(parms_->value(1), soft);
        dprintfx(D_QUEUES, 0, "The new wall_clock_limit is (hard:%lld, soft:%lld)\n", static_cast<long long>(hard),
                 static_cast<long long>(soft));
        // A limit the step does not have is not introduced: its new value is ignored and its
        // growth stays 0.
        hard_asked = cur.hard != -1;
        soft_asked = cur.soft != -1;
        if (hard_asked) {
            dprintfx(D_QUEUES, 0, "The original hard wall_clock_limit is %lld\n", static_cast<long long>(cur.hard));
            // Equal is refused as well. With a current limit of 3600, a request for 3600 is turned
            // away and 5400 gives a growth of 1800.
            if (hard <= cur.hard) return refuse(kModifyLimitNotAbove, id);
            hard_delta = hard - cur.hard;
        }
        if (soft_asked) {
            dprintfx(D_QUEUES, 0, "The original soft wall_clock_limit is %lld\n", static_cast<long long>(cur.soft));
            // Refuses the whole request, even when the hard value was acceptable. Nothing has been
            // written yet, so no half of the change remains.
            if (soft <= cur.soft) return refuse(kModifyLimitNotAbove, id);
            soft_delta = soft - cur.soft;
        }
    }
    dprintfx(D_QUEUES, 0, "Increase Wall Clock Limits by %lld seconds (hard) and %lld seconds (soft).\n",
             static_cast<long long>(hard_delta), static_cast<long long>(soft_delta));
    // A limit only ever grows.
    if (hard_delta < 0 || soft_delta < 0) return refuse(kModifyLimitNotAbove, id);
    auto unlimited = [](int64_t c, int64_t o) { return c >= kUnlimited || o >= kUnlimited; };
    // An added-minutes request has one entry for both limits, so both marks go into slot 0. An
    // absolute request has one value per limit, and the soft mark goes into slot 1.
    const int soft_slot = type_ == WCLIMIT_ADD_MIN ? 0 : 1;
    auto mark = [&](int slot, int bits) {
        while (parms_->types.size() <= slot) parms_->types.insert(0);
        // These are the parameters later sent to the schedd, so the bits tell it which limits
        // really changed. Slot 0 also holds the type number; the bits are added to it, and type_
        // was copied out in do_command before that.
        parms_->types[slot] |= bits;
    };

    if (!modify_running_like(step->state)) {
        dprintfx(D_QUEUES, 0, "The step %s is Idle-like.\n", id);
        QxLimit& orig = v->wall_clock_limit_submitted;
        // True only for a limit that was asked for, is set and is not unlimited; each side is
        // judged alone, so one can grow while the other stays.
        const bool hard = hard_asked && cur.hard != -1 && !unlimited(cur.hard, orig.hard);
        const bool soft = soft_asked && cur.soft != -1 && !unlimited(cur.soft, orig.soft);
        if (hard_asked && cur.hard != -1 && !hard) dprintfx(D_QUEUES, 0, "Hard Wall Clock Limit is unlimited for step %s.\n", id);
        if (soft_asked && cur.soft != -1 && !soft) dprintfx(D_QUEUES, 0, "Soft Wall Clock Limit is unlimited for step %s.\n", id);
        if (!hard && !soft) {
            dprintfx(D_QUEUES, 0, "Hard and Soft Wall Clock Limit are not specified for the step %s.\n", id);
            // A success with nothing changed: the client gets 0 and no transaction goes to the
            // schedd.
            return Outcome{true, false};
        }
        // Only an Idle step is refiled; a step in another idle-like state just takes the new
        // limits.
        const bool queue = step->state == Step::IDLE;
        if (queue) take_out(step);
        if (hard) {
            dprintfx(D_QUEUES, 0, "Current Hard Wall Clock Limit: old: %lld sec, orig: %lld sec.\n",
                     static_cast<long long>(cur.hard), static_cast<long long>(orig.hard));
            cur.hard = extend_wall_clock_limit(cur.hard, hard_delta);
            // The submitted limit grows by the same amount as the current one, unless it was never
            // given.
            if (orig.hard != -1) orig.hard = extend_wall_clock_limit(orig.hard, hard_delta);
            dprintfx(D_QUEUES, 0, "New Hard Wall Clock Limit: current: %lld sec, orig: %lld sec.\n",
                     static_cast<long long>(cur.hard), static_cast<long long>(orig.hard));
            mark(0, HARD_LIMIT_CHANGED);
        } else {
            dprintfx(D_QUEUES, 0, "Hard Wall Clock Limit is not specified for step %s.\n", id);
        }
        if (soft) {
            dprintfx(D_QUEUES, 0, "Current Soft Wall Clock Limit: old: %lld sec, orig: %lld sec.\n",
                     static_cast<long long>(cur.soft), static_cast<long long>(orig.soft));
            cur.soft = extend_wall_clock_limit(cur.soft, soft_delta);
            if (orig.soft != -1) orig.soft = extend_wall_clock_limit(orig.soft, soft_delta);
            dprintfx(D_QUEUES, 0, "New Soft Wall Clock Limit: current: %lld sec, orig: %lld sec.\n",
                     static_cast<long long>(cur.soft), static_cast<long long>(orig.soft));
            mark(soft_slot, SOFT_LIMIT_CHANGED);
        } else {
            dprintfx(D_QUEUES, 0, "Soft Wall Clock Limit is not specified for step %s.\n", id);
        }
        if (queue) requeue(step);
        ProcessView::current()->requestNegotiation();
        step->remap_wanted = 1;
        return Outcome{true, true};
    }

    dprintfx(D_QUEUES, 0, "The step %s is Running-like.\n", id);
    // The reservation check uses the longer growth, so it covers both limits: with 1800 hard and
    // 600 soft it asks about 1800. It runs before either limit is touched, so a refusal changes
    // nothing.
    const int64_t longer = hard_delta > soft_delta ? hard_delta : soft_delta;
    const int add_time = longer > INT_MAX ? INT_MAX : static_cast<int>(longer);
    if (step->overlapWithReservation(add_time)) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ModifyJobInboundTransaction::do_command: Request denied: step %s would overlap with a "
                 "reservation if its wall clock limit is extended.\n",
                 id);
        return refuse(kModifyLimitOverlapsReservation, id);
    }
    int api = 0;
    // With the API scheduler the schedd is told so through a bit in slot 0, and the queue traces
    // are left out.
    if (cmstep::scheduler_type() == Scheduler::API) {
        mark(0, API_SCHEDULER);
        api = 1;
    }
    bool changed = false;
    // Marked only when the call reports a real change; an unset or unlimited limit returns 0 and
    // stays unmarked.
    if (hard_asked && extend_hard_wall_clock_limit(step, hard_delta, api)) {
        mark(0, HARD_LIMIT_CHANGED);
        changed = true;
    }
    if (soft_asked && extend_soft_wall_clock_limit(step, soft_delta, api)) {
        mark(soft_slot, SOFT_LIMIT_CHANGED);
        changed = true;
    }
    // When neither limit could grow, the client still gets a success, but nothing is forwarded.
    return Outcome{true, changed};
}

// ---- orders to other daemons ---------------------------------------------------------------------------

ModifyJobOutboundTransaction::ModifyJobOutboundTransaction(cmStep* step, QxModifyParms* parms)
    : OutboundStepTransAction(kModifyJob, 1, step), parms_(parms) {}

// Owns the parameters handed over by the inbound request and frees them whether or not they were
// ever sent.
ModifyJobOutboundTransaction::~ModifyJobOutboundTransaction() {
    delete parms_;
    parms_ = nullptr;
}

// Sends the client's parameters on to the schedd, including any marks change_wall_clock added to
// the types. A missing stream, missing parameters or a failed send leaves status at 0.
void ModifyJobOutboundTransaction::do_command() {
    dprintfx(D_QUEUES, 0, "ModifyJobOutboundTransaction::do_command: Sending Modify data to Schedd.\n");
    int ok = stream != nullptr && parms_ != nullptr;
    if (ok) {
        stream->encode();
        ok = Element::route_encode(*stream, parms_) && stream->endofrecord(1);
    }
    if (!ok) dprintfx(D_QUEUES, 0, "ModifyJobOutboundTransaction::do_command: Error routing data.\n");
    status = ok;
}
