// WindowGiveBack: the switch-adapter windows that candidates of one preemption search would give back if they were preempted.
#include "cm/scheduler/preempt/WindowGiveBack.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cm/machines/cmMachine.h"
#include "cm/scheduler/AdapterUsage.h"
#include "cm/scheduler/backfill/PlanHooks.h"
#include "cm/steps/PreemptedWindows.h"
#include "cm/steps/cmStep.h"
#include "config/QxClusterConfig.h"
#include "job/machine/Adapter.h"
#include "job/step/AdapterReq.h"
#include "log/Log.h"
#include "stream/Ref.h"

namespace {
// Lets a preemption search count adapter windows as free before anything is preempted. The object
// registers itself in g_active when built; give() adds or subtracts one step's booked windows in a
// sum per adapter, and the static freeWindows() adds that sum to the adapter's real count. With no
// object alive, callers get the plain free count.
WindowGiveBack* g_active = nullptr;   // dispatch thread only
}  // namespace

WindowGiveBack::WindowGiveBack() {
    if (g_active) dprintfx(D_ALWAYS, 0, "BF PR: ERROR: a window give-back is already in progress\n");
    g_active = this;
}

// Only the registered object clears the pointer, so an older one that ends late leaves the newer
// one active.
WindowGiveBack::~WindowGiveBack() {
    if (g_active == this) g_active = nullptr;
}

bool WindowGiveBack::frees(int method) {
    if (method == BF_TERMINATE || method == BF_ASSIGN_STEP) return true;
    QxClusterConfig* c = QxConfig::this_cluster;
    return c && c->isAdptPmpt();
}

void WindowGiveBack::give(cmStep* step, int sign) {
    for (const cmStep::WindowBooking& b : step->window_bookings) {
        Ref<Machine> found = cmMachine::find(b.machine, "WindowGiveBack::give");
        auto* m = dynamic_cast<cmMachine*>(found.get());
        if (m == nullptr) continue;
        for (QxSwitchAdapter* a : preempt_windows::switch_adapters(m))
            if (a->name == b.adapter) freed_[a] += static_cast<long long>(sign) * b.windows;
    }
}

int WindowGiveBack::freeWindows(const QxSwitchAdapter& a) {
    if (!g_active) return a.free_windows;
    auto it = g_active->freed_.find(&a);
    if (it == g_active->freed_.end()) return a.free_windows;
    // A negative sum counts as 0 and the result stops at the total: 3 free plus 4 given back on an
    // adapter of 6 gives 6.
    const long long n = static_cast<long long>(a.free_windows) + std::max<long long>(it->second, 0);
    return static_cast<int>(std::min<long long>(n, a.total_windows));
}

bool WindowGiveBack::windowsFit(cmStep* step, cmMachine* m, int tasks) {
    if (step->adapter_windows_booked || step->adapter_reqs.size() == 0) return true;
    const std::vector<QxSwitchAdapter*> adapters = preempt_windows::switch_adapters(m);
    UiLink<AdapterReq>* rc = nullptr;
    for (AdapterReq* r = step->adapter_reqs.next(rc); r; r = step->adapter_reqs.next(rc)) {
        if (r->subsystem != AdapterReq::US) continue;
        bool served = false;
        // One adapter must take all the tasks by itself; the shares of several are not added up.
        for (QxSwitchAdapter* a : adapters)
            served = served || switch_adapter_tasks(*a, *r, SERVICE_NOW) >= tasks;
        if (!served) return false;
    }
    return true;
}
