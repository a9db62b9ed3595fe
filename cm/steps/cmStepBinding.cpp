// cmStep binding: setting a step up against its class, user, group and the cluster.
#include "cm/steps/cmStep.h"


#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "cm/limits/AuxClassRec.h"
#include "cm/base/Services.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/limits/UserRec.h"
#include "cm/base/CallerHolds.h"
#include "cm/limits/cmFairShare.h"
#include "cm/limits/cmFairShareHashtable.h"
#include "cm/steps/cmJob.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStepSupport.h"
#include "cm/base/cmTransactions.h"
#include "api/ClassLimits.h"
#include "api/SubmissionCheck.h"
#include "config/ClusterConfig.h"
#include "config/QxConfig.h"
#include "config/ExprParser.h"
#include "config/QxClusterConfig.h"
#include "config/Stanza.h"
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

// ---- binding -----------------------------------------------------------------------

namespace {
// Trace texts for the jobpath write lock that cmStep::initialize() takes while it looks up the
// job.
const LockTraceForm kBindingJobpath = {
    .request_write = " LOCK: Requested lock for jobpath in cmStep::cmStep\n",
    .grant_write = " LOCK: Acquired lock for jobpath in cmStep::cmStep\n",
    .release = " LOCK: Released lock for jobpath in cmStep::cmStep\n",
    .release_after = true,
    .inner = &lock_trace::kNamed,
};

// Reads "priority" from the stanza of the given kind and name, falling back to that kind's
// "default" stanza. A null name is looked up as an empty one. When neither stanza exists the
// process aborts, so each of the user, group and class kinds needs a default stanza unless every
// name used has its own.
int stanza_priority(const char* name, StanzaKind kind, const char* what) {
    StanzaRef s = QxConfig::find_stanza(name ? name : "", static_cast<int>(kind), "void build_step_context(cmStep*)");
    if (!s) s = QxConfig::get_stanza("default", static_cast<int>(kind), "void build_step_context(cmStep*)");
    if (!s) {
        dprintfx(D_ALWAYS, 0, "cmStep::build_step_context: %s stanza is NULL.\n", what);
        abort();
    }
    return s->get_int("priority");
}
}  // namespace

// Fills in the values the step derives from its tasks, the configuration and its queue date. It
// reads step->queue_date, so the caller has to set that first, as initialize() does.
void build_step_context(cmStep* step) {
    StepVars* v = step->stepVars();
    int64_t size = 0;
    UiLink<Node>* nc = nullptr;
    // The first non-zero exec_size wins: the inner break leaves the node's task list, and the size
    // == 0 test then stops the outer loop. Sizes of 0, 0, 300, 500 give 300; if every task has 0,
    // the step gets 0.
    for (Node* n = step->nodes.next(nc); n && size == 0; n = step->nodes.next(nc)) {
        UiLink<Task>* tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc))
            if (t->taskVars()->exec_size != 0) {
                size = t->taskVars()->exec_size;
                break;
            }
    }
    step->exec_size = size;
    Job* job = step->job();
    const char* user = job && job->credential ? job->credential->uname.c_str() : "";
    const char* group = v ? v->group.c_str() : "";
    const char* cls = v ? v->job_class.c_str() : "";
    step->user_sysprio = stanza_priority(user, StanzaKind::User, "User");
    int gp = stanza_priority(group, StanzaKind::Group, "Group");
    dprintfx(D_QUEUES, 0, "Step %s group prio is %d\n", step->id.c_str(), gp);
    step->group_sysprio = gp;
    step->class_sysprio = stanza_priority(cls, StanzaKind::Class, "Class");
    ProcessView* view = ProcessView::current();
    // Queue time relative to the start time of the process view: a queue_date of 1000 with a start
    // at 400 gives 600. Without a view nothing is subtracted.
    step->qdate = step->queue_date - (view ? view->startTime() : 0);
}

// Binds the step in two phases: first the lookups of job and schedd machine, then everything else
// under the step's write lock, which is held to the end. The caller must already hold the global
// step path, and the process queues must exist. Later parts depend on earlier ones, so keep the
// order: records before counters, queue_date before build_step_context(), and the stanza
// priorities before calculate_sysprio().
void cmStep::initialize() {
    const char* fn = "void cmStep::initialize()";
    ProcessView::requireQueues(fn);
    holds::global_steppath(fn);
    ProcessView* view = ProcessView::current();
    Job* j = job();

    // The lookups that take ranked locks ("jobpath", MachineSync) come
    // before the step's own lock: the step is in no tree yet, so nobody
    // else can reach it meanwhile.
    if (j && view) {
        BTreeManager<cmJob, string>& jobs = view->jobs();
        WriteGuard jp(jobs.lock, fn, kBindingJobpath);
        string name = j->id;
        cm_job = Ref<cmJob>::adopt(jobs.do_get(&name), kOwnHolds);
        // Called while the jobpath lock is still held, and only when the job was found in the
        // tree; otherwise cm_job stays empty.
        if (cm_job) cm_job->job_new();
        jp.unlock();
    }

    // Schedd machine: the job's schedd host (its submitting host when the job names none).
    Ref<cmMachine> schedd;
    if (j) {
        const string& host = !j->schedd_host.empty() ? j->schedd_host : j->submit_host;
        Ref<Machine> m = cmMachine::get(host, fn);
        // Only a cmMachine is accepted. For another kind of machine the cast yields null, m keeps
        // its reference until the end of the block, and schedd stays empty, which ends in the
        // fatal error further down.
        if (auto* cmm = dynamic_cast<cmMachine*>(m.get())) {
            m.release();   // the step keeps it as its schedd machine
            schedd = Ref<cmMachine>::adopt(cmm, kOwnHolds);
        }
    }

    Step::writeLock(this, fn, __LINE__);
    schedd_machine = std::move(schedd);

    if (view) {
        string user = owner_name(this);
        string group = stepVars() ? stepVars()->group : string("");
        user_rec = view->getUser(user.c_str());
        group_rec = view->getGroup(group.c_str());
        {
            // The class tree's own write lock covers both the lookup and the resolving of pending
            // targets; it is dropped at the end of this block, before the per-user and per-group
            // class records are fetched.
            BTreeManager<ClassRec, char>& classes = view->classes();
            WriteGuard cp(classes.lock, fn);
            string cls = class_name_of(this);
            class_rec = classes.do_get(const_cast<char*>(cls.c_str()));
            ClassRec::resolvePendingTargets();
        }
        // The combined records need both halves, so an unknown user, group or class leaves the
        // matching one unset here.
        if (user_rec && class_rec) class_user_rec = user_rec->get_uclass(class_rec);
        if (group_rec && class_rec) class_group_rec = group_rec->get_gclass(class_rec);
    }

    // One run-machine entry per instance the nodes allow; the table grows
    // where it is written, so a short sum never limits a booking.
    int64_t m = 0;
    UiLink<Node>* nc = nullptr;
    for (Node* n = nodes.next(nc); n; n = nodes.next(nc)) m += n->max_instances;
    run_mach.clear();
    // The sum is kept in 64 bits and capped before the cast to int: 70000 instances still give a
    // table of 65536 entries. A sum of 0 leaves the table empty.
    if (m > 0) run_mach.resize(static_cast<int>(m > 65536 ? 65536 : m));

    // The step owns these entries, so the old ones are deleted before the table is cleared and
    // refilled with one null per node.
    for (int i = 0; i < node_machines.size(); i++) delete node_machines[i];
    node_machines.clear();
    for (int i = 0; i < nodeCount(); i++) node_machines[i] = nullptr;

    int qd = j ? j->queue_date : 0;
    // Must come before build_step_context(), which computes qdate from it. A step without a job
    // gets 0.
    queue_date = qd;
    prio_date = qd;
    last_enqueue_state = -1;
    build_step_context(this);

    // Reached with an empty pointer when the step has no job as well as when the lookup gave no
    // usable machine, so a step cannot be initialized without its schedd machine.
    if (!schedd_machine) CMSTEP_FATAL(193, "get_machine returned NULL for step %s", id.c_str());

    step_flags |= STEP_INITIALIZED;
    for (int i = 0; i < run_mach.size(); i++) run_mach[i] = nullptr;
    enqueue_time = {0, 0};
    assigned_wake_time = {0, 0};
    step_stamp = now_stamp();

    // Each call adds one to both counters, so running initialize() twice on one step would count
    // it twice.
    if (user_rec) user_rec->step_count++;
    if (group_rec) group_rec->step_count++;
    global_seq = ++GlobalStepCnt;

    // Moves a step found in a transitional state on to the state that follows; -1 means the state
    // is left alone. For example, UNEXPANDED becomes IDLE, while a step already IDLE sees no
    // changeState() call.
    int next = -1;
    switch (state) {
        case PENDING: next = STARTING; break;
        case COMPLETE_PENDING: case REJECT_PENDING: next = RUNNING; break;
        case REMOVE_PENDING: next = REMOVED; break;
        case UNEXPANDED: next = IDLE; break;
        default: break;
    }
    if (next >= 0) changeState(next);

    if (dependency_count > 0) {
        dprintfx(D_NEGOTIATE, 0, "Step %s has dependency\n", id.c_str());
        // dependencyCanBeEvaluated() looks at this flag first and treats a step without it as
        // having nothing to evaluate.
        flags |= HAS_DEPENDENCY;
    }

    if (task_geometry_indicator > 0) {
        dprintfx(D_NEGOTIATE, 0, "Step %s has task geometry %s\n", id.c_str(), task_geometry.c_str());
        std::vector<int> count;
        UiLink<Node>* c = nullptr;
        for (Node* n = nodes.next(c); n; n = nodes.next(c)) count.push_back(n->totalTasks());
        row_node.clear();
        // Orders the nodes by falling task count: row p gets the index of the p-th largest node. A
        // node already taken is marked -1, below any real count, and the strict comparison gives
        // ties to the lower index. Counts of 2, 5, 5 give row_node 1, 2, 0.
        for (size_t p = 0; p < count.size(); p++) {
            size_t best = 0;
            for (size_t i = 1; i < count.size(); i++)
                if (count[i] > count[best]) best = i;
            row_node[static_cast<int>(p)] = static_cast<int>(best);
            count[best] = -1;
        }
        dprintfx(D_NEGOTIATE, 0, "Ordering:\n");
        for (int i = 0; i < row_node.size(); i++) dprintfx(D_NEGOTIATE | 0x2, 0, "%d ", row_node[i]);
        dprintfx(D_NEGOTIATE, 0, "\n End ordering.\n");
    }

    if (scheduler_type() == SchedulerTypes::BACKFILL) step_flags |= STEP_JUST_ARRIVED;

    int p = calculate_sysprio();
    computed_sysprio = p;
    // prev_sysprio changes only when the priority really does: going from 50 to 70 stores 50
    // there, while recomputing 70 leaves it at 50.
    if (p != sysprio) {
        prev_sysprio = sysprio;
        sysprio = p;
    }

    initializeScaleAcrossStepData();

    // Parsed quietly: a text that does not parse is reported once, where the
    // step is held for it, not at every reading.
    expression_error = submission::expression_refusal(*this);
    Node* first = nodes.at(0);
    if (first && !first->requirements.empty()) {
        // A text too long for the fixed buffer gets a buffer of its own size.
        size_t need = strlen("REQUIREMENTS = ()") + first->requirements.length() + 1;
        size_t size = need > static_cast<size_t>(kExprBufferSize) ? need : static_cast<size_t>(kExprBufferSize);
        delete[] requirements_text;
        requirements_text = new char[size];
        snprintf(requirements_text, size, "REQUIREMENTS = (%s)", first->requirements.c_str());
        // The old expression is freed and the pointer cleared before the parse, so a step whose
        // expressions were refused ends up with a null requirements_expr rather than a stale one.
        if (requirements_expr) free_expr(requirements_expr);
        requirements_expr = nullptr;
        if (expression_error.empty()) {
            ExprParseError err;
            // release() hands the parsed tree to the raw member, which from then on has to be
            // freed with free_expr().
            requirements_expr = ExprParser::parse_statement(requirements_text, &err).release();
            if (requirements_expr == nullptr) expression_error = "the requirements cannot be parsed: " + err.describe();
        }
    }
    {
        // The shared pointer keeps this configuration alive for the whole check, even if the
        // cluster switches to another meanwhile.
        std::shared_ptr<const ClusterConfig> cfg = QxConfig::this_cluster ? QxConfig::this_cluster->config() : nullptr;
        class_error = cfg ? class_limits::class_resource_refusal(*this, *cfg) : string();
        // An expression error found earlier takes precedence; the class refusal is still kept
        // separately in class_error.
        if (expression_error.empty()) expression_error = class_error;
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

// Returns whether the dependency can be decided now, not whether it holds; the truth value goes to
// *value. Both early returns leave *value untouched, so a caller should set it beforehand. A null
// value is allowed when only the first answer matters.
int cmStep::dependencyCanBeEvaluated(int* value) {
    if (!(flags & HAS_DEPENDENCY)) return 1;
    if (dependency_count < 1) return 0;
    int local = 1;
    int* out = value ? value : &local;
    *out = 1;
    string text = string("DEPENDENCY = (") + dependency + ")";
    char* copy = strdupx(text.c_str());
    if (!copy) CMSTEP_FATAL(862, "Failed to alloc memory to carray dependency info for step %s.", id.c_str());
    Expr* e = scan(copy);
    dprintfx(D_QUEUES, 0, "Step %s has dependency %s \n", id.c_str(), copy);
    free(copy);
    // The job's context is what the process core keeps of it: the exit
    // values of its finished steps and their machines.
    ProcessView* view = ProcessView::current();
    // Without a bound job or a process view the expression is evaluated with the step's own
    // variables alone.
    const ExprContext* jobVars = (cm_job && view) ? &view->jobAttributes(cm_job.get()) : nullptr;
    ModelVariables stepVarsView(*this);
    int rc = evaluate_bool(e, out, jobVars, &stepVarsView, nullptr);
    if (e) free_expr(e);
    // A negative result means the evaluation could not be completed; any other counts as decided,
    // whether true or false.
    return rc >= 0 ? 1 : 0;
}

// Lowers oldest_version to the smallest version known among the assigned machines; it never raises
// it. Starting at 5, machines at 6, 4 and 5 leave 4.
void cmStep::updateOldestQXVersion() {
    for (int i = 0; i < machine_names.size(); i++) {
        // A started step's run table names the same machines in the same
        // order: borrowed from it, a search by name per machine is saved.
        Machine* m = i < run_mach_count ? run_mach[i] : nullptr;
        Ref<Machine> found;
        // The borrowed entry is used only if its name matches; otherwise the machine is searched
        // by name, and found keeps the reference for this pass of the loop. Names that match no
        // machine are skipped.
        if (m == nullptr || m->name() != machine_names[i]) {
            found = cmMachine::find(machine_names[i], "void cmStep::updateOldestQXVersion()");
            m = found.get();
        }
        if (!m) continue;
        int v = m->lastKnownVersion();
        if (v < oldest_version) {
            dprintfx(D_NEGOTIATE, 0,
                     "The Oldest QX version of Step is %d  and the QX verison  on the machine (%s) assigned to Step "
                     "is %d.\n",
                     oldest_version, m->name().c_str(), v);
            oldest_version = v;
        }
    }
}

// Returns 1 when the step has no zb_requirements or when they evaluate to exactly 1 against bp,
// and 0 otherwise. Requirements that cannot be determined yet also count as unsatisfied.
int cmStep::zbRequirementsSatisfied(cmZbBP* bp) {
    if (!stepVars() || stepVars()->zb_requirements.empty()) return 1;
    const string& req = stepVars()->zb_requirements;
    size_t need = strlen("zb_requirements = ") + req.length() + 1;
    size_t size = need > static_cast<size_t>(kExprBufferSize) ? need : static_cast<size_t>(kExprBufferSize);
    std::vector<char> buf(size);
    snprintf(buf.data(), size, "zb_requirements = %s", req.c_str());
    Expr* e = scan(buf.data());
    dprintfx(D_NEGOTIATE, 0, "%s \n", buf.data());
    services::Partitions& sv = *Services::current().partitions;
    dprintfx(D_NEGOTIATE, 0, "%s C-node memory = %lld mb\n", sv.bp_id(bp),
             static_cast<long long>(sv.bp_real_memory(bp)));
    int result = 1;
    const ExprContext* ctx = sv.bp_context(bp);
    if (evaluate_bool(e, &result, ctx, nullptr, nullptr) < 0) {
        dprintfx(D_NEGOTIATE, 0, "\tzb_requirements cannot yet be determined for step %s\n", id.c_str());
        result = 0;
    }
    if (e) free_expr(e);
    return result == 1 ? 1 : 0;
}

// Stops at the first partition reported busy; a step with no interfering partitions gets 1.
int cmStep::interferingPartitionsAreFree() {
    services::Partitions& sv = *Services::current().partitions;
    for (const string& name : interfering_partitions) {
        int busy = sv.partition_busy(name);
        if (busy > 0) return 0;
    }
    return 1;
}

// The step holds one reference on its current partition: the old one is given up and the new one
// taken here. Passing null only releases, so assign zb_partition through this method to keep the
// counts balanced.
void cmStep::zbPartition(cmZbPartition* p) {
    services::Partitions& sv = *Services::current().partitions;
    if (zb_partition) sv.partition_ref(zb_partition, false);
    zb_partition = p;
    if (p) sv.partition_ref(p, true);
}

int cmStep::AnyStartExprSteps(Accumulator* acc, int n) {
    return Services::current().scheduling->any_start_expr(acc, n);
}

// Creates the data once and only for scale-across steps, so repeated calls keep the existing
// object. For other steps the pointer stays as it was.
void cmStep::initializeScaleAcrossStepData() {
    if (is_scale_across(this) && !_scale_across_step_data) _scale_across_step_data = new ScaleAcrossStepData(this);
}

// Fatal when the data does not exist, so call it only after initializeScaleAcrossStepData() has
// run on a scale-across step.
ScaleAcrossStepData* cmStep::getScaleAcross() {
    if (!_scale_across_step_data) CMSTEP_FATAL(4053, "assertion \"_scale_across_step_data != __null\" failed");
    return _scale_across_step_data;
}
