// cmStep: construction, routing, binding, counters, system priority, dispatch bookkeeping and reasons.
#include "cm/cmStep.h"

#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "cm/AuxClassRec.h"
#include "cm/ClassRec.h"
#include "cm/GroupRec.h"
#include "cm/RunClassRec.h"
#include "cm/UserRec.h"
#include "cm/cm.h"
#include "cm/cmFairShare.h"
#include "cm/cmFairShareHashtable.h"
#include "cm/cmJob.h"
#include "cm/cmMachine.h"
#include "cm/cmTransactions.h"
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

namespace {

// Trace flag set shared by the destructor and the job key methods, so the life of a key can be
// followed in one kind of log output.
constexpr unsigned kTraceKey = 0x28000;

// Sets the location and exit globals and then raises the exception. Callers such as book_machine
// dereference the pointer they just tested right after it, so they depend on qxexcept not
// returning. The line argument is a fixed number given by the caller and is not tied to the
// position in the source.
#define CMSTEP_FATAL(line, ...)        \
    do {                               \
        _qxexcept_File = "cm/cmStep";  \
        _qxexcept_Line = (line);       \
        _qxexcept_Exit = 1;            \
        qxexcept(__VA_ARGS__);         \
    } while (0)

// Saturates instead of wrapping: 3000000000 becomes 2147483647, and a value already inside the int
// range passes unchanged. Counts and times here are summed in 64 bits first and narrowed through
// this as the last step.
int clamp_int(int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// A 64-bit limit as 32 bits: values that do not fit become the nearest bound.
int i64toi32(int64_t v) { return clamp_int(v); }

double now_stamp() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    int start = cm::thecm ? cm::thecm->start_time : 0;
    return (static_cast<double>(tv.tv_sec) - start) * 1000000.0 + static_cast<double>(tv.tv_usec);
}

// Without a central manager or scheduler this reports HOLD_AND_DEFER, so callers that test for
// BACKFILL take their other branch.
int scheduler_type() {
    return (cm::thecm && cm::thecm->scheduler) ? cm::thecm->scheduler->type() : Scheduler::HOLD_AND_DEFER;
}

// States in which a step has wall clock use to report. PREEMPTED and RESUME_PENDING belong here
// although the step is paused, because the time used before the pause still counts;
// updateWallClockUsed freezes the clock for those two.
bool running_like(int state) {
    switch (state) {
        case Step::PENDING: case Step::STARTING: case Step::RUNNING: case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING: case Step::REMOVE_PENDING: case Step::VACATE_PENDING:
        case Step::PREEMPTED: case Step::PREEMPT_PENDING: case Step::RESUME_PENDING:
            return true;
        default:
            return false;
    }
}

const char* class_name_of(cmStep* s) { return s->stepVars() ? s->stepVars()->job_class.c_str() : ""; }

// A step without variables counts as not scale-across, so callers may ask before the variables are
// loaded. The answer decides how job keys are stored, so it has to stay the same between
// createJobKey and returnJobKey.
bool is_scale_across(cmStep* s) { return s->stepVars() && (s->stepVars()->flags & cmStep::VARS_SCALE_ACROSS); }

bool is_distributed(cmStep* s) { return s->stepVars() && (s->stepVars()->flags & cmStep::VARS_DISTRIBUTED); }

bool scale_across_main() {
    QxCluster* c = QxCluster::thisCluster();
    return c && c->isScaleAcrossMain();
}

// The owner's name of the step's job (its credential), "" without one.
string owner_name(cmStep* s) {
    Job* j = s->job();
    if (j && j->credential) return j->credential->uname;
    return string("");
}

}  // namespace

// Running number of initialized steps. initialize() increments it and stores it in global_seq,
// whose low 20 bits become part of the accounting key.
int cmStep::GlobalStepCnt = 0;

// One table of hooks for the whole process, built on first use. An entry may be unset: callers in
// this file test it before the call and fall back to a default or skip the work.
cmStep::Services& cmStep::services() {
    static Services s;
    return s;
}

// Accessors for TopDog records, which this file handles only as pointers. They are tested before
// use like the service hooks.
cmStep::TopDogAccess& cmStep::topDogAccess() {
    static TopDogAccess a;
    return a;
}

// ---- scale-across data -------------------------------------------------------

ScaleAcrossStepData::ScaleAcrossStepData(cmStep* step) : step_id(step ? step->id : string("")) {}

// Gives back the references addCluster took, one for each non-null entry. A cluster added twice
// was referenced twice and is released twice.
ScaleAcrossStepData::~ScaleAcrossStepData() {
    for (StepCluster& c : clusters)
        if (c.cluster) c.cluster->rel_ref("ScaleAcrossStepData::~ScaleAcrossStepData()");
}

// Takes a reference for as long as the entry lives. A null cluster is still stored with its state,
// so it counts in isPending() and timeout(), while the destructor and encode() pass over it.
void ScaleAcrossStepData::addCluster(QxMCluster* cluster, int state) {
    if (cluster) cluster->get_ref("ScaleAcrossStepData::addCluster");
    clusters.push_back(StepCluster{cluster, state});
}

// True while at least one cluster is in state SENT, meaning its answer is outstanding. An empty
// list is not pending.
bool ScaleAcrossStepData::isPending() const {
    for (const StepCluster& c : clusters)
        if (c.state == SENT) return true;
    return false;
}

// Only SENT entries change, so clusters that already answered stay RECEIVED and are still listed
// by encode(). Afterwards isPending() is false.
void ScaleAcrossStepData::timeout() {
    for (StepCluster& c : clusters)
        if (c.state == SENT) c.state = TIMEOUT;
}

// ---- construction ----------------------------------------------------------------

cmStep::cmStep() {
    _scale_across_lock.set_name("_scale_across_lock");
    activeTransactionsLock.set_name("activeTransactions lock");
}

// Releases what the step holds: node_machines entries, scale-across data and requirement text are
// owned and deleted, while job, schedd machine and partition are references and are dropped. The
// run_mach entries are borrowed, so clearing the table is enough.
cmStep::~cmStep() {
    dprintfx(kTraceKey, 0, "Entering cmStep destructor for Step (%p)%s\n", static_cast<void*>(this), id.c_str());
    // Hands a job key that is still held back to the central manager. It runs first because
    // returning the key needs the step's id and variables.
    dispatched(0);
    run_mach.clear();
    for (int i = 0; i < node_machines.size(); i++) delete node_machines[i];
    node_machines.clear();
    // The job's step list holds a reference on each of its steps, so a step
    // that gets here is no longer listed: only the back pointer is left.
    setJob(nullptr);
    if (cm_job) cm_job->rel_ref("virtual cmStep::~cmStep()");
    cm_job = nullptr;
    if (schedd_machine) schedd_machine->rel_ref("virtual cmStep::~cmStep()");
    schedd_machine = nullptr;
    // Goes through the setter so that the partition reference is dropped by the same hook that
    // took it.
    zbPartition(nullptr);
    delete _scale_across_step_data;
    _scale_across_step_data = nullptr;
    if (start_accumulator && services().release_accumulator)
        services().release_accumulator(start_accumulator, "adjust accForJobStart");
    start_accumulator = nullptr;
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
    // Answers two specifications from this class and leaves the rest to Step. The caller receives
    // a newly allocated element or null. For a specification that Step does not know, two messages
    // are logged: one that it is not recognized, one that null is returned.
    Element* e = nullptr;
    const char* fn = "virtual Element* cmStep::fetch(QX_Specification)";
    const int sp = static_cast<int>(spec);
    if (sp == kLastDispatchTime) {
        e = Element::allocate_int(last_dispatch_time);
    } else if (sp == kPreemptWaitListSpec) {
        e = Element::allocate_array(QX_STRING, preempt_wait_list);
    } else {
        e = Step::fetch(spec);
        if (!e)
            dprintfx(0x20082, 0, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n",
                     dprintf_command(), fn, specification_name(spec), static_cast<long>(spec));
    }
    if (!e)
        dprintfx(0x20082, 0, 31, 4, "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                 dprintf_command(), fn, specification_name(spec), static_cast<long>(spec));
    return e;
}

Element* cmStep::fetch(const char* name) {
    // Maps a variable name to an int member, so a new int variable needs just one more table row.
    // Names match without regard to case: "qdate" finds QDate.
    struct Var {
        const char* name;
        int cmStep::*member;
    };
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
        // Kept apart from the table, whose rows are pointers to int members of this class.
        if (strcasecmp(name, "UserHoldTime") == 0) return Element::allocate_int(user_hold_time);
    }
    // Reached for a null name as well, which the lookups above must not see because strcasecmp
    // needs a real string.
    return Step::fetch(name);
}

// Stores a decoded value and returns 1 in every case, also when the value is null or cannot be
// read as an integer; the scale-across fields then become 0.
int cmStep::insert(QX_Specification spec, Element* value) {
    const int sp = static_cast<int>(spec);
    if (sp == kScaleAcrossNodes || sp == kScaleAcrossTasks) {
        // The scale-across numbers can arrive before initialize() has run, so the record is
        // created on demand. initializeScaleAcrossStepData() keeps a record that already exists.
        if (!_scale_across_step_data) _scale_across_step_data = new ScaleAcrossStepData(this);
        int v = 0;
        if (value) {
            value->to_int(v);
            // This branch does not pass the element on to Step::insert, so it has to dispose of it
            // here.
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
        // A zero or unreadable value leaves the known last dispatch time alone. The element is not
        // deallocated here, because Step::insert still receives it below.
        if (value && value->to_int(v) && v != 0) last_dispatch_time = v;
        Step::insert(spec, value);
        return 1;
    }
    Step::insert(spec, value);
    return 1;
}

// Writes the base step and then, for a query about a scale-across step on the main cluster, the
// list of clusters that have received it. In the other cases the stream carries the base encoding
// alone.
int cmStep::encode(QxStream& s) {
    int base = Step::encode(s);
    if (s.route_flag != kQueryRouteFlag || !is_scale_across(this)) return base;
    QxCluster* here = QxCluster::thisCluster();
    if (!here) return base;
    QxMCluster* mc = here->getMCluster();
    if (!mc) return base;
    bool main = (mc->flags() & 0x1) != 0;
    // Drops the reference from getMCluster() as soon as the flag is read. It must come before the
    // return below, or a cluster that is not the main one would keep the reference.
    mc->rel_ref("Boolean QxCluster::isScaleAcrossMain()");
    if (!main) return base;

    // The list is built locally: the step's own list is swapped only under
    // the step's scale-across lock.
    ContextList<QxMCluster> received;
    received.refCounting = true;
    received.referenceFlag = 1;
    received.owner = 0;
    {
        // The lock covers only the copying. Routing happens after it is released, so a slow stream
        // does not hold up waitForDistribute(), which needs the same lock.
        WriteGuard g(_scale_across_lock, "virtual int cmStep::encode(QxStream&)");
        if (_scale_across_step_data)
            for (auto& c : _scale_across_step_data->clusters)
                if (c.state == ScaleAcrossStepData::RECEIVED && c.cluster) received.insert_last(c.cluster);
    }
    if (received.count() == 0) return 1;
    // The specification number goes on the stream before the list, so the reader knows what
    // follows. When the number cannot be routed the list is not attempted and 0 is returned.
    int spec = kClusterListSpec;
    int ok = s.route(spec);
    if (dprintf_flag_is_set(D_ROUTE, 0))
        dprintfx(D_ALWAYS, 0, "SDO encode var: %s(%d)\n", specification_name(static_cast<QX_Specification>(kClusterListSpec)), kClusterListSpec);
    int listed = ok ? s.route(static_cast<Element&>(received)) : 0;
    return (ok && listed) ? 1 : 0;
}

// Route flag of the request the current thread is serving. Being thread-local, it lets
// verify_content() see the kind of request without mixing up threads that decode at the same time.
// A thread starts with 0.
thread_local int cmStep::serving_route_flag = 0;

int cmStep::verify_content() {
    int rc = Step::verify_content();
    // In a send-all exchange the state came from the schedd itself, so it is also recorded as the
    // last reported state.
    if (serving_route_flag == kSendAllRouteFlag) {
        reported_state = state;
        dprintfx(D_ALWAYS, 0, "QX: Step %s: %s from Schedd\n", id.c_str(), Step::stateName(state));
    }
    return rc;
}

// Works backwards from the expected end: the time left is end minus t, and the limit minus the
// time left is the time used. With a hard limit of 3600, an expected end of 10000 and t at 9000,
// 1000 seconds are left and 2600 are used.
void cmStep::updateWallClockUsed() {
    if (!running_like(state)) {
        wall_clock_used = 0;
        return;
    }
    int64_t t;
    // Picks the moment to measure at. A paused step is measured at its preemption time, so its
    // used time stops growing; wallclock_mode 1 uses the stored wallclock_time; otherwise the
    // current time is taken.
    if (state == PREEMPTED || state == RESUME_PENDING)
        t = preempt_time;
    else if (wallclock_mode == 1)
        t = wallclock_time;
    else {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        t = tv.tv_sec;
    }
    int64_t hard = stepVars() ? stepVars()->wall_clock_limit.hard : -1;
    wall_clock_used = hard - (int64_t{expected_end_time} - t);
}

// A preempted step may be scheduled again just like an idle one. A nonzero starting field blocks
// both, so a step whose start is under way is not picked twice.
int cmStep::isSchedulable() const { return ((state == IDLE || state == PREEMPTED) && starting == 0) ? 1 : 0; }

// Appends one block for each node to out and returns it, so text already in the string is kept.
// The requirement count is the sum over the tasks of the node.
string& cmStep::format(string& out, string& indent) {
    int i = 0;
    UiLink<Node>* c = nullptr;
    for (Node* n = nodes.next(c); n; n = nodes.next(c), i++) {
        int reqs = 0;
        // The inner cursor is created anew for each node, because a null cursor is what makes
        // next() begin at the head of the list.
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
// Scan callback: the first untyped argument has to be the std::ofstream that print_cmStep passes
// in. Orphans are listed by id alone, other steps through to_string().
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

// Writes the known steps to a file, replacing its contents, and only while D_DUMPS is switched on.
// Orphan ids come first, then the full text of the steps in the global tree. The two tree locks
// are taken one after the other and are not held together.
void print_cmStep(char* path) {
    if (!(Printer::defPrinter() && (Printer::defPrinter()->flags() & D_DUMPS)) || !cm::thecm || !path) return;
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    {
        WriteGuard g(cm::thecm->orphanpath.lock, "void print_cmStep(char*)");
        cm::thecm->orphanpath.do_scan(dump_orphan, &out, nullptr);
        out.write("\n\n", 2);
    }
    {
        ReadGuard g(cm::thecm->global_steppath.lock, "void print_cmStep(char*)");
        // Holds the position of the walk through the tree. It is local, so other readers under the
        // shared lock can walk the tree with a path of their own.
        SimpleVector<BT_Path::PList> pv(0, 5);
        cm::thecm->global_steppath.do_scan(pv, dump_step, &out, nullptr);
        out.close();
    }
}

// ---- binding -----------------------------------------------------------------------

void cmStep::initialize() {
    // Binds a loaded step to the central manager's job, machine, user, group and class records and
    // sets its start values. Order matters: records are found before the counters are raised, and
    // the counters are raised before the priority is calculated, which reads them.
    const char* fn = "void cmStep::initialize()";
    cm* theCm = cm::thecm;
    Job* j = job();

    // The lookups that take ranked locks ("jobpath", MachineSync) come
    // before the step's own lock: the step is in no tree yet, so nobody
    // else can reach it meanwhile.
    if (j && theCm) {
        dprintfx(D_LOCKING, 0, " LOCK: Requested lock for jobpath in cmStep::cmStep\n");
        WriteGuard jp(theCm->jobpath.lock, fn);
        dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for jobpath in cmStep::cmStep\n");
        string name = j->id;
        // The destructor drops one reference on cm_job, so the reference from this lookup is kept
        // for the life of the step.
        cm_job = theCm->jobpath.do_get(&name);
        if (cm_job) cm_job->job_new();
        // Unlocks ahead of the end of the block so that the release message is written after the
        // lock is really free.
        jp.unlock();
        dprintfx(D_LOCKING, 0, " LOCK: Released lock for jobpath in cmStep::cmStep\n");
    }

    // Schedd machine: the job's schedd host (its submitting host when the job names none).
    cmMachine* schedd = nullptr;
    if (j) {
        const string& host = !j->schedd_host.empty() ? j->schedd_host : j->submit_host;
        Machine* m = Machine::get_machine(host.c_str());
        schedd = dynamic_cast<cmMachine*>(m);
        // A machine of another class cannot serve as schedd machine. Its reference is dropped and
        // schedd stays null, which ends in the fatal error further down, the same as for an
        // unknown host.
        if (m && !schedd) m->rel_ref(fn);
    }

    Step::writeLock(this, fn, __LINE__);
    schedd_machine = schedd;

    if (theCm) {
        string user = owner_name(this);
        string group = stepVars() ? stepVars()->group : string("");
        user_rec = theCm->do_get_user(const_cast<char*>(user.c_str()));
        group_rec = theCm->do_get_group(const_cast<char*>(group.c_str()));
        {
            // The class tree stays locked for the lookup and for the resolution of pending
            // targets, so the tree cannot change between the two.
            WriteGuard cp(theCm->classpath.lock, fn);
            string cls = class_name_of(this);
            class_rec = theCm->classpath.do_get(const_cast<char*>(cls.c_str()));
            ClassRec::resolvePendingTargets();
        }
        // The combined records exist only when both halves were found. With an unknown user, group
        // or class they keep their earlier value, so later code tests them before use.
        if (user_rec && class_rec) class_user_rec = user_rec->get_uclass(class_rec);
        if (group_rec && class_rec) class_group_rec = group_rec->get_gclass(class_rec);
    }

    // One run-machine entry per instance the nodes allow; the table grows
    // where it is written, so a short sum never limits a booking.
    int64_t m = 0;
    // Two nodes allowing 4 and 2 instances give a table of 6 entries. The size is capped at 65536,
    // and a sum of zero or less leaves the table empty.
    UiLink<Node>* nc = nullptr;
    for (Node* n = nodes.next(nc); n; n = nodes.next(nc)) m += n->max_instances;
    run_mach.clear();
    if (m > 0) run_mach.resize(static_cast<int>(m > 65536 ? 65536 : m));

    // The entries are owned, so old ones are deleted before the table is refilled with one null
    // slot for each node.
    for (int i = 0; i < node_machines.size(); i++) delete node_machines[i];
    node_machines.clear();
    for (int i = 0; i < nodeCount(); i++) node_machines[i] = nullptr;

    int qd = j ? j->queue_date : 0;
    // Both dates start from the job's queue date, or from 0 when the step has no job.
    queue_date = qd;
    prio_date = qd;
    last_enqueue_state = -1;
    build_step_context(this);

    // A step cannot be kept without a schedd machine, since state orders are sent there. This is
    // reached when no machine was found and also when the one found was not a cmMachine.
    if (!schedd_machine) CMSTEP_FATAL(193, "get_machine returned NULL for step %s", id.c_str());

    step_flags |= STEP_INITIALIZED;
    for (int i = 0; i < run_mach.size(); i++) run_mach[i] = nullptr;
    enqueue_time = {0, 0};
    assigned_wake_time = {0, 0};
    step_stamp = now_stamp();

    // Counted before calculate_sysprio() so that the step is included in its own priority: for a
    // user with 3 known steps, UserTotalJobs is 4 when the priority of this one is worked out.
    if (user_rec) user_rec->step_count++;
    if (group_rec) group_rec->step_count++;
    global_seq = ++GlobalStepCnt;

    // A step that arrives in one of these passing states is moved to a settled one: PENDING to
    // STARTING, REMOVE_PENDING to REMOVED, COMPLETE_PENDING and REJECT_PENDING back to RUNNING,
    // UNEXPANDED to IDLE. Here -1 means that the state stays as it is, VACATE_PENDING for example.
    int next = -1;
    switch (state) {
        case PENDING: next = STARTING; break;
        case COMPLETE_PENDING: case REJECT_PENDING: next = RUNNING; break;
        case REMOVE_PENDING: next = REMOVED; break;
        case UNEXPANDED: next = IDLE; break;
        default: break;
    }
    if (next >= 0) {
        dprintfx(D_ALWAYS, 0, "QX: Step %s: state change %s(old)->%s(cur)->%s(new)\n", id.c_str(),
                 Step::stateName(prev_state), Step::stateName(state), Step::stateName(next));
        prev_state = state;
        state = next;
        state_change_time = static_cast<int>(time(nullptr));
        reported_state = next;
    }

    if (dependency_count > 0) {
        dprintfx(D_NEGOTIATE, 0, "Step %s has dependency\n", id.c_str());
        // Without this flag dependencyCanBeEvaluated() reports success at once and does not look
        // at the dependency text.
        flags |= HAS_DEPENDENCY;
    }

    // With a task geometry the nodes are ranked by task count, largest first, and row_node maps
    // each rank to a node position. Task counts 2, 5 and 3 give row_node 1, 2, 0. Equal counts
    // keep their order, because only a strictly larger count replaces the best so far.
    if (task_geometry_indicator > 0) {
        dprintfx(D_NEGOTIATE, 0, "Step %s has task geometry %s\n", id.c_str(), task_geometry.c_str());
        std::vector<int> count;
        UiLink<Node>* c = nullptr;
        for (Node* n = nodes.next(c); n; n = nodes.next(c)) count.push_back(n->totalTasks());
        row_node.clear();
        for (size_t p = 0; p < count.size(); p++) {
            size_t best = 0;
            for (size_t i = 1; i < count.size(); i++)
                if (count[i] > count[best]) best = i;
            row_node[static_cast<int>(p)] = static_cast<int>(best);
            // Marks the node as taken: -1 is lower than a real task count, so the next pass
            // chooses among the remaining nodes.
            count[best] = -1;
        }
        dprintfx(D_NEGOTIATE, 0, "Ordering:\n");
        for (int i = 0; i < row_node.size(); i++) dprintfx(D_NEGOTIATE | 0x2, 0, "%d ", row_node[i]);
        dprintfx(D_NEGOTIATE, 0, "\n End ordering.\n");
    }

    if (scheduler_type() == Scheduler::BACKFILL) step_flags |= STEP_JUST_ARRIVED;

    int p = calculate_sysprio();
    // computed_sysprio keeps the calculated value, while prev_sysprio is touched only by a real
    // change. A step with a fixed priority gets its own value back and so changes nothing.
    computed_sysprio = p;
    if (p != sysprio) {
        prev_sysprio = sysprio;
        sysprio = p;
    }

    initializeScaleAcrossStepData();

    // Only the requirements of the first node are compiled into requirements_expr. Without a node,
    // or with empty requirements, text and expression stay as they were.
    Node* first = nodes.at(0);
    if (first && !first->requirements.empty()) {
        // A text too long for the fixed buffer gets a buffer of its own size.
        size_t need = strlen("REQUIREMENTS = ()") + first->requirements.length() + 1;
        size_t size = need > static_cast<size_t>(kExprBufferSize) ? need : static_cast<size_t>(kExprBufferSize);
        delete[] requirements_text;
        requirements_text = new char[size];
        snprintf(requirements_text, size, "REQUIREMENTS = (%s)", first->requirements.c_str());
        // The step owns the parsed expression, so an earlier one is freed before the pointer is
        // replaced. The destructor frees the last one.
        if (requirements_expr) free_expr(requirements_expr);
        requirements_expr = scan(requirements_text);
    }

    Step::unlock(this, fn, __LINE__);
}

void cmStep::transformStep() {
    int c0 = nodeCount();
    int g0 = task_geometry_indicator;
    // The runtime's step keeps its nodes when it returns to Idle; a
    // restore that changes them comes with its own code.
    int c1 = nodeCount();
    if (c1 == c0 && (g0 <= 0 || task_geometry_indicator != 0)) return;
    dprintfx(D_ALWAYS, 0, "Step %s node count modified when step returned to IDLE, new node count = %d.\n",
             id.c_str(), c1);
    int upto = task_geometry_indicator != 0 ? 1 : c0;
    for (int i = 0; i < upto && i < node_machines.size(); i++) {
        delete node_machines[i];
        node_machines[i] = nullptr;
    }
    node_machines.resize(c1);
    for (int i = c0; i < c1; i++) node_machines[i] = nullptr;
    vector_map_time = 0;
    max_nodes = 0;
}

// The return value says whether the dependency could be evaluated; the outcome itself goes to
// *value. On the two early returns *value is not written, so a caller has to set it beforehand. A
// null value is allowed when only the first answer matters.
int cmStep::dependencyCanBeEvaluated(int* value) {
    if (!(flags & HAS_DEPENDENCY)) return 1;
    // The flag says there is a dependency but no part of it is counted, so it is reported as not
    // yet decidable.
    if (dependency_count < 1) return 0;
    int local = 1;
    int* out = value ? value : &local;
    *out = 1;
    // scan() is given a complete assignment, so a dependency text of "s1 == 0" becomes "DEPENDENCY
    // = (s1 == 0)". The parentheses keep the text together as one expression.
    string text = string("DEPENDENCY = (") + dependency + ")";
    // scan() gets a private copy, which is freed before the evaluation; the expression is used
    // after that without the text.
    char* copy = strdupx(text.c_str());
    if (!copy) CMSTEP_FATAL(862, "Failed to alloc memory to carray dependency info for step %s.", id.c_str());
    Expr* e = scan(copy);
    dprintfx(D_QUEUES, 0, "Step %s has dependency %s \n", id.c_str(), copy);
    free(copy);
    // The job's context is what the process core keeps of it: the exit
    // values of its finished steps and their machines.
    const ExprContext* jobVars = (cm_job && cm::thecm) ? &cm::thecm->jobAttributes(cm_job) : nullptr;
    ModelVariables stepVarsView(*this);
    // Names are looked up with two contexts, the attributes of the job and the step's own
    // variables. A negative result means that something in the expression is not known yet, which
    // is different from a dependency that is false.
    int rc = evaluate_bool(e, out, jobVars, &stepVarsView, nullptr);
    if (e) free_expr(e);
    return rc >= 0 ? 1 : 0;
}

// Lowers oldest_version to the smallest version among the assigned machines and does not raise it:
// starting at 6, machines at 5, 3 and 4 leave it at 3. Names that match no known machine are
// skipped.
void cmStep::updateOldestQXVersion() {
    for (int i = 0; i < machine_names.size(); i++) {
        Machine* m = Machine::find_machine(machine_names[i].c_str());
        if (!m) continue;
        int v = m->lastKnownVersion();
        if (v < oldest_version) {
            dprintfx(D_NEGOTIATE, 0,
                     "The Oldest QX version of Step is %d  and the QX verison  on the machine (%s) assigned to Step "
                     "is %d.\n",
                     oldest_version, m->name().c_str(), v);
            oldest_version = v;
        }
        // Pairs with find_machine() above. It comes after the log message, which still reads the
        // machine's name.
        m->rel_ref("void cmStep::updateOldestQXVersion()");
    }
}

// A step without requirements accepts any partition. Otherwise the text is parsed and evaluated
// against the context of bp, and an undecided result counts as not satisfied. This differs from
// dependencyCanBeEvaluated(), which reports the undecided case to its caller.
int cmStep::zbRequirementsSatisfied(cmZbBP* bp) {
    if (!stepVars() || stepVars()->zb_requirements.empty()) return 1;
    const string& req = stepVars()->zb_requirements;
    size_t need = strlen("zb_requirements = ") + req.length() + 1;
    size_t size = need > static_cast<size_t>(kExprBufferSize) ? need : static_cast<size_t>(kExprBufferSize);
    std::vector<char> buf(size);
    snprintf(buf.data(), size, "zb_requirements = %s", req.c_str());
    Expr* e = scan(buf.data());
    dprintfx(D_NEGOTIATE, 0, "%s \n", buf.data());
    Services& sv = services();
    dprintfx(D_NEGOTIATE, 0, "%s C-node memory = %lld mb\n", sv.bp_id ? sv.bp_id(bp) : "",
             static_cast<long long>(sv.bp_real_memory ? sv.bp_real_memory(bp) : 0));
    int result = 1;
    const ExprContext* ctx = sv.bp_context ? sv.bp_context(bp) : nullptr;
    // An expression that names an unknown value lands here, for example when no context hook is
    // set. The partition is turned down for now and may be accepted in a later call.
    if (evaluate_bool(e, &result, ctx, nullptr, nullptr) < 0) {
        dprintfx(D_NEGOTIATE, 0, "\tzb_requirements cannot yet be determined for step %s\n", id.c_str());
        result = 0;
    }
    if (e) free_expr(e);
    return result == 1 ? 1 : 0;
}

// Stops at the first busy partition. Only a positive answer counts as busy: a negative one, which
// is also the default without the hook, lets the step proceed, and so does an empty list.
int cmStep::interferingPartitionsAreFree() {
    Services& sv = services();
    for (const string& name : interfering_partitions) {
        int busy = sv.partition_busy ? sv.partition_busy(name) : -1;
        if (busy > 0) return 0;
    }
    return 1;
}

// The step holds one reference on its current partition, and this setter is where it is taken and
// dropped. Passing null only drops it, as the destructor and decrement_count() do.
void cmStep::zbPartition(cmZbPartition* p) {
    Services& sv = services();
    if (zb_partition && sv.partition_ref) sv.partition_ref(zb_partition, false);
    zb_partition = p;
    if (p && sv.partition_ref) sv.partition_ref(p, true);
}

// Without the hook the answer is 1, so a missing start expression check does not keep steps from
// starting.
int cmStep::AnyStartExprSteps(Accumulator* acc, int n) {
    return services().any_start_expr ? services().any_start_expr(acc, n) : 1;
}

// May be called repeatedly: a record that insert() filled earlier is kept with its numbers.
void cmStep::initializeScaleAcrossStepData() {
    if (is_scale_across(this) && !_scale_across_step_data) _scale_across_step_data = new ScaleAcrossStepData(this);
}

// Meant for steps known to carry scale-across data. A missing record is treated as a program
// error, so callers that are unsure have to check first.
ScaleAcrossStepData* cmStep::getScaleAcross() {
    if (!_scale_across_step_data) CMSTEP_FATAL(4053, "assertion \"_scale_across_step_data != __null\" failed");
    return _scale_across_step_data;
}

// ---- resource counters -----------------------------------------------------------

cmMachine* usage_machine(NodeMachineUsage& usage) {
    // Turns a usage entry into its machine by name. The caller gets a reference and must release
    // it; a null result carries none, because a machine of the wrong class is released here.
    Machine* m = Machine::find_machine(usage.machine_name.c_str());
    cmMachine* cmm = dynamic_cast<cmMachine*>(m);
    if (m && !cmm) m->rel_ref("cmMachine* usage_machine(NodeMachineUsage&)");
    return cmm;
}

// Tasks in one node instance times the instances placed on the machine: 4 tasks with a count of 3
// need 12 initiators. The product is formed in 64 bits and then clamped.
int cmStep::initiators_on(Node& node, NodeMachineUsage& usage) const {
    return clamp_int(int64_t{node.totalTasks()} * usage.count());
}

// Adds the step to the counters of one machine and of its group, class and user records, all under
// the machine's write lock. release_machine() is the counterpart, so a counter added here needs
// its decrease there.
void cmStep::book_machine(Node& node, NodeMachineUsage& usage, cmMachine* m) {
    const char* fn = "void cmStep::increment_count()";
    MachineWriteGuard g(m, fn);
    dprintfx(D_ALWAYS, 0, "BF PR: increment_count(%s) machine=%s\n", id.c_str(), m->name().c_str());
    RunClassRec* r = m->get_runclass(class_rec);
    if (!r)
        CMSTEP_FATAL(1318, "Server run class record not found for class %s on machine %s, for step %s",
                     class_name_of(this), m->name().c_str(), id.c_str());
    int n = initiators_on(node, usage);
    // Only states in which the tasks occupy the machine are counted. A PREEMPTED step, for
    // example, skips the counters but is still handled by the recovery part below.
    if (state == PENDING || state == STARTING || state == RUNNING || state == RESUME_PENDING) {
        // node_usage values 3 and 4 reserve the whole machine. release_machine() tests the same
        // two values to lift the reservation.
        if (node_usage == 3 || node_usage == 4) m->exclusive_use.setReal(1);
        dprintfx(D_NEGOTIATE, 0, "Increment_count:step %s initiator count is %d, on machine %s, exclusive use is %d\n",
                 id.c_str(), n, m->name().c_str(), m->exclusive_use.getReal());
        if (group_rec) group_rec->cur_total_tasks.increaseReal(n);
        if (class_rec) class_rec->cur_total_tasks.increaseReal(n);
        if (user_rec) user_rec->cur_total_tasks.increaseReal(n);
        dprintfx(D_NEGOTIATE, 0, "%s: after increment, cur_total_tasks for class=%d user=%d group=%d\n", id.c_str(),
                 class_rec ? class_rec->cur_total_tasks.getReal() : 0, user_rec ? user_rec->cur_total_tasks.getReal() : 0,
                 group_rec ? group_rec->cur_total_tasks.getReal() : 0);
        r->count.increaseReal(n);
        bool dstg = stepVars() && (stepVars()->flags & (VARS_DSTG_IN | VARS_DSTG_OUT));
        if (dstg)
            m->dstg_tasks_running.increaseReal(n);
        else
            m->tasks_running.increaseReal(n);
        // Raised by one for each usage entry, whatever the number of tasks; the task counters next
        // to it grow by n.
        m->steps_running.increaseReal(1);
    }
    if (m->flagSet(cmMachine::RECOVERY_ACCOUNTED)) {
        dprintfx(D_ALWAYS, 0, "startd already updated, decreasing resources.\n");
        // The adapter windows are marked as booked unless the step is PREEMPTED and the cluster's
        // preemption support is a value other than 3. Without a central manager or cluster
        // configuration they are marked too.
        if (!(state == PREEMPTED && cm::thecm && QxConfig::this_cluster &&
              QxConfig::this_cluster->preemption_support() != 3)) {
            dprintfx(D_NEGOTIATE, 0, "Increment_count:step %s uses adapters, adapterReqCount is %d  \n", id.c_str(),
                     adapter_reqs.size());
            adapter_windows_booked = true;
        }
    } else {
        dprintfx(D_QUEUES, 0, "Adding step %s to unaccounted_recovery_steps_list.\n", id.c_str());
        // The recovery list keeps a pointer to the step, so it gets a reference of its own.
        // release_machine() drops it when it takes the step off the list.
        get_ref("void cmStep::increment_count()");
        m->unaccounted_recovery_steps_list.insert_last(this);
    }
    dprintfx(D_NEGOTIATE, 0x4, "CONS %s: Resources decreased on machine %s for step %s\n", fn, m->name().c_str(),
             id.c_str());
}

// Rebuilds the end times from the stored dispatch time, the two interruption times and the limits.
// Dispatched at 1000000, interrupted for 60 and 40 seconds, with a hard limit of 3600, a step is
// expected to end at 1003700.
void cmStep::reconstruct_end_times() {
    int d = dispatch_time;
    dprintfx(D_NEGOTIATE, 0, "step %s reconstructed dispatch time is %d\n", id.c_str(), d);
    int64_t interrupted = int64_t{interrupt_time1} + interrupt_time2;
    int h = stepVars() ? i64toi32(stepVars()->wall_clock_limit.hard) : -1;
    dprintfx(D_NEGOTIATE, 0, "Step %s hard limit is %d\n", id.c_str(), h);
    // Here -1 stands for no limit, also used when the step has no variables, and the end times are
    // left as they are. A limit too large for an int was already reduced to INT_MAX, so the sum
    // below ends at INT_MAX too.
    if (h != -1) {
        int end = clamp_int(int64_t{d} + interrupted + h);
        expected_end_time = initial_end_time = (end < h) ? INT_MAX : end;
        dprintfx(D_NEGOTIATE, 0, "step %s reconstructed end time is %d\n", id.c_str(), expected_end_time);
    }
    int s = stepVars() ? i64toi32(stepVars()->wall_clock_limit.soft) : -1;
    dprintfx(D_NEGOTIATE, 0, "Step %s soft limit is %d\n", id.c_str(), s);
    if (s != -1) {
        int end = clamp_int(int64_t{d} + interrupted + s);
        soft_limit_end_time = (end < s) ? INT_MAX : end;
        dprintfx(D_NEGOTIATE, 0, "step %s reconstructed soft limit is %d\n", id.c_str(), soft_limit_end_time);
        // When the soft limit has already passed, it is marked as sent straight away.
        if (soft_limit_end_time <= time(nullptr)) soft_limit_sent = 1;
    }
}

// Books a step that already has machines and then rebuilds its end times. Under the backfill
// scheduler the booking is done by the service hooks; under the others the hooks are followed by
// book_machine() for each usage entry.
void cmStep::increment_count() {
    dprintfx(D_ALWAYS, 0, "BF PR: increment_count(%s)\n", id.c_str());
    run_mach_count = machine_names.size();
    for (int i = 0; i < run_mach_count; i++) {
        Machine* m = Machine::find_machine(machine_names[i].c_str());
        // An unknown machine, or one of another class, leaves a null entry, so positions in
        // run_mach keep matching positions in machine_names.
        run_mach[i] = dynamic_cast<cmMachine*>(m);
        // The machine registry keeps the machine; the table borrows it.
        if (m) m->rel_ref("void cmStep::increment_count()");
    }
    first_run_machine = run_mach_count > 0 ? run_mach[0] : nullptr;
    Services& sv = services();
    if (scheduler_type() == Scheduler::BACKFILL) {
        if (mode == TORRIX) virtually_assigned = true;
        if (sv.lock_machines) sv.lock_machines(this);
        if (sv.book_requirements) sv.book_requirements(this, true);
        if (sv.unlock_machines) sv.unlock_machines(this);
        // A preempted step holds no running resources, so they are given back right after the
        // booking. The flag makes decrement_count() take its preempted path, which keeps the
        // counters from being lowered a second time.
        if (state == PREEMPTED) {
            if (sv.preempt_used_resources) sv.preempt_used_resources(this);
            preempted_resources_released = true;
        } else if (state != PREEMPT_PENDING) {
            if (class_rec) class_rec->steps_running.decreaseReal(1);
            if (user_rec) user_rec->steps_running.decreaseReal(1);
            if (group_rec) group_rec->steps_running.decreaseReal(1);
            if (schedd_machine) schedd_machine->steps_scheduled.decreaseReal(1);
            mpl_id = 0;
        }
    } else {
        if (sv.lock_machines) sv.lock_machines(this);
        if (sv.book_requirements) sv.book_requirements(this, false);
        if (sv.unlock_machines) sv.unlock_machines(this);
        dprintfx(D_ALWAYS, 0, "BF PR: node_count = %d\n", nodeCount());
        UiLink<Node>* nc = nullptr;
        for (Node* n = nodes.next(nc); n; n = nodes.next(nc)) {
            UiLink<NodeMachineUsage>* uc = nullptr;
            for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc)) {
                cmMachine* m = usage_machine(*u);
                // A usage entry whose machine is no longer known has no counters to change and is
                // passed over; decrement_count() passes over it in the same way.
                if (!m) continue;
                book_machine(*n, *u, m);
                m->rel_ref("void cmStep::increment_count()");
            }
        }
    }
    // The end times come before the scheduler call, so that the wall clock queue gets the step
    // with its rebuilt times.
    reconstruct_end_times();
    if (cm::thecm && cm::thecm->scheduler) cm::thecm->scheduler->manage_wallclockqueue(this);
}

// Takes the step off one machine, under the machine's write lock. With preempted set, the
// initiator, task and step counters are left alone because they were given back at preemption; the
// step queue, the recovery lists and the network resources are still handled.
void cmStep::release_machine(Node& node, NodeMachineUsage& usage, cmMachine* m, bool backfill, bool preempted) {
    const char* fn = "void cmStep::decrement_count()";
    MachineWriteGuard g(m, fn);
    cmStep* self = this;
    if (m->machine_steps.do_find(self)) {
        m->machine_steps.do_dequeue(self);
        rel_ref(fn);   // the lookup's reference
    }
    int n = initiators_on(node, usage);
    if (!preempted) {
        RunClassRec* r = m->get_runclass(class_rec);
        if (!r)
            CMSTEP_FATAL(1030, "Server run class record not found for class %s on machine %s, for step %s",
                         class_name_of(this), m->name().c_str(), id.c_str());
        r->count.decreaseReal(n);
        if (class_rec && class_rec->isDataStage())
            m->dstg_tasks_running.decreaseReal(n);
        else
            m->tasks_running.decreaseReal(n);
        m->steps_running.decreaseReal(1);
        dprintfx(D_NEGOTIATE, 0, "%s: after decrement on machine %s, runclass_rec->count=%d tasks_running=%d steps_running=%d\n",
                 id.c_str(), m->name().c_str(), r->count.getReal(), m->tasks_running.getReal(), m->steps_running.getReal());
        if (node_usage == 3 || node_usage == 4) m->exclusive_use.setReal(0);
    }
    dprintfx(D_NEGOTIATE, 0, "%s: machine %s: exclusive use is %d\n", id.c_str(), m->name().c_str(),
             m->exclusive_use.getReal());
    UiLink<Step>* c = nullptr;
    bool unaccounted = false;
    // The list is searched first without changing it, since the result decides between two
    // clean-ups: a step still waiting on the recovery list leaves the lists, any other gives back
    // its network resources.
    for (Step* s = m->unaccounted_recovery_steps_list.next(c); s; s = m->unaccounted_recovery_steps_list.next(c))
        if (s == this) unaccounted = true;
    if (unaccounted) {
        UiLink<Step>* pc = nullptr;
        // Each list holds its own reference, so there is one rel_ref for each removal that
        // succeeds. The caller needs a reference too, because the step is still read after these
        // releases.
        if (m->preemption_recovery_steps_list.delete_elem(this, pc)) {
            dprintfx(D_QUEUES, 0, "Removing step %s from preemption_recovery_steps_list.\n", id.c_str());
            rel_ref(fn);
        }
        UiLink<Step>* uc = nullptr;
        m->unaccounted_recovery_steps_list.delete_elem(this, uc);
        dprintfx(D_QUEUES, 0, "Removing step %s from unaccounted_recovery_steps_list.\n", id.c_str());
        rel_ref(fn);
    } else if (services().release_network) {
        services().release_network(this, m, n, false);
    }
    // Tasks come back in both regimes: the tracker booked them under the
    // backfill scheduler, book_machine did under the others.
    if (!preempted) {
        // The user's count within the class is lowered only under the backfill scheduler;
        // book_machine(), used by the others, does not raise it.
        bool with_class_user = backfill;
        if (group_rec) group_rec->cur_total_tasks.decreaseReal(n);
        if (class_rec) class_rec->cur_total_tasks.decreaseReal(n);
        if (user_rec) user_rec->cur_total_tasks.decreaseReal(n);
        if (with_class_user && class_user_rec) class_user_rec->cur_total_tasks.decreaseReal(n);
        dprintfx(D_NEGOTIATE, 0, "%s: after decrement, cur_total_tasks for class=%d user=%d class-user=%d group=%d\n",
                 id.c_str(), class_rec ? class_rec->cur_total_tasks.getReal() : 0,
                 user_rec ? user_rec->cur_total_tasks.getReal() : 0,
                 class_user_rec ? class_user_rec->cur_total_tasks.getReal() : 0,
                 group_rec ? group_rec->cur_total_tasks.getReal() : 0);
    }
    dprintfx(D_NEGOTIATE, 0x4, "CONS %s: called releaseResources for step %s (STATE: %s) mpl: %d\n", fn, id.c_str(),
             Step::stateName(state), mpl_id);
}

// Removes this step from a chain of waiting steps and joins the ends. If B waits for A and C waits
// for B, then after B lets go C is on A's waiting list and names A as its holder. If B was not on
// A's list, C is left with no holder.
void cmStep::window_handover() {
    if (!cm::thecm) return;
    string holder = window_holder_id;
    // An empty id means that nobody is waited for. A holder that has left the step tree gives null
    // as well, and both cases are treated alike from here on.
    cmStep* p = holder.empty() ? nullptr : cm::thecm->global_steppath.find_r(&holder);
    bool listed = false;
    if (p) {
        for (int i = 0; i < p->waiting_steps.size(); i++)
            if (p->waiting_steps[i] == id) {
                p->waiting_steps.remove(i);
                listed = true;
                break;
            }
    }
    SimpleVector<cmStep*> mine(0, 5);
    for (int i = 0; i < waiting_steps.size(); i++) {
        string wid = waiting_steps[i];
        cmStep* w = cm::thecm->global_steppath.find_r(&wid);
        if (!w) continue;
        // The new holder is set only when this step really was on p's list; otherwise the waiter
        // gets an empty id and no longer depends on another step.
        w->window_holder_id = (listed && p) ? p->id : string("");
        w->rel_ref("void cmStep::decrement_count()");
    }
    if (listed && p && waiting_steps.size() > 0) {
        for (int i = 0; i < waiting_steps.size(); i++) p->waiting_steps.insert(waiting_steps[i]);
        waiting_steps.clear();
    }
    if (p) {
        // Once nobody is waiting for p, there is nothing left for it to hand over.
        if (p->waiting_steps.size() == 0) p->window_handover_pending = false;
        p->rel_ref("void cmStep::decrement_count()");
    }
}

// Undoes the booking of a step on its machines and resets the fields that belonged to that run.
// What has to be subtracted depends on the scheduler, on whether the step was preempted and on
// whether this is the main scale-across cluster.
void cmStep::decrement_count() {
    const char* fn = "void cmStep::decrement_count()";
    bool backfill = scheduler_type() == Scheduler::BACKFILL;
    // Worked out before preempted_resources_released is reset below. The flag covers a step that
    // has left the PREEMPTED state while its resources are still given back.
    bool preempted = backfill && (state == PREEMPTED || preempted_resources_released);
    // Under backfill the flag tells whether real resources are held. It is cleared below, so a
    // second call for the same booking returns here and does not lower the counters twice.
    if (backfill && !(step_flags & STEP_REAL_BOOKED)) {
        dprintfx(D_TREES, 0, "%s: Step %s does not consume real resources. No action taken.\n", fn, id.c_str());
        return;
    }
    dprintfx(D_TREES, 0, "%s: Step %s consumes real resources. Proceeding to decrement counts.\n", fn, id.c_str());
    step_flags &= ~static_cast<unsigned>(STEP_REAL_BOOKED);

    // On the main scale-across cluster the step is queued on the first machine of its first node
    // only, and its task count is sync_tasks, not a sum over the nodes. That one machine must
    // exist, so its absence is fatal.
    if (scale_across_main()) {
        Node* first = nodes.at(0);
        NodeMachineUsage* u = first ? first->machines.at(0) : nullptr;
        cmMachine* m = u ? usage_machine(*u) : nullptr;
        if (!m) CMSTEP_FATAL(957, "Invalid machine objects\n");
        {
            MachineWriteGuard g(m, fn);
            cmStep* self = this;
            if (m->machine_steps.do_find(self)) {
                m->machine_steps.do_dequeue(self);
                rel_ref(fn);
            }
        }
        m->rel_ref(fn);
        int n = _scale_across_step_data ? _scale_across_step_data->sync_tasks : 0;
        if (backfill && !preempted) {
            if (user_rec) user_rec->cur_total_tasks.decreaseReal(n);
            if (group_rec) group_rec->cur_total_tasks.decreaseReal(n);
            if (class_user_rec) class_user_rec->cur_total_tasks.decreaseReal(n);
            if (class_rec) class_rec->cur_total_tasks.decreaseReal(n);
            dprintfx(D_NEGOTIATE, 0, "%s: after decrement, cur_total_tasks for class=%d user=%d class-user=%d group=%d\n",
                     id.c_str(), class_rec ? class_rec->cur_total_tasks.getReal() : 0,
                     user_rec ? user_rec->cur_total_tasks.getReal() : 0,
                     class_user_rec ? class_user_rec->cur_total_tasks.getReal() : 0,
                     group_rec ? group_rec->cur_total_tasks.getReal() : 0);
            if (class_rec) {
                // The same n that leaves the class's task total is added to its available
                // initiators: with 8 synchronized tasks the total falls by 8 and the available
                // number rises by 8.
                class_rec->num_init_avail.increaseReal(n);
                dprintfx(D_NEGOTIATE, 0, "SA: %s: after decrement, numInitAvail for class=%d\n", id.c_str(),
                         class_rec->num_init_avail.getReal());
            }
        }
    } else {
        UiLink<Node>* nc = nullptr;
        for (Node* n = nodes.next(nc); n; n = nodes.next(nc)) {
            UiLink<NodeMachineUsage>* uc = nullptr;
            for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc)) {
                cmMachine* m = usage_machine(*u);
                if (!m) continue;
                release_machine(*n, *u, m, backfill, preempted);
                m->rel_ref(fn);
            }
        }
    }
    // The handover takes place only while window_release_direct is set. Both flags then return to
    // their starting values for the next run.
    if (window_release_direct) window_handover();
    window_handover_pending = false;
    window_release_direct = true;
    if (backfill && !preempted && class_user_rec) class_user_rec->steps_running.decreaseReal(1);
    // The entries are borrowed and need no release. The loop is bounded by both sizes, since the
    // count and the table are set in different places.
    for (int i = 0; i < run_mach_count && i < run_mach.size(); i++) run_mach[i] = nullptr;
    preempted_resources_released = false;
    adapter_windows_booked = false;
    if (mode == TORRIX) {
        if (zb_partition) {
            // The use of the partition is cleared while the step still holds its reference; the
            // next call drops that reference and sets the pointer to null.
            if (services().partition_clear_use) services().partition_clear_use(zb_partition);
            zbPartition(nullptr);
        }
        dprintfx(D_NEGOTIATE, 0, "cmStep::decrement_count: step %s in %s: zbStepSize=%d is to be reset to 0\n",
                 id.c_str(), Step::stateName(state), zb_step_size);
        zb_step_size = 0;
        virtually_assigned = false;
    }
    network_usages.clearList();
    dprintfx(D_NEGOTIATE, 0, "cmStep::decrement_count: step %s clear network usage.\n", id.c_str());
}

// ---- system priority -------------------------------------------------------------

int cmStep::calculate_sysprio() {
    // A fixed priority wins over the configured expression. The counters below are not refreshed
    // in that case.
    if (flags & SYSPRIO_FIXED) return sysprio;
    // The members are refreshed before the evaluation, so that the expression, which sees the step
    // through ModelVariables, works with current counts. Without a user record the earlier numbers
    // remain.
    if (user_rec) {
        UserRunningJobs = user_rec->steps_running.getReal();
        UserQueuedJobs = user_rec->steps_queued;
        UserTotalJobs = user_rec->step_count;
    }
    if (group_rec) {
        GroupRunningJobs = group_rec->steps_running.getReal();
        GroupQueuedJobs = group_rec->steps_queued;
        GroupTotalJobs = group_rec->step_count;
    }
    if (mode == TORRIX) JobIsTorrix = 1;
    get_fair_share_values();
    int result = 0;
    // The shared pointer keeps the expression alive during the evaluation, even if the
    // configuration replaces its own copy meanwhile.
    std::shared_ptr<const Expr> expr = QxConfig::this_cluster ? QxConfig::this_cluster->sysprio_expr() : nullptr;
    if (expr) {
        ModelVariables vars(*this);
        // A failed evaluation gives priority 0, the same value as having no expression, but it is
        // logged.
        if (evaluate_int(expr.get(), &result, &vars, nullptr, nullptr) < 0) {
            dprintfx(D_ALWAYS, 0, "Cannot evaluate \"SYSPRIO\" for step %s\n", id.c_str());
            return 0;
        }
    }
    if (cmFairShare::fair_share_on)
        dprintfx(D_QUEUES, D2_FAIRSHARE, "FAIRSHARE: SYSPRIO for step %s is %d \n", id.c_str(), result);
    else
        dprintfx(D_QUEUES, 0, "SYSPRIO for step %s is %d \n", id.c_str(), result);
    return result;
}

// Fills the six share variables for the owner and the group of the step. The table is searched by
// prefixed keys, so a group named "staff" is looked up as "GROUP_staff" and cannot be confused
// with a user of that name.
void cmStep::get_fair_share_values() {
    string user_key = string("USER_") + owner_name(this);
    string group_key = string("GROUP_") + (stepVars() ? stepVars()->group : string(""));
    // Cleared before the early return, so that switching fair share off leaves zeros and not the
    // numbers of an earlier call.
    UserUsedShares = UserUsedZbShares = UserTotalShares = 0;
    GroupUsedShares = GroupUsedZbShares = GroupTotalShares = 0;
    if (!cmFairShare::fair_share_on ||
        !(cmFairShare::cpu_per_share > 0 || cmFairShare::cnode_seconds_per_share > 0))
        return;
    cmFairShareHashtable* t = cm::thecm ? cm::thecm->fairShareTable : nullptr;
    if (t) {
        // The second argument is filled by the call, so one lookup yields both kinds of used
        // shares.
        UserUsedShares = t->get_used_shares(user_key, UserUsedZbShares);
        GroupUsedShares = t->get_used_shares(group_key, GroupUsedZbShares);
    }
    // Totals come from the user and group records and used shares from the table. Without a table
    // the totals are still set and the used shares stay 0.
    if (user_rec) UserTotalShares = user_rec->fair_shares;
    if (group_rec) GroupTotalShares = group_rec->fair_shares;
    dprintfx(0, D2_FAIRSHARE,
             "FAIRSHARE: %s: Step %s: %s: total_shares = %d, used_shares = %d, used_zb_shares = %d; %s: total_shares = "
             "%d, used_shares = %d, used_zb_shares = %d\n",
             "void cmStep::get_fair_share_values()", id.c_str(), user_key.c_str(), UserTotalShares, UserUsedShares,
             UserUsedZbShares, group_key.c_str(), GroupTotalShares, GroupUsedShares, GroupUsedZbShares);
}

// ---- job keys and dispatch ----------------------------------------------------------

int cmStep::adjustedJobKey() const {
    // Recovers the plain key from the form used by scale-across steps, which keep it in the upper
    // 16 bits. Key 0x8001 is stored as 0x80010000, which is negative as an int; the unsigned shift
    // gives 0x8001 again. It makes sense only for steps whose key was stored shifted.
    if (job_key == -1) return -1;
    // Kept unsigned and masked, so a key of 32768 or more shifts back whole.
    return static_cast<int>((static_cast<uint32_t>(job_key) >> 16) & 0xFFFFu);
}

// Records a dispatch at time t, or takes it back when t is 0. A key still held is returned first,
// so a second dispatch does not lose the old one. last_dispatch_time is left alone for t = 0 and
// so still tells when the step last ran.
void cmStep::dispatched(long t) {
    if (job_key != -1) returnJobKey();
    dispatch_time = static_cast<int>(t);
    if (t != 0) {
        last_dispatch_time = static_cast<int>(t);
        createJobKey();
    }
}

// Obtains a key from the central manager and returns it in the stored form, shifted for
// scale-across steps. Distributed steps get no key here, and the result is then -1 with job_key
// unchanged.
int cmStep::createJobKey() {
    const char* fn = "int cmStep::createJobKey()";
    if (is_distributed(this) || !cm::thecm) return -1;
    int k = cm::thecm->createJobKey();
    dprintfx(kTraceKey, 0, "%s: Job Key %x is obtained for step %s.\n", fn, k, id.c_str());
    bool sa = is_scale_across(this);
    if (k < 0) {
        job_key = -1;
    } else if (sa) {
        // Shifted as unsigned, since the top bit may become set: key 0x0012 turns into 0x00120000.
        // The low half is zero, so a stored key cannot be mistaken for the -1 that means no key.
        job_key = static_cast<int>(static_cast<uint32_t>(k & 0xFFFF) << 16);
    } else {
        job_key = k;
    }
    dprintfx(kTraceKey, 0, "%s: %sJob Key %x assigned to step %s.\n", fn, sa ? "Adjusted " : "", job_key, id.c_str());
    // Created once and kept through later dispatches, unlike the job key, so it ties together the
    // runs of one step. The time is shifted by 20 bits and the sequence number fills the low part:
    // time 1000 and sequence 5 give 1048576005.
    if (accounting_key == 0) {
        // Unique per process: the time of the first dispatch and the step's sequence number.
        accounting_key = (static_cast<int64_t>(time(nullptr)) << 20) | (global_seq & 0xFFFFF);
        dprintfx(kTraceKey, 0, "Accounting Key %llu assigned to step %s.\n",
                 static_cast<unsigned long long>(accounting_key), id.c_str());
    }
    return job_key;
}

// Tells the central manager that a key this step already carries is in use. The manager deals in
// plain keys, so the shifted form is converted back first. Steps without a key and distributed
// steps have nothing to record.
void cmStep::recordJobKey() {
    const char* fn = "void cmStep::recordJobKey()";
    if (job_key == -1 || is_distributed(this) || !cm::thecm) return;
    bool sa = is_scale_across(this);
    int key = sa ? adjustedJobKey() : job_key;
    dprintfx(kTraceKey, 0, "%s: %sJob Key %x was previously assigned to step %s.\n", fn,
             key != job_key ? "Adjusted " : "", job_key, id.c_str());
    dprintfx(kTraceKey, 0, "%s: Job Key %x is recorded as in-use for step %s.\n", fn, key, id.c_str());
    cm::thecm->recordJobKey(this, key);
}

// Gives the key back in its plain form and sets job_key to -1, also when there is no central
// manager, so a repeated call does nothing. The number may then go to another step.
void cmStep::returnJobKey() {
    const char* fn = "void cmStep::returnJobKey()";
    if (job_key == -1) return;
    bool sa = is_scale_across(this);
    int key = sa ? adjustedJobKey() : job_key;
    dprintfx(kTraceKey, 0, "%s: %sJob Key %x is removed from step %s.\n", fn, sa ? "Adjusted " : "", job_key,
             id.c_str());
    dprintfx(kTraceKey, 0, "%s: Job Key %x is returned for re-use.\n", fn, key);
    if (cm::thecm) cm::thecm->returnJobKey(this, key);
    job_key = -1;
}

// Stores the time and sends it to the schedd as a transaction. Without a schedd machine the time
// is still stored, but nothing is sent and the result is 0. The queue_to_schedd hook takes the
// place of the machine's own queue when it is set.
int cmStep::eligible(long t) {
    eligibility_time = static_cast<int>(t);
    if (!schedd_machine) return 0;
    OutboundTransAction* tx = new JobEligibleCommand(this, static_cast<int>(t));
    if (services().queue_to_schedd) return services().queue_to_schedd(schedd_machine, tx);
    return schedd_machine->queueTransaction(DaemonKind::Schedd, tx);
}

// ---- wall clock -----------------------------------------------------------------------

int cmStep::expectedWallClockRemaining() {
    // Seconds the step may still need, plus its extra time and a margin of 5. A step preempted at
    // 7000 with an expected end of 10000 has 3000 left, which gives 3005 without extra time. In
    // states other than PREEMPTED and RESUME_PENDING the whole hard limit is used, even for a step
    // that is already running.
    int64_t r;
    if (state == PREEMPTED || state == RESUME_PENDING) {
        r = int64_t{expected_end_time} - preempt_time;
    } else {
        int64_t hard = stepVars() ? stepVars()->wall_clock_limit.hard : -1;
        // Unlimited runs for ever: the largest time, never "-1 seconds".
        r = (hard < 0) ? INT_MAX : hard;
    }
    return clamp_int(r + extra_wallclock + 5);
}

// Added in 64 bits and held at INT_MAX, so an unlimited step gets the latest possible end and not
// a wrapped time in the past.
int cmStep::expectedEndTime(long now) {
    int64_t end = int64_t{now} + expectedWallClockRemaining();
    return end > INT_MAX || end < now ? INT_MAX : static_cast<int>(end);
}

// Shifts the expected end by s seconds, which may be negative. A positive shift of an end already
// at INT_MAX leaves it there, so an unlimited step stays unlimited.
void cmStep::adj_expected_end_time(int s) {
    int64_t v = int64_t{expected_end_time} + s;
    expected_end_time = v > INT_MAX ? INT_MAX : clamp_int(v);
}

void cmStep::adj_soft_limit_end_time(int s) {
    int64_t v = int64_t{soft_limit_end_time} + s;
    soft_limit_end_time = v > INT_MAX ? INT_MAX : clamp_int(v);
}

// Extends a limit and holds the result at INT_MAX: 3600 plus 600 gives 4200, 2147483000 plus 1000
// gives 2147483647. An old limit above INT_MAX yields -1. The seconds should not be negative,
// because a sum below the old limit is taken for a wrapped one and gives INT_MAX.
int64_t extend_wall_clock_limit(int64_t old, int64_t seconds) {
    if (old > INT_MAX) return -1;
    // Wrapping is checked without computing an overflowing sum.
    if (seconds > 0 && old > INT64_MAX - seconds) return INT_MAX;
    int64_t s = old + seconds;
    if (s < old || s > INT_MAX) return INT_MAX;
    return s;
}

namespace {
// Moment at which the step is assumed to start in the two tests below. Without the hook it is 0.
long space_start() { return cmStep::services().current_space_time ? cmStep::services().current_space_time() : 0; }
}  // namespace

// The end may fall exactly on t: with a start at 1000 and 3605 seconds needed, the answer turns to
// 1 at t = 4605.
int cmStep::willEndBy(long t) {
    return int64_t{t} >= int64_t{space_start()} + expectedWallClockRemaining() ? 1 : 0;
}

// Treats both spans as open at their end, so spans that only touch do not overlap. A step
// occupying 1000 to 4605 does not overlap a region that begins at 4605, nor one that ends at 1000.
int cmStep::overlapsTimeRegion(long a, long b) {
    int64_t start = space_start();
    int64_t r = expectedWallClockRemaining();
    return (start < b && a < start + r) ? 1 : 0;
}

// ---- outbound transactions -------------------------------------------------------------

namespace {
// Holds the activeTransactions semaphore for the length of a block. release() lets it go sooner,
// and the held flag keeps the destructor from raising the semaphore a second time.
struct ActiveLock {
    ActiveLock(Semaphore& s, const char* fn) : s(s), fn(fn) {
        dprintfx(D_LOCKING, 0, "%s: Attempting to get activeTransactions lock, value = %d\n", fn, s.value());
        s.p();
        dprintfx(D_LOCKING, 0, "%s: Got activeTransactions lock, value = %d\n", fn, s.value());
    }
    ~ActiveLock() { release(); }
    void release() {
        if (!held) return;
        dprintfx(D_LOCKING, 0, "%s: Releasing activeTransactions lock, value = %d\n", fn, s.value());
        s.v();
        held = false;
    }
    Semaphore& s;
    const char* fn;
    bool held = true;
};
}  // namespace

// The list takes a reference on the transaction, which dequeued() or purgeTransActions() drops. It
// is taken before the insertion, so a listed transaction is always covered by one.
void cmStep::enqueued(OutboundTransAction* t) {
    if (!t) return;
    const char* fn = "void cmStep::enqueued(OutboundTransAction*)";
    ActiveLock g(activeTransactionsLock, fn);
    int n = t->get_ref(fn);
    dprintfx(0, D2_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", fn, static_cast<void*>(t), n);
    activeTransactions.insert_last(t);
}

void cmStep::dequeued(OutboundTransAction* t) {
    if (!t) return;
    const char* fn = "void cmStep::dequeued(OutboundTransAction*)";
    ActiveLock g(activeTransactionsLock, fn);
    UiLink<OutboundTransAction>* c = nullptr;
    // A transaction that is not on the list has already been taken over, by purgeTransActions()
    // for example, and its reference is dropped there. Returning here keeps it from being dropped
    // twice.
    if (!activeTransactions.delete_elem(t, c)) return;
    // The lock is given up first because the next call may drop the last reference, and a
    // transaction should not be destroyed while the list is locked.
    g.release();
    int n = t->rel_ref(fn) ;
    dprintfx(0, D2_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", fn, static_cast<void*>(t), n);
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
        // The whole list moves to a local one under the lock, and the purging follows without it.
        // A transaction that calls dequeued() from purge() would otherwise wait for a lock its own
        // thread holds; now it just finds itself unlisted.
        mine.transfer(activeTransactions);
    }
    while (OutboundTransAction* t = mine.delete_first()) {
        t->purge();
        int n = t->rel_ref(fn);
        dprintfx(0, D2_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", fn, static_cast<void*>(t),
                 n);
    }
}

// ---- termination ------------------------------------------------------------------------

void cmStep::changeState(int next) {
    // Setting the current state again changes nothing, so prev_state and the time of change keep
    // their meaning. The queues are not touched here: the caller takes the step out before the
    // change and puts it back after it.
    if (state == next) return;
    dprintfx(D_ALWAYS, 0, "QX: Step %s: state change %s(old)->%s(cur)->%s(new)\n", id.c_str(),
             Step::stateName(prev_state), Step::stateName(state), Step::stateName(next));
    prev_state = state;
    state = next;
    state_change_time = static_cast<int>(time(nullptr));
    reported_state = next;
}

// Type 0 removes the step; other types vacate it, where 2 also sets a user hold and 3 a system
// hold. The local state and queues change first, then the order goes to the schedd with the given
// reason. The result is that of queueing the order, or 0 when none could be queued.
int cmStep::terminate(string& reason, int type) {
    cm* theCm = cm::thecm;
    bool dump = Printer::defPrinter() && (Printer::defPrinter()->flags() & D_QUEUE_DUMP);
    if (type == 0) {
        if (dump && theCm) {
            dprintfx(D_ALWAYS, 0, "Removing step %s\n", id.c_str());
            dprintfx(D_ALWAYS, 0, "\n");
            dprintfx(D_ALWAYS, 0, "Queues before remove\n");
            theCm->show_queues(this);
        }
        // The step leaves its queue under the old state and enters again under the new one, so
        // that the queues agree with the state.
        if (theCm) theCm->dequeue_step(this);
        changeState(REMOVE_PENDING);
        if (theCm) {
            theCm->enqueue_step(this);
            theCm->negotiation_wanted = 1;
        }
        if (dump && theCm) {
            dprintfx(D_ALWAYS, 0, "\n");
            dprintfx(D_ALWAYS, 0, "Queues after remove\n");
            theCm->show_queues(this);
            dprintfx(D_ALWAYS, 0, "\n");
        }
        // Pending transactions are dropped before the terminate order is created. Done later, the
        // purge could take that order with it.
        purgeTransActions();
    } else {
        if (theCm) theCm->dequeue_step(this);
        changeState(VACATE_PENDING);
        if (theCm) theCm->enqueue_step(this);
        int now = static_cast<int>(time(nullptr));
        if (type == 2) {
            flags |= USER_HOLD;
            hold_start_time = now;
        } else if (type == 3) {
            flags |= SYSTEM_HOLD;
            hold_start_time = now;
        }
    }
    Services& sv = services();
    OutboundTransAction* tx = sv.terminate_command ? sv.terminate_command(this, reason, type) : nullptr;
    // By this point the state has already changed, so 0 means only that the schedd was not told. A
    // command that was created but cannot be sent is released here.
    if (!tx || !schedd_machine) {
        if (tx) tx->rel_ref("int cmStep::terminate(string&, int)");
        dprintfx(D_ALWAYS, 0, "Step %s: no terminate order could be queued for its schedd.\n", id.c_str());
        return 0;
    }
    int rc = sv.queue_to_schedd ? sv.queue_to_schedd(schedd_machine, tx)
                                : schedd_machine->queueTransaction(DaemonKind::Schedd, tx);
    // Drops the reference this method got when the command was created. It comes after the
    // queueing, so the command stays valid during that call whatever the queue does with it.
    tx->rel_ref("int cmStep::terminate(string&, int)");
    return rc;
}

// ---- machines ------------------------------------------------------------------------------

void cmStep::removeMachines() {
    // Empties the machine lists of the nodes only; machine_names and run_mach stay.
    // decrement_count() finds the machines through these node lists, so counters have to be
    // lowered before this is called.
    UiLink<Node>* nc = nullptr;
    for (Node* n = nodes.next(nc); n; n = nodes.next(nc)) n->machines.clear();
}

// Compares names, so it works without looking the machines up. A null machine is used by no step.
int cmStep::usesMachine(cmMachine* m) {
    if (!m) return 0;
    UiLink<Node>* nc = nullptr;
    for (Node* n = nodes.next(nc); n; n = nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc))
            if (u->machine_name == m->name()) return 1;
    }
    return 0;
}

// True as soon as one of the named machines is used by the step. Unknown names are logged and
// skipped, so a list made up of unknown names gives 0.
int cmStep::usesMachine(Vector<string>& names) {
    const char* fn = "bool cmStep::usesMachine(Vector<string>&)";
    for (int i = 0; i < names.size(); i++) {
        Machine* m = Machine::find_machine(names[i].c_str());
        if (!m) {
            dprintfx(D_ALWAYS, 0, "%s: Machine %s was not found.\n", fn, names[i].c_str());
            continue;
        }
        cmMachine* cmm = dynamic_cast<cmMachine*>(m);
        int uses = cmm ? usesMachine(cmm) : 0;
        // The reference is given back before the result is acted on, so the early return does not
        // keep it.
        m->rel_ref(fn);
        if (uses) return 1;
    }
    return 0;
}

// Walks the tree and stops at the first machine the step uses. No lock is taken here, so the tree
// has to be kept from changing by the caller.
int cmStep::usesMachine(BTreeManager<cmMachine, cmMachine>& tree) {
    SimpleVector<BT_Path::PList> pv(0, 5);
    for (void* e = tree.path.locate_first(pv); e; e = tree.path.locate_next(pv))
        if (usesMachine(static_cast<cmMachine*>(e))) return 1;
    return 0;
}

// Tells whether the two steps have at least one machine in common. With the hooks, this step's
// machines are marked and the other's are tested against the marks, which spares comparing each
// pair; without the full set of hooks the names are compared.
int cmStep::sharesMachinesWithStep(cmStep* other) {
    Services& sv = services();
    if (!other) return 0;
    if (!sv.mark_machines || !sv.unmark_machines || !sv.machine_marked) {
        // Without the tracker's marks: compare the machine names directly.
        UiLink<Node>* nc = nullptr;
        for (Node* n = other->nodes.next(nc); n; n = other->nodes.next(nc)) {
            UiLink<NodeMachineUsage>* uc = nullptr;
            for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc)) {
                cmMachine* m = usage_machine(*u);
                int hit = m ? usesMachine(m) : 0;
                if (m) m->rel_ref("int cmStep::sharesMachinesWithStep(cmStep*)");
                if (hit) return 1;
            }
        }
        return 0;
    }
    // Marks left on the other step's machines would look like shared ones, so they are removed
    // before this step sets its own.
    sv.unmark_machines(other);
    sv.mark_machines(this);
    int shared = 0;
    UiLink<Node>* nc = nullptr;
    // The loops end through the shared flag and not by a return, so the machine reference is
    // released and the marks are removed below in each case.
    for (Node* n = other->nodes.next(nc); n && !shared; n = other->nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u && !shared; u = n->machines.next(uc)) {
            cmMachine* m = usage_machine(*u);
            if (m && sv.machine_marked(m)) shared = 1;
            if (m) m->rel_ref("int cmStep::sharesMachinesWithStep(cmStep*)");
        }
    }
    sv.unmark_machines(this);
    return shared;
}

// ---- top-dog data ----------------------------------------------------------------------------

void cmStep::setTopDogData(TopDog* d) {
    // Marks the step as top dog and stores the estimated start, 0 when it is not known. The record
    // itself is kept only if its flag accessor says so; otherwise top_dog is 1 with a null record.
    TopDogAccess& a = topDogAccess();
    top_dog = 1;
    top_dog_rec = (d && a.flag && a.flag(d)) ? d : nullptr;
    estimatedStartTime(d && a.start_time ? a.start_time(d) : 0);
}

void cmStep::clearTopDogData() {
    top_dog = 0;
    top_dog_rec = nullptr;
    estimatedStartTime(0);
}

// Compares the start time in d with the one stored in the step, so it has to run before
// setTopDogData() overwrites that value. A stored time of 1000 and a new one of 940 are reported
// as a decrease of 60 seconds.
void cmStep::printTopDogData(TopDog* d) {
    if (!dprintf_flag_is_set(D_NEGOTIATE, 0)) return;
    TopDogAccess& a = topDogAccess();
    time_t s = (d && a.start_time) ? a.start_time(d) : 0;
    // ctime_r needs 26 bytes and ends its text with a newline, which is why the messages below
    // have none. The starting value provides the line end if the conversion fails.
    char text[64] = "\n";
    ctime_r(&s, text);
    if (!top_dog) {
        dprintfx(D_NEGOTIATE, 0, "TD: Step %s is a new top dog. Start time is %s", id.c_str(), text);
        return;
    }
    time_t e = estimatedStartTime();
    if (s == e)
        dprintfx(D_NEGOTIATE, 0, "TD: Step %s remains a top dog, no change in start time. Start time is %s", id.c_str(),
                 text);
    else if (s < e)
        dprintfx(D_NEGOTIATE, 0, "TD: Step %s remains a top dog, start time decreased by %d seconds. Start time is %s",
                 id.c_str(), clamp_int(int64_t{e} - s), text);
    else
        dprintfx(D_NEGOTIATE, 0, "TD: Step %s remains a top dog, start time increased by %d seconds. Start time is %s",
                 id.c_str(), clamp_int(int64_t{s} - e), text);
}

// Does not block: it looks at the cluster states under the scale-across lock, writes off overdue
// answers and resets the timer and event flags. Without scale-across data there is nothing to do.
void cmStep::waitForDistribute() {
    ScaleAcrossStepData* d = _scale_across_step_data;
    if (!d) return;
    {
        WriteGuard g(_scale_across_lock, "void cmStep::waitForDistribute()");
        if (d->isPending()) {
            // The arrival reports come through the cluster states; a timer
            // that is no longer running means they are overdue.
            if (!d->timer_active) {
                dprintfx(D_QUEUES, 0, "SA: Distribute: step %s timeout waiting for StepArrived\n", id.c_str());
                d->timeout();
            }
        } else {
            dprintfx(D_QUEUES, 0, "SA: Distribute: step %s all StepArrived responses received\n", id.c_str());
        }
        d->timer_active = false;
        dprintfx(D_QUEUES, 0, "SA: Timer canceled for %s.\n", id.c_str());
        d->event_posted = false;
    }
    dprintfx(D_QUEUES, 0, "SA: Distribute: step %s is ready\n", id.c_str());
}

// ---- why-no-machine reasons --------------------------------------------------------------

namespace {
// Chooses the wording of the reasons. A step without a job is described as batch.
bool interactive_job(cmStep* s) {
    Job* j = s->job();
    return j && j->job_type != 0;
}
}  // namespace

// Turns the negative code stored for a machine into a readable reason. Each kind of reason has a
// counter in r, and only the first machine of a kind gets a line of its own;
// summarize_static_reasons() reports the totals later.
void cmStep::add_static_reason_for_machine(cmMachine* m, static_reasons* r) {
    if (!m || !r) return;
    int idx = m->machine_index;
    // A machine outside the table gets code 0, which matches no reason and ends in the warning
    // below.
    int code = (idx >= 0 && idx < max_machine_tasks.size()) ? max_machine_tasks[idx] : 0;
    const char* mn = m->name().c_str();
    const char* cls = class_name_of(this);
    auto first_line = [&](int& counter, const string& line) {
        // The counter rises on each call but the text is added only at the first. Three machines
        // lacking resources give one line naming the first and a count of 3.
        if (counter++ == 0) static_reason_text += line;
    };
    switch (code) {
        case -1:
            first_line(r->no_class, string::format("Machine %s does not support job class %s.\n", mn, cls));
            break;
        case -2:
            first_line(r->wrong_job_kind, interactive_job(this)
                                              ? string::format("Machine %s cannot run a interactive job.\n", mn)
                                              : string::format("Machine %s cannot run a batch job.\n", mn));
            break;
        case -3:
            first_line(r->no_consumables,
                       string::format("Machine %s does not have enough consumable resources.\n", mn));
            break;
        case -4:
            first_line(r->max_starters,
                       string::format("Machine %s cannot be used: MAX_STARTERS value is not large enough.\n", mn));
            break;
        case -5:
            first_line(r->no_initiators,
                       string::format("Machine %s cannot be used: not enough class initiators in job class %s.\n",
                                      mn, cls));
            break;
        case -6:
            first_line(r->affinity,
                       string::format("Machine %s cannot be used: cannot meet the affinity requirement.\n", mn));
            break;
        case -7:
            first_line(r->adapter,
                       string::format("Machine %s cannot be used: cannot meet the adapter requirement.\n", mn));
            break;
        case -8:
            // This case has a second counter of its own, raised for each machine, besides the one
            // that controls the text.
            r->undetermined_for_remap++;
            first_line(r->requirements_undetermined,
                       string::format("Machine %s cannot be used: REQUIREMENTS cannot be determined.\n", mn));
            dprintfx(D_NEGOTIATE, 0, "\tRequirements cannot yet be determined for step %s on machine %s\n",
                     id.c_str(), mn);
            break;
        case -9:
            first_line(r->requirements_not_met,
                       string::format("Machine %s cannot be used: REQUIREMENTS not met.\n", mn));
            dprintfx(D_NEGOTIATE, 0, "\tRequirements fails for step %s on machine %s\n", id.c_str(), mn);
            break;
        default:
            dprintfx(D_ALWAYS, 0, "%s: Warning: machine %s max_total_tasks = %d\n",
                     "void cmStep::add_static_reason_for_machine(cmMachine*, cmStep::static_reasons*)", mn, code);
            break;
    }
}

// Adds one line with the total for each kind of reason that occurred, and nothing for those at
// zero. The counters must be complete, so it runs after the last machine was added.
void cmStep::summarize_static_reasons(static_reasons* r) {
    if (!r) return;
    const char* cls = class_name_of(this);
    // The two word forms: " does"/"s do" and ""/"s".
    auto does = [](int c) { return c == 1 ? " does" : "s do"; };
    auto plural = [](int c) { return c == 1 ? "" : "s"; };
    string& t = static_reason_text;
    if (r->no_class > 0)
        t += string::format("%d machine%s not support job class %s.\n", r->no_class, does(r->no_class), cls);
    if (r->wrong_job_kind > 0)
        t += interactive_job(this)
                 ? string::format("%d machine%s cannot run a interactive job.\n", r->wrong_job_kind,
                                  plural(r->wrong_job_kind))
                 : string::format("%d machine%s cannot run a batch job.\n", r->wrong_job_kind, plural(r->wrong_job_kind));
    if (r->no_consumables > 0)
        t += string::format("%d machine%s not have enough consumable resources.\n", r->no_consumables,
                            does(r->no_consumables));
    if (r->max_starters > 0)
        t += string::format("%d machine%s cannot be used: MAX_STARTERS value is not large enough.\n", r->max_starters,
                            plural(r->max_starters));
    if (r->no_initiators > 0)
        t += string::format("%d machine%s not have enough initiators for class %s.\n", r->no_initiators,
                            does(r->no_initiators), cls);
    if (r->affinity > 0)
        t += string::format("%d machine%s cannot meet the affinity requirement.\n", r->affinity, plural(r->affinity));
    if (r->adapter > 0)
        t += string::format("%d machine%s cannot meet the adapter requirement.\n", r->adapter, plural(r->adapter));
    if (r->requirements_undetermined > 0)
        t += string::format("%d machine%s cannot be used: REQUIREMENTS cannot be evaluated.\n",
                            r->requirements_undetermined, plural(r->requirements_undetermined));
    if (r->requirements_not_met > 0)
        t += string::format("%d machine%s cannot be used: REQUIREMENTS not met.\n", r->requirements_not_met,
                            plural(r->requirements_not_met));
}

// Explains which machines cannot run the step, starting the text afresh on each call. It reads
// max_machine_tasks, where a negative entry is a reason code and a positive one the number of
// tasks a machine can take; 0 adds neither a reason nor a usable machine.
void cmStep::build_static_reasons() {
    static_reasons record;
    int per_machine = 0;
    int64_t total = 0;
    UiLink<Node>* nc = nullptr;
    for (Node* n = nodes.next(nc); n; n = nodes.next(nc)) {
        per_machine = n->totalTasks();
        // The smallest number of instances times the tasks in each: a node with at least 2
        // instances of 4 tasks adds 8 to the total.
        total += int64_t{n->min_instances} * n->totalTasks();
    }
    static_reason_text = string::format("Minimum initiators needed: %d per machine, %d total.\n", per_machine,
                                        clamp_int(total));
    machines_with_tasks = 0;
    int64_t sum = 0;
    for (int i = 0; i < max_machine_tasks.size(); i++) {
        int v = max_machine_tasks[i];
        if (v < 0) {
            cmMachine* m = nullptr;
            // The index table may be shorter than max_machine_tasks, so the position is checked
            // first. A code without a machine is left out of the text.
            if (cm::thecm && i < cm::thecm->machineIndexVector.size()) m = cm::thecm->machineIndexVector[i];
            if (m) add_static_reason_for_machine(m, &record);
        } else if (v > 0) {
            sum += v;
            machines_with_tasks++;
        }
    }
    summarize_static_reasons(&record);
    if (machines_with_tasks == 0) {
        static_reason_text += "No machine can be used to run this job step.\n";
    } else {
        // The machines may offer more than the cluster limit allows: room for 40 tasks under a
        // limit of 32 is reported as 32.
        int64_t tasks = sum < max_cluster_tasks ? sum : max_cluster_tasks;
        static_reason_text += string::format("%d machine%s can run at least %d tasks per machine, %d tasks total.\n",
                                             machines_with_tasks, machines_with_tasks == 1 ? "" : "s", per_machine,
                                             clamp_int(tasks));
    }
}

// ---- class queues ---------------------------------------------------------------------------

void cmStep::removeFromClassQueues() {
    // Takes the step out of the queues kept by its user-class and group-class records. A missing
    // record is skipped, but a step absent from a queue that should hold it is fatal, because flag
    // and queue no longer agree.
    cmStep* self = this;
    auto out = [&](AuxClassRec* r, bool queued, const char* text) {
        if (!r) return;
        BTreeManager<cmStep, cmStep>& q = queued ? r->queued_queue : r->not_queued_queue;
        if (!q.do_dequeue(self)) {
            _qxexcept_File = "cm/cmStep";
            _qxexcept_Line = __LINE__;
            _qxexcept_Exit = 1;
            qxexcept(text, id.c_str());
        }
    };
    // The flag selects the queue for both records, so this has to be called before QUEUED_STEP is
    // changed; otherwise the search goes to the wrong queue.
    bool queued = (step_flags & QUEUED_STEP) != 0;
    out(class_user_rec, queued, queued ? "Step %s not in user class queue." : "Step %s not in user class not queued queue.");
    out(class_group_rec, queued,
        queued ? "Step %s not in group class queue." : "Step %s not in group class not queued queue.");
}

// ---- preemption rules -------------------------------------------------------------------------

namespace {
// The rule of `rules` that applies to class `target`: the entry naming it,
// else the "allclasses" entry; -1 when none.
int applying_entry(const PreemptClassRec* rules, const ClassRec* target) {
    // An entry that names the class wins even when "allclasses" stands before it. With the rules
    // "allclasses" and "batch", class batch gets index 1 and other classes get 0. Class names must
    // match exactly, while the word "allclasses" is accepted in any case.
    if (!rules || !target) return -1;
    int all = -1;
    for (int i = 0; i < rules->count(); i++) {
        if (rules->names[i] == target->name) return i;
        if (strcasecmp(rules->names[i].c_str(), "allclasses") == 0 && all < 0) all = i;
    }
    return all;
}
}  // namespace

// True when the step's class has at least one preemption rule. Whether a rule covers a given step
// is answered by getPreemptRuleForStep().
bool cmStep::canPreempt() { return class_rec && class_rec->preempt_class && class_rec->preempt_class->count() > 0; }

// Returns whether a rule lets this step's class preempt the other's. The scope becomes 0 only for
// a rule of type 0, and is 1 in the other cases, also when no rule applies.
int cmStep::getPreemptRuleForStep(cmStep* other, int& scope) {
    scope = 1;
    if (!other || !class_rec) return 0;
    int i = applying_entry(class_rec->preempt_class, other->class_rec);
    if (i < 0) return 0;
    if (class_rec->preempt_class->types[i] == 0) scope = 0;
    return 1;
}

// Same lookup, but it hands out the rule's type and method unchanged. Both outputs are set before
// the checks, so they hold 1 and 0 when the result is 0.
int cmStep::getPreemptRuleForStep(cmStep* other, int& type, int& method) {
    type = 1;
    method = 0;
    if (!other || !class_rec) return 0;
    int i = applying_entry(class_rec->preempt_class, other->class_rec);
    if (i < 0) return 0;
    type = class_rec->preempt_class->types[i];
    method = class_rec->preempt_class->methods[i];
    return 1;
}

// A preempted step has to wait while its preemptor is unfinished and still lists it. It may start
// once the preemptor is finished, has left the step tree or no longer lists it. Steps in other
// states are not held back.
bool cmStep::preemptedStepStartable() {
    if (state != PREEMPTED) return true;
    if (!cm::thecm || preempted_by_text.empty()) return true;
    string pid = preempted_by_text;
    cmStep* p = cm::thecm->global_steppath.find_r(&pid);
    if (!p) return true;
    bool done = p->state == COMPLETE_PENDING || p->state == COMPLETED || p->state == REMOVED || p->state == CANCELED;
    bool lists = false;
    // Being named in preempted_by_text is not enough to wait: the preemptor's own list has to name
    // this step as well.
    for (int i = 0; i < p->preempt_wait_list.size(); i++)
        if (p->preempt_wait_list[i] == id) lists = true;
    bool startable = done || !lists;
    if (!startable)
        dprintfx(D_ALWAYS, 0,
                 "BF PR: do_dispatching PREEMPTED step should wait it's preemptor complete/canceled, but %s's preemptor "
                 "in state %s\n",
                 id.c_str(), Step::stateName(p->state));
    p->rel_ref("bool cmStep::preemptedStepStartable()");
    return startable;
}

// Coscheduled steps start together, so one step that has to wait holds back the whole group.
// Without a job only the step itself is asked.
bool cmStep::coscheduleStepStartable() {
    if (!cm_job) return preemptedStepStartable();
    UiLink<Step>* c = nullptr;
    for (cmStep* s = cm_job->getFirstCoscheduleStep(c); s; s = cm_job->getNextCoscheduleStep(c))
        if (!s->preemptedStepStartable()) return false;
    return true;
}

namespace {
// Calls fn on every coscheduled step of the step's job, or on the step alone.
template <class F>
void each_coscheduled(cmStep* self, F fn) {
    // Without a job the step stands for its own group. With a job only the steps it returns are
    // visited, so when it returns none, fn is not called at all.
    if (!self->cm_job) {
        fn(self);
        return;
    }
    UiLink<Step>* c = nullptr;
    for (cmStep* s = self->cm_job->getFirstCoscheduleStep(c); s; s = self->cm_job->getNextCoscheduleStep(c)) fn(s);
}
}  // namespace

void cmStep::turnOnScheduleForNowOnCoscheduleStep() {
    // Set on the whole group, because the steps are scheduled together;
    // turnOffScheduleForNowOnCoscheduleStep() clears it on the same group.
    each_coscheduled(this, [](cmStep* s) { s->schedule_for_now = true; });
}

void cmStep::turnOffScheduleForNowOnCoscheduleStep() {
    each_coscheduled(this, [](cmStep* s) { s->schedule_for_now = false; });
}

void cmStep::turnOnTryPreemptionOnCoscheduleStep() {
    // Only steps that are PREEMPTED at the moment of the call are changed; other steps of the
    // group keep their flag.
    each_coscheduled(this, [](cmStep* s) {
        if (s->state == PREEMPTED) s->try_preemption = true;
    });
}

void cmStep::turnOffTryPreemptionOnCoscheduleStep() {
    each_coscheduled(this, [](cmStep* s) {
        if (s->state == PREEMPTED) s->try_preemption = false;
    });
}
