// ConsumableGiveBack: the consumable resources that candidates of one preemption search would give back if they were ended.
#include "cm/scheduler/preempt/ConsumableGiveBack.h"

#include <algorithm>

#include "cm/machines/cmMachine.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "cm/steps/cmStep.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/Resource.h"
#include "log/Log.h"

namespace {
ConsumableGiveBack* g_active = nullptr;   // dispatch thread only

// Calls fn(resource) for every resource the step may hold: its machines' and the cluster's floating ones.
template <class F>
void each_resource(cmStep* step, F fn) {
    for (const PreemptResourcesTracker::MachineTasks& mt : PreemptResourcesTracker::machinesOf(step)) {
        UiLink<QxResource>* c = nullptr;
        for (QxResource* r = mt.machine->resources.getFirstResource(c); r; r = mt.machine->resources.getNextResource(c))
            fn(r);
    }
    if (QxCluster* cluster = QxCluster::thisCluster()) {
        UiLink<QxResource>* c = nullptr;
        for (QxResource* r = cluster->floating_resources.getFirstResource(c); r;
             r = cluster->floating_resources.getNextResource(c))
            fn(r);
    }
}
}  // namespace

ConsumableGiveBack::ConsumableGiveBack() {
    if (g_active) dprintfx(D_ALWAYS, 0, "BF PR: ERROR: a consumable give-back is already in progress\n");
    g_active = this;
}

ConsumableGiveBack::~ConsumableGiveBack() {
    if (g_active == this) g_active = nullptr;
}

void ConsumableGiveBack::give(cmStep* step, int sign) {
    each_resource(step, [&](QxResource* r) {
        const int64_t b = r->bookedFor(step->id);
        if (b > 0) freed_[r] += sign * b;
    });
}

int64_t ConsumableGiveBack::available(const QxResource* r) {
    const int64_t own = r->available();
    if (!g_active) return own;
    auto it = g_active->freed_.find(r);
    return it == g_active->freed_.end() ? own : std::min(own + std::max<int64_t>(it->second, 0), r->total);
}
