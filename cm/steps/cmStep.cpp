// cmStep: construction, routing, the dump, outbound transactions, termination and machines.
#include "cm/steps/cmStep.h"

#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "cm/limits/AuxClassRec.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/limits/UserRec.h"
#include "cm/limits/cmFairShare.h"
#include "cm/limits/cmFairShareHashtable.h"
#include "cm/steps/cmJob.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/MachineStepView.h"
#include "cm/steps/RecordStepView.h"
#include "cm/steps/cmStepSupport.h"
#include "cm/base/ProcessView.h"
#include "cm/base/Services.h"
#include "cm/base/cmTransactions.h"
#include "config/QxClusterConfig.h"
#include "job/cluster/QxCluster.h"
#include "job/model/BitVector.h"
#include "job/model/ModelVariables.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "thread/LockGuard.h"
#include "log/QxExcept.h"
#include "stream/ArrayElement.h"
#include "util/CString.h"

using namespace cmstep;

int cmStep::GlobalStepCnt = 0;

// ---- scale-across data -------------------------------------------------------

ScaleAcrossStepData::ScaleAcrossStepData(cmStep* step)
    : arrival(step->_scale_across_lock, event, timer, step->id.c_str()),
      ordering(step->_scale_across_lock, event, timer, step->id.c_str()),
      step_id(step->id) {}

// Gives back the references of the messages still queued; one taken by popMetaData belongs to its
// caller and is not counted here.
ScaleAcrossStepData::~ScaleAcrossStepData() {
    services::MultiCluster& mc = *Services::current().multicluster;
    for (MetaData* m : messages) mc.message_ref(m, false, "virtual ScaleAcrossStepData::~ScaleAcrossStepData()");
    messages.clear();
    timer.cancel();
}

void ScaleAcrossStepData::addCluster(QxMCluster* cluster, ScaleAcross::ArrivalState state) {
    arrival.state(cluster, state);
}

bool ScaleAcrossStepData::isPending() const {
    // One cluster in state SENT is enough; a cluster in another state counts as answered, and an
    // empty table is not pending.
    for (const StepCluster* c : arrival.clusters)
        if (c->state == ScaleAcross::SENT) return true;
    return false;
}

void ScaleAcrossStepData::timeout() {
    QX_REQUIRE_WRITE(arrival.lock, "void ScaleAcrossStepData::timeout()");
    for (StepCluster* c : arrival.clusters) {
        if (c->state != ScaleAcross::SENT) continue;
        // The state is written before the call, so this cluster no longer counts as pending when
        // the cluster-down handling runs. That handling runs with the caller's scale-across lock
        // still held.
        arrival.state(c->cluster.get(), ScaleAcross::TIMEOUT);
        Services::current().multicluster->cluster_down(c->cluster.get());
    }
}

void ScaleAcrossStepData::pushMetaData(MetaData* m) {
    QX_REQUIRE_WRITE(arrival.lock, "void ScaleAcrossStepData::pushMetaData(MetaData*)");
    if (m == nullptr) return;
    // The reference is taken before the message is queued, so the queue does not hold an uncounted
    // pointer. A null message is dropped without effect.
    Services::current().multicluster->message_ref(m, true, "void ScaleAcrossStepData::pushMetaData(MetaData*)");
    messages.push_back(m);
}

// Unlike pushMetaData this takes the lock itself, so the caller must not hold it. Both arrival and
// ordering are built on the step's one scale-across lock, so passing either guards the queue. The
// queue's reference moves to the caller, who has to give it back.
MetaData* ScaleAcrossStepData::popMetaData(ScaleAcrossClusterStates& states) {
    WriteGuard g(states.lock, "MetaData* ScaleAcrossStepData::popMetaData(ScaleAcrossClusterStates&)");
    if (messages.empty()) return nullptr;
    MetaData* m = messages.front();
    messages.pop_front();
    return m;
}

// ---- construction ----------------------------------------------------------------

void AccumulatorCounts::take(Accumulator* a, const char* label) {
    Services::current().scheduling->accumulator_ref(a, true, label);
}

void AccumulatorCounts::give(Accumulator* a, const char* label) {
    Services::current().scheduling->accumulator_ref(a, false, label);
}

namespace {
// The folders below the steps count and read them through these; they are
// in place before main, so before any step exists.
[[maybe_unused]] const bool kStepViewsInstalled = [] {
    StepCounts::take = [](cmStep* s, const char* label) { return s->get_ref(label); };
    StepCounts::give = [](cmStep* s, const char* label) { return s->rel_ref(label); };
    QueuedSteps::install(&RecordStepView::instance());
    PlacedSteps::install(&MachineStepView::instance());
    return true;
}();
}  // namespace

cmStep::cmStep() {
    // The header builds these two locks without a name, so they get one here.
    _scale_across_lock.set_name("_scale_across_lock");
    activeTransactionsLock.set_name("activeTransactions lock");
}

cmStep::~cmStep() {
    dprintfx(kTraceKey, 0, "Entering cmStep destructor for Step (%p)%s\n", static_cast<void*>(this), id.c_str());
    dispatched(0);
    run_mach.clear();
    // The vector holds plain pointers to bit vectors the step owns; clearing it alone would leak
    // them.
    for (int i = 0; i < node_machines.size(); i++) delete node_machines[i];
    node_machines.clear();
    // The job's step list holds a reference on each of its steps, so a step
    // that gets here is no longer listed: only the back pointer is left.
    setJob(nullptr);
    cm_job.reset();
    schedd_machine.reset();
    // zb_partition is a raw pointer that stands for one reference, so it goes through the setter
    // and is not just overwritten.
    zbPartition(nullptr);
    // The scale-across data uses the step's _scale_across_lock. It is deleted in the destructor
    // body, while that member still exists.
    delete _scale_across_step_data;
    _scale_across_step_data = nullptr;
    start_accumulator.reset();
    if (requirements_expr) free_expr(requirements_expr);
    requirements_expr = nullptr;
    delete[] requirements_text;
    requirements_text = nullptr;
    delete usable_machines;
    usable_machines = nullptr;
    // Records hold no reference and need nothing; rejected records hold a
    // reference on the step, so none is left here.
}

// ---- routing ---------------------------------------------------------------------

Element* cmStep::fetch(QX_Specification spec) {
    Element* e = nullptr;
    const char* fn = "virtual Element* cmStep::fetch(QX_Specification)";
    const int sp = static_cast<int>(spec);
    if (sp == kLastDispatchTime) {
        e = Element::allocate_int(last_dispatch_time);
    } else if (sp == kPreemptWaitListSpec) {
        e = Element::allocate_array(QX_STRING, preempt_wait_list);
    } else {
        // A specification not served above goes to the base. When the base returns null both
        // messages below are logged; when one of the allocations above returns null only the
        // second is.
        e = Step::fetch(spec);
        if (!e)
            dprintfx(D_NOHEADER | D_CATALOG | D_QUEUES, 0, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n",
                     dprintf_command(), fn, specification_name(spec), static_cast<long>(spec));
    }
    if (!e)
        dprintfx(D_NOHEADER | D_CATALOG | D_QUEUES, 0, 31, 4, "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                 dprintf_command(), fn, specification_name(spec), static_cast<long>(spec));
    return e;
}

Element* cmStep::fetch(const char* name) {
    struct Var {
        const char* name;
        int cmStep::*member;
    };
    // Maps variable names to int members, compared without regard to case. The element returned
    // carries the member's value at the time of the call; names not listed, and a null name, fall
    // through to the base.
    static const Var kVars[] = {
        {"GroupQueuedJobs", &cmStep::GroupQueuedJobs}, {"GroupRunningJobs", &cmStep::GroupRunningJobs},
        {"GroupTotalJobs", &cmStep::GroupTotalJobs},   {"GroupTotalShares", &cmStep::GroupTotalShares},
        {"GroupUsedShares", &cmStep::GroupUsedShares}, {"GroupUsedZbShares", &cmStep::GroupUsedZbShares},
        {"UserQueuedJobs", &cmStep::UserQueuedJobs},   {"UserRunningJobs", &cmStep::UserRunningJobs},
        {"UserTotalJobs", &cmStep::UserTotalJobs},     {"UserTotalShares", &cmStep::UserTotalShares},
        {"UserUsedShares", &cmStep::UserUsedShares},   {"UserUsedZbShares", &cmStep::UserUsedZbShares},
        {"JobIsTorrix", &cmStep::JobIsTorrix},         {"QDate", &cmStep::qdate},
    };
    if (name) {
        for (const Var& v : kVars)
            if (strcasecmp(name, v.name) == 0) return Element::allocate_int(this->*v.member);
        if (strcasecmp(name, "UserHoldTime") == 0) return Element::allocate_int(user_hold_time);
    }
    return Step::fetch(name);
}

int cmStep::insert(QX_Specification spec, Element* value) {
    const int sp = static_cast<int>(spec);
    if (sp == kScaleAcrossNodes || sp == kScaleAcrossTasks) {
        // Whichever of the two specifications arrives first creates the scale-across data; the
        // second finds it and fills the other field.
        if (!_scale_across_step_data) _scale_across_step_data = new ScaleAcrossStepData(this);
        int v = 0;
        if (value) {
            // These specifications do not reach the base, so the value is consumed and deallocated
            // here. A null value stores 0.
            value->to_int(v);
            value->deallocate();
        }
        if (sp == kScaleAcrossNodes)
            _scale_across_step_data->sync_nodes = v;
        else
            _scale_across_step_data->sync_tasks = v;
        return 1;
    }
    if (sp == kLastDispatchTime) {
        int v = 0;
        // A zero, a null or a value that does not convert leaves the old time in place, so the
        // time of the last run survives the clearing at its end. The value is not deallocated here
        // because the base still gets it.
        if (value && value->to_int(v) && v != 0) last_dispatch_time = v;
        Step::insert(spec, value);
        return 1;
    }
    Step::insert(spec, value);
    return 1;
}

// The end of a run clears the dispatch time for the start bookkeeping; a
// query client still learns when a step that has ended last ran.
int cmStep::dispatchTimeFor(const QxStream& s) const {
    // Only the top byte is compared, so a flag such as 0x31000005 counts as a query too, while
    // 0x32000019 does not. encode is stricter and wants the whole flag to match.
    const bool query = (s.route_flag & 0xFF000000) == (kQueryRouteFlag & 0xFF000000);
    // A step that ended with dispatch_time 0 and last_dispatch_time 5000 reports 5000 to a query
    // and 0 to other streams. A step that has not ended reports 0 to both.
    if (query && dispatch_time == 0 && hasEnded(state)) return last_dispatch_time;
    return dispatch_time;
}

int cmStep::encode(QxStream& s) {
    int base = Step::encode(s);
    // The cluster list is an addition for query clients about scale-across steps on the main
    // cluster; in the other cases the base encoding is the whole record.
    if (s.route_flag != kQueryRouteFlag || !is_scale_across(this)) return base;
    QxCluster* here = QxCluster::thisCluster();
    if (!here) return base;
    // The reference that getMCluster hands out is adopted, not counted again, and is dropped as
    // soon as the flag has been read.
    Ref<QxMCluster> mc = Ref<QxMCluster>::adopt(here->getMCluster(), "Boolean QxCluster::isScaleAcrossMain()");
    if (!mc) return base;
    bool main = (mc->flags() & 0x1) != 0;
    mc.reset();
    if (!main) return base;

    // The list is built locally: the step's own list is swapped only under
    // the step's scale-across lock.
    ContextList<QxMCluster> received;
    received.refCounting = true;
    received.referenceFlag = 1;
    received.owner = 0;
    {
        // The lock covers only the collecting. Routing comes after this block, so a slow stream
        // does not keep other threads from the scale-across data.
        WriteGuard g(_scale_across_lock, "virtual int cmStep::encode(QxStream&)");
        if (_scale_across_step_data)
            for (StepCluster* c : _scale_across_step_data->arrival.clusters)
                if (c->state == ScaleAcross::RECEIVED && c->cluster) received.insert_last(c->cluster.get());
    }
    // With no cluster in state RECEIVED nothing is appended, not even the specification number.
    if (received.count() == 0) return 1;
    int spec = kClusterListSpec;
    int ok = s.route(spec);
    if (dprintf_flag_is_set(D_ROUTE, 0))
        dprintfx(D_ALWAYS, 0, "SDO encode var: %s(%d)\n", specification_name(static_cast<QX_Specification>(kClusterListSpec)), kClusterListSpec);
    // The list follows its specification number and is skipped when that could not be routed.
    int listed = ok ? s.route(static_cast<Element&>(received)) : 0;
    return (ok && listed) ? 1 : 0;
}

namespace {
// One value per thread, so threads decoding at the same time do not see each other's flag. It
// starts at 0, which matches no route flag tested here.
thread_local int t_serving_route_flag = 0;
}  // namespace

void cmStep::setServingRouteFlag(int flag) { t_serving_route_flag = flag; }

int cmStep::verify_content() {
    int rc = Step::verify_content();
    // Only while the send-all list is decoded is the state just read also taken as the reported
    // one; under another flag reported_state is left as it was.
    if (t_serving_route_flag == kSendAllRouteFlag) {
        reported_state = state;
        dprintfx(D_ALWAYS, 0, "QX: Step %s: %s from Schedd\n", id.c_str(), Step::stateName(state));
    }
    return rc;
}

// Works backwards from the expected end: the time used is the limit minus the time still to run. A
// step that is not running-like has used nothing.
void cmStep::updateWallClockUsed() {
    if (!running_like(state)) {
        wall_clock_used = 0;
        return;
    }
    int64_t t;
    // The clock stands still for a preempted step, so its time used does not grow until it runs
    // again.
    if (state == PREEMPTED || state == RESUME_PENDING)
        t = preempt_time;
    else if (wallclock_mode == 1)
        t = wallclock_time;
    else {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        t = tv.tv_sec;
    }
    // With a limit of 3600, an expected end of 10000 and t at 9000, 1000 seconds remain and 2600
    // are used. The end time is widened to 64 bits before the subtraction.
    wall_clock_used = hardWallClockLimit() - (int64_t{expected_end_time} - t);
}

// A nonzero starting keeps a step out even while its state is still IDLE or PREEMPTED, so a start
// under way is not chosen a second time.
int cmStep::isSchedulable() const { return ((state == IDLE || state == PREEMPTED) && starting == 0) ? 1 : 0; }

// Appends to out and returns the same string, so text already in it stays. Nodes are numbered from
// 0 in list order, and resourceReqCount is the sum over the node's tasks.
string& cmStep::format(string& out, string& indent) {
    int i = 0;
    UiLink<Node>* c = nullptr;
    for (Node* n = nodes.next(c); n; n = nodes.next(c), i++) {
        int reqs = 0;
        UiLink<Task>* tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) reqs += t->resource_reqs.size();
        out += indent + string::format(">>>>>>>>>> Node(%d) <<<<<<<<<<\n", i);
        out += indent + string::format("\tmaxInstances   = %d\n", n->max_instances);
        out += indent + string::format("\tinitiatorCount = %d\n", n->totalTasks());
        out += indent + string::format("\tmachineCount = %d\n", n->machines.size());
        out += indent + string::format("\ttaskCount = %d\n", n->taskCount());
        out += indent + string::format("\tresourceReqCount = %d\n", reqs);
        UiLink<NodeMachineUsage>* mcur = nullptr;
        for (NodeMachineUsage* u = n->machines.next(mcur); u; u = n->machines.next(mcur))
            out += indent + "\t" + string::format("%s(%d)\n", u->machine_name.c_str(), u->count());
    }
    return out;
}

// ---- the step dump -----------------------------------------------------------------

namespace {
void dump_orphan(cmStep* s, void* out, void*) {
    string line = string("orphanpath: ") + s->id + "\n";
    static_cast<std::ofstream*>(out)->write(line.c_str(), line.length());
}
void dump_step(cmStep* s, void* out, void*) {
    string text;
    s->to_string(text);
    text += "\n";
    static_cast<std::ofstream*>(out)->write(text.c_str(), text.length());
}
}  // namespace

void print_cmStep(char* path) {
    ProcessView* pv = ProcessView::current();
    // The test comes before the open because opening truncates: with the dump flag off, an earlier
    // dump file stays as it is.
    if (!(Printer::defPrinter() && (Printer::defPrinter()->flags() & D_DUMPS)) || !pv || !path) return;
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    {
        BTreeManager<cmStep, cmStep>& orphans = pv->orphanSteps();
        // The two trees are locked one after the other, each in its own block, so the locks are
        // not held together and their order does not matter here.
        WriteGuard g(orphans.lock, "void print_cmStep(char*)");
        orphans.do_scan(dump_orphan, &out, nullptr);
        out.write("\n\n", 2);
    }
    {
        BTreeManager<cmStep, string>& steps = pv->steps();
        ReadGuard g(steps.lock, "void print_cmStep(char*)");
        SimpleVector<BT_Path::PList> paths(0, 5);
        steps.do_scan(paths, dump_step, &out, nullptr);
        out.close();
    }
}


// ---- outbound transactions -------------------------------------------------------------

namespace {
const LockTraceForm kActiveTransactions = {
    .request_write = "{fn}: Attempting to get activeTransactions lock, value = {value}\n",
    .grant_write = "{fn}: Got activeTransactions lock, value = {value}\n",
    .release = "{fn}: Releasing activeTransactions lock, value = {value}\n",
};

struct ActiveLock : WriteGuard {
    ActiveLock(Semaphore& s, const char* fn) : WriteGuard(s, fn, kActiveTransactions) {}
    // Lets dequeued end the lock before the guard goes out of scope.
    void release() { unlock(); }
};

// The list's hold on a transaction is written by hand: its trace line logs the count.
void holdTransaction(OutboundTransAction* t, const char* fn) {
    int n = t->get_ref(fn);
    dprintfx(0, D2_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", fn, static_cast<void*>(t), n);
}

void dropTransaction(OutboundTransAction* t, const char* fn) {
    int n = t->rel_ref(fn);
    // The transaction may be gone once its reference is released, so the trace prints the
    // pointer's value and does not read through it.
    dprintfx(0, D2_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", fn, static_cast<void*>(t), n);
}
}  // namespace

void cmStep::enqueued(OutboundTransAction* t) {
    if (!t) return;
    const char* fn = "void cmStep::enqueued(OutboundTransAction*)";
    ActiveLock g(activeTransactionsLock, fn);
    // The reference and the list entry are made under one lock, so dequeued and purgeTransActions
    // do not meet a listed transaction without the list's reference.
    holdTransaction(t, fn);
    activeTransactions.insert_last(t);
}

void cmStep::dequeued(OutboundTransAction* t) {
    if (!t) return;
    const char* fn = "void cmStep::dequeued(OutboundTransAction*)";
    ActiveLock g(activeTransactionsLock, fn);
    UiLink<OutboundTransAction>* c = nullptr;
    // A transaction that is not listed, for example because purgeTransActions has taken it over,
    // is left alone; dropping it here would release the list's reference twice.
    if (!activeTransactions.delete_elem(t, c)) return;
    // The reference may be the last one, so the lock is released first and the transaction's
    // destructor does not run under it.
    g.release();
    dropTransaction(t, fn);
}

int cmStep::activeTransactionCount() {
    ActiveLock g(activeTransactionsLock, "int cmStep::activeTransactionCount()");
    return activeTransactions.count;
}

void cmStep::purgeTransActions() {
    const char* fn = "void cmStep::purgeTransActions()";
    UiList<OutboundTransAction> mine;
    {
        ActiveLock g(activeTransactionsLock, fn);
        if (activeTransactions.count > 0)
            dprintfx(D_QUEUES, 0, "Step %s purging %d transactions before terminating.\n",
                     cm_job ? cm_job->name.c_str() : id.c_str(), activeTransactions.count);
        // The whole list moves to a local one under the lock, and the purging is done without it.
        // A purge that leads back to dequeued can then take the lock, finds the transaction no
        // longer listed and returns.
        mine.transfer(activeTransactions);
    }
    while (OutboundTransAction* t = mine.delete_first()) {
        t->purge();
        dropTransaction(t, fn);
    }
}

// ---- termination ------------------------------------------------------------------------

void cmStep::changeState(int next) {
    if (state == next) return;
    dprintfx(D_ALWAYS, 0, "QX: Step %s: state change %s(old)->%s(cur)->%s(new)\n", id.c_str(),
             Step::stateName(prev_state), Step::stateName(state), Step::stateName(next));
    // The states move on only after the trace, which prints all three: the previous one, the one
    // being left and the new one.
    prev_state = state;
    state = next;
    state_change_time = static_cast<int>(time(nullptr));
    reported_state = next;
}

// Type 0 removes the step; the other types vacate it, with 2 adding a user hold and 3 a system
// hold. The local state changes first, then the order goes to the schedd, and the result is that
// of queueing it.
int cmStep::terminate(string& reason, int type) {
    ProcessView::requireQueues("int cmStep::terminate(string&, int)");
    ProcessView* view = ProcessView::current();
    bool dump = Printer::defPrinter() && (Printer::defPrinter()->flags() & D_QUEUE_DUMP);
    if (type == 0) {
        if (dump && view) {
            dprintfx(D_ALWAYS, 0, "Removing step %s\n", id.c_str());
            dprintfx(D_ALWAYS, 0, "\n");
            dprintfx(D_ALWAYS, 0, "Queues before remove\n");
            view->showQueues(this);
        }
        // The step leaves its queues under the old state and is filed again once the new one is
        // set, so it is not changed while it sits in them.
        if (view) view->dequeueStep(this);
        changeState(REMOVE_PENDING);
        if (view) {
            view->enqueueStep(this);
            view->requestNegotiation();
        }
        if (dump && view) {
            dprintfx(D_ALWAYS, 0, "\n");
            dprintfx(D_ALWAYS, 0, "Queues after remove\n");
            view->showQueues(this);
            dprintfx(D_ALWAYS, 0, "\n");
        }
        // Runs before the terminate order is made below, so that order cannot be among the
        // transactions purged.
        purgeTransActions();
    } else {
        if (view) view->dequeueStep(this);
        changeState(VACATE_PENDING);
        if (view) view->enqueueStep(this);
        int now = static_cast<int>(time(nullptr));
        if (type == 2) {
            flags |= USER_HOLD;
            hold_start_time = now;
        } else if (type == 3) {
            flags |= SYSTEM_HOLD;
            hold_start_time = now;
        }
    }
    services::Orders& orders = *Services::current().orders;
    Ref<OutboundTransAction> tx = orders.terminate_command(this, reason, type, "int cmStep::terminate(string&, int)");
    // Without an order or a schedd the result is 0, but the new state and a hold set above remain.
    if (!tx || !schedd_machine) {
        tx.reset();
        dprintfx(D_ALWAYS, 0, "Step %s: no terminate order could be queued for its schedd.\n", id.c_str());
        return 0;
    }
    // tx keeps its own reference until this call has returned.
    return orders.queue_to_schedd(schedd_machine.get(), tx.get());
}

// ---- machines ------------------------------------------------------------------------------

void cmStep::removeMachines() {
    UiLink<Node>* nc = nullptr;
    // The nodes' usages and the status pairs are cleared together so that they keep naming the
    // same machines. run_mach and node_machines are not touched.
    for (Node* n = nodes.next(nc); n; n = nodes.next(nc)) n->machines.clear();
    machine_status.clear_pairs();
}

int cmStep::usesMachine(cmMachine* m) {
    if (!m) return 0;
    UiLink<Node>* nc = nullptr;
    for (Node* n = nodes.next(nc); n; n = nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        // Machines are matched by name, not by pointer, as a usage record stores only the name.
        // The first match ends the search.
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc))
            if (u->machine_name == m->name()) return 1;
    }
    return 0;
}

int cmStep::usesMachine(Vector<string>& names) {
    const char* fn = "bool cmStep::usesMachine(Vector<string>&)";
    for (int i = 0; i < names.size(); i++) {
        // The reference keeps the machine alive while it is compared. A name that is not
        // registered is logged and skipped, so one bad name does not hide a match further on; an
        // empty list gives 0.
        Ref<Machine> m = cmMachine::find(names[i], fn);
        if (!m) {
            dprintfx(D_ALWAYS, 0, "%s: Machine %s was not found.\n", fn, names[i].c_str());
            continue;
        }
        cmMachine* cmm = dynamic_cast<cmMachine*>(m.get());
        if (cmm && usesMachine(cmm)) return 1;
    }
    return 0;
}

int cmStep::usesMachine(BTreeManager<cmMachine, cmMachine>& tree) {
    // The position in the walk is kept in this local vector. No lock is taken on the tree, so the
    // caller has to keep it from changing meanwhile.
    SimpleVector<BT_Path::PList> pv(0, 5);
    for (void* e = tree.path.locate_first(pv); e; e = tree.path.locate_next(pv))
        if (usesMachine(static_cast<cmMachine*>(e))) return 1;
    return 0;
}

int cmStep::sharesMachinesWithStep(cmStep* other) {
    services::Preemption& sv = *Services::current().preemption;
    if (!other) return 0;
    if (!sv.marks_machines()) {
        // Without the tracker's marks: compare the machine names directly.
        UiLink<Node>* nc = nullptr;
        for (Node* n = other->nodes.next(nc); n; n = other->nodes.next(nc)) {
            UiLink<NodeMachineUsage>* uc = nullptr;
            for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc)) {
                Ref<cmMachine> m = usage_machine(*u, "int cmStep::sharesMachinesWithStep(cmStep*)");
                if (m && usesMachine(m.get())) return 1;
            }
        }
        return 0;
    }
    // Marks left on the other step's machines would look like shared ones, so they are removed
    // before this step's machines are marked. With this step on A and B and the other on B and C,
    // B and C are cleared, A and B are marked, and the loop finds B.
    sv.unmark_machines(other);
    sv.mark_machines(this);
    int shared = 0;
    UiLink<Node>* nc = nullptr;
    // The loops stop through the shared flag and not by a return, because the marks set above must
    // still be taken off at the end.
    for (Node* n = other->nodes.next(nc); n && !shared; n = other->nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u && !shared; u = n->machines.next(uc)) {
            Ref<cmMachine> m = usage_machine(*u, "int cmStep::sharesMachinesWithStep(cmStep*)");
            if (m && sv.machine_marked(m.get())) shared = 1;
        }
    }
    sv.unmark_machines(this);
    return shared;
}

// Does what changeState does and also carries the new state over to the step's machines. It is
// static and takes no lock itself.
void cmStep::change_state(cmStep* step, int state) {
    if (step->state == state) return;
    dprintfx(D_ALWAYS, 0, "QX: Step %s: state change %s(old)->%s(cur)->%s(new)\n", step->id.c_str(),
             Step::stateName(step->prev_state), Step::stateName(step->state), Step::stateName(state));
    step->prev_state = step->state;
    step->state = state;
    step->state_change_time = static_cast<int>(::time(nullptr));
    step->reported_state = state;
    // Each machine's share follows the step, but a machine reported down stays down.
    const int share = Status::forStepState(state);
    // The order matters: set_all overwrites the status of each machine, so the down machines are
    // put back to DOWN last. With machines A and B and B reported down, both get the new share and
    // then B becomes DOWN again.
    step->refreshMachineList(share);
    step->machine_status.set_all(share);
    for (int i = 0; i < step->down_machines.size(); ++i)
        if (Status* st = step->machine_status.status_of(step->down_machines[i])) st->state = Status::DOWN;
}
