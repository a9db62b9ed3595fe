// Whether a machine can take one node's tasks now, and how many task slots it still has.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "cm/limits/ClassRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMcmManager.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/AdapterUsage.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/backfill/TopDog.h"
#include "cm/scheduler/placement/PlacementSupport.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/Resource.h"
#include "job/step/Node.h"
#include "job/step/StepVars.h"
#include "cm/scheduler/preempt/StepResources.h"
#include "log/Log.h"

namespace {
using placement::D2_CHECKS;

// Either direction of data staging counts. check_resources uses this to choose the limit and the
// task counter it tests.
bool data_staging_step(cmStep* step) {
    StepVars* v = step->stepVars();
    return v && (v->flags & (cmStep::VARS_DSTG_IN | cmStep::VARS_DSTG_OUT)) != 0;
}

// Affinity asked only as a preference: a failed test keeps the machine.
bool affinity_preference(cmStep* step) {
    // The first value must be set and the second must not be 3; then a first value of 1 or a
    // second of 4 makes it a preference. So (1, 0) and (2, 4) are preferences, while (1, 3), (0,
    // 4) and (2, 0) are not.
    const int a = step->mcm_affinity1, b = step->mcm_affinity2;
    return a != 0 && b != 3 && (a == 1 || b == 4);
}

// Both the machine and the step must have type 3 for the test to be left out; one of them alone is
// not enough.
bool rset_test_skipped(cmStep* step, cmMachine* m) {
    return m->get_rset_support_type() == 3 && step->rset_support_type == 3;
}

// Instances of the node that the consumables of the cluster and the
// machine allow in every space of the current range (INT_MAX when it asks
// for none).
int consumable_instances(Node* node, cmMachine* m) {
    // The scarcest resource decides. Asking 4 of a resource with 10 available allows 2 instances,
    // and asking 2 of another with 3 available allows 1, so the result is 1. As the value starts
    // at INT_MAX and only falls, the cast at the end can't overflow.
    QxCluster* cluster = QxCluster::thisCluster();
    int64_t fit = INT_MAX;
    for (const auto& [name, amount] : node->resourcesOnMachine(1)) {
        // A floating resource of the cluster hides one of the same name on the machine. A name
        // found in neither place counts as 0 available and so allows no instance; a negative
        // amount is also raised to 0.
        QxResource* r = cluster ? cluster->floating_resources.find(name.c_str()) : nullptr;
        if (r == nullptr) r = m->resources.find(name.c_str());
        const int64_t avail = r ? std::max<int64_t>(StepResources::available(r), 0) : 0;
        fit = std::min(fit, avail / amount);
    }
    return static_cast<int>(fit);
}

void record(const string& text) { add_scheduling_reason(text); }

// A failed resource-set test: logged, and recorded unless affinity is only
// a preference. True when it refuses the machine.
bool affinity_refuses(cmStep* step, cmMachine* m, const char* separator) {
    // The answer is about refusing, not about the test, which has already failed when this is
    // called. `separator` only completes the log text of the preference case.
    const char* mname = m->name().c_str();
    if (affinity_preference(step)) {
        dprintfx(D_NEGOTIATE, 0,
                 "AFNT : RSET check fails on %s for %s%s still returining success since affinity is requested as "
                 "preference\n",
                 mname, step->id.c_str(), separator);
        return false;
    }
    dprintfx(D_NEGOTIATE, 0, "AFNT : RSET check fails on machine %s for step %s\n", mname, step->id.c_str());
    record(string::format("Machine %s cannot be used: cannot meet the affinity requirement.\n", mname));
    return true;
}

// Whether the step, run on the machine over the current range of spaces,
// would be running when a top dog planned there starts and so break that top
// dog's START_CLASS rule for the step's class: the "allclasses" limit against
// the machine's tasks, or the limit of the step's own class against that
// class's tasks (`own`, the machine's run class of the step's class).
bool delays_top_dog(cmStep* step, cmMachine* m, int inits, RunClassRec* own) {
    // `own` selects the rule: null tests the "allclasses" limit, a run class tests the limit of
    // the step's class. check_resources calls it once each way, as passing one rule says nothing
    // about the other.
    const VirtualSpaces& vs = virtual_spaces();
    const char* id = step->id.c_str();
    for (TopDog* d : m->top_dogs) {
        const int at = d->virtual_space;
        // A top dog matters only if it starts within the current range of spaces, and a step can't
        // delay itself.
        if (at < vs.currentSpace || at > vs.lastSpace || d->step == step) continue;
        ClassRec* tc = d->step->class_rec;
        const char* tid = d->step->id.c_str();
        dprintfx(D_NEGOTIATE, 0, own ? "Step %s will check START_CLASS of top_dog %s\n"
                                     : "Step %s will check START_CLASS allclass of top_dog %s\n",
                 id, tid);
        // INT_MAX means that the rule sets no limit, so a rule that names only one of the two
        // leaves the other test without effect.
        int all = INT_MAX, mine = INT_MAX;
        if (tc == nullptr || !Scheduler::getStartClassConstraints(tc->start_class, step->class_rec, all, mine)) continue;
        const int limit = own ? mine : all;
        if (limit == INT_MAX) continue;
        // The counter has to match the rule: the class's tasks for a class limit, otherwise the
        // machine's tasks, where a data stage class is measured against the data staging tasks.
        const ResourceAmount<int>& tasks = own ? own->count
                                           : step->class_rec && step->class_rec->data_stage ? m->dstg_tasks_running
                                                                                            : m->tasks_running;
        // Counts from the space where the top dog starts, not from the current one: tasks that end
        // before then do not stand in its way.
        const int current = tasks.getVirtual(at, vs.lastSpace);
        // The total must stay below the limit. With a limit of 5 and 2 tasks running, a step of 2
        // tasks passes (4 >= 4) and one of 3 does not (4 >= 5). The sums are 64 bits wide so that
        // large counts can't overflow.
        if (int64_t{limit} - 1 >= int64_t{inits} + current) continue;
        const char* cname = step->class_rec ? step->class_rec->className() : "";
        if (own)
            dprintfx(D_NEGOTIATE, 0,
                     "Step %s class %s delays top_dog %s class %s START_CLASS: %d (current_tasks) + %d (step inits) >= "
                     "%d (constraint)\n",
                     id, cname, tid, tc->className(), current, inits, limit);
        else
            dprintfx(D_NEGOTIATE, 0,
                     "Step %s class %s delays top_dog %s class %s START_CLASS allclasses: %d (current_tasks) + %d (step "
                     "inits) >= %d (constraint)\n",
                     id, cname, tid, tc->className(), current, inits, limit);
        return true;
    }
    return false;
}
}  // namespace

// Returns the machine's reason code and leaves in `slots` how many tasks the resource sets allow.
// A step without user-defined resource sets is not tested: it gets INT_MAX and 0, so a caller's
// minimum stays unchanged. With `when` 0 the usages found are also added to `alloc`, so such a
// call is more than a query.
int Scheduler::check_rset_usage(cmStep* step, Node* node, Machine_Allocation* alloc, int when, int& slots) {
    dprintfx(0, D2_CHECKS, "check_rset_usage: Entered\n");
    if (step->rset_support_type != RSetReq::RSET_USER_DEFINED) {
        slots = INT_MAX;
        dprintfx(0, D2_CHECKS, "check_rset_usage: Exiting(%d)\n", 1);
        return 0;
    }
    const int instances = placement::initiators(node);
    RSetReq req;
    req.type = RSetReq::RSET_USER_DEFINED;
    req.step = step;
    std::vector<RSetUsage*> usages;
    int level = 0;
    const int rc = alloc->machine->checkRSetUsage(req, instances, instances, usages, when, slots, level);
    // Usages are kept only for a placement now. For another `when` the records are just deleted,
    // since this method has to free them on either path.
    if (when == 0 && !usages.empty()) {
        std::vector<CpuUsage*> cpus;
        std::vector<Ref<CpuUsage>> held;   // each usage outlives the record deleted here
        for (RSetUsage* u : usages) {
            // The hold must be taken before the record is deleted, since the bare pointer in
            // `cpus` is still needed by addUsages. The holds are dropped only after that call.
            held.emplace_back(u->usage(), "check_rset_usage");
            cpus.push_back(u->usage());
            delete u;
        }
        alloc->addUsages(cpus.begin(), cpus.end(), slots, level);
        held.clear();
        if ((step->mcm_affinity1 == 1 || step->mcm_affinity2 == 4) && level < -1)
            dprintfx(D_NEGOTIATE, 0, "AFNT:#Scheduler# check_rset_usages pref_level %d \n", level);
    } else {
        for (RSetUsage* u : usages) delete u;
    }
    // The word in the log compares the tasks needed with the slots; the caller gets `rc`, which is
    // a separate value.
    dprintfx(D_NEGOTIATE, 0, "AFNT:#Scheduler# check_rset_usages %s rc_rset_ins %d rc_reason = %d\n",
             instances > slots ? "FAILS" : "PASSES", slots, rc);
    dprintfx(0, D2_CHECKS, "check_rset_usage: Exiting(%d)\n", 2);
    return rc;
}

// Returns 0 when the tasks fit, 1 when only the adapters fall short, -1 when starters, class or
// consumables do, and -2 when the machine or the requirements rule it out. A refusal for affinity
// hands back the code of check_rset_usage. With `adapters_only` the starter, class, START_CLASS,
// requirement and consumable tests are left out.
int Scheduler::check_resources(cmStep* step, Node* node, Machine_Allocation* alloc, bool adapters_only) {
    dprintfx(0, D2_CHECKS, "check_resources: Entered\n");
    cmMachine* m = alloc->machine;
    const char* mname = m->name().c_str();
    // `exit` only tells the exits apart in the trace; the result is `rc`.
    auto done = [](int rc, int exit) {
        dprintfx(0, D2_CHECKS, "check_resources: Exiting(%d)\n", exit);
        return rc;
    };
    if (check_machine(step, m, adapters_only) == -1) return done(-2, 1);
    dprintfx(D_NEGOTIATE, 0, "Checking resources on machine %s for step %s\n", mname, step->id.c_str());
    const int inits = placement::initiators(node);
    if (!adapters_only) {
        const bool dstg = data_staging_step(step);
        const int limit = dstg ? m->dstg_max_starters : m->max_starters;
        ResourceAmount<int>& used = dstg ? m->dstg_tasks_running : m->tasks_running;
        // The test uses the virtual count, so reserved tasks weigh as much as running ones. With a
        // limit of 8 and 6 reserved, 2 more tasks fit and 3 do not.
        if (int64_t{limit} < int64_t{inits} + used.getVirtual()) {
            const string starter_text = string::format(
                "Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved, %d is needed\n", mname,
                limit, used.getReal(), used.getVirtual(), inits);
            dprintfx(D_NEGOTIATE, 0,
                     "Machine %s is busy: steps_running(r,v)=(%d, %d) tasks_running(r,v)=(%d, %d) max_starters=%d "
                     "dstg_tasks_running(r,v)=(%d, %d) dstg_max_starters=%d\n",
                     mname, m->steps_running.getReal(), m->steps_running.getVirtual(), m->tasks_running.getReal(),
                     m->tasks_running.getVirtual(), m->max_starters, m->dstg_tasks_running.getReal(),
                     m->dstg_tasks_running.getVirtual(), m->dstg_max_starters);
            record(starter_text);
            return done(-1, 2);
        }
        // The null run class asks for the "allclasses" limit; the step's own class is tested
        // further down, once its run class is known.
        if (delays_top_dog(step, m, inits, nullptr)) {
            record(string::format("Machine %s cannot be used due to START_CLASS allclasses constraints.\n", mname));
            return done(-1, 2);
        }
        RunClassRec* rc = placement::runclass_of(m, step->class_rec);
        const char* cname = step->class_rec ? step->class_rec->className() : "";
        // The run class has to be there before the lines below read its limit and counts.
        if (rc == nullptr) {
            dprintfx(D_NEGOTIATE, 0, "Machine %s no longer has the runclass to run the job step %s\n", mname,
                     step->id.c_str());
            record(string::format("Machine %s does not support job class %s.\n", mname, cname));
            return done(-1, 3);
        }
        dprintfx(D_NEGOTIATE, 0, "Checking class %s max=%d count(r, v)=(%d, %d) steps waiting=%d\n", cname,
                 rc->max_initiators, rc->count.getReal(), rc->count.getVirtual(),
                 step->class_rec ? step->class_rec->waiting_queue.count() : 0);
        if (int64_t{rc->max_initiators} < int64_t{inits} + rc->count.getVirtual()) {
            dprintfx(D_NEGOTIATE, 0, "RunClass %s is busy: tasks_running(r, v)=(%d, %d) max=%d\n", cname,
                     rc->count.getReal(), rc->count.getVirtual(), rc->max_initiators);
            record(string::format("Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is "
                                  "reserved, %d is needed\n",
                                  mname, rc->max_initiators, cname, rc->count.getReal(), rc->count.getVirtual(), inits));
            return done(-1, 4);
        }
        if (delays_top_dog(step, m, inits, rc)) {
            record(string::format("Machine %s cannot be used due to START_CLASS constraints.\n", mname));
            return done(-1, 4);
        }
        // The requirements come after the counter tests, so a busy machine is turned away without
        // evaluating an expression.
        if (placement::requirements_check(step, m) != 0) return done(-2, 5);
    }
    if (!rset_test_skipped(step, m)) {
        int n = INT_MAX;
        const int code = check_rset_usage(step, node, alloc, 0, n);
        // No slot left is not yet a refusal: when affinity is only a preference, the walk goes on
        // to the adapters.
        if (n == 0 && affinity_refuses(step, m, ",")) return done(code, 6);
    }
    // An adapter shortage is remembered instead of returned, so that the consumables are still
    // tested. If they fall short too, the caller gets -1 rather than 1.
    bool adapter_failed = false;
    if (step->adapter_reqs.size() > 0 && step->mcm_affinity2 != 3 &&
        check_adapter_usage(step, node, alloc, SERVICE_NOW, 2) == 0) {
        dprintfx(D_NEGOTIATE, 0, "Machine %s does not have free adapter to run the job step %s\n", mname,
                 step->id.c_str());
        record(string::format("Machine %s cannot be used: cannot meet the adapter requirement.\n", mname));
        adapter_failed = true;
    }
    // One instance of the node is enough here; get_free_machine_slots works out how many would
    // fit.
    if (!adapters_only && consumable_instances(node, m) < 1) {
        record(string::format("Machine %s does not have enough consumable resources.\n", mname));
        return done(-1, 7);
    }
    return done(adapter_failed ? 1 : 0, 8);
}

// Starts from max_starters and lets each test lower `slots`. With 16 starters and 4 reserved, a
// class limit of 10 with 3 reserved, and consumables for 3 instances of 2 tasks, it goes 16, 7, 7,
// 6. On a failure `slots` holds whatever the tests had reached, so it is the answer only together
// with a return of 0.
int Scheduler::get_free_machine_slots(cmStep* step, Node* node, Machine_Allocation* alloc, int& slots,
                                      bool adapters_only) {
    cmMachine* m = alloc->machine;
    const char* mname = m->name().c_str();
    if (check_machine(step, m, adapters_only) == -1) return -2;
    slots = m->max_starters;
    RunClassRec* rc = placement::runclass_of(m, step->class_rec);
    const char* cname = step->class_rec ? step->class_rec->className() : "";
    if (rc == nullptr) {
        dprintfx(D_NEGOTIATE, 0, "Machine %s no longer has the runclass to run the job step %s, no machine slots available\n",
                 mname, step->id.c_str());
        record(string::format("Machine %s does not support job class %s.\n", mname, cname));
        return -1;
    }
    const int class_reserved = rc->count.getVirtual();
    // A full class leaves here, so the difference taken below is at least 1.
    if (class_reserved >= rc->max_initiators) {
        dprintfx(D_NEGOTIATE, 0,
                 "RunClass %s is busy: tasks_running(real, virt)=(%d, %d) max=%d, no machine slots available\n", cname,
                 rc->count.getReal(), class_reserved, rc->max_initiators);
        record(string::format("Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is "
                              "reserved.\n",
                              mname, rc->max_initiators, cname, rc->count.getReal(), class_reserved));
        return -1;
    }
    slots = std::min(slots, rc->max_initiators - class_reserved);
    const int reserved = m->tasks_running.getVirtual();
    if (reserved >= m->max_starters) {
        dprintfx(D_NEGOTIATE, 0, "Machine %s is busy: tasks_running(real, virt)=(%d, %d) max_starters=%d, no machine slots available\n",
                 mname, m->tasks_running.getReal(), reserved, m->max_starters);
        record(string::format("Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved\n", mname,
                              m->max_starters, m->tasks_running.getReal(), reserved));
        return -1;
    }
    slots = std::min(slots, m->max_starters - reserved);
    if (placement::requirements_check(step, m) != 0) return -2;
    // A node record without tasks counts as one task, which also keeps the division below away
    // from zero.
    const int per = std::max(placement::initiators(node), 1);
    const int64_t fit = consumable_instances(node, m);
    // Turns instances into tasks without overflow. For 4 tasks per instance, a fit of 536870911 or
    // more becomes INT_MAX, and anything smaller can be multiplied within an int. A node that asks
    // for no consumables arrives with INT_MAX and so sets no limit.
    const int n = fit >= INT_MAX / per ? INT_MAX : static_cast<int>(fit * per);
    if (n <= 0) {
        dprintfx(D_NEGOTIATE, 0,
                 "CONS: Consumable resource check failed in machine %s for step %s : Scheduler::get_free_machine_slots().\n",
                 mname, step->id.c_str());
        record(string::format("Machine %s does not have enough consumable resources.\n", mname));
        return -1;
    }
    slots = std::min(slots, n);
    if (!rset_test_skipped(step, m)) {
        int r = INT_MAX;
        // This is the `when` 0 form, which also adds the usages to `alloc`. It therefore runs
        // after the starter, class, requirement and consumable tests have passed.
        const int code = check_rset_usage(step, node, alloc, 0, r);
        if (r <= 0) affinity_refuses(step, m, ".");
        slots = std::min(slots, r);
        if (code != 0) return code;
    }
    // Without adapter requests the slots found so far are final.
    if (step->adapter_reqs.size() == 0) return 0;
    const int count = check_adapter_usage(step, node, alloc, SERVICE_NOW, 2);
    // The adapter check is read as a number of tasks here: nothing available gives 1, the same
    // code check_resources uses for an adapter shortage, and a positive count becomes one more
    // upper bound on the slots.
    if (count <= 0) {
        dprintfx(D_NEGOTIATE, 0, "Adapter check fails in machine %s for step %s\n", mname, step->id.c_str());
        record(string::format("Machine %s cannot be used: adapter requirement cannot be met.\n", mname));
        return 1;
    }
    slots = std::min(slots, count);
    return 0;
}
