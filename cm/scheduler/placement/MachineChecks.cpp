// Whether one machine may take one step at all: availability, sharing, reservations, START, memory, disk, adapters.
#include "cm/scheduler/placement/MachineChecks.h"

#include <climits>

#include "cm/base/ProcessView.h"
#include "cm/base/ReasonList.h"
#include "cm/cycle/Scheduler.h"
#include "cm/steps/cmJob.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/AdapterUsage.h"
#include "cm/scheduler/placement/PlacementMemo.h"
#include "cm/scheduler/placement/PlacementSupport.h"
#include "config/Expression.h"
#include "job/machine/Adapter.h"
#include "job/machine/RunPolicy.h"
#include "job/model/ModelVariables.h"
#include "job/step/AdapterReq.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "thread/HotChecks.h"

namespace placement {
namespace {
// Decides whether one machine may take one step, running a fixed series of tests that stops at the
// first refusal. check_machine drives them under the machine's read lock, and its refusals mostly
// leave a text through record, which logs it and adds it to the scheduling reasons. image_refusal
// signals a pass with an empty string, while start_expression signals one with a positive value.
// The adapter test comes last and is the only one made when adapters_only is set.
long long non_negative(long long v) { return v < 0 ? 0 : v; }
}  // namespace

// Returns the refusal text, or an empty string when the image fits. All amounts are compared in
// KB, and an exact fit passes. A step without StepVars counts as image size 0 and large_page 0.
string image_refusal(cmStep* step, cmMachine* m, bool clamp_swap_alone) {
    StepVars* v = step->stepVars();
    const long long image = v ? v->image_size : 0;
    const int large_page = v ? v->large_page : 0;
    const char* id = step->id.c_str();
    const char* name = m->name().c_str();
    const long long swap = non_negative(m->get_swap_space());
    // The factor 1024 brings the free real memory to KB: a reading of 512 becomes 524288 KB.
    const long long real_kb = non_negative(m->free_real_memory()) * 1024;
    // Each factor is clamped before the product, since two negative readings would otherwise
    // multiply to a positive amount. A page size of 16777216 bytes with 10 free pages gives 163840
    // KB.
    const long long lp_kb = non_negative(m->get_large_page_size()) * non_negative(m->large_page_free()) / 1024;
    // Under any other algorithm only swap space counts: large_page 2 is refused outright, and
    // large_page 1 is judged like 0.
    if (HoldandDefer::vm_image_algorithm != "free_paging_space_plus_free_real_memory") {
        if (large_page == 2)
            return string::format("Step %s has specified large_page = M. Machine %s can not be used for this step "
                                  "unless vm_image_algorithm = free_paging_space_plus_free_real_memory.\n",
                                  id, name);
        // Unclamped, a negative swap reading refuses even an image of size 0, as -1 < 0; clamped
        // to 0, it would let that image pass.
        const long long alone = clamp_swap_alone ? swap : m->get_swap_space();
        if (alone < image)
            return string::format("Swap space (%lld KB) of %s does not meet image_size requirement (%lld KB) of Step %s.\n",
                                  alone, name, image, id);
        return string();
    }
    // The large_page value selects which memory counts. With 100000 KB swap, 200000 KB real and
    // 50000 KB large page memory, an image of 320000 KB passes for 1 (350000) but is refused for 0
    // (300000) and for 2 (50000).
    if (large_page == 2) {
        if (lp_kb < image)
            return string::format("Step %s has specified large_page = M. The free Large Page memory (%lld KB) of machine "
                                  "%s is less than the image_size requirement (%lld KB) of step.\n",
                                  id, lp_kb, name, image);
    } else if (large_page == 1) {
        if (swap + real_kb + lp_kb < image)
            return string::format("Sum of swap space (%lld KB), free real memory (%lld KB), and free Large Page memory "
                                  "(%lld KB) of machine %s is less than  image_size requirement (%lld KB) of Step %s.\n",
                                  swap, real_kb, lp_kb, name, image, id);
    } else if (swap + real_kb < image) {
        return string::format("Sum of swap space (%lld KB), and free real memory (%lld KB) of machine %s is less than "
                              "image_size requirement (%lld KB) of Step %s.\n",
                              swap, real_kb, name, image, id);
    }
    return string();
}

namespace {
// Logs the text (with the step id for the sharing and limit tests) and
// keeps it once in the cycle's reasons.
void record(cmStep* step, const string& text, bool with_step) {
    if (with_step)
        dprintfx(D_NEGOTIATE, 0, "Step %s: %s", step->id.c_str(), text.c_str());
    else
        dprintfx(D_NEGOTIATE, 0, "%s", text.c_str());
    add_scheduling_reason(text);
}

// An empty name, sn_all and sn_single accept any adapter; other names must equal the adapter's
// network type or its own name.
bool adapter_matches(const QxAdapter& a, const AdapterReq& req) {
    return req.name.empty() || req.name == "sn_all" || req.name == "sn_single" || req.name == a.network_type ||
           req.name == a.name;
}

// Gives the first match in list order, or null. The adapter's state plays no part here;
// adapters_check tests it afterwards.
QxAdapter* adapter_for(cmMachine* m, const AdapterReq& req) {
    UiLink<QxAdapter>* c = nullptr;
    for (QxAdapter* a = m->adapters.next(c); a; a = m->adapters.next(c))
        if (adapter_matches(*a, req)) return a;
    return nullptr;
}

// A switch adapter must be up to be ready for a step.
bool adapter_ready(QxAdapter* a) { return dynamic_cast<QxSwitchAdapter*>(a) == nullptr || a->state == QxAdapter::UP; }

// Returns -1 when there is no expression text, no expression for it from the memo, or a failed
// evaluation; otherwise the value. As the caller refuses anything at or below 0, a machine with an
// empty START expression takes no steps.
int start_expression(PlacementMemo& memo, cmStep* step, cmMachine* m) {
    const string& text = m->runpolicy->start_expr;
    if (text.empty()) return -1;
    const Expr* e = memo.startExpression(text);
    if (e == nullptr) return -1;
    ModelVariables sv(*step), mv(*m);
    // Starts at -1 so that an evaluation that sets no value still counts as a refusal.
    int value = -1;
    const int rc = evaluate_bool(e, &value, &sv, &mv);
    return rc < 0 ? -1 : value;
}

// Returns 0 when each request finds a ready adapter, which includes a step with no requests. The
// loop goes on after a failure, so the reasons for further failing requests are recorded too.
int adapters_check(cmStep* step, cmMachine* m) {
    int result = 0;
    const char* mname = m->name().c_str();
    UiLink<AdapterReq>* c = nullptr;
    for (AdapterReq* req = step->adapter_reqs.next(c); req; req = step->adapter_reqs.next(c)) {
        QxAdapter* a = adapter_for(m, *req);
        bool failed = false;
        if (a == nullptr) {
            dprintfx(D_ALWAYS, 0,
                     "%s: Internal Error -- machine %s does not satisfy adapter requirement for %s, machine will not be "
                     "used\n",
                     "int Scheduler::check_machine(cmStep*, cmMachine*, bool)", mname, req->comm.c_str());
            record(step, string::format("Machine %s cannot be used: cannot meet the adapter requirement.\n", mname), false);
            failed = true;
        } else if (!adapter_ready(a)) {
            record(step, string::format("Machine %s cannot be used: adapter %s is not ready\n", mname, a->name.c_str()),
                   false);
            failed = true;
        }
        // A failed sn_single request gives 1 rather than -1, which lets the caller tell it from an
        // outright refusal.
        if (failed) result = req->name == "sn_single" ? 1 : -1;
    }
    return result;
}
}  // namespace
}  // namespace placement

int Scheduler::check_machine(cmStep* step, cmMachine* m, bool adapters_only) {
    // The caller must already hold the machine's lock for reading; nothing here acquires it.
    QX_REQUIRE_HOT(QX_REQUIRE_READ(m->lock(), "int Scheduler::check_machine(cmStep*, cmMachine*, bool)"));
    using placement::record;
    dprintfx(0, placement::D2_CHECKS, "check_machine: Entered\n");
    const char* mname = m->name().c_str();
    // rc is the answer to the caller. The exit number goes to the trace only and tells which test
    // ended the check, so keep the numbers distinct.
    auto done = [&](int rc, int exit) {
        dprintfx(D_QUEUES, 0, "check_machine result is %d.\n", rc);
        dprintfx(0, placement::D2_CHECKS, "check_machine: Exiting(%d)\n", exit);
        return rc;
    };
    if (!adapters_only) {
        // The policy is dereferenced just below and again for the START expression, so a machine
        // without one cannot be checked. The adapters-only path does not need it.
        if (m->runpolicy == nullptr) QX_SCHEDULER_FATAL("runpolicy!=__null");
        const bool exclusive_mode = m->runpolicy->machine_mode == "exclusive";
        if (m->flagSet(cmMachine::SERVERPATH_CHANGE)) {
            record(step, string::format("Machine %s is no longer available.\n", mname), false);
            return done(-1, 1);
        }
        if (!m->exclusive_use.testVirtual(1, 1)) {
            record(step, string::format("Machine %s is being used exclusively by another step.\n", mname), true);
            return done(-1, 2);
        }
        // An exclusive machine, or a step with node_usage 3 or 4, has to pass the running-steps
        // test as well. When both apply, the message names the machine's mode.
        if ((exclusive_mode || step->node_usage == 3 || step->node_usage == 4) && !m->steps_running.testVirtual(1, 1)) {
            record(step,
                   string::format("Machine %s is running steps. %s\n", mname,
                                  exclusive_mode ? "It could not run more because of its exclusive mode."
                                                 : "This step asks for not shared nodes."),
                   true);
            return done(-1, 3);
        }
        // Handed to the test below, then used to look up which reservation the message should
        // name.
        int space = -1;
        if (!m->reservation_use.testVirtual(1, 1, space)) {
            // With reasons muted the refusal stands, but the reservation lookup and text
            // formatting are skipped.
            if (SchedulingReasons::muted) return done(-1, 4);
            record(step,
                   string::format("This step cannot run on machine %s because it would overlap with reservation %s\n",
                                  mname, m->getOverlapReservationID(space).c_str()),
                   true);
            return done(-1, 4);
        }
        // The workload manager of a machine under RQM runs only so many steps at once.
        const int limit = ProcessView::current() ? ProcessView::current()->maxStepsRunningPerMachine() : INT_MAX;
        // The configuration lookup only once the count is reached: it costs
        // more than the count, and this runs for every machine of a step.
        if (m->steps_running.getVirtual() >= limit && cluster_enforces_resources()) {
            // The test compares the virtual count while the message prints the real one. With a
            // limit of 4, a virtual count of 3 passes and 4 is refused, even if the text then
            // shows fewer steps running. Without a current ProcessView the limit is INT_MAX.
            record(step,
                   string::format("Machine %s has %d steps running. Scheduling a new step would exceed the number of "
                                  "allowed steps %d.\n",
                                  mname, m->steps_running.getReal(), limit),
                   true);
            return done(-1, 5);
        }
        if (placement::start_expression(placementMemo(), step, m) <= 0) {
            record(step,
                   string::format("The START expression of machine %s could not be evaluated or evaluated to FALSE.\n",
                                  mname),
                   false);
            return done(-1, 6);
        }
        // No reason is recorded here for a class refusal, unlike the tests around it.
        if (checkStartClass(step, m, false) != 0) return done(-1, 7);
        // Passing false leaves the swap reading unclamped where swap space is judged alone.
        const string image = placement::image_refusal(step, m, false);
        if (!image.empty()) {
            record(step, image, false);
            return done(-1, 8);
        }
        if (m->disk() < step->disk_req) {
            record(step,
                   string::format("\tdisk space %lld does not meet required value %lld\n", m->disk(),
                                  static_cast<long long>(step->disk_req)),
                   false);
            return done(-1, 9);
        }
        UiLink<RejectedStepMach>* rc = nullptr;
        // Entries are matched by machine pointer, and a single match is enough to refuse.
        for (RejectedStepMach* r = step->rejected_machines.next(rc); r; r = step->rejected_machines.next(rc)) {
            if (r->machine != m) continue;
            record(step, string::format("\tStep %s was recently rejected by machine %s\n", step->id.c_str(), mname),
                   false);
            dprintfx(D_NEGOTIATE, 0, "Machine %s has been rejected before and will not be used.\n", mname);
            return done(-1, 10);
        }
    }
    // Reached after all the other tests pass, or directly with adapters_only. This is the one exit
    // that can return 0 or 1, and the trace shows 11 whatever the result.
    return done(placement::adapters_check(step, m), 11);
}
