// The preempted-window bookkeeping of the switch adapters and the window count of a step on a machine.
#include "cm/steps/PreemptedWindows.h"

#include <algorithm>

#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "job/machine/Adapter.h"
#include "job/step/AdapterReq.h"

PreemptedWindows& PreemptedWindows::instance() {
    static PreemptedWindows* w = new PreemptedWindows;
    return *w;
}

int PreemptedWindows::freeCount(const std::string& machine, const std::string& adapter) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = adapters_.find({machine, adapter});
    return it == adapters_.end() ? 0 : it->second.free_count;
}

void PreemptedWindows::addFree(const std::string& machine, const std::string& adapter, int n) {
    std::lock_guard<std::mutex> g(mu_);
    adapters_[{machine, adapter}].free_count += n;
}

void PreemptedWindows::preemptedStepStart(const std::string& machine, const std::string& adapter, int n) {
    std::lock_guard<std::mutex> g(mu_);
    adapters_[{machine, adapter}].free_count -= n;
}

int PreemptedWindows::getUsingPreemptedWindowCount(const std::string& machine, const std::string& adapter,
                                                   const std::string& preemptor) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = adapters_.find({machine, adapter});
    if (it == adapters_.end()) return 0;
    auto p = it->second.using_.find(preemptor);
    if (p == it->second.using_.end()) return 0;
    int n = 0;
    for (const auto& [step, w] : p->second) n += w;
    return n;
}

int PreemptedWindows::getPreemptingUsingPreemptedWindowCount(const std::string& machine, const std::string& adapter,
                                                             const std::string& preemptor, const std::string& step) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = adapters_.find({machine, adapter});
    if (it == adapters_.end()) return 0;
    auto p = it->second.using_.find(preemptor);
    if (p == it->second.using_.end()) return 0;
    auto s = p->second.find(step);
    return s == p->second.end() ? 0 : s->second;
}

void PreemptedWindows::setPreemptingStepUsedPreemptedWindow(const std::string& machine, const std::string& adapter,
                                                            const std::string& preemptor, const std::string& step,
                                                            int n) {
    std::lock_guard<std::mutex> g(mu_);
    adapters_[{machine, adapter}].using_[preemptor][step] = n;
}

void PreemptedWindows::removePreemptingStep(const std::string& machine, const std::string& adapter,
                                            const std::string& preemptor) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = adapters_.find({machine, adapter});
    if (it != adapters_.end()) it->second.using_.erase(preemptor);
}

void PreemptedWindows::clear() {
    std::lock_guard<std::mutex> g(mu_);
    adapters_.clear();
}

namespace preempt_windows {

namespace {
std::vector<QxSwitchAdapter*> switch_adapters(cmMachine* m) {
    std::vector<QxSwitchAdapter*> out;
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
bool any_network(const AdapterReq* r) { return r->name.empty() || r->name == "sn_all"; }
}  // namespace

bool takes_windows(cmStep* step) {
    UiLink<AdapterReq>* rc = nullptr;
    for (AdapterReq* r = step->adapter_reqs.next(rc); r; r = step->adapter_reqs.next(rc))
        if (r->subsystem == AdapterReq::US) return true;
    return false;
}

std::vector<std::pair<std::string, int>> windows_on(cmStep* step, cmMachine* m, int tasks) {
    std::vector<std::pair<std::string, int>> out;
    if (!m || tasks <= 0) return out;
    const std::vector<QxSwitchAdapter*> adapters = switch_adapters(m);
    auto add = [&](const std::string& name, int64_t n) {
        const int w = static_cast<int>(std::min<int64_t>(n, 1 << 30));
        for (auto& e : out)
            if (e.first == name) return void(e.second += w);
        out.emplace_back(name, w);
    };
    UiLink<AdapterReq>* rc = nullptr;
    for (AdapterReq* r = step->adapter_reqs.next(rc); r; r = step->adapter_reqs.next(rc)) {
        if (r->subsystem != AdapterReq::US) continue;
        const int64_t n = int64_t{r->instances > 0 ? r->instances : 1} * tasks;
        for (QxSwitchAdapter* a : adapters) {
            if (any_network(r)) {
                if (a->state == QxAdapter::UP) add(a->name.c_str(), n);
                continue;
            }
            if (r->name != "sn_single" && r->name != a->network_type) continue;
            if (a->state == QxAdapter::UP) add(a->name.c_str(), n);
            break;   // a named network: its first adapter alone
        }
    }
    return out;
}

namespace {
constexpr const char* kDeferLabel = "preempt_windows::defer_machine_rebuild";
thread_local std::vector<std::pair<Ref<cmStep>, cmMachine*>> deferred;
}

void defer_machine_rebuild(cmStep* step, cmMachine* m) { deferred.emplace_back(Ref<cmStep>(step, kDeferLabel), m); }

void run_deferred_rebuilds() {
    std::vector<std::pair<Ref<cmStep>, cmMachine*>> now;
    now.swap(deferred);
    for (auto& [step, m] : now) {
        step->recoveryStepWindowResourcesOnMachine(m);
        step.reset();
    }
}

}  // namespace preempt_windows
