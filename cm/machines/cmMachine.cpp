// cmMachine: construction, identity, processor managers, reservation tree access and resource-set checks.
#include "cm/machines/cmMachine.h"

#include <atomic>
#include <climits>

#include "cm/base/ProcessView.h"
#include "cm/base/Services.h"
#include "cm/limits/RunClassRec.h"
#include "cm/machines/KnownMachines.h"
#include "cm/machines/cmMachineGroup.h"
#include "cm/base/QueueOrder.h"
#include "cm/machines/PlacedSteps.h"
#include "job/machine/MachineGroup.h"
#include "job/step/Step.h"
#include "log/Log.h"
#include "log/QxExcept.h"
#include "stream/ArrayElement.h"
#include "thread/LockGuard.h"
#include "util/CString.h"
#include "util/Prefetch.h"

namespace {
// Adapts the tree's untyped comparison to the reservation service, so the order of
// reservation_path is whatever that service decides and the service must be in place before the
// tree compares two entries.
int reservation_tree_compare(void* a, void* b) {
    return Services::current().reservations->compare(static_cast<cmReservation*>(a), static_cast<cmReservation*>(b));
}

// Serves both the step's request type and the machine's support type, which checkRSetUsage
// compares as the same numbers. Any number outside 0 to 3 reads as RSET_UNKNOWN.
const char* rsetTypeText(int t) {
    switch (t) {
    case 0: return "RSET_MCM_AFFINITY";
    case 1: return "RSET_CONSUMABLE_CPUS";
    case 2: return "RSET_USER_DEFINED";
    case 3: return "RSET_NONE";
    default: return "RSET_UNKNOWN";
    }
}
}  // namespace

void BTreeTraits<cmMachine, cmMachine>::print(cmMachine* m) {
    btree_print_machine(m->lock(), m->name().c_str(), m->machprio, m->load_average());
}

// The traits mark reservations as counted, so get_ref and rel_ref must stay a pair; both go
// through the reservation service, with no label for the trace.
void BTreeTraits<cmReservation, cmReservation>::get_ref(cmReservation* r) {
    Services::current().reservations->get_ref(r, nullptr);
}

void BTreeTraits<cmReservation, cmReservation>::rel_ref(cmReservation* r) {
    Services::current().reservations->rel_ref(r, nullptr);
}


// ---- construction -------------------------------------------------------------------

cmMachine::cmMachine()
    : pending_steps(PlacedSteps::current()->idOrder()),
      running_steps(PlacedSteps::current()->idOrder()),
      run_classes(runclass_rec_compare),
      machine_steps(PlacedSteps::current()->idOrder()),
      schedd_steppath(PlacedSteps::current()->idOrder()),
      reservation_path(reservation_tree_compare) {
    flags = static_cast<int>(NOT_VERIFIED);
    if (ProcessView* p = ProcessView::current()) {
        machine_index = p->registerMachine(this);
    } else {
        // Without a process object (tools, tests of one machine) the
        // machines are numbered here.
        static std::atomic<int> next{0};
        // fetch_add returns the old value, so the first machine gets 0, the next 1, and no number
        // is handed out twice even when machines are built on several threads.
        machine_index = next.fetch_add(1);
    }
    schedd_state = kScheddDown;
    set_startd_state("Down");
    // The allocators are registered before attachManagers asks for the managers, because the
    // accessors it uses accept only the negotiator's own classes.
    CpuManager::registerAlloc(cmCpuManager::allocCpuMgr);
    McmManager::registerAlloc(cmMcmManager::allocMcmMgr);
    attachManagers();
}

cmMachine::~cmMachine() {
    leaveMachineGroupInstance();
    cleanAllSummary();
    releaseRecoveryLists();
    // The run-class records belong to the machine.
    std::vector<RunClassRec*> recs;
    // The records are collected before the tree is cleared because the tree frees none of them,
    // and deleting during the walk would leave it stepping over freed entries.
    for (RunClassRec* r = run_classes.path.locate_first(); r; r = run_classes.path.locate_next()) recs.push_back(r);
    run_classes.do_clear();
    for (RunClassRec* r : recs) delete r;
    if (machine_group) setMachineGroup(nullptr);
}

// Each pass takes one held step off the list and gives its reference back; an empty reference ends
// the loop, so an empty list needs no special case. The trace label names the destructor whoever
// calls this.
void cmMachine::releaseRecoveryLists() {
    while (Ref<Step> s = unaccounted_recovery_steps_list.take_first()) s.reset("cmMachine::~cmMachine");
    while (Ref<Step> s = preemption_recovery_steps_list.take_first()) s.reset("cmMachine::~cmMachine");
}

// The accessors fill in only a missing owner, while these calls set it in any case. A manager that
// is absent or of another class comes back null and is passed over.
void cmMachine::attachManagers() {
    if (cmCpuManager* c = cmCpuMgr()) c->setMachine(this);
    if (cmMcmManager* m = cmMcmMgr()) m->setMachine(this);
    if (cmPCoreManager* p = cmPCoreMgr()) p->setMachine(this);
}

// Sets the owner on the way out when the manager has none, so a manager that did not get one from
// attachManagers is still tied to its machine before use. Without an owner, a CPU manager counts
// its CPUs as consumable.
cmCpuManager* cmMachine::cmCpuMgr() {
    cmCpuManager* c = dynamic_cast<cmCpuManager*>(cpuManager());
    if (c && !c->machine()) c->setMachine(this);
    return c;
}
cmMcmManager* cmMachine::cmMcmMgr() {
    cmMcmManager* m = dynamic_cast<cmMcmManager*>(mcmManager());
    if (m && !m->machine()) m->setMachine(this);
    return m;
}
cmPCoreManager* cmMachine::cmPCoreMgr() {
    cmPCoreManager* p = dynamic_cast<cmPCoreManager*>(pcoreManager());
    if (p && !p->machine()) p->setMachine(this);
    return p;
}
// The const forms cast const away to share the lookup above, so even a const call may write the
// owner into a manager.
const cmCpuManager* cmMachine::cmCpuMgr() const { return const_cast<cmMachine*>(this)->cmCpuMgr(); }
const cmMcmManager* cmMachine::cmMcmMgr() const { return const_cast<cmMachine*>(this)->cmMcmMgr(); }
const cmPCoreManager* cmMachine::cmPCoreMgr() const { return const_cast<cmMachine*>(this)->cmPCoreMgr(); }

// The presence of the resource decides, not its amount: a ConsumableCpus total of 0 still counts
// as enabled.
bool cmMachine::isConsumableCpusEnabled() const { return resources.find("ConsumableCpus") != nullptr; }

// The empty string is static so that the returned reference outlives the call. Otherwise the
// reference points into the run policy and is good only while that policy stays.
const string& cmMachine::get_machine_mode() const {
    static const string kNone;
    return runpolicy ? runpolicy->machine_mode : kNone;
}

void cmMachine::cmInit(string mname) {
    QX_REQUIRE_WRITE(lock(), "void cmMachine::cmInit(string)");
    dprintfx(D_QUEUES, 0, "Machine Number index is %d, adapter list size is %d\n", machine_index, adapters.size());
    UiLink<QxAdapter>* c = nullptr;
    for (QxAdapter* a = adapters.next(c); a; a = adapters.next(c))
        dprintfx(D_QUEUES, 0, "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n", a->name.c_str(),
                 mname.c_str(), a->network_type.c_str(), a->state == QxAdapter::UP ? 1 : 0);
    // Keeps the configured total as it stands at this moment, so the resources must be filled in
    // before cmInit runs; 0 stands for a machine without the resource.
    QxResource* r = resources.find("ConsumableCpus");
    consumable_cpus_initial = r ? static_cast<int>(r->total) : 0;
    if (ProcessView* p = ProcessView::current()) p->incMachineIndex(this);
}

Element* cmMachine::fetch(QX_Specification spec) {
    if (spec == kReservationListSpec) {
        Vector<string>* ids = build_reservation_list();
        Element* e = Element::allocate_array(QX_STRING, *ids);
        delete ids;
        return e;
    }
    return QxMachine::fetch(spec);
}

Element* cmMachine::fetch(const char* fname) { return QxMachine::fetch(fname); }

Vector<string>* cmMachine::build_reservation_list() {
    // The vector is sized from the count and then filled by the walk, so the caller must keep the
    // tree from changing in between by holding the machine's lock.
    const int n = reservation_path.count();
    Vector<string>* v = new Vector<string>(n, 5);
    int i = 0;
    BTreeManager<cmReservation, cmReservation>::PathVector pv(0, 5);
    for (void* r = reservation_path.path.locate_first(pv); r; r = reservation_path.path.locate_next(pv))
        (*v)[i++] = Services::current().reservations->id(static_cast<cmReservation*>(r));
    return v;
}

void cmMachine::set_connected(int on) {
    // Holding the lock for read is enough because setFlag and clearFlag change the flag word
    // atomically, so two such changes cannot lose each other's bits.
    QX_REQUIRE_READ(lock(), "void cmMachine::set_connected(int)");
    if (on)
        setFlag(SCHEDD_CONNECTED);
    else
        clearFlag(SCHEDD_CONNECTED);
}

void cmMachine::setMachineGroup(cmMachineGroup* g) {
    // Without this return, setting the present group again would drop its reference before taking
    // the new one, and if it was the last reference the group would be gone by then.
    if (g == machine_group.get()) return;
    machine_group.reset();
    machine_group = Ref<cmMachineGroup>(g, "void cmMachine::setMachineGroup(cmMachineGroup*)");
}

// ---- resource sets and adapters ---------------------------------------------------

int cmMachine::machineCpusPerCore() const {
    const cmPCoreManager* p = cmPCoreMgr();
    return p ? p->cpusPerCore() : 0;
}

int& cmMachine::getPCoreMgrSiblingCnt() {
    // Worked out anew on each call: -1 means no core manager, 0 a manager without usable cores.
    // The caller gets a reference to the member, so a later call changes the value it sees.
    pcore_sibling_count = cmPCoreMgr() ? machineCpusPerCore() : -1;
    return pcore_sibling_count;
}

// Adds up the tasks the adapters can serve and stops once the sum reaches max_tasks. Each adapter
// is asked for the full max_tasks, so the sum can pass it: with max_tasks 4 and two adapters that
// give 3 each, the result is 6.
int cmMachine::checkAffinityAdapterUsage(const AdapterReq* req, int max_tasks,
                                         const std::list<QxAggregateAdapter*>& list, int mcm_id, int when) const {
    if (!req || list.empty()) return 0;
    int sum = 0;
    for (QxAggregateAdapter* a : list) {
        sum += Services::current().network->adapter_affinity_usage(a, req, max_tasks, when, mcm_id);
        if (sum >= max_tasks) break;
    }
    return sum;
}

// Another object with the same name and sub type counts as the same adapter, so the answer does
// not depend on pointer identity.
bool cmMachine::hasAdapter(QxAdapter* a) const {
    if (!a) return false;
    UiLink<QxAdapter>* c = nullptr;
    for (QxAdapter* x = adapters.next(c); x; x = adapters.next(c))
        if (x == a || (x->name == a->name && x->sub_type() == a->sub_type())) return true;
    return false;
}

// Returns 0 when tasks fit and a negative reason otherwise, with the task count in rc_rset_ins.
// pref_level is written only on the core and MCM paths, so the caller must set it beforehand. New
// usages are appended to `result`, which is not cleared here.
int cmMachine::checkRSetUsage(const RSetReq& req, int needed, int max_tasks, std::vector<RSetUsage*>& result, int when,
                              int& rc_rset_ins, int& pref_level) const {
    const char* mname = name().c_str();
    dprintfx(D_NEGOTIATE, 0, "AFNT:#Machine# checking RSET resources on %s\n", mname);
    const PCoreRequest& core = req.pcore();
    const int support = rset_support_type;
    const char* const mismatch =
        "AFNT:#cmMachine# checking RSET resources failed since jobs rset request type does not match with this machine's rset support type\n";
    // A processor core request needs support type 0, and its own type is then not compared. Any
    // other request must match the machine's type exactly, except RSET_NONE, which passes here and
    // is sorted out by support type below.
    if (core.kind != 0) {
        if (support != 0) {
            dprintfx(D_NEGOTIATE, 0, "%s", mismatch);
            StepScheduleResult::storeMachineResult(
                815, "This machine cannot not meet the %s request of this step. The number of tasks meeting the requirement = %d, needed = %d .\n",
                "Task Affinity", 0, needed);
            rc_rset_ins = 0;
            return -2;
        }
    } else if (req.type != support && req.type != RSetReq::RSET_NONE) {
        dprintfx(D_NEGOTIATE, 0, "%s", mismatch);
        StepScheduleResult::storeMachineResult(
            720, "This step cannot run on this machine since the step's rset request type %s does not match with this machine's rset support type %s\n",
            rsetTypeText(req.type), rsetTypeText(support));
        rc_rset_ins = 0;
        return -2;
    }

    const int mcpc = machineCpusPerCore();
    const cmCpuManager* cpu = cmCpuMgr();
    const cmPCoreManager* cores = cmPCoreMgr();
    const cmMcmManager* mcm = cmMcmMgr();
    // Only the CPU and core checks fill this list; the MCM check writes to `result` itself.
    CpuUsageList usages;
    int rc = 0;
    // A missing CPU manager counts as no task fitting, which gives -1 like a full machine.
    auto cpuCheck = [&](int cpt) {
        rc_rset_ins = cpu ? cpu->check_usage(cpt, needed, max_tasks, usages, nullptr, when) : 0;
        rc = rc_rset_ins > 0 ? 0 : -1;
    };
    auto coreCheck = [&]() {
        int found = 0;
        rc_rset_ins = cores ? cores->check_usage(core, needed, max_tasks, usages, nullptr, when, found) : 0;
        pref_level = found;
        rc = rc_rset_ins > 0 ? 0 : -1;
    };
    switch (req.type) {
    case RSetReq::RSET_CONSUMABLE_CPUS:
        cpuCheck(req.cpuReq(mcpc));
        break;
    case RSetReq::RSET_MCM_AFFINITY: {
        // Binding to cores in an MCM request relies on counted CPUs, so a machine without
        // ConsumableCpus is turned down with -2 before any CPU is counted.
        if (core.kind != 0 && !isConsumableCpusEnabled()) {
            string reason = string("ConsumableCpus is not configured on machine ") + name();
            const char* fmt =
                "The \" %s \"  requirement of this job step cannot be satisfied on this machine because of  the following reason : \" %s \".  The resource requirement can be satisfied for only %d of the %d tasks requested.\n";
            StepScheduleResult::storeMachineResult(796, fmt, "processor core affinity", reason.c_str(), 0, needed);
            string text = string::format(fmt, "processor core affinity", reason.c_str(), 0, needed);
            if (req.step) req.step->messages(text);
            dprintfx(D_NEGOTIATE, 0, "%s.\n", text.c_str());
            rc_rset_ins = 0;
            rc = -2;
            break;
        }
        bool ask_mcm = true;
        if (cpu) {
            BitArray free_set = cpu->availCpusBArray();
            // With `when` 1 the question is whether the tasks could fit at all, so CPUs in use
            // stay in the set; otherwise those used from the current space to the end of the range
            // are taken out.
            if (when != 1) free_set = cpuset::minus(free_set, cpu->usedOverRange());
            const int free_cpus = free_set.count();
            int cpt;
            if (smt_state == 1 || smt_state == 3) {
                cpt = req.cpuReq(mcpc);
            } else {
                cpt = core.count;
                if (cpt < core.parallel_threads) {
                    string text = string::format(
                        "Machine %s has %d cpu required, Not enough cpus to bind %d Parallel Threads.\n", mname, cpt,
                        core.parallel_threads);
                    if (req.step) req.step->messages(text);
                    dprintfx(D_NEGOTIATE, 0, "%s\n", text.c_str());
                    rc_rset_ins = 0;
                    rc = -2;
                    // Leaves the whole switch, not just this block, so the MCM manager is not
                    // asked.
                    break;
                }
            }
            const int req_cpus = cpt * needed;
            dprintfx(D_NEGOTIATE, 0, "Machine %s req_cpus %d machine_total_cpus %d.\n", mname, req_cpus, free_cpus);
            if (free_cpus < req_cpus) {
                // Tells a shortage from a hopeless case. With 4 CPUs per task and 3 tasks needed,
                // 12 are required: 10 free give -1 because one task would still fit, 3 free give
                // -2.
                rc = (cpt > 0 && free_cpus >= cpt) ? -1 : -2;
                dprintfx(D_NEGOTIATE, 0, "Machine %s has only %d cpus, needed %d, reason %d.\n", mname, free_cpus,
                         req_cpus, rc);
                rc_rset_ins = 0;
                ask_mcm = false;
            }
        }
        if (ask_mcm) {
            McmReq copy = req.mcm;
            // Must come before the next test: dropping the adapter mode can leave a request with
            // no preference, which then falls back to preferred memory. A request with memory mode
            // none and 2 adapter instances ends up as MEM_PREFERRED.
            if (copy.adapter && copy.adapter->instances > 1) copy.adapter_mode = McmReq::ADP_NONE;
            if (copy.memory_mode == McmReq::MEM_NONE && copy.adapter_mode == McmReq::ADP_NONE && copy.task_mode != 8)
                copy.memory_mode = McmReq::MEM_PREFERRED;
            const int n = needed, mx = max_tasks, w = when;
            rc = mcm ? mcm->check_usage(copy, n, mx, result, nullptr, w, rc_rset_ins, pref_level) : -2;
            if (!mcm) rc_rset_ins = 0;
        }
        break;
    }
    case RSetReq::RSET_USER_DEFINED:
        // INT_MAX means the resource sets put no limit on the task count; no usage is added for
        // the caller.
        rc_rset_ins = INT_MAX;
        rc = 0;
        break;
    case RSetReq::RSET_NONE:
        // Support type 2 sets no limit and any other nonzero type counts CPUs. Type 0 checks cores
        // for a core request, then CPUs if they are consumable and the step asks for some, and
        // otherwise sets no limit.
        if (support == 2) {
            rc_rset_ins = INT_MAX;
            rc = 0;
        } else if (support != 0) {
            cpuCheck(req.cpuReq(mcpc));
        } else if (core.kind != 0) {
            coreCheck();
        } else if (isConsumableCpusEnabled() && req.cpuReq(mcpc) > 0) {
            cpuCheck(req.cpuReq(mcpc));
        } else {
            rc_rset_ins = INT_MAX;
            rc = 0;
        }
        break;
    default:
        rc_rset_ins = 0;
        rc = -2;
        break;
    }
    for (Ref<CpuUsage>& u : usages) {
        // Ownership of the new object passes to the caller through the raw pointer in `result`.
        // The local hold on the usage is let go by name, so that the release trace shows this
        // method.
        result.push_back(new RSetUsage(u.get()));
        u.reset("cmMachine::checkRSetUsage");
    }
    dprintfx(D_NEGOTIATE, 0, "AFNT:#Machine# finished checking RSET resources on %s, rc_usage=%d, reason code=%d.\n",
             mname, rc_rset_ins, rc);
    return rc;
}

HeldMachines cmMachine::inNameOrder(const char* fn, bool configured_only) {
    HeldMachines out;
    {
        ReadGuard sync(Machine::MachineSync, fn);   // traced as "MachineSync"
    }
    for (Machine* held : Machine::machines_by_name()) {
        // Each entry arrives with a reference, adopted at once so that machines skipped by the
        // test below are given back when `m` goes out of scope.
        Ref<Machine> m = Ref<Machine>::adopt(held, fn);
        auto* c = dynamic_cast<cmMachine*>(m.get());
        if (c != nullptr && (!configured_only || c->configured())) {
            // The same reference moves on to the list; without the release it would be given back
            // twice.
            m.release();   // handed on as the held cmMachine
            out.push(Ref<cmMachine>::adopt(c, fn));
        }
    }
    return out;
}

Ref<Machine> cmMachine::find(const string& name, const char* label) {
    // Taken under the label of the registry's own lookup, which it stands in for.
    if (cmMachine* known = KnownMachines::lookup(name))
        return Ref<Machine>(known, "static Machine* Machine::find_machine(const char*)", label);
    // The registry's lookup already took a reference, so it is adopted, whereas the known-machine
    // path above has to take its own. A name not found gives an empty result.
    return Ref<Machine>::adopt(Machine::find_machine(name.c_str()), label);
}

Ref<Machine> cmMachine::get(const string& name, const char* label) {
    return Ref<Machine>::adopt(Machine::get_machine(name.c_str()), label);
}

Ref<cmMachine> cmMachine::hold(const string& name, const char* label) {
    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(name.c_str()), label);
    auto* c = dynamic_cast<cmMachine*>(m.get());
    // Released only when the cast succeeds. For a machine of another kind `m` keeps the reference
    // and drops it on return, and the caller gets an empty one.
    if (c) m.release();   // handed on as the held cmMachine
    return Ref<cmMachine>::adopt(c, label);
}

// These are hints that change no state, so leaving one out costs time but not correctness. The
// list is worth keeping in step with the members a start reads.
void cmMachine::prefetch_for_start() const {
    QxMachine::prefetch_for_start();
    __builtin_prefetch(&loadavg_estimate);   // with the priorities
    prefetch_object(steps_running);
    prefetch_object(tasks_running);
    prefetch_object(dstg_tasks_running);
    prefetch_object(exclusive_use);
    __builtin_prefetch(&max_starters);
    prefetch_object(pending_steps);
    prefetch_object(run_classes);
    prefetch_object(machine_steps);
    __builtin_prefetch(&suspended_steps);
    __builtin_prefetch(&scan_park);
}
