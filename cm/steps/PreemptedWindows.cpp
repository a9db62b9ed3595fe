// The index of the switch adapters' window bookkeeping and the window count of a step on a machine.
#include "cm/steps/PreemptedWindows.h"

#include <algorithm>
#include <cstdint>

#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "job/step/AdapterReq.h"

// Keeps window bookkeeping per machine and adapter name, and works out how many windows a step
// takes on a machine's adapters. windows_on() lists the switch adapters, gets the step's usages,
// lets serving() choose adapters for each and sums the windows by adapter name. Rebuilds are put
// on a per-thread list by defer_machine_rebuild() and done later by run_deferred_rebuilds(), once
// the machine's lock has been given up.
PreemptedWindows& PreemptedWindows::instance() {
    // Never deleted, so it can still be used while other static objects are destroyed at exit.
    static PreemptedWindows* w = new PreemptedWindows;
    return *w;
}

QxWindowIds& PreemptedWindows::of(const std::string& machine, const std::string& adapter) {
    std::lock_guard<std::mutex> g(mu_);
    // The map holds pointers, so the returned reference stays valid as other adapters are added.
    // clear() destroys the object, and no reference may be used after that.
    std::unique_ptr<QxWindowIds>& w = adapters_[{machine, adapter}];
    if (!w) w = std::make_unique<QxWindowIds>();
    return *w;
}

void PreemptedWindows::clear() {
    std::lock_guard<std::mutex> g(mu_);
    adapters_.clear();
}

namespace preempt_windows {

std::vector<QxSwitchAdapter*> switch_adapters(cmMachine* m) {
    std::vector<QxSwitchAdapter*> out;
    if (!m) return out;
    UiLink<QxAdapter>* c = nullptr;
    for (QxAdapter* a = m->adapters.next(c); a; a = m->adapters.next(c)) {
        if (auto* s = dynamic_cast<QxSwitchAdapter*>(a)) out.push_back(s);
        if (auto* g = dynamic_cast<QxAggregateAdapter*>(a)) {
            UiLink<QxSwitchAdapter>* mc = nullptr;
            for (QxSwitchAdapter* s = g->members.next(mc); s; s = g->members.next(mc)) out.push_back(s);
        }
    }
    return out;
}

Usages::Usages(cmStep* step, cmMachine* m) {
    UiLink<QxNetworkUsage>* c = nullptr;
    for (QxNetworkUsage* u = step->network_usages.list.next(c); u; u = step->network_usages.list.next(c))
        list_.push_back(u);
    // Usages from the step's own list stay the step's; only those built below go into built_ and
    // are deleted by the destructor.
    if (!list_.empty()) return;
    const std::vector<QxSwitchAdapter*> adapters = switch_adapters(m);
    Vector<QxNetworkUsage*> built(0, 5);
    // Network id 0 is passed when the machine is null or has no switch adapter.
    build_usages(step, built, adapters.empty() ? 0 : adapters.front()->network_id, false);
    for (int i = 0; i < built.size(); i++) built_.push_back(built[i]);
    list_ = built_;
}

Usages::~Usages() {
    for (QxNetworkUsage* u : built_) delete u;
}

std::vector<QxSwitchAdapter*> serving(const QxNetworkUsage& u, const std::vector<QxSwitchAdapter*>& adapters,
                                      bool (QxSwitchAdapter::*ready)() const) {
    std::vector<QxSwitchAdapter*> out;
    if (!u.takesWindows()) return out;
    for (QxSwitchAdapter* a : adapters) {
        if (u.network_id == QxNetworkUsage::ANY_NETWORK) {
            if ((a->*ready)()) out.push_back(a);
            continue;
        }
        // For network 7 and adapters on 5, 7 and 7, only the second is tested; if it is not ready
        // the result is empty and the third is not tried.
        if (a->network_id != u.network_id) continue;
        if ((a->*ready)()) out.push_back(a);
        break;   // a named network: its first adapter alone
    }
    return out;
}

std::vector<std::pair<std::string, int>> windows_on(cmStep* step, cmMachine* m, int tasks, bool first_only,
                                                    bool (QxSwitchAdapter::*ready)() const) {
    std::vector<std::pair<std::string, int>> out;
    if (!m || tasks <= 0) return out;
    const std::vector<QxSwitchAdapter*> adapters = switch_adapters(m);
    auto add = [&](const std::string& name, int64_t n) {
        const int w = static_cast<int>(std::min<int64_t>(n, 1 << 30));
        for (auto& e : out)
            if (e.first == name) return void(e.second += w);
        out.emplace_back(name, w);
    };
    // Must live to the end of the loop, because it may own the usages the loop reads.
    Usages usages(step, m);
    for (QxNetworkUsage* u : usages.all()) {
        if (!u->takesWindows()) continue;
        // With 4 tasks, a usage of 2 windows per task adds 8 to each adapter serving it; a second
        // usage of 1 per task adds 4, giving 12 where both are served.
        const int64_t n = int64_t{u->windowsPerTask()} * tasks;
        for (QxSwitchAdapter* a : serving(*u, adapters, ready)) add(a->name.c_str(), n);
        // Reached only for a usage that takes windows, and it ends the loop even when no adapter
        // served that usage.
        if (first_only) break;
    }
    return out;
}

bool takes_windows(cmStep* step) {
    // No machine is needed, as only the kind of usage is asked for and not the adapters.
    Usages usages(step, nullptr);
    for (QxNetworkUsage* u : usages.all())
        if (u->takesWindows()) return true;
    return false;
}

string window_preemptor(const cmStep* s) {
    return s->window_holder_id.empty() ? s->preemption_initiator : s->window_holder_id;
}

namespace {
constexpr const char* kDeferLabel = "preempt_windows::defer_machine_rebuild";
thread_local std::vector<std::pair<Ref<cmStep>, cmMachine*>> deferred;
}

// The reference keeps the step alive until the rebuild; the machine is held by plain pointer and
// must still exist then.
void defer_machine_rebuild(cmStep* step, cmMachine* m) { deferred.emplace_back(Ref<cmStep>(step, kDeferLabel), m); }

void run_deferred_rebuilds() {
    std::vector<std::pair<Ref<cmStep>, cmMachine*>> now;
    // Taken out first, so a rebuild that defers another adds to the emptied list and does not
    // disturb this loop; the new one waits for the next call.
    now.swap(deferred);
    for (auto& [step, m] : now) {
        step->recoveryStepWindowResourcesOnMachine(m);
        // Gives the reference up right after its rebuild instead of holding all steps until the
        // end.
        step.reset();
    }
}

}  // namespace preempt_windows
