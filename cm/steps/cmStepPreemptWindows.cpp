// cmStep's adapter windows of suspended steps: given to the free preempted counts, taken back, handed on, rebuilt after a restart.
#include <algorithm>
#include <map>
#include <optional>

#include "cm/machines/cmMachine.h"
#include "cm/steps/PreemptRules.h"
#include "cm/steps/PreemptedWindows.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"
#include "cm/steps/cmStepSupport.h"
#include "cm/base/QueueGuards.h"
#include "config/QxClusterConfig.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

using namespace cmstep;
using preempt_windows::takes_windows;
using preempt_windows::window_preemptor;
using preempt_windows::windows_on;

namespace {

// Keeps the free preempted window counts in step with suspended steps. count_windows adds a step's
// windows when it is suspended and takes them back when it starts, and the coschedule methods do
// this once per job with the help of preempted_start_mark. removeStartingPreemptingStep returns
// what an unassigned step was using and passes its waiting steps on. After a restart recover
// rebuilds the counts, parking the step on machines whose startd has not reported until the
// single-machine form is called for them.
constexpr unsigned D_WINDOWS = 0x20000;

// Calls fn(machine, tasks) for each node usage of the step whose machine is
// known; only those on `only` when it is given.
template <class F>
void each_machine(cmStep* s, cmMachine* only, const char* label, F fn) {
    UiLink<Node>* nc = nullptr;
    for (Node* n = s->nodes.next(nc); n; n = s->nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc)) {
            // Compared by name before the lookup, so usages on other machines cost no reference.
            if (only && u->machine_name != only->name()) continue;
            Ref<cmMachine> m = usage_machine(*u, label);
            // Multiplied in 64 bits and clamped, so the task count handed to fn stays within int.
            if (m) fn(m.get(), clamp_int(int64_t{n->totalTasks()} * u->count()));
        }
    }
}

// In this mode a suspended step keeps its windows, so recover has nothing to rebuild.
bool preemption_mode_3() { return QxConfig::this_cluster && QxConfig::this_cluster->preemption_support() == 3; }

// Adds (sign 1) or takes back (-1) the step's windows in the free preempted
// counts; `locked` takes each machine's lock around its share.
void count_windows(cmStep* s, int sign, bool locked, const char* fn, const char* what) {
    PreemptedWindows& w = PreemptedWindows::instance();
    // Set before the walk and for the step as a whole. releaseNetwork reads it to learn whether
    // the windows are in the free count.
    s->windows_lent = sign > 0;
    each_machine(s, nullptr, fn, [&](cmMachine* m, int tasks) {
        // Empty unless locking is asked for; when filled, the lock lasts to the end of the
        // callback for this machine.
        std::optional<MachineWriteGuard> g;
        if (locked) {
            dprintfx(D_LOCKING, 0, "%s: Requesting lock for machine %s.\n", fn, m->name().c_str());
            g.emplace(m, fn);
            dprintfx(D_LOCKING, 0, "%s: Acquired lock for machine %s.\n", fn, m->name().c_str());
        }
        for (const auto& [adapter, n] : windows_on(s, m, tasks)) {
            QxWindowIds& ids = w.of(m->name().c_str(), adapter);
            if (sign > 0)
                ids.addFreePreemptedWindowCount(n);
            else
                ids.preemptedStepStart(n);
            // The two forms pass their arguments in a different order: step id, count, adapter
            // when locked, and adapter, count otherwise. The text in what must match the value of
            // locked.
            if (locked)
                dprintfx(D_ADAPTER_WINDOWS, 0, what, s->id.c_str(), n, adapter.c_str());
            else
                dprintfx(D_WINDOWS, 0, what, adapter.c_str(), n);
        }
        if (locked) dprintfx(D_LOCKING, 0, "%s: Released lock for machine %s.\n", fn, m->name().c_str());
    });
}

// The coscheduled steps of the job in state 20 whose windows are not booked.
template <class F>
void each_preempted_partner(cmStep* s, F fn) {
    // Without a job the step stands alone and must pass the same two tests as a partner would.
    if (!s->cm_job) {
        if (s->state == Step::PREEMPTED && !s->adapter_windows_booked) fn(s);
        return;
    }
    UiLink<Step>* c = nullptr;
    for (cmStep* p = s->cm_job->getFirstCoscheduleStep(c); p; p = s->cm_job->getNextCoscheduleStep(c))
        if (p->state == Step::PREEMPTED && !p->adapter_windows_booked) fn(p);
}

// Window counts per machine and adapter during a rebuild: R for the step itself, P for its
// preemptor's need, U for the needs of the steps waiting on it.
struct Counts {
    int R = 0, P = 0, U = 0;
};
using Entries = std::map<std::pair<std::string, std::string>, Counts>;

// Adds the windows of `s` to the counter `field` of the entries that exist,
// on machines whose startd has reported (or on `only`).
void gather(cmStep* s, cmMachine* only, Entries& e, int Counts::*field, const char* fn) {
    each_machine(s, only, fn, [&](cmMachine* m, int tasks) {
        if (!only && !m->flagSet(cmMachine::RECOVERY_ACCOUNTED)) return;
        for (const auto& [adapter, n] : windows_on(s, m, tasks)) {
            // Uses find so that no entry is created: adapters on which the recovered step has no
            // windows are of no interest here.
            auto it = e.find({m->name().c_str(), adapter});
            if (it != e.end()) it->second.*field += n;
        }
    });
}

// The rebuild of both recovery forms: every machine of the step (parking the
// step on those whose startd has not reported), or `only`.
void recover(cmStep* s, cmMachine* only) {
    const char* fn = only ? "void cmStep::recoveryStepWindowResourcesOnMachine(cmMachine*)"
                          : "void cmStep::recoveryStepWindowResources()";
    const bool preempted = s->state == Step::PREEMPTED || s->state == Step::PREEMPT_PENDING;
    // Leaves early if windows stay with suspended steps, if the step is neither preempted nor has
    // waiting steps, or if it takes no windows.
    if (preemption_mode_3() || (!preempted && s->waiting_steps.size() == 0) || !takes_windows(s)) return;
    ProcessView* p = ProcessView::current();
    Ref<cmStep> preemptor;
    const string initiator_text = window_preemptor(s);
    if (preempted && !initiator_text.empty() && p) {
        string key = initiator_text;
        // An initiator text that matches no known step gives a null reference; P then stays 0 and
        // all of R counts as free.
        preemptor = Ref<cmStep>::adopt(p->steps().find_r(&key), fn);
    }
    Entries e;
    each_machine(s, only, fn, [&](cmMachine* m, int tasks) {
        if (!only && !m->flagSet(cmMachine::RECOVERY_ACCOUNTED)) {
            dprintfx(D_WINDOWS, 0, "Adding step %s to preemption_recovery_steps_list.\n", s->id.c_str());
            // The step is parked here and adds nothing for this machine now; leave_recovery_lists
            // may take it off again if the step is suspended first.
            m->preemption_recovery_steps_list.add(s, nullptr);
            return;
        }
        for (const auto& [adapter, n] : windows_on(s, m, tasks)) {
            // Adds up, because several node usages can lie on the same machine and adapter.
            e[{m->name().c_str(), adapter}].R += n;
            if (only)
                dprintfx(D_WINDOWS, 0, "%s: Step %s, add %d window to USING on machine %s network %s.\n", fn,
                         s->id.c_str(), n, m->name().c_str(), adapter.c_str());
        }
    });
    PreemptedWindows& w = PreemptedWindows::instance();
    const std::string initiator = initiator_text.c_str();
    if (preemptor) {
        gather(preemptor.get(), only, e, &Counts::P, fn);
        // What the preemptor already takes from other preempted steps is
        // counted once per adapter, however many of its nodes sit there.
        for (auto& [key, c] : e) {
            if (c.P == 0) continue;
            // What remains is the preemptor's unmet need: 6 wanted with 4 already taken from
            // others leaves 2. The result can fall below zero, which is why P is clamped further
            // down.
            c.P -= w.getUsingPreemptedWindowCount(key.first, key.second, initiator);
            dprintfx(D_WINDOWS, 0,
                     "%s: Step %s's Preemptor %s, residual %d window need Step %s to fill in on machine %s network %s.\n",
                     fn, s->id.c_str(), initiator.c_str(), c.P, s->id.c_str(), key.first.c_str(), key.second.c_str());
        }
    } else if (!preempted && p) {
        // For a step that is itself running on preempted windows, the needs of its waiting steps
        // are collected instead; those no longer known are skipped.
        for (int i = 0; i < s->waiting_steps.size(); i++) {
            string key = s->waiting_steps[i];
            Ref<cmStep> v = Ref<cmStep>::adopt(p->steps().find_r(&key), fn);
            if (v) gather(v.get(), only, e, &Counts::U, fn);
        }
    }
    for (auto& [key, c] : e) {
        if (c.R == 0) continue;
        // A preempted step with R=6 and P=2 adds 4 free windows, the other 2 being used by its
        // preemptor. For a step with waiting steps, R=6 and U=4 add 2, while R=4 and U=6 add 0.
        const int g = std::max(c.R - c.U, 0) - std::min(std::max(c.P, 0), c.R);
        w.of(key.first, key.second).addFreePreemptedWindowCount(g);
        if (preempted) s->windows_lent = true;
        dprintfx(D_WINDOWS, 0, "%s: Step %s free %d window on preempted free window conut on network %s\n", fn,
                 s->id.c_str(), g, key.second.c_str());
        if (c.P > 0) {
            // The preemptor cannot use more than this step gave up, so the smaller figure is
            // recorded: the same amount that was held back from g.
            const int n = std::min(c.P, c.R);
            w.of(key.first, key.second).setPreemptingStepUsedPreemptedWindow(initiator.c_str(), s->id, n);
            dprintfx(D_WINDOWS, 0, "%s: Step %s using %d preempted free count from it's preempted step on network %s\n",
                     fn, s->id.c_str(), n, key.second.c_str());
        }
    }
}

}  // namespace

void cmStep::userSuspendStep() {
    if (!takes_windows(this)) return;
    // Asks for each machine's lock, unlike the two methods below, which leave machine locking to
    // their callers.
    count_windows(this, 1, true, "void cmStep::userSuspendStep()",
                  "cmStep::userSuspendStep: Step %s, free %d window to free preempted list on network %s\n");
}

// Adds the step's windows to the free preempted counts, the reverse of preemptedStepStarted; calls
// to the two have to alternate for the counts to stay right.
void cmStep::emptyPreemptedStep() {
    if (!takes_windows(this)) return;
    dprintfx(D_WINDOWS, 0, "cmStep::emptyPreemptedStep: preempted Step %s back it's window count to free window.\n",
             id.c_str());
    count_windows(this, 1, false, "void cmStep::emptyPreemptedStep()",
                  "cmStep::emptyPreemptedStep: on network %s, increase %d window count in free preempted window count.\n");
}

// Takes the step's windows out of the free preempted counts. resume skips this call if the job's
// start has already made it.
void cmStep::preemptedStepStarted() {
    if (!takes_windows(this)) return;
    dprintfx(D_WINDOWS, 0, "cmStep::preemptedStepStarted: preempted Step %s start.\n", id.c_str());
    count_windows(this, -1, false, "void cmStep::preemptedStepStarted()",
                  "cmStep::preemptedStepStarted: on network %s, decrease %d window count in free preempted window "
                  "count.\n");
}

void cmStep::emptyPreemptedStepOnCoscheduleStep() {
    // Only what the job's start took back goes back, so the counts never gain a step's windows twice.
    each_preempted_partner(this, [](cmStep* s) {
        if (!s->preempted_start_mark) return;
        // Cleared along with the return, so a second call finds no mark and adds nothing.
        s->preempted_start_mark = false;
        s->emptyPreemptedStep();
    });
}

void cmStep::preemptedStepStartOnCoscheduleStep() {
    // Once for the whole job: each step taken is marked, and its own resume takes nothing again.
    each_preempted_partner(this, [](cmStep* s) {
        if (s->preempted_start_mark) return;
        s->preemptedStepStarted();
        // emptyPreemptedStepOnCoscheduleStep relies on this mark to know which steps to reverse if
        // the start does not go through.
        s->preempted_start_mark = true;
    });
}

void cmStep::removeStartingPreemptingStep(cmStep* next) {
    static const char* const fn = "void cmStep::removeStartingPreemptingStep(cmStep*)";
    // Acts once per pending handover; the flag is cleared at the end, so a repeated call changes
    // nothing.
    if (!window_handover_pending || state == PREEMPTED) return;
    const bool windows = takes_windows(this);
    if (windows) {
        dprintfx(D_WINDOWS, 0,
                 "cmStep::removeStartingPreemptingStep: Using preempted window resources starting step unassign.\n");
        PreemptedWindows& w = PreemptedWindows::instance();
        each_machine(this, nullptr, fn, [&](cmMachine* m, int tasks) {
            MachineWriteGuard g(m, fn);
            (void)tasks;
            // Looks at all switch adapters of the machine and asks for the recorded use, so the
            // amount returned is what was noted and not a figure recomputed from tasks.
            for (QxSwitchAdapter* a : preempt_windows::switch_adapters(m)) {
                QxWindowIds& ids = w.of(m->name().c_str(), a->name.c_str());
                // Read before the entry is removed; afterwards the amount to give back would be
                // lost.
                const int n = ids.getUsingPreemptedWindowCount(id);
                if (n == 0) continue;
                ids.addFreePreemptedWindowCount(n);
                ids.removePreemptingStep(id);
            }
        });
    }
    if (ProcessView* p = ProcessView::current()) {
        for (int i = 0; i < waiting_steps.size(); i++) {
            string key = waiting_steps[i];
            Ref<cmStep> v = Ref<cmStep>::adopt(p->steps().find_r(&key), fn);
            // Points each waiting step at its new holder, or at none when there is no successor.
            if (v) v->window_holder_id = next ? next->id : string();
        }
    }
    // The successor inherits the list only if this step takes windows. The copy must come before
    // the clear below.
    if (windows && next)
        for (int i = 0; i < waiting_steps.size(); i++) next->waiting_steps.insert(waiting_steps[i]);
    waiting_steps.clear();
    window_handover_pending = false;
}

// Covers all machines of the step; those not yet reported are parked for the form that follows.
void cmStep::recoveryStepWindowResources() { recover(this, nullptr); }

void cmStep::recoveryStepWindowResourcesOnMachine(cmMachine* machine) {
    // Handles one machine and skips the test for a startd report, so it must be called only once
    // that machine is ready to be counted.
    if (machine) recover(this, machine);
}
