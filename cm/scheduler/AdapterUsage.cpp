// Adapter usage checks: how many tasks a machine's adapters can serve of a step's network requirements.
#include "cm/scheduler/AdapterUsage.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "cm/base/ProcessView.h"
#include "cm/cycle/Scheduler.h"
#include "cm/scheduler/HoldAndDeferNegotiation.h"
#include "cm/machines/cmMachine.h"
#include "cm/base/ReasonList.h"
#include "cm/scheduler/preempt/WindowGiveBack.h"
#include "cm/steps/cmStep.h"
#include "config/QxClusterConfig.h"
#include "job/machine/Adapter.h"
#include "job/step/AdapterReq.h"
#include "log/Log.h"
#include "thread/HotChecks.h"

// ---- reasons and errors -------------------------------------------------------------

// A placement adds one text per machine it refuses: the list's index keeps
// the search for an equal text from making it quadratic in the machines.
void add_scheduling_reason(const string& text) {
    // While reasons are muted nothing is recorded, so the checks below can report every refusal
    // without testing for it themselves.
    if (SchedulingReasons::muted) return;
    ReasonList& r = SchedulingReasons::reasons;
    if (!r.find(text)) r.insert(text);
}

void AdapterServiceError::explain() const {
    for (const AdapterServiceError* e = this; e; e = e->next) dprintfx(D_NEGOTIATE, 0, "%s\n", e->text.c_str());
}

// Iterative, so a long chain costs no stack, and a null chain is accepted: callers need not ask
// whether an adapter was refused.
void AdapterServiceError::deleteChain(AdapterServiceError* e) {
    while (e) {
        // The link is read before the delete because it lives in the object being freed.
        AdapterServiceError* n = e->next;
        delete e;
        e = n;
    }
}

// ---- QxAdapter_Allocation -------------------------------------------------------------

QxAdapter_Allocation* QxAdapter_Allocation::createAdapterAllocation(QxAdapter* a, AdapterAllocations* owner) {
    // The new record only points at its owner and is not entered in the owner's table here; the
    // caller has to store it there.
    auto* made = new QxAdapter_Allocation();
    made->adapter = a;
    made->owner = owner;
    return made;
}

string& QxAdapter_Allocation::format(string& out, const string& indent) const {
    // Replaces whatever `out` held instead of appending, e.g. "adapter sn0: 2 requirement(s)
    // satisfied, tasks 8" behind the indent.
    out = indent + "adapter " + (adapter ? adapter->name : string("")) + ": " +
          string::format("%d", satisfiedReqs()) + " requirement(s) satisfied, tasks " + string::format("%d", tasks);
    return out;
}

// ---- one adapter's answer ---------------------------------------------------------------

namespace {
// An empty name, "sn_all" and "sn_single" fit an adapter on any network; any other name must equal
// the adapter's network type or its own name.
bool network_matches(const QxAdapter& a, const AdapterReq& req) {
    return req.name.empty() || req.name == "sn_all" || req.name == "sn_single" || req.name == a.network_type ||
           req.name == a.name;
}
}  // namespace

int switch_adapter_tasks(const QxSwitchAdapter& s, const AdapterReq& req, int when) {
    if (s.state != QxAdapter::UP || !network_matches(s, req)) return 0;
    // A count of zero or less is taken as one window per task, which also keeps the division below
    // from dividing by zero. The division drops the remainder: 16 free windows at 3 per task hold
    // 5 tasks.
    const int per_task = req.instances > 0 ? req.instances : 1;
    // A preemption search in progress counts its victims' windows as free.
    return (when == SERVICE_EVER ? s.total_windows : WindowGiveBack::freeWindows(s)) / per_task;
}

namespace {
// Tasks of `req` that adapter `a` can serve; IP traffic needs no windows.
int adapter_tasks(QxAdapter* a, const AdapterReq& req, int when) {
    // Tested before the members are looked at: an aggregate that is not up serves nothing, even
    // when its members are up.
    if (a->state != QxAdapter::UP) return 0;
    if (auto* agg = dynamic_cast<QxAggregateAdapter*>(a)) {
        // Summed in 64 bits, since several members' int counts could overflow an int. Windows are
        // divided member by member, so one task's windows come from a single member: two members
        // with 8 free windows each, at 3 per task, give 2 + 2 = 4 tasks, not 16 / 3 = 5.
        int64_t sum = 0;
        UiLink<QxSwitchAdapter>* c = nullptr;
        // The network is matched against each member, not the aggregate, so a requirement may name
        // a member adapter or its network.
        for (QxSwitchAdapter* s = agg->members.next(c); s; s = agg->members.next(c)) {
            if (req.subsystem == AdapterReq::US)
                sum += switch_adapter_tasks(*s, req, when);
            else if (s->state == QxAdapter::UP && network_matches(*s, req))
                sum = INT_MAX;
        }
        // The cap keeps the sum within int; one matching member that is up already sets it to
        // INT_MAX for IP traffic, which stands for no limit.
        return static_cast<int>(std::min<int64_t>(sum, INT_MAX));
    }
    if (!network_matches(*a, req)) return 0;
    if (req.subsystem != AdapterReq::US) return INT_MAX;
    // User space traffic needs windows, and only switch adapters have them here; another kind of
    // adapter serves no such task.
    auto* sw = dynamic_cast<QxSwitchAdapter*>(a);
    return sw ? switch_adapter_tasks(*sw, req, when) : 0;
}
}  // namespace

int adapter_can_service(QxAdapter* adapter, cmStep* step, Node*, QxAdapter_Allocation* alloc, int when,
                        std::vector<char>& marked, AdapterServiceError** err) {
    if (adapter == nullptr || step == nullptr || alloc == nullptr) return 0;
    // Cleared first, so that a refusal leaves no requirement or task count from an earlier check,
    // and walk_adapters counts only what this call took.
    alloc->clearSatisfiedReqs();
    alloc->tasks = 0;
    int result = INT_MAX;
    size_t i = 0;
    UiLink<AdapterReq>* c = nullptr;
    for (AdapterReq* r = step->adapter_reqs.next(c); r; r = step->adapter_reqs.next(c), ++i) {
        // Requirements marked by an earlier adapter are skipped, so each is taken once per walk;
        // the index moves on in the loop header even for those skipped.
        if (i >= marked.size() || marked[i]) continue;
        int n = adapter_tasks(adapter, *r, when);
        // Left unmarked, so a later adapter of the machine can still take it.
        if (n < 1) continue;
        marked[i] = 1;
        alloc->satisfied.push_back(r);
        // The requirement with the fewest tasks decides: one that allows 8 and one that allows 4
        // give 4.
        result = std::min(result, n);
    }
    if (alloc->satisfied.empty()) {
        if (err) {
            auto* e = new AdapterServiceError(string::format("Adapter %s on network %s cannot serve step %s.",
                                                             adapter->name.c_str(), adapter->network_type.c_str(),
                                                             step->id.c_str()));
            // Also right for the first refusal, where *err is still null and ends the chain.
            e->next = *err;
            *err = e;
        }
        return 0;
    }
    alloc->tasks = result;
    return result;
}

// ---- the scheduler's checks ----------------------------------------------------------------

namespace {
const char* machine_name(Machine_Allocation* a) { return a->machine ? a->machine->name().c_str() : ""; }

void adapter_reason(Machine_Allocation* a) {
    add_scheduling_reason(
        string::format("Machine %s cannot be used: cannot meet the adapter requirement.\n", machine_name(a)));
}

// Walks the machine's adapters until the step's requirements are all
// taken: `satisfied` gets the number taken; the smallest task count.
int walk_adapters(cmStep* step, Node* node, Machine_Allocation* a, int when, int mpl, bool trace, int& satisfied,
                  AdapterServiceError** errors) {
    const int needed = step->adapter_reqs.size();
    // One set of marks for the whole walk, shared by the adapters, is what divides the
    // requirements among them.
    std::vector<char> marked(static_cast<size_t>(needed), 0);
    satisfied = 0;
    int result = INT_MAX;
    // With no machine nothing is counted as taken, so the callers, which compare `satisfied` with
    // the number of requirements, still refuse a step that has some.
    if (a->machine == nullptr) return result;
    UiLink<QxAdapter>* c = nullptr;
    for (QxAdapter* ad = a->machine->adapters.next(c); ad; ad = a->machine->adapters.next(c)) {
        QxAdapter_Allocation* aa = a->getAdapterAllocation(*ad);
        if (aa == nullptr) QX_SCHEDULER_FATAL("adpAlloc!=__null");
        if (satisfied < needed) {
            if (trace)
                dprintfx(D_NEGOTIATE, 0, "calling canService for step %s on  adapter %s  with mpl %d  \n",
                         step->id.c_str(), ad->name.c_str(), mpl);
            int n = adapter_can_service(ad, step, node, aa, when, marked, errors);
            if (n >= 1) {
                satisfied += aa->satisfiedReqs();
                // The least capable adapter used limits the machine: one taking the first
                // requirement for 8 tasks and another the second for 4 give 4 tasks with two
                // satisfied.
                result = std::min(result, n);
            }
        } else {
            // One allocation is checked against many steps in negotiate_steps, and assign_step
            // reads every adapter's list. An adapter not needed for this step must not keep the
            // requirements of a previous one.
            aa->clearSatisfiedReqs();
        }
    }
    return result;
}
}  // namespace

int Scheduler::check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* a, int when, int) {
    QX_REQUIRE_HOT(ProcessView::requireQueues("int Scheduler::check_adapter_usage(cmStep*, Node*, Machine_Allocation*, int, int)"));
    if (a == nullptr) QX_SCHEDULER_FATAL("mach_alloc!=__null");
    dprintfx(0, D2_NEWJOBS, "check_adapter_usage: Entered\n");
    dprintfx(D_NEGOTIATE, 0, " checking adapters on machine %s to service step %s for mpl %d \n", machine_name(a),
             step->id.c_str(), 0);
    // Windows already booked need no second test: the step passes before any adapter is walked,
    // and INT_MAX sets no limit.
    if (step->adapter_windows_booked) {
        dprintfx(0, D2_NEWJOBS, "check_adapter_usage: Exiting(%d)\n", __LINE__);
        return INT_MAX;
    }
    QxClusterConfig* c = QxConfig::this_cluster;
    if (c && c->preemption_support() == 3 && when == SERVICE_RESUME) when = SERVICE_NOW;
    int result;
    // An idle step takes the second branch whatever is asked; a step in another state takes it
    // only for SERVICE_EVER, SERVICE_FUTURE and SERVICE_PREEMPT.
    if (step->state != Step::IDLE && when != SERVICE_EVER && when != SERVICE_FUTURE && when != SERVICE_PREEMPT)
        result = check_au_for_started_job(step, node, a, when, 0);
    else
        result = check_au_for_nonstarted_job(step, node, a, when, 0);
    if (result <= 0) {
        // The check for a step not started may have added this text already; add_scheduling_reason
        // keeps just one copy.
        adapter_reason(a);
        dprintfx(D_NEGOTIATE, 0, "adapter on machine %s cannot service step %s for mpl %d \n", machine_name(a),
                 step->id.c_str(), 0);
        dprintfx(D_NEGOTIATE, 0, "check_adapter_usage FAILS \n");
    } else {
        dprintfx(D_NEGOTIATE, 0, " adapter on machine %s can service step %s for mpl %d \n", machine_name(a),
                 step->id.c_str(), 0);
        dprintfx(D_NEGOTIATE, 0, "check_adapter_usage PASSES \n");
    }
    dprintfx(0, D2_NEWJOBS, "check_adapter_usage: Exiting(%d)\n", __LINE__);
    return result;
}

int Scheduler::check_au_for_nonstarted_job(cmStep* step, Node* node, Machine_Allocation* a, int when, int mpl) {
    if (a == nullptr) QX_SCHEDULER_FATAL("mach_alloc!=__null");
    AdapterServiceError* errors = nullptr;
    int satisfied = 0;
    int result = walk_adapters(step, node, a, when, mpl, true, satisfied, &errors);
    // All or nothing: if one of two requirements is taken for 8 tasks and the other by no adapter,
    // the walk returns 8, but the answer becomes 0.
    if (satisfied < step->adapter_reqs.size()) {
        adapter_reason(a);
        dprintfx(D_NEGOTIATE, 0, "%s: adapters on machine %s cannot service adapter requirements for step in mpl %d.\n",
                 step->id.c_str(), machine_name(a), mpl);
        if (errors) errors->explain();
        result = 0;
    } else {
        dprintfx(D_NEGOTIATE, 0, "%s: adapters on machine %s can service adapter requirements for step in mpl %d.\n",
                 step->id.c_str(), machine_name(a), mpl);
    }
    // Refusals are chained even when other adapters cover everything, so the chain is freed on
    // success too, there without being logged.
    AdapterServiceError::deleteChain(errors);
    return result;
}

int Scheduler::check_au_for_started_job(cmStep*, Node*, Machine_Allocation* a, int, int) {
    if (a == nullptr) QX_SCHEDULER_FATAL("mach_alloc!=__null");
    return 0;
}

// Makes the same walk without the per-adapter trace and without the booked-windows shortcut.
// negotiate_steps calls it with the machine's lock held and reads a result below 1 as a failure
// that may go away.
int HoldAndDeferNegotiation::check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* a, int when, int) {
    if (a == nullptr) QX_SCHEDULER_FATAL("mach_alloc!=__null");
    AdapterServiceError* errors = nullptr;
    int satisfied = 0;
    int result = walk_adapters(step, node, a, when, 0, false, satisfied, &errors);
    if (satisfied < step->adapter_reqs.size()) {
        dprintfx(D_NEGOTIATE, 0, "%s: adapters on machine %s cannot service adapter requirements for step.\n",
                 step->id.c_str(), machine_name(a));
        adapter_reason(a);
        // Logged before the chain is deleted, and only when the machine as a whole is refused.
        if (errors) errors->explain();
        AdapterServiceError::deleteChain(errors);
        return 0;
    }
    AdapterServiceError::deleteChain(errors);
    // INT_MAX when the step has no requirements or its adapters set no window limit, so callers
    // should compare this value rather than add to it.
    return result;
}
