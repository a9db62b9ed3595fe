// The default scheduler's cycle: machines in server-list order pick steps; multi-machine steps collect machines.
#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cm/limits/AuxClassRec.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/cycle/Scheduler.h"
#include "cm/limits/UserRec.h"
#include "cm/base/CallerHolds.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/base/QueueOrder.h"
#include "cm/scheduler/HoldAndDeferNegotiation.h"
#include "cm/steps/cmJob.h"
#include "cm/machines/KnownMachines.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "cm/steps/cmStepSupport.h"
#include "cm/scheduler/AdapterUsage.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/PreemptedResume.h"
#include "cm/machines/ScanPark.h"
#include "cm/scheduler/placement/MachineChecks.h"
#include "cm/scheduler/placement/PlacementMemo.h"
#include "config/Expression.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/Adapter.h"
#include "job/machine/Resource.h"
#include "job/machine/RunPolicy.h"
#include "job/model/LockForms.h"
#include "job/model/ModelVariables.h"
#include "job/step/AdapterReq.h"
#include "job/step/Node.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

// Per-step traces of this scheduler and their continuations.
static constexpr unsigned D_HOLDDEFER = 0x4000;
static constexpr unsigned D_HOLDDEFER_CONT = 0x4002;

string HoldandDefer::vm_image_algorithm;

namespace {
const char* const kNegotiateMachs = "int cm::negotiate_machs(Vector<cmMachine*>*, int)";
const char* const kNegotiateSteps =
    "int cm::negotiate_steps(Machine_Allocation*, RunClassRec*, BTreePath<cmStep, cmStep>*, cmStep*&, int)";
const char* const kAssignStep = "int cm::assign_step(Machine_Allocation*, cmStep*, Vector<cmMachine*>*)";

double usec_since(int start) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (static_cast<double>(tv.tv_sec) - start) * 1000000.0 + static_cast<double>(tv.tv_usec);
}

// The starters the machine has in use for the step's kind of class.
ResourceAmount<int>& starters_of(cmMachine* m, const cmStep* step) {
    return step->class_rec && step->class_rec->isDataStage() ? m->dstg_tasks_running : m->tasks_running;
}

// Searched by the class itself: a key record made storage for its counts
// on every lookup, twice a start.
RunClassRec* find_runclass(cmMachine* m, ClassRec* c) { return m->find_runclass(c); }

// The machine of a usage record; the registry keeps it, so no reference is held.
cmMachine* machine_of(NodeMachineUsage* u) { return usage_machine(*u, "cm/scheduler/HoldandDefer").get(); }

bool scale_across_main_cluster() {
    QxCluster* c = QxCluster::thisCluster();
    return c != nullptr && c->isScaleAcrossMain();
}

bool is_scale_across_step(cmStep* s) {
    return s->stepVars() && (s->stepVars()->flags & cmStep::VARS_SCALE_ACROSS) != 0;
}

// A machine's lock for write with the negotiation's traces.
class MachineHold : public WriteGuard {
public:
    MachineHold(cmMachine* m, const char* fn) : WriteGuard(m->lock(), fn, lock_forms::kMachine, m->name().c_str()) {}
};

// "serverpath" for the cycle: its named lines inside the cycle's own.
const LockTraceForm kCycleServerpath = {
    .request_write = " LOCK: Requested lock for serverpath in cm::do_negotiations\n",
    .grant_write = " LOCK: Acquired lock for serverpath in cm::do_negotiations\n",
    .inner = &lock_trace::kNamed,
};

// The expression buffer of one class scan.
class ExprBuffer {
public:
    ExprBuffer() : text_(new (std::nothrow) char[cmStep::kExprBufferSize]) {
        if (!text_) QX_SCHEDULER_FATAL("Out of memory while allocating a buffer for expr evaluation.");
    }
    // "<name> = (<text>)" in the buffer; false when it does not fit. A scan
    // formats the same START text for every step it looks at: a statement
    // already in the buffer is not formatted again.
    bool format(const char* name, const char* text) {
        if (name == last_name_ && last_text_ == text) return fits_;
        int n = snprintf(text_.get(), cmStep::kExprBufferSize, "%s = (%s)", name, text);
        fits_ = n >= 0 && n < cmStep::kExprBufferSize;
        last_name_ = name;
        last_text_ = text;
        return fits_;
    }
    const char* c_str() const { return text_.get(); }

private:
    std::unique_ptr<char[]> text_;
    // What the buffer holds: the name (a literal, compared by address) and
    // a copy of the text.
    const char* last_name_ = nullptr;
    std::string last_text_;
    bool fits_ = false;
};

// The parsed statements of one thread by their text: a cycle evaluates the
// same START and REQUIREMENTS texts for every machine and step it looks at,
// and parsing each anew was a cost per start. Only a text that parses is
// kept, so one that does not is logged each time, as before.
class ParsedStatements {
public:
    const Expr* get(const char* text) {
        const std::string_view key(text);
        if (auto it = parsed_.find(key); it != parsed_.end()) return it->second.get();
        std::unique_ptr<Expr> e(scan(text));
        if (!e) return nullptr;
        // Texts come from users' steps: the table is bounded, not pruned.
        if (parsed_.size() >= kMaxTexts) parsed_.clear();
        return parsed_.emplace(std::string(key), std::move(e)).first->second.get();
    }

private:
    static constexpr size_t kMaxTexts = 1024;
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
    };
    std::unordered_map<std::string, std::unique_ptr<Expr>, Hash, std::equal_to<>> parsed_;
};

// Evaluates a statement text; -1 when it cannot be evaluated, else 0 or 1.
int evaluate_statement(const char* text, const ExprContext* c1, const ExprContext* c2, const ExprContext* c3) {
    static thread_local ParsedStatements parsed;
    const Expr* e = parsed.get(text);
    if (e == nullptr) return -1;
    int value = 0;
    if (evaluate_bool(e, &value, c1, c2, c3) != 0) return -1;
    return value ? 1 : 0;
}

// The first consumable resource that one more instance of the node cannot
// get on m: a floating resource from the cluster, any other from the
// machine (which then must have it). False when everything fits.
struct Shortfall {
    string name;
    int64_t available = 0;
    int64_t needed = 0;
};

bool resources_short(Node* node, cmMachine* m, Shortfall& out) {
    QxCluster* cluster = QxCluster::thisCluster();
    for (const auto& [name, amount] : node->resourcesOnMachine(1)) {
        QxResource* r = cluster ? cluster->floating_resources.find(name.c_str()) : nullptr;
        if (r == nullptr) r = m->resources.find(name.c_str());
        const int64_t avail = r ? std::max<int64_t>(r->available(), 0) : 0;
        if (avail < amount) {
            out = {name, avail, amount};
            return true;
        }
    }
    return false;
}

constexpr const char* kShortfallHead = "Not enough resources to start now.\n";

// The why-not-running text of a step the cycle could not give a machine
// for want of a resource: the first such failure of a cycle replaces the
// text, later ones add their line once. Caller holds the step's lock.
void note_shortfall(cmStep* step, cmMachine* m, const Shortfall& s) {
    QX_REQUIRE_READ(step->stepLock(), __PRETTY_FUNCTION__);
    const time_t now = time(nullptr);
    const string line =
        string::format("Not enough %s on machine %s to start step %s, available = %lld, needed = %lld\n",
                       s.name.c_str(), m->name().c_str(), step->id.c_str(), static_cast<long long>(s.available),
                       static_cast<long long>(s.needed));
    if (step->consideredAt() != now) {
        step->clearMessages();
        step->messages(string(kShortfallHead));
        step->consideredAt(now);
    }
    string have;
    step->getMessages(have);
    if (strstr(have.c_str(), line.c_str()) == nullptr) step->messages(line);
}

constexpr const char* kScaleAcrossWait =
    "This is a scale-across step: only the BACKFILL scheduler places it across clusters.\n";

// Why a scale-across step waits under this scheduler, for qxq -s; written
// once, not per machine. Caller holds the step's lock.
void note_scale_across_wait(cmStep* step) {
    string have;
    step->getMessages(have);
    if (have == kScaleAcrossWait) return;
    step->clearMessages();
    step->messages(string(kScaleAcrossWait));
}

// A step given a machine no longer waits for resources: their text goes.
void clear_shortfall(cmStep* step) { step->clearMessagesStartingWith(kShortfallHead); }

bool holds_machine(cmStep* step, cmMachine* m) {
    for (int i = 0; i < step->machine_names.size(); ++i)
        if (step->machine_names[i] == m->name()) return true;
    return false;
}

// The next step's record, asked for a share of its lines at a time over the
// start before it: all of them at once filled the processor's miss buffers,
// and the start's own misses queued behind them. A prefetch never faults, so
// a record freed meanwhile costs nothing.
struct RecordTrickle {
    static constexpr size_t kShare = 16;   // lines
    uintptr_t at = 0;                      // addresses: the last line may pass the record's end
    uintptr_t end = 0;
    void arm(const void* p, size_t bytes) {
        at = reinterpret_cast<uintptr_t>(p);
        end = at + bytes;
    }
    void feed(size_t lines = kShare) {
        for (; at < end && lines > 0; at += 64, --lines) __builtin_prefetch(reinterpret_cast<const void*>(at));
    }
    void rest() { feed(SIZE_MAX); }
};
thread_local RecordTrickle next_record;

// Starts loading what the look at a step and its start reach through the
// step's pointers, all at once: one after the other, each was a wait. The
// step's own record came in while the step before it started.
void prefetch_reached(cmStep* step) {
    // The vectors' const element access gives the storage and never grows it.
    __builtin_prefetch(&std::as_const(step->run_mach)[0]);
    __builtin_prefetch(&std::as_const(step->machine_names)[0]);
    if (Node* first = step->nodes.at(0)) {
        __builtin_prefetch(first);
        __builtin_prefetch(&first->tasks);
    }
}

// The server list in order, read once per walk.
void server_order(ProcessView& p, std::vector<cmMachine*>& out) {
    BTreeManager<cmMachine, cmMachine>& serverpath = p.machines();
    out.clear();
    out.reserve(static_cast<size_t>(serverpath.count()));
    SimpleVector<BT_Path::PList> pv(0, 5);
    for (void* e = serverpath.path.locate_first(pv); e; e = serverpath.path.locate_next(pv))
        out.push_back(static_cast<cmMachine*>(e));
}

// Starts a step that has all the machines it will get; `unbooked`: its
// assignment booked nothing on its one machine. Caller holds "serverpath",
// "Update Queues" and the step's write lock, no machine lock.
void start_assigned(ProcessView& p, cmStep* step, bool unbooked = false) {
    QX_REQUIRE_READ(p.machines().lock, __PRETTY_FUNCTION__);
    holds::queues_and_step(step, __PRETTY_FUNCTION__);
    // The start books, files and versions the step by its machine names:
    // the machines the assignment found are taken again without the registry.
    const KnownMachines placed(step->run_mach, step->run_mach.size());
    HoldandDefer::release_assignment(step);
    // The start books a step whose first machine is not yet taken, as after a release.
    if (unbooked) step->run_mach[0] = nullptr;
    p.startStep(step);
}

// A step placed on its one machine starts at once: the initiator and
// starter its assignment would book are given back before the start books
// its own, and nothing reads them in between. A step that asks for
// consumable resources, or a cluster with floating ones, books and gives
// back as before: those bookings note the step by its id and publish the
// floating amounts.
bool starts_unbooked(cmStep* step, Node* first, int machines) {
    if (machines != 1 || first->max_instances != 1 || is_scale_across_step(step)) return false;
    QxCluster* c = QxCluster::thisCluster();
    if (c != nullptr && c->floating_resources.size() != 0) return false;
    return first->resourcesOnMachine(1).empty();
}

// The marks of a step held back by a running-steps maximum; at most one is on.
constexpr unsigned kMaxjobsMarks = cmStep::USER_MAXJOBS | cmStep::GROUP_MAXJOBS | cmStep::CLASS_USER_MAXJOBS |
                                   cmStep::SCHEDD_MAX_JOBS_SCHEDULED;

void set_maxjobs_mark(unsigned& marks, unsigned mark) { marks = (marks & ~kMaxjobsMarks) | mark; }

// The marks of a step held back by a task maximum.
constexpr unsigned kTaskMarks = cmStep::USER_MAX_TOTAL_TASKS | cmStep::GROUP_MAX_TOTAL_TASKS |
                                cmStep::CLASS_MAX_TOTAL_TASKS | cmStep::CLASS_USER_MAX_TOTAL_TASKS;

// Whether the user's or group's record (`kind` "User" or "Group") already
// runs its maximum of steps; says so when it does.
bool runs_maxjobs(const char* kind, LimitRec* r) {
    if (!r || r->maxjobs < 0 || r->steps_running.getVirtual() < r->maxjobs) return false;
    dprintfx(D_HOLDDEFER, 0, "\t%s %s running %d real steps, %d virtual steps with maximum of %d;", kind, r->name,
             r->steps_running.getReal(), r->steps_running.getVirtual(), r->maxjobs);
    dprintfx(D_HOLDDEFER_CONT, 0, " step skipped\n");
    return true;
}

// The same for the user's record in the step's class.
bool runs_maxjobs(AuxClassRec* r) {
    if (!r || r->maxjobs < 0 || r->steps_running.getVirtual() < r->maxjobs) return false;
    dprintfx(D_HOLDDEFER, 0, "\tUser %s running %d steps in class %s with maximum of %d;", r->ownerName(),
             r->steps_running.getVirtual(), r->className(), r->maxjobs);
    dprintfx(D_HOLDDEFER_CONT, 0, " step skipped\n");
    return true;
}

// Whether starting the step would take the tasks of its user, group, class or
// user in the class past a max_total_tasks; the step carries the mark of the
// first such limit and no other task mark. The step's own tasks are those of
// its nodes' least instances, as the backfill check counts them.
bool over_task_limit(cmStep* step) {
    struct Limit {
        const char* kind;
        const char* name;
        unsigned mark;
        int max;
        int used;
    };
    UserRec* u = step->user_rec;
    GroupRec* g = step->group_rec;
    ClassRec* c = step->class_rec;
    AuxClassRec* cu = step->class_user_rec;
    const Limit limits[] = {
        {"User", u ? u->name : "", cmStep::USER_MAX_TOTAL_TASKS, u ? u->max_total_tasks : -1,
         u ? u->cur_total_tasks.getVirtual() : 0},
        {"Group", g ? g->name : "", cmStep::GROUP_MAX_TOTAL_TASKS, g ? g->max_total_tasks : -1,
         g ? g->cur_total_tasks.getVirtual() : 0},
        {"Class", c ? c->className() : "", cmStep::CLASS_MAX_TOTAL_TASKS, c ? c->max_total_tasks : -1,
         c ? c->cur_total_tasks.getVirtual() : 0},
        {"Class-user", cu ? cu->ownerName() : "", cmStep::CLASS_USER_MAX_TOTAL_TASKS, cu ? cu->max_total_tasks : -1,
         cu ? cu->cur_total_tasks.getVirtual() : 0},
    };
    unsigned& marks = reinterpret_cast<unsigned&>(step->flags);
    marks &= ~kTaskMarks;
    // The step's tasks are counted only when some limit applies.
    if (std::none_of(std::begin(limits), std::end(limits), [](const Limit& l) { return l.max >= 0; })) return false;
    int64_t tasks = 0;
    UiLink<Node>* nc = nullptr;
    for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc))
        tasks += int64_t{n->min_instances} * n->totalTasks();
    for (const Limit& l : limits) {
        if (l.max < 0 || int64_t{l.used} + tasks <= l.max) continue;
        marks |= l.mark;
        dprintfx(D_HOLDDEFER, 0, "\t%s %s running %d tasks with maximum of %d, step needs %lld;", l.kind,
                 l.name ? l.name : "", l.used, l.max, static_cast<long long>(tasks));
        dprintfx(D_HOLDDEFER_CONT, 0, " step skipped\n");
        return true;
    }
    return false;
}
}  // namespace

// ---- the scheduler object ------------------------------------------------------------

void HoldandDefer::do_dispatching() {
    if (ProcessView* p = ProcessView::current()) HoldAndDeferNegotiation(*p).do_negotiations();
}

void HoldandDefer::release_assignment(cmStep* step, bool forget_machines) {
    holds::queues_and_step(step, "static void HoldandDefer::release_assignment(cmStep*, bool)");
    // The counts an assignment raised by one per machine are given back here,
    // before increment_count books the started step's n tasks per machine,
    // and when an unstarted step loses its machines (decrement_count). The
    // assignment keeps its machines in run_mach; the start fills it anew.
    if ((step->step_flags & cmStep::STEP_ASSIGN_COUNTED) == 0) return;
    step->step_flags &= ~static_cast<unsigned>(cmStep::STEP_ASSIGN_COUNTED);
    for (int i = 0; i < step->run_mach.size(); ++i) {
        cmMachine* m = step->run_mach[i];
        if (m == nullptr) continue;
        step->run_mach[i] = nullptr;
        MachineWriteGuard g(m, "static void HoldandDefer::release_assignment(cmStep*, bool)");
        if (RunClassRec* r = find_runclass(m, step->class_rec)) r->count.decreaseReal(1);
        starters_of(m, step).decreaseReal(1);
        step->release_resources_on(m);
    }
    step->release_floating();
    if (forget_machines) {
        step->machine_names.clear();
        step->first_run_machine = nullptr;
    }
}

// ---- the cycle -----------------------------------------------------------------------

void HoldAndDeferNegotiation::do_negotiations() {
    static const char* const fn = "void cm::do_negotiations()";
    BTreeManager<cmMachine, cmMachine>& serverpath = process_.machines();
    Scheduler* scheduler = process_.scheduler();
    const int rescan_queue_interval = process_.rescanQueueInterval();
    WriteGuard sp(serverpath.lock, fn, kCycleServerpath);
    UpdateQueuesGuard q("do_negotiations");
    const int now = static_cast<int>(time(nullptr));
    const double start = usec_since(process_.startTime());

    const bool pass_over = hold_and_defer::may_pass_over();
    std::vector<cmMachine*> order;
    server_order(process_, order);
    for (size_t i = 0; i < order.size(); ++i) {
        cmMachine* m = order[i];
        constexpr size_t ahead = hold_and_defer::kFetchAhead;
        if (i + ahead < order.size()) hold_and_defer::prefetch(order[i + ahead]);
        if (pass_over && hold_and_defer::prewalk_passes_over(m, now, rescan_queue_interval)) continue;
        // Only the walk below reads the stamps, and the pass over writes no
        // trace: a machine none of whose classes is stamped is done.
        if (pass_over && !m->scan_park.stamped) continue;
        MachineWriteGuard g(m, fn);
        bool stamped = false;
        for (RunClassRec* r = m->run_classes.path.locate_first(); r; r = m->run_classes.path.locate_next()) {
            if (r->run_stamp == 0) continue;
            if (r->defer_stamp != 0 && now - r->defer_stamp > rescan_queue_interval) {
                dprintfx(D_NEGOTIATE, 0, "Machine %s class %s defer time passed, will rescan all steps\n",
                         m->name().c_str(), r->className());
                r->flags &= ~RunClassRec::DEFERRED;
                r->run_stamp = 0;
                r->defer_stamp = 0;
            } else if (r->class_rec && (r->class_rec->flags & ClassRec::RESCAN)) {
                r->flags |= RunClassRec::DEFERRED;
            }
            stamped = stamped || r->run_stamp != 0;
        }
        m->scan_park.stamped = stamped;
        if (scheduler) scheduler->consumableResourceInventoryForMachine(m);
    }
    process_.classes().scan(&ClassRec::set_scan_off, nullptr, nullptr);
    if (scheduler) scheduler->consumableResourceInventoryForCluster();
    dprintfx(D_NEGOTIATE, 0, "Count of available servers is %d\n", serverpath.count());

    // Steps preempted before take their machines back before idle steps are offered them.
    (void)hold_and_defer::resume_preempted_steps(process_);
    Vector<cmMachine*> assigned(0, 5);
    // Neither pass adds or moves machines on the list: one walk serves both.
    server_order(process_, order);
    int r1 = negotiate_machs(&assigned, 1, order);
    int r0 = negotiate_machs(&assigned, 0, order);
    if (assigned.size() > 0) {
        adjust_loadavg_machs(&assigned, nullptr);
        assigned.clear();
    }
    if (r1 + r0 != 0) {
        dprintfx(D_NEGOTIATE, 0, "cm::do_negotiations requests NEGOTIATOR CYCLE\n");
        process_.postNegotiatorEvent();
    } else {
        while (cmStep* s = process_.minimumSteps().locate_first()) {
            {
                StepWriteGuard g(s, fn, __LINE__);
                // A step that left the idle state while it waited here gives
                // its machines' counts back instead of starting.
                if (s->state == Step::IDLE)
                    start_assigned(process_, s);
                else
                    HoldandDefer::release_assignment(s);
            }
            process_.dequeueMinimum(s);
        }
    }
    // The immediate steps have had their cycle; the list's references go.
    std::vector<Ref<cmStep>>& immediate = process_.immediateSteps();
    for (Ref<cmStep>& s : immediate) s.reset();
    immediate.clear();

    sp.unlock();
    process_.negotiationDone();
    q.unlock();
    double elapsed = (usec_since(process_.startTime()) - start) / 1000000.0;
    double& cumulative_dispatching_time = process_.cumulativeDispatchingTime();
    cumulative_dispatching_time += elapsed;
    dprintfx(D_NEGOTIATE, 0, "Do_negotiations time = %f seconds, cumulative = %f\n", elapsed,
             cumulative_dispatching_time);
}

int HoldAndDeferNegotiation::negotiate_machs(Vector<cmMachine*>* assigned, int pass,
                                             const std::vector<cmMachine*>& order) {
    QX_REQUIRE_WRITE(process_.machines().lock, "int cm::negotiate_machs(Vector<cmMachine*>*, int)");
    ProcessView::requireQueues("int cm::negotiate_machs(Vector<cmMachine*>*, int)");
    const double pass_stamp = usec_since(process_.startTime());
    int result = 0;
    std::vector<RunClassRec*> scan;   // reused from machine to machine
    // A machine parked by an earlier visit and not written since would do
    // nothing here; the cycle's work follows the machines that changed.
    const bool pass_over = hold_and_defer::may_pass_over();
    for (size_t i = 0; i < order.size(); ++i) {
        cmMachine* m = order[i];
        hold_and_defer::prefetch_ahead(order, i);
        if (pass_over && hold_and_defer::parked(m)) continue;
        const char* name = m->name().c_str();
        // The run classes to scan, chosen under the machine's lock. Holding
        // "serverpath" for write keeps the startd reports (which rebuild the
        // run classes) out for the whole cycle, so the records stay.
        scan.clear();
        {
            MachineHold hold(m, kNegotiateMachs);
            if (m->flagSet(cmMachine::SERVERPATH_CHANGE)) {
                dprintfx(D_NEGOTIATE, 0, "Machine %s is no longer available.\n", name);
            } else if (pass == 1 || !m->flagSet(cmMachine::ASSIGNED)) {
                if (pass == 1) m->clearFlag(cmMachine::ASSIGNED);
                const int real = m->tasks_running.getReal() + m->dstg_tasks_running.getReal();
                const int virt = m->tasks_running.getVirtual() + m->dstg_tasks_running.getVirtual();
                if (virt >= m->max_starters + m->dstg_max_starters) {
                    dprintfx(D_NEGOTIATE, 0,
                             "Machine %s is busy: steps_running(real, virt)=(%d, %d), max_starters=%d, "
                             "dstg_max_starters=%d\n",
                             name, real, virt, m->max_starters, m->dstg_max_starters);
                } else {
                    dprintfx(D_NEGOTIATE, 0, "Looking for step to run on machine %s, pass=%d\n", name, pass);
                    for (RunClassRec* r = m->run_classes.path.locate_first(); r; r = m->run_classes.path.locate_next()) {
                        ClassRec* c = r->class_rec;
                        if (c == nullptr) continue;
                        dprintfx(D_NEGOTIATE, 0, "\tChecking class %s max=%d count=%d steps=%d\n", c->className(),
                                 r->max_initiators, r->count.getVirtual(), c->waiting_queue.count());
                        if (r->count.getVirtual() >= r->max_initiators) {
                            dprintfx(D_NEGOTIATE, 0, "\t\tRunClass %s is busy: steps_running=%d, max=%d\n",
                                     c->className(), r->count.getVirtual(), r->max_initiators);
                            continue;
                        }
                        if (c->maxjobs >= 0 && c->steps_running.getVirtual() >= c->maxjobs) {
                            dprintfx(D_NEGOTIATE, 0,
                                     "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d), max=%d\n",
                                     c->className(), c->steps_running.getReal(), c->steps_running.getVirtual(),
                                     c->maxjobs);
                            continue;
                        }
                        if (r->run_stamp != 0 && (r->flags & RunClassRec::DEFERRED) == 0) continue;
                        scan.push_back(r);
                    }
                }
            }
            if (pass_over && scan.empty()) hold_and_defer::park(m);
        }
        // Most machines of a large cluster have no class to scan: they cost
        // no allocation.
        if (scan.empty()) continue;
        Ref<Machine_Allocation> held(new Machine_Allocation(), kNegotiateMachs);
        Machine_Allocation* alloc = held.get();
        alloc->machine = m;
        cmStep* best = nullptr;
        for (RunClassRec* r : scan) {
            int rc = negotiate_steps(alloc, r, &r->class_rec->waiting_queue.path, best, pass);
            if (pass == 0 && rc != 1) {
                MachineHold hold(m, kNegotiateMachs);
                if (r->run_stamp == 0) r->defer_stamp = 0;
                if (r->defer_stamp == 0 && rc == -1) r->defer_stamp = static_cast<int>(time(nullptr));
                r->flags &= ~RunClassRec::DEFERRED;
                r->run_stamp = pass_stamp;
                m->scan_park.stamped = true;
                dprintfx(D_NEGOTIATE, 0, "\t\tRunClass done scanning, run_stamp=%f, defer_stamp=%d\n", r->run_stamp,
                         r->defer_stamp);
            }
        }
        bool park_done = false;
        if (best) {
            StepWriteGuard g(best, kNegotiateMachs, __LINE__);
            int now_start;
            {
                MachineHold hold(m, kNegotiateMachs);
                next_record.feed();
                now_start = assign_step(alloc, best, assigned);
                next_record.feed();
                // An assigned machine stays unparked until the next first
                // pass, whatever the start does: it is parked under this
                // hold instead of a hold of its own after the start.
                if (pass_over && m->flagSet(cmMachine::ASSIGNED)) {
                    hold_and_defer::park(m);
                    park_done = true;
                }
            }
            // The machine's lock is given up while the step starts.
            if (now_start != 0) start_assigned(process_, best, now_start == 2);
            next_record.rest();
            result = 1;
        }
        if (pass_over && !park_done) {
            MachineHold hold(m, kNegotiateMachs);
            hold_and_defer::park(m);
        }
    }
    return result;
}

int HoldAndDeferNegotiation::negotiate_steps(Machine_Allocation* alloc, RunClassRec* rc,
                                             BTreePath<cmStep, cmStep>* queue, cmStep*& best, int pass) {
    if (alloc == nullptr) QX_SCHEDULER_FATAL("mach_alloc!=__null");
    cmMachine* m = alloc->machine;
    const char* mname = m->name().c_str();
    // Made once per thread: a cycle scans a class queue for every free
    // machine, and a buffer or path made per scan was a cost per start.
    static thread_local ExprBuffer buffer;
    static thread_local SimpleVector<BT_Path::PList> pv(0, 5);
    int result = 0;
    Scheduler* scheduler = process_.scheduler();
    ModelVariables machine_vars(*m);
    for (void* e = queue->locate_first(pv); e; e = queue->locate_next(pv)) {
        cmStep* step = static_cast<cmStep*>(e);
        // The step's lock first, then the machine's (the lock order).
        StepWriteGuard g(step, kNegotiateSteps, __LINE__);
        prefetch_reached(step);
        MachineHold hold(m, kNegotiateSteps);
        const char* id = step->id.c_str();
        if (rc->run_stamp > step->step_stamp) {
            dprintfx(D_HOLDDEFER, 0, "Step %s bypassed by machine %s, run_stamp=%f,step_stamp=%f.\n", id, mname,
                     rc->run_stamp, step->step_stamp);
            continue;
        }
        if (scheduler) scheduler->steps_considered++;
        dprintfx(D_HOLDDEFER, 0, "Machine %s looking at step %s:\n", mname, id);
        bool rejected = false;
        UiLink<RejectedStepMach>* rcur = nullptr;
        for (RejectedStepMach* r = step->rejected_machines.next(rcur); r; r = step->rejected_machines.next(rcur))
            if (r->machine == m) rejected = true;
        if (rejected) {
            dprintfx(D_HOLDDEFER, 0, "\tStep %s was recently rejected by machine %s", id, mname);
            dprintfx(D_HOLDDEFER_CONT, 0, " - step skipped\n");
            continue;
        }
        if (cmstep::awaits_main_start(step)) {
            dprintfx(D_HOLDDEFER, 0, "\tStep %s is a distributed scale-across copy", id);
            dprintfx(D_HOLDDEFER_CONT, 0, " - step skipped until the main cluster orders its start\n");
            continue;
        }
        // Only the backfill scheduler divides a step over clusters: placed
        // here on this cluster's machines, its start would name no cluster
        // and be refused for good.
        if (cmstep::is_scale_across(step) && !cmstep::is_distributed(step)) {
            dprintfx(D_HOLDDEFER, 0, "\tStep %s is a scale-across step", id);
            dprintfx(D_HOLDDEFER_CONT, 0, " - step skipped: only the BACKFILL scheduler places it\n");
            note_scale_across_wait(step);
            continue;
        }
        if (!step->expression_error.empty()) {
            dprintfx(D_HOLDDEFER, 0, "\tStep %s has requirements or preferences that cannot be parsed", id);
            dprintfx(D_HOLDDEFER_CONT, 0, " - step skipped\n");
            continue;
        }
        if (step->flags & Step::SCHEDD_DOWN) QX_SCHEDULER_FATAL("Schedd for step %s is not available.", id);
        unsigned& marks = reinterpret_cast<unsigned&>(step->flags);
        cmMachine* schedd = step->schedd_machine.get();
        if (schedd && schedd->max_steps_scheduled >= 0 &&
            schedd->steps_scheduled.getVirtual() >= schedd->max_steps_scheduled) {
            dprintfx(D_HOLDDEFER, 0, "\tSchedd on machine %s running %d steps with maximum", schedd->name().c_str(),
                     schedd->steps_scheduled.getVirtual());
            dprintfx(D_HOLDDEFER_CONT, 0, " of %d; step skipped\n", schedd->max_steps_scheduled);
            set_maxjobs_mark(marks, cmStep::SCHEDD_MAX_JOBS_SCHEDULED);
            continue;
        }
        if (runs_maxjobs("User", step->user_rec)) {
            set_maxjobs_mark(marks, cmStep::USER_MAXJOBS);
            continue;
        }
        if (runs_maxjobs("Group", step->group_rec)) {
            set_maxjobs_mark(marks, cmStep::GROUP_MAXJOBS);
            continue;
        }
        if (runs_maxjobs(step->class_user_rec)) {
            set_maxjobs_mark(marks, cmStep::CLASS_USER_MAXJOBS);
            continue;
        }
        set_maxjobs_mark(marks, 0);
        if (over_task_limit(step)) continue;

        ModelVariables step_vars(*step);
        // Read in place: the machine's lock keeps its run policy.
        const char* start_text = m->runpolicy ? m->runpolicy->start_expr.c_str() : "";
        int start_ok = -1;
        if (*start_text != '\0' && buffer.format("START", start_text))
            start_ok = evaluate_statement(buffer.c_str(), &step_vars, &machine_vars, nullptr);
        if (start_ok != 1) {
            dprintfx(D_HOLDDEFER, 0, "\tStart expression could not be evaluated or evaluated to FALSE\n");
            result = -1;
            continue;
        }
        const bool master_only = m->flagSet(cmMachine::MASTER_NODE_EXCLUSIVE);
        if (step->machine_names.size() > 0) {
            if (master_only) {
                dprintfx(D_HOLDDEFER, 0, "\tSkip master only machine for step with machines assigned\n");
                continue;
            }
            if (holds_machine(step, m)) {
                dprintfx(D_HOLDDEFER, 0, "\tMachine %s already assigned to step %s;", mname, id);
                dprintfx(D_HOLDDEFER_CONT, 0, " step skipped\n");
                continue;
            }
        } else if (master_only) {
            if (step->mode != Step::PARALLEL && step->mode != Step::PVM) {
                dprintfx(D_HOLDDEFER, 0, "\tThis machine can only be used as a parallel job master\n");
                continue;
            }
        } else if (step->class_rec && (step->class_rec->flags & ClassRec::MASTER_REQUIRED)) {
            dprintfx(D_HOLDDEFER, 0, "\tThis machine is not reserved for master use only, and job requires a master\n");
            result = -1;
            continue;
        }
        Node* first = step->nodes.at(0);
        if (step->adapter_reqs.size() > 0 && check_adapter_usage(step, first, alloc, SERVICE_NOW, 2) < 1) {
            dprintfx(D_HOLDDEFER, 0, "\tUser space step cannot be assigned, adapter not available.\n");
            result = -1;
            continue;
        }
        Shortfall shortfall;
        if (first && resources_short(first, m, shortfall)) {
            note_shortfall(step, m, shortfall);
            result = -1;
            continue;
        }
        string image = placement::image_refusal(step, m, true);
        if (!image.empty()) {
            dprintfx(D_NEGOTIATE, 0, "%s", image.c_str());
            continue;
        }
        if (m->disk() < step->disk_req) {
            dprintfx(D_NEGOTIATE, 0, "\tdisk space %lld does not meet required value %lld\n",
                     static_cast<long long>(m->disk()), static_cast<long long>(step->disk_req));
            continue;
        }
        bool met = true;
        std::optional<ModelVariables> job_vars;
        if (step->cm_job) job_vars.emplace(*step->cm_job);
        if (first && !first->requirements.empty()) {
            if (!buffer.format("REQUIREMENTS", first->requirements.c_str())) {
                dprintfx(D_NEGOTIATE, 0, "\tRequirements of step %s do not fit the expression buffer\n", id);
                met = false;
            } else {
                dprintfx(D_NEGOTIATE, 0, "requirement str %s \n", buffer.c_str());
                int v = evaluate_statement(buffer.c_str(), &machine_vars, &step_vars, job_vars ? &*job_vars : nullptr);
                if (v < 0) {
                    dprintfx(D_NEGOTIATE, 0, "\tRequirements cannot yet be determined for step %s\n", id);
                    result = -1;
                    continue;
                }
                met = v == 1;
            }
        }
        if (pass == 1 && met && first && !first->preferences.empty()) {
            int v = buffer.format("PREFERENCES", first->preferences.c_str())
                        ? evaluate_statement(buffer.c_str(), &step_vars, &machine_vars, nullptr)
                        : -1;
            if (v < 0) dprintfx(D_NEGOTIATE, 0, "Step %s has preferences which cannot yet be determined \n", id);
            met = v == 1;
        }
        if (!met) {
            dprintfx(D_NEGOTIATE, 0, "\tRequirements FALSE; step skipped\n");
            continue;
        }
        result = 1;
        if (best == nullptr || step_prio_compare(best, step) > 0) best = step;
        // The next machine most likely takes the step behind this one: its
        // record comes in while this one starts.
        if (void* next = queue->locate_next(pv)) {
            next_record.arm(next, sizeof(cmStep));
            next_record.feed();
        }
        break;
    }
    return result;
}

int HoldAndDeferNegotiation::assign_step(Machine_Allocation* alloc, cmStep* step, Vector<cmMachine*>* assigned) {
    QX_REQUIRE_WRITE(step->stepLock(), "int cm::assign_step(Machine_Allocation*, cmStep*, Vector<cmMachine*>*)");
    QX_REQUIRE_READ(alloc->machine->lock(), kAssignStep);
    cmMachine* m = alloc->machine;
    Node* first = step->nodes.at(0);
    if (first == nullptr) return 0;
    first->machines.append(new NodeMachineUsage(m->name(), 1));
    m->setFlag(cmMachine::ASSIGNED);
    step->machine_names.insert(m->name());
    if (step->machine_names.size() == 1) step->first_run_machine = m;
    const int n = step->machine_names.size();
    dprintfx(D_QUEUES | D_NEGOTIATE, 0, "Machine %s assigned to step %s as processor %d.\n", m->name().c_str(),
             step->id.c_str(), n);
    // The main cluster's own steps hold their assignment as anywhere else;
    // only a scale-across step is booked on the main's machine by its start.
    bool unbooked = false;
    if (!(is_scale_across_step(step) && scale_across_main_cluster())) {
        RunClassRec* r = find_runclass(m, step->class_rec);
        if (r == nullptr)
            QX_SCHEDULER_FATAL("Server run class record not found for class %s on machine %s, for step %s",
                               step->class_rec ? step->class_rec->className() : "", m->name().c_str(),
                               step->id.c_str());
        // One initiator and one starter per machine until the step starts;
        // HoldandDefer::release_assignment gives them back. A step that
        // starts on its one machine at once books none (starts_unbooked).
        unbooked = starts_unbooked(step, first, n);
        if (!unbooked) {
            r->count.increaseReal(1);
            starters_of(m, step).increaseReal(1);
            step->step_flags |= cmStep::STEP_ASSIGN_COUNTED;
        }
        step->run_mach[n - 1] = m;
        if (step->adapter_reqs.size() > 0) {
            for (auto& entry : alloc->adapter_allocations) {
                if (entry.first == nullptr || entry.second == nullptr) continue;
                for (AdapterReq* req : entry.second->satisfied)
                    dprintfx(D_NEGOTIATE, 0,
                             "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, protocol %s, tasks %d\n",
                             step->id.c_str(), req->sharing == AdapterReq::NOT_SHARED ? 1 : 0,
                             req->subsystem == AdapterReq::US ? 1 : 0, req->comm.c_str(), 1);
            }
        }
        if (!unbooked) {
            step->book_resources_on(m);
            step->book_floating();
        }
        clear_shortfall(step);
        dprintfx(D_QUEUES, D2_CONSUMABLE, "CONS %s: called useResources on machine %s for step %s (STATE: %s) mpl: %d.\n",
                 kAssignStep, m->name().c_str(), step->id.c_str(), Step::stateName(step->state), 0);
    }
    if (is_scale_across_step(step)) {
        dprintfx(D_QUEUES, 0, "SA: %s, scale across step won't be in assignedqueue.\n", step->id.c_str());
        return 1;
    }
    const int min = first->min_instances;
    const int max = first->max_instances;
    // The step's machines so far, without a registry lookup under the machine's lock.
    auto append_machines = [&](int upto) {
        for (int i = 0; i < upto && i < step->run_mach.size(); ++i)
            if (step->run_mach[i]) assigned->insert(step->run_mach[i]);
    };
    if (max == 1) {
        assigned->insert(m);
        return unbooked ? 2 : 1;
    }
    if (n == max) {
        if (min == max) {
            if (!process_.dequeueAssigned(step)) QX_SCHEDULER_FATAL("Step %s not in assigned servers queue.", step->id.c_str());
            append_machines(n - 1);
        } else if (!process_.dequeueMinimum(step)) {
            QX_SCHEDULER_FATAL("Step %s not in minimum servers queue.", step->id.c_str());
        }
        assigned->insert(m);
        return 1;
    }
    if (n == min) {
        if (min != 1 && !process_.dequeueAssigned(step))
            QX_SCHEDULER_FATAL("Step %s not in assigned servers queue.", step->id.c_str());
        if (!process_.enqueueMinimum(step)) QX_SCHEDULER_FATAL("Step %s already in minimum servers queue.", step->id.c_str());
        append_machines(n);
        return 0;
    }
    if (n == 1) {
        if (!process_.enqueueAssigned(step))
            dprintfx(D_ALWAYS, 0, "ERROR %s %d: Step %s already in assigned servers queue.\n", __FILE__, __LINE__,
                     step->id.c_str());
        return 0;
    }
    if (n > min) assigned->insert(m);
    return 0;
}

// ---- load estimates ------------------------------------------------------------------

namespace {
// Re-filing a machine costs a search, a removal and an insertion in the
// server list; past an eighth of the list one build of it costs less.
constexpr int kReorderShare = 8;
constexpr int kReorderLeast = 64;

// Each machine raised and re-filed in its turn: a search, a removal and an
// insertion. Caller holds "serverpath" for write.
void refile_loadavg_machs(BTreeManager<cmMachine, cmMachine>& serverpath, Scheduler* scheduler,
                          Vector<cmMachine*>* machines, Vector<int>* counts, const char* fn) {
    const std::shared_ptr<const Expr> machprio = cmMachine::clusterMachprio();
    for (int i = 0; i < machines->size(); ++i) {
        cmMachine* m = (*machines)[i];
        if (m == nullptr) continue;
        MachineWriteGuard g(m, fn);
        const uint64_t before = serverpath.tree.stamp();
        // Machines assigned in list order come off its front, one after another.
        if (!m->flagSet(cmMachine::ON_SERVERPATH) || !serverpath.do_dequeue_front(m))
            QX_SCHEDULER_FATAL("Machine %s not found in server list.", m->name().c_str());
        m->clearFlag(cmMachine::ON_SERVERPATH);
        m->adjust_loadavg(counts && i < counts->size() ? (*counts)[i] : 1, machprio.get());
        if (m->flagSet(cmMachine::SERVERPATH_CHANGE)) {
            m->clearFlag(cmMachine::SERVERPATH_CHANGE);
            continue;
        }
        if (!serverpath.do_enqueue(m, m)) QX_SCHEDULER_FATAL("Machine %s already on server list.", m->name().c_str());
        m->setFlag(cmMachine::ON_SERVERPATH);
        if (scheduler) scheduler->placementMemo().followRefiled(m, before, serverpath.tree.stamp());
    }
}

// What re-filing the machines one by one leaves, for many machines at once:
// each estimate is raised in the order given, then the list is built again
// from the machines that kept their priority, in their order, merged with
// the changed ones sorted by theirs. Caller holds "serverpath" for write.
void reorder_loadavg_machs(BTreeManager<cmMachine, cmMachine>& serverpath, Scheduler* scheduler,
                           Vector<cmMachine*>* machines, Vector<int>* counts, const char* fn) {
    // The machines raised, by address, each with whether it stays on the
    // list; reused from cycle to cycle.
    using Raised = std::pair<const cmMachine*, bool>;
    thread_local std::vector<Raised> raised;
    raised.clear();
    const std::shared_ptr<const Expr> machprio = cmMachine::clusterMachprio();
    for (int i = 0; i < machines->size(); ++i) {
        cmMachine* m = (*machines)[i];
        if (m == nullptr) continue;
        MachineWriteGuard g(m, fn);
        if (!m->flagSet(cmMachine::ON_SERVERPATH))
            QX_SCHEDULER_FATAL("Machine %s not found in server list.", m->name().c_str());
        m->adjust_loadavg(counts && i < counts->size() ? (*counts)[i] : 1, machprio.get());
        const bool stays = !m->flagSet(cmMachine::SERVERPATH_CHANGE);
        if (!stays) {
            m->clearFlag(cmMachine::SERVERPATH_CHANGE);
            m->clearFlag(cmMachine::ON_SERVERPATH);
        }
        raised.emplace_back(m, stays);
    }
    // A machine named twice is what its last visit left.
    std::stable_sort(raised.begin(), raised.end(), [](const Raised& a, const Raised& b) { return a.first < b.first; });
    auto last = raised.begin();
    for (auto r = raised.begin(); r != raised.end(); ++r) {
        if (last != raised.begin() && (last - 1)->first == r->first)
            *(last - 1) = *r;
        else
            *last++ = *r;
    }
    raised.erase(last, raised.end());
    std::vector<cmMachine*> kept;
    std::vector<cmMachine*> moved;
    std::vector<cmMachine*> left;
    kept.reserve(static_cast<size_t>(serverpath.count()));
    serverpath.do_each([&](cmMachine* m) {
        const auto at = std::lower_bound(raised.begin(), raised.end(), m,
                                         [](const Raised& r, const cmMachine* key) { return r.first < key; });
        if (at == raised.end() || at->first != m)
            kept.push_back(m);
        else
            (at->second ? moved : left).push_back(m);
    });
    if (moved.size() + left.size() != raised.size())
        for (const Raised& r : raised)
            if (std::find(moved.begin(), moved.end(), r.first) == moved.end() &&
                std::find(left.begin(), left.end(), r.first) == left.end())
                QX_SCHEDULER_FATAL("Machine %s not found in server list.", r.first->name().c_str());
    const BTree::Compare compare = serverpath.tree.compare();
    const auto before = [compare](cmMachine* a, cmMachine* b) { return compare(a, b) < 0; };
    // Machines that took the same load in list order mostly keep their order.
    // A stable sort stays within the vector even for keys that do not order.
    if (!std::is_sorted(moved.begin(), moved.end(), before)) std::stable_sort(moved.begin(), moved.end(), before);
    std::vector<cmMachine*> order;
    order.reserve(kept.size() + moved.size());
    std::merge(kept.begin(), kept.end(), moved.begin(), moved.end(), std::back_inserter(order), before);
    const uint64_t stamp = serverpath.tree.stamp();
    serverpath.do_reorder(order, left);
    if (scheduler) scheduler->placementMemo().followReordered(moved, stamp, serverpath.tree.stamp());
}
}  // namespace

void HoldAndDeferNegotiation::adjust_loadavg_machs(Vector<cmMachine*>* machines, Vector<int>* counts) {
    BTreeManager<cmMachine, cmMachine>& serverpath = process_.machines();
    Scheduler* scheduler = process_.scheduler();
    QX_REQUIRE_WRITE(serverpath.lock, "void cm::adjust_loadavg_machs(Vector<cmMachine*>*, Vector<int>*)");
    static const char* const fn = "void cm::adjust_loadavg_machs(Vector<cmMachine*>*, Vector<int>*)";
    const bool dump = dprintf_flag_is_set(0x10000, 0);
    if (dump) {
        dprintfx(D_SERVERLIST, 0, "\n");
        dprintfx(D_SERVERLIST, 0, "Server list order before update\n");
        serverpath.do_scan(nullptr, nullptr, nullptr);
    }
    const int many = machines->size();
    if (many >= kReorderLeast && int64_t{many} * kReorderShare >= serverpath.count())
        reorder_loadavg_machs(serverpath, scheduler, machines, counts, fn);
    else
        refile_loadavg_machs(serverpath, scheduler, machines, counts, fn);
    if (dump) {
        dprintfx(D_SERVERLIST, 0, "Server list order after update\n");
        serverpath.do_scan(nullptr, nullptr, nullptr);
        dprintfx(D_SERVERLIST, 0, "\n");
    }
}

void HoldAndDeferNegotiation::adjust_loadavg(cmStep* step) {
    // Reused from start to start (the backfill cycle comes here for each):
    // nothing below comes back into this function.
    thread_local Vector<cmMachine*> machines(0, 5);
    thread_local Vector<int> counts(0, 5);
    machines.resize(0);
    counts.resize(0);
    UiLink<Node>* nc = nullptr;
    for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc)) {
            cmMachine* m = machine_of(u);
            if (m == nullptr) continue;
            machines.insert(m);
            counts.insert(static_cast<int>(std::min<int64_t>(int64_t{u->count()} * n->totalTasks(), INT_MAX)));
        }
    }
    adjust_loadavg_machs(&machines, &counts);
}
