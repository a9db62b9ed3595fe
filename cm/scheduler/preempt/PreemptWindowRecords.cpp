// The window records of a start that preempts steps or takes over follow steps.
#include "cm/scheduler/preempt/PreemptWindowRecords.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/machines/cmMachine.h"
#include "cm/scheduler/backfill/PlanHooks.h"
#include "cm/scheduler/preempt/PreemptCollection.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "cm/steps/PreemptedWindows.h"
#include "cm/steps/cmStep.h"
#include "config/QxClusterConfig.h"
#include "job/step/AdapterReq.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

using preempt_windows::Usages;
using preempt_windows::switch_adapters;

namespace {

// Windows of the step per adapter of m, for `tasks` tasks: a usage of any
// network on each adapter that takes part in window preemption, one of a
// named network on the first adapter of that network. With `first_only`
// only the first usage that is not IP only counts. Caller holds m's lock.
std::vector<std::pair<std::string, int>> windows_of(cmStep* s, cmMachine* m, int tasks, bool first_only) {
    QX_REQUIRE_READ(m->lock(), "windows_of");
    std::vector<std::pair<std::string, int>> out;
    auto add = [&](const std::string& name, int64_t n) {
        // The product arrives in 64 bits and is cut to 1073741824 before it is narrowed, so the
        // cast itself cannot wrap to a negative count.
        const int w = static_cast<int>(std::min<int64_t>(n, 1 << 30));
        // Usages that land on the same adapter are summed into one entry, so a caller sees each
        // adapter name once per machine, in the order the names first came up.
        for (auto& e : out)
            if (e.first == name) return void(e.second += w);
        out.emplace_back(name, w);
    };
    const std::vector<QxSwitchAdapter*> adapters = switch_adapters(m);
    Usages usages(s, m);
    for (QxNetworkUsage* u : usages.all()) {
        // Skipped ahead of the first_only test at the loop's end, so an IP only usage does not use
        // up the "first" place.
        if (u->ip_only == 1) continue;
        // A usage without a network adds no windows but still counts as the first one: with
        // first_only set, such a usage in front makes the result empty.
        if (u->network_id != QxNetworkUsage::NO_NETWORK) {
            // With 2 windows per task and 8 tasks n is 16. A usage of any network adds the full 16
            // to each preemptable adapter, not a share of it; a named network adds 16 to one
            // adapter.
            const int64_t n = int64_t{u->windowsPerTask()} * tasks;
            for (QxSwitchAdapter* a : adapters) {
                if (u->network_id == QxNetworkUsage::ANY_NETWORK) {
                    if (a->isWindowPreemptable()) add(a->name.c_str(), n);
                } else if (a->network_id == u->network_id) {
                    // For a named network isWindowPreemptable is not asked; the network id alone
                    // decides.
                    add(a->name.c_str(), n);
                    break;
                }
            }
        }
        if (first_only) break;
    }
    return out;
}

// The first usage of the step that is not IP only, or null.
const QxNetworkUsage* first_window_usage(const Usages& usages) {
    for (QxNetworkUsage* u : usages.all())
        if (u->ip_only != 1) return u;
    return nullptr;
}
// True also for a usage that names no network, for which windows_of then yields nothing. Callers
// use it to pass over steps that have no usage beyond IP only ones.
bool has_window_usage(cmStep* s) {
    Usages usages(s, nullptr);
    return first_window_usage(usages) != nullptr;
}

// Without a cluster configuration the answer is false, and preemptees that are not terminated are
// then left out of the window records.
bool adapter_preemption() { return QxConfig::this_cluster && QxConfig::this_cluster->isAdptPmpt(); }

using Touched = std::map<std::pair<std::string, std::string>, QxWindowIds*>;

// Calls fn(machine, tasks) under each machine's lock, one at a time.
template <class F>
void each_machine(cmStep* s, const char* label, F fn) {
    for (const PreemptResourcesTracker::MachineTasks& mt : PreemptResourcesTracker::machinesOf(s)) {
        // The guard lives for one pass of the loop, so no two machine locks are held together
        // through here. fn runs with the write lock held, which is what windows_of needs, and
        // should not go on to lock another machine.
        MachineWriteGuard g(mt.machine, label);
        fn(mt.machine, mt.tasks);
    }
}

// The preemptor takes the windows of `v` on every adapter where v has them,
// as far as its pending need goes.
void take_over(cmStep* step, cmStep* v, Touched& touched, bool follow, bool lends) {
    PreemptedWindows& w = PreemptedWindows::instance();
    if (lends) v->windows_lent = true;
    Usages usages(v, nullptr);
    const QxNetworkUsage* first = first_window_usage(usages);
    const bool named = first && first->network_id != QxNetworkUsage::ANY_NETWORK;
    each_machine(v, "PreemptWindowRecords::take_over", [&](cmMachine* m, int tasks) {
        // Only the first usage that is not IP only is counted as freed, while the preemptor's need
        // was summed over all of its usages.
        for (const auto& [adapter, freed] : windows_of(v, m, tasks, true)) {
            QxWindowIds& ids = w.of(m->name().c_str(), adapter);
            // The record's address is kept until the needs are settled, so the entries of
            // PreemptedWindows must stay in place that long. An adapter that only the preemptee
            // uses enters the map here too.
            touched[{m->name().c_str(), adapter}] = &ids;
            const int need = ids.pendingNeed();
            int used = 0;
            if (need >= 1) {
                // With 10 windows pending and 6 freed, 6 are noted as used and 4 stay pending. If
                // the next step frees 6 more, only 4 are noted for it.
                used = std::min(freed, need);
                ids.setPreemptingStepUsedPreemptedWindow(step->id, v->id, used);
            }
            // The whole freed count is subtracted, not just the used part, so the pending need can
            // drop below zero (4 - 6 = -2). Later steps on this adapter then fail the test for at
            // least 1 and are noted as using 0.
            ids.addPendingNeed(-freed);
            dprintfx(D_QUEUES, 0,
                     follow && named
                         ? "Record Preemption:: Step %s free %d window count on network %s,Preemptor %s used %d from it.\n"
                         : "Record Preemption:: Step %s free %d window count on network %s, Preemptor %s used %d from it.\n",
                     v->id.c_str(), freed, adapter.c_str(), step->id.c_str(), used);
        }
    });
}

// A vacated preemptee: its windows are settled as handed over, and the
// steps whose windows it used are used by the starting step now.
void hand_on(cmStep* step, cmStep* v) {
    // The flag is up only for the length of the release calls below. The caller cleared it when it
    // picked the step, and it is cleared again once every machine is done.
    v->adapter_windows_booked = true;
    each_machine(v, "PreemptWindowRecords::hand_on",
                 [&](cmMachine* m, int tasks) { cmStep::releaseNetwork(v, m, tasks, true); });
    v->window_handover_pending = false;
    v->adapter_windows_booked = false;
    // The holder is rewritten only for steps that can still be found through the current process
    // view. Ids that are not found are still passed on to the starting step further down.
    if (ProcessView* p = ProcessView::current()) {
        for (int i = 0; i < v->waiting_steps.size(); i++) {
            string key = v->waiting_steps[i];
            Ref<cmStep> o = Ref<cmStep>::adopt(p->steps().find_r(&key), "PreemptWindowRecords::hand_on");
            if (!o) continue;
            o->window_holder_id = step->id;
            o->preemption_initiator = step->id;
        }
    }
    // The ids are copied over before the preemptee's list is cleared; in the other order they
    // would be lost.
    for (int i = 0; i < v->waiting_steps.size(); i++) step->waiting_steps.insert(v->waiting_steps[i]);
    v->waiting_steps.clear();
}

// Whether the record goes on: a parked start with direct preemptees or
// follow steps, a start sent at once with follow steps.
StartingCMStepContainer* goes_on(cmStep* step, const std::vector<cmStep*>& followSteps, bool waiting, bool& go) {
    // A start sent at once returns null even when the record goes on, so callers must test `go`
    // and not the pointer. A parked start that is not in the collection stops the record, even if
    // it has follow steps.
    go = false;
    if (!waiting) {
        go = !followSteps.empty();
        return nullptr;
    }
    StartingCMStepContainer* s = PreemptCollection::instance().findStartingStep(step);
    go = s && (!s->directDependencies.empty() || !followSteps.empty());
    return s;
}

}  // namespace

void PreemptWindowRecords::record(cmStep* step, const std::vector<cmStep*>& toPreempt,
                                  std::vector<cmStep*>& followSteps, bool waiting) {
    // The state picks the path: an IDLE step gets the full need and use bookkeeping, a PREEMPTED
    // one only the resume records. In any other state nothing is recorded.
    if (!step || (toPreempt.empty() && followSteps.empty())) return;
    if (step->state == Step::IDLE)
        recordPreemptionWindowInfo(step, followSteps, waiting);
    else if (step->state == Step::PREEMPTED)
        recordPreemptedResumeByPreemption(step, followSteps, waiting);
}

void PreemptWindowRecords::recordPreemptionWindowInfo(cmStep* step, std::vector<cmStep*>& followSteps, bool waiting) {
    if (!step || step->mode == Step::TORRIX) return;
    bool go = false;
    StartingCMStepContainer* s = goes_on(step, followSteps, waiting, go);
    // Leaving here comes before the first addPendingNeed, so a record that does not go on leaves
    // no unsettled need behind.
    if (!go) return;
    PreemptedWindows& w = PreemptedWindows::instance();
    Touched touched;
    // The preemptor's need has to be entered on all its machines before any take_over call,
    // because take_over reads the pending need to decide how much of the freed windows counts as
    // used.
    each_machine(step, "PreemptWindowRecords::need", [&](cmMachine* m, int tasks) {
        for (const auto& [adapter, n] : windows_of(step, m, tasks, false)) {
            QxWindowIds& ids = w.of(m->name().c_str(), adapter);
            ids.addPendingNeed(n);
            touched[{m->name().c_str(), adapter}] = &ids;
            dprintfx(D_QUEUES, 0, "Record Preemption:: Preemptor Step %s, need %d window count on Network %s.\n",
                     step->id.c_str(), n, adapter.c_str());
        }
    });
    std::vector<cmStep*> vacated;
    if (s) {
        for (PreemptPendingCMStepContainer* p : s->directDependencies) {
            cmStep* v = p->step;
            if (!has_window_usage(v)) continue;
            const bool terminate = p->getPreemptMethod() == BF_TERMINATE;
            // Cleared for every terminated preemptee with a window usage, also for one that the
            // next test then drops.
            if (terminate) v->adapter_windows_booked = false;
            // A terminated preemptee counts only while its own handover is pending, whatever the
            // cluster setting. Any other method counts only when adapter preemption is switched
            // on.
            const bool counts = terminate ? v->window_handover_pending : adapter_preemption();
            if (!counts) continue;
            step->window_handover_pending = true;
            if (terminate) {
                // Put off until the needs are settled, since hand_on releases the step's network.
                // A terminated step is not added to the waiting steps itself; hand_on passes on
                // the ids it was holding instead.
                vacated.push_back(v);
            } else {
                step->waiting_steps.insert(v->id);
                v->window_holder_id = step->id;
                dprintfx(D_QUEUES, 0, "Record Preemption:: Step %s window count used by %s.\n", v->id.c_str(),
                         step->id.c_str());
            }
            take_over(step, v, touched, false, !terminate);
        }
    }
    // Follow steps are taken after the direct preemptees, so they cover only the need still left.
    // They do not depend on the adapter preemption setting and are marked as lending their
    // windows.
    for (cmStep* f : followSteps) {
        if (!f || !has_window_usage(f)) continue;
        step->window_handover_pending = true;
        step->waiting_steps.insert(f->id);
        dprintfx(D_QUEUES, 0, "Record Preemption:: Step %s window count used by %s.\n", f->id.c_str(),
                 step->id.c_str());
        f->preemption_initiator = step->id;
        f->window_holder_id = step->id;
        take_over(step, f, touched, true, true);
    }
    // The map is keyed by machine and adapter, so each record is settled once however many steps
    // touched it: a preemptor and two preemptees on one adapter make a single entry.
    for (auto& [key, ids] : touched) {
        ids->settlePendingNeed();
        if (dprintf_flag_is_set(D_ADAPTER_WINDOWS, 0)) {
            dprintfx(D_ADAPTER_WINDOWS, 0, "Network %s window information.\n", key.second.c_str());
            dprintfx(D_ADAPTER_WINDOWS, 0, "%s\n", ids->printInfo().c_str());
        }
    }
    for (cmStep* v : vacated) hand_on(step, v);
    if (dprintf_flag_is_set(D_ADAPTER_WINDOWS, 0)) {
        string text = string::format("Step %s using follow steps window count\n", step->id.c_str());
        for (int i = 0; i < step->waiting_steps.size(); i++) text += string::format("%s\n", step->waiting_steps[i].c_str());
        dprintfx(D_ADAPTER_WINDOWS, 0, "%s", text.c_str());
    }
}

void PreemptWindowRecords::recordPreemptedResumeByPreemption(cmStep* step, std::vector<cmStep*>& followSteps,
                                                             bool waiting) {
    static const char* const fn =
        "void PreemptWindowRecords::recordPreemptedResumeByPreemption(cmStep*, std::vector<cmStep*>&, bool)";
    if (!step || step->state != Step::PREEMPTED || step->mode == Step::TORRIX) return;
    bool go = false;
    StartingCMStepContainer* s = goes_on(step, followSteps, waiting, go);
    if (!go) return;
    // Done before the return below, so follow steps are emptied for a start sent at once as well
    // as for a parked one.
    for (cmStep* f : followSteps)
        if (f) f->emptyPreemptedStep();
    // Null for a start sent at once, which has no direct preemptees to go through.
    if (!s) return;
    PreemptedWindows& w = PreemptedWindows::instance();
    for (PreemptPendingCMStepContainer* p : s->directDependencies) {
        cmStep* v = p->step;
        if (!has_window_usage(v)) continue;
        if (p->getPreemptMethod() == BF_TERMINATE) {
            // A terminated preemptee only loses its booked mark; its windows are not added to the
            // free preempted count.
            v->adapter_windows_booked = false;
            continue;
        }
        if (!adapter_preemption()) continue;
        v->windows_lent = true;
        each_machine(v, fn, [&](cmMachine* m, int tasks) {
            for (const auto& [adapter, n] : windows_of(v, m, tasks, true)) {
                // Unlike the path for an IDLE step, this one keeps no pending need and no record
                // of who used what: the windows of the preemptee's first usage are simply added to
                // the adapter's free preempted count.
                w.of(m->name().c_str(), adapter).addFreePreemptedWindowCount(n);
                dprintfx(D_ADAPTER_WINDOWS, 0, "%s: Step %s, increase %d window count on network %s machine %s\n", fn,
                         v->id.c_str(), n, adapter.c_str(), m->name().c_str());
            }
        });
    }
}

void PreemptWindowRecords::startRefused(cmStep* step) {
    // A step that is still PREEMPTED is left as it is, and so is a null one.
    if (step && step->state != Step::PREEMPTED) step->removeStartingPreemptingStep(nullptr);
}
