// The negotiator's modify order (35) applied to the spooled step and forwarded to its startds, and its fair-share orders (155).
#include "schedd/ScheddModify.h"

#include <cstdint>
#include <string_view>

#include "api/JobFileValues.h"
#include "job/cluster/ModifyParms.h"
#include "job/machine/Resource.h"
#include "job/step/Job.h"
#include "job/step/Node.h"
#include "job/step/Step.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "schedd/ScheddDaemon.h"
#include "schedd/ScheddFairShare.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"
#include "util/CString.h"

namespace {

// The values count up from 1 (kClass is 4, kWallClock 21) and are compared with the low byte of
// the request's first word. Their order is part of the protocol: inserting a name in the middle
// would renumber all that follow.
enum : int {
    kCpus = 1, kMemory, kAddMinutes, kClass, kAccount, kPreemptable, kSysprio, kZbSize, kZbShape, kZbConnection,
    kZbPartition, kZbRotate, kZbRequirements, kResources, kNodeResources, kClusterOption, kDstgResources,
    kZbPartitionType, kZbUserList, kStartDate, kWallClock,
};
// Marks above the low byte that tell which limit a request means: 0x10003 is kAddMinutes for the
// hard limit only, 0x110003 for both limits.
constexpr int kHardMark = 0x10000;
constexpr int kSoftMark = 0x100000;
// The flag word's mark of a system priority that is not computed.
constexpr int kSysprioFixed = 0x200000;

// A limit `seconds` longer, as the negotiator makes it: an unspecified one
// stays so and none passes the largest limit, which a restarted negotiator
// would otherwise read back larger than it ever was.
int64_t longer_limit(int64_t limit, int64_t seconds) {
    if (limit < 0) return limit;
    // Comparing with the room that is left avoids forming a sum that is too large: 3600 plus 1800
    // gives 5400, while 2147483000 plus 3600 stops at 2147483647.
    return seconds > INT32_MAX - limit ? INT32_MAX : limit + seconds;
}

// When the request has no value at this position, out is left as it was; the kWallClock case
// relies on that with its starting values of -1.
bool int_of(const QxModifyParms& p, int i, int64_t& out) {
    Element* e = p.value(i);
    return e != nullptr && e->to_int64(out);
}
std::string text_of(const QxModifyParms& p, int i) {
    string s;
    if (Element* e = p.value(i)) e->to_string(s);
    return s.c_str();
}

// Sets the amount on every task of every node, matching the name without regard to case. A task
// lacking the requirement gets it added, except the master task of a parallel step, which is only
// changed if it already has one.
void set_consumable(Step& s, const char* name, int64_t amount) {
    const bool parallel = s.mode == Step::PARALLEL;
    UiLink<Node>* nc = nullptr;
    for (Node* n = s.nodes.next(nc); n; n = s.nodes.next(nc)) {
        UiLink<Task>* tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
            QxResourceReq* found = nullptr;
            UiLink<QxResourceReq>* rc = nullptr;
            for (QxResourceReq* r = t->resource_reqs.next(rc); r; r = t->resource_reqs.next(rc))
                if (strcasecmpx(r->name.c_str(), name) == 0) found = r;
            if (found)
                found->amount = amount;
            else if (!(parallel && t->isMaster()))
                t->resource_reqs.append(new QxResourceReq(string(name), amount));
        }
    }
}

bool set_statement(Step& s, int type, const std::string& text) {
    std::vector<jobfile::ResourceSpec> specs;
    string why;
    // The text is parsed before anything is touched, so a bad statement leaves the step whole.
    // Empty text skips the parse and leaves specs empty, which clears the lists below.
    if (!text.empty() && !jobfile::read_resources(text, specs, why)) return false;
    const bool parallel = s.mode == Step::PARALLEL;
    UiLink<Node>* nc = nullptr;
    for (Node* n = s.nodes.next(nc); n; n = s.nodes.next(nc)) {
        // Node requirements live on the node itself, so its tasks are passed over. The other types
        // replace the lists of the tasks, leaving out a parallel step's master.
        if (type == kNodeResources) {
            n->resource_reqs.clear();
            for (const auto& r : specs) n->resource_reqs.append(new QxResourceReq(r.name, r.amount));
            continue;
        }
        UiLink<Task>* tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
            if (parallel && t->isMaster()) continue;
            t->resource_reqs.clear();
            for (const auto& r : specs) t->resource_reqs.append(new QxResourceReq(r.name, r.amount));
        }
    }
    return true;
}

// What a running step's startds must learn: its consumables and its wall-clock limits.
bool reaches_startd(int type) { return type == kCpus || type == kMemory || type == kAddMinutes || type == kWallClock; }

// The states in which modifyStep() passes a change on to the startds; in any other state it is
// only spooled.
bool runs(int state) {
    return state == Step::STARTING || state == Step::RUNNING || state == Step::PREEMPTED ||
           state == Step::PREEMPT_PENDING || state == Step::RESUME_PENDING;
}

// A copy of the request for one startd.
QxModifyParms* copy_of(const QxModifyParms& p) {
    auto* c = new QxModifyParms();
    for (int i = 0; i < p.types.size(); ++i) c->types.insert(p.types[i]);
    for (int i = 0; i < p.values.size(); ++i)
        if (p.values[i]) c->values.insert(p.values[i]->copy());
    for (int i = 0; i < p.steps.size(); ++i) c->steps.insert(p.steps[i]);
    return c;
}

}  // namespace

// Takes ownership of parms, which the destructor deletes.
ModifyRunOutbound::ModifyRunOutbound(QxModifyParms* parms, std::string machine)
    : OutboundTransAction(kModifyJob, 1), parms_(parms), machine_(std::move(machine)) {}

ModifyRunOutbound::~ModifyRunOutbound() { delete parms_; }

void ModifyRunOutbound::do_command() {
    QxStream& s = *stream;
    s.encode();
    int ack = -1;
    // The status tells only whether the exchange went through. The startd's answer is logged and
    // changes nothing in the spooled step.
    status = Element::route_encode(s, parms_) && s.endofrecord(TRUE);
    if (status) {
        s.decode();
        status = s.route(ack) && s.skiprecord();
    }
    if (status)
        dprintfx(D_ALWAYS, 0, "ModifyJob of step %s on %s answered %d\n",
                 parms_->steps.size() ? parms_->steps[0].c_str() : "?", machine_.c_str(), ack);
}

// Changes the held step under mu_, commits its job, then queues the startd orders and waits for
// the disk with the lock released. Returns 1 once the change is durable and 0 otherwise. Only the
// first step id of the request is used.
int ScheddDaemon::modifyStep(const QxModifyParms& p) {
    if (p.types.size() == 0 || p.steps.size() == 0) return 0;
    const int word = p.types[0];
    const int type = word & 0xff;
    // A wall-clock request can carry a second word for the soft limit; with a single word, that
    // one's marks serve both limits.
    const int soft_word = type == kWallClock && p.types.size() > 1 ? p.types[1] : word;
    const std::string id = p.steps[0].c_str();
    SpoolStore::Ticket spooled = 0;
    std::vector<std::string> forward;
    {
        std::lock_guard<std::mutex> g(mu_);
        Job* job = nullptr;
        // The job is fetched along with the step because commit() takes the whole job.
        Step* s = find_step(id, &job);
        StepVars* v = s ? s->stepVars() : nullptr;
        if (v == nullptr) {
            dprintfx(D_ALWAYS, 0, "ModifyJob for step %s that is not held here\n", id.c_str());
            return 0;
        }
        int64_t n = 0;
        const std::string text = text_of(p, 0);
        switch (type) {
        case kCpus:
        case kMemory:
            // Returning here is harmless to the spool, as nothing has been changed or committed
            // yet. The same holds for the other early returns in this switch.
            if (!int_of(p, 0, n) || n < 0) return 0;
            set_consumable(*s, type == kCpus ? "ConsumableCpus" : "ConsumableMemory", n);
            break;
        case kAddMinutes:
            if (!int_of(p, 0, n) || n < 0) return 0;
            if (word & kHardMark) {
                // The request counts minutes and the limits count seconds, so 30 adds 1800. The
                // submitted limit grows by the same rule, which keeps both in step.
                v->wall_clock_limit.hard = longer_limit(v->wall_clock_limit.hard, n * 60);
                v->wall_clock_limit_submitted.hard = longer_limit(v->wall_clock_limit_submitted.hard, n * 60);
            }
            if (word & kSoftMark) {
                v->wall_clock_limit.soft = longer_limit(v->wall_clock_limit.soft, n * 60);
                v->wall_clock_limit_submitted.soft = longer_limit(v->wall_clock_limit_submitted.soft, n * 60);
            }
            break;
        case kWallClock: {
            int64_t hard = -1, soft = -1;
            // Value 0 is the hard limit and value 1 the soft one. A missing value stays at -1 and
            // fails the test for a positive number, so that limit is left alone.
            int_of(p, 0, hard);
            int_of(p, 1, soft);
            if ((word & kHardMark) && hard > 0) v->wall_clock_limit.hard = v->wall_clock_limit_submitted.hard = hard;
            if ((soft_word & kSoftMark) && soft > 0) v->wall_clock_limit.soft = v->wall_clock_limit_submitted.soft = soft;
            break;
        }
        case kClass: v->job_class = text.c_str(); break;
        case kAccount: v->account = text.c_str(); break;
        case kPreemptable:
            if (int_of(p, 0, n) && (n == 0 || n == 1)) s->preemptable = static_cast<int>(n);
            break;
        case kSysprio:
            // Fixed, as the negotiator holds it: a negotiator that reads the
            // step back after a restart keeps the value instead of computing one.
            if (int_of(p, 0, n)) {
                s->sysprio = s->computed_sysprio = static_cast<int>(n);
                s->flags |= kSysprioFixed;
            }
            break;
        case kStartDate:
            if (int_of(p, 0, n)) v->start_date = static_cast<int>(n);
            break;
        case kResources:
        case kNodeResources:
        case kDstgResources:
            if (!set_statement(*s, type, text)) return 0;
            break;
        case kClusterOption: v->cluster_option = text.c_str(); break;
        case kZbSize:
            if (int_of(p, 0, n)) v->zb_size = static_cast<int>(n);
            break;
        case kZbConnection:
            if (int_of(p, 0, n)) v->zb_connection = static_cast<int>(n);
            break;
        case kZbPartition: v->zb_partition = text.c_str(); break;
        case kZbRequirements: v->zb_requirements = text.c_str(); break;
        case kZbPartitionType:
            if (int_of(p, 0, n)) v->zb_partition_mode = static_cast<int>(n);
            break;
        default:
            // The shape, rotation and user list of Torrix steps are the
            // negotiator's to schedule by; this stand-in runs no Torrix step.
            break;
        }
        dprintfx(D_ALWAYS, 0, "Step %s modified (type %d)\n", id.c_str(), type);
        // Committed while mu_ is still held, so no other change under that lock can slip between
        // the edit and its commit. The ticket is waited for only after the lock is gone.
        spooled = commit(*job);
        auto c = courses_.find(id);
        // Forwarding needs a type the startd uses, a running state and a course with no
        // termination set. Of the started machines those already ended are left out: with a, b and
        // c started and b ended, a and c get the order.
        if (reaches_startd(type) && runs(s->state) && c != courses_.end() && c->second.termination < 0)
            for (const std::string& m : c->second.started)
                if (!c->second.ended.count(m)) forward.push_back(m);
    }
    // The running parts use the new amounts and limits too.
    for (const std::string& m : forward) queue_startd(m, new ModifyRunOutbound(copy_of(p), m));
    // Answered once the change is on disk.
    return durable(spooled) ? 1 : 0;
}

// Blocks until the new table is on disk or has failed to get there, because restore() and reset()
// wait for the spool. Returns 0 when carried out and -1 on failure or when there is no fair-share
// table.
int ScheddDaemon::fairShareOrder(int order, const std::vector<ScheddFairShare::Entry>* restored) {
    if (!fair_share_) return -1;
    std::string why;
    // Only order 1 with a table restores; every other combination, order 1 without a table
    // included, resets.
    bool ok = order == 1 && restored ? fair_share_->restore(*restored, why) : fair_share_->reset(why);
    if (!ok) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: the fair-share order %d failed: %s\n", order, why.c_str());
        return -1;
    }
    dprintfx(D_ALWAYS, 0, "FAIRSHARE: %s order carried out\n", order == 1 ? "RESTORE" : "RESET");
    return 0;
}
