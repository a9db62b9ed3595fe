// The local clusters' offers for a scale-across step and their projection onto other start times.
#include "cm/multicluster/ScaleAcrossResources.h"

#include "cm/multicluster/MetaData.h"
#include "job/cluster/QxMCluster.h"
#include "log/Log.h"

namespace {
const char* const kLabel = "ClusterMetaResourceAllocations";

// Each stored pointer owns one counted reference under kLabel, released by give() with the same
// label; both skip null, so empty slots and an absent aid need no check by callers.
void take(Context* c) {
    if (c) c->get_ref(kLabel);
}
void give(Context* c) {
    if (c) c->rel_ref(kLabel);
}
}  // namespace

ClusterMetaResourceAllocations::ClusterMetaResourceAllocations(QxMCluster* c) : cluster(c, kLabel) {}

// An allocation projected into several slots holds one reference per slot, plus one if it was also
// received, so each list is released entry by entry.
ClusterMetaResourceAllocations::~ClusterMetaResourceAllocations() {
    for (MetaResourceAllocation* a : receivedAllocations) give(a);
    for (MetaResourceAllocation* a : allocationsByDelta) give(a);
    give(schedulingAid);
    cluster.reset(kLabel);
}

// Keeps receivedAllocations sorted by start delta with one allocation per delta; `a` must not be
// null.
void ClusterMetaResourceAllocations::saveReceived(MetaResourceAllocation* a) {
    for (MetaResourceAllocation*& old : receivedAllocations) {
        if (old->_start_time_delta != a->_start_time_delta) continue;
        dprintfx(D_QUEUES, 0, "SA: saveMetaResourceAllocation(): replace mra at start_time_delta = %d\n",
                 a->_start_time_delta);
        // Taking before giving keeps the object alive when `a` is already the stored one.
        take(a);
        give(old);
        old = a;
        return;
    }
    take(a);
    receivedAllocations.push_back(a);
    // Moves the new last element down to its place: adding 10 to 0, 30 gives 0, 10, 30.
    for (size_t i = receivedAllocations.size() - 1;
         i > 0 && receivedAllocations[i - 1]->_start_time_delta > receivedAllocations[i]->_start_time_delta; --i)
        std::swap(receivedAllocations[i - 1], receivedAllocations[i]);
}

// An index outside the current slots is ignored, and a null `a` empties the slot.
void ClusterMetaResourceAllocations::setSlot(int i, MetaResourceAllocation* a) {
    if (i < 0 || i >= static_cast<int>(allocationsByDelta.size())) return;
    take(a);
    give(allocationsByDelta[i]);
    allocationsByDelta[i] = a;
}

// Old references are released before assign() overwrites the pointers; a negative count leaves no
// slots.
void ClusterMetaResourceAllocations::resetSlots(int n) {
    for (MetaResourceAllocation* a : allocationsByDelta) give(a);
    allocationsByDelta.assign(n < 0 ? 0 : n, nullptr);
}

void ClusterMetaResourceAllocations::setAid(MetaResponseSchedulingAid* aid) {
    take(aid);
    give(schedulingAid);
    schedulingAid = aid;
}

ClusterMetaResourceAllocations* ScaleAcrossClusterResources::find(QxMCluster* cluster) {
    for (auto& e : clusterAllocations)
        if (e->cluster.get() == cluster) return e.get();
    return nullptr;
}

// Entries are allocated separately, so the returned reference stays valid when the list grows.
ClusterMetaResourceAllocations& ScaleAcrossClusterResources::entry(QxMCluster* cluster) {
    if (ClusterMetaResourceAllocations* e = find(cluster)) return *e;
    clusterAllocations.push_back(std::make_unique<ClusterMetaResourceAllocations>(cluster));
    return *clusterAllocations.back();
}

// Puts `a` into each slot whose start falls between the same resource changes as its own start,
// and whose end does likewise. A later projection onto the same slot replaces the earlier one.
void ScaleAcrossClusterResources::projectMetaResourceAllocation(QxMCluster* cluster, MetaResourceAllocation* a,
                                                                const std::vector<int>& deltas, long duration) {
    ClusterMetaResourceAllocations& e = entry(cluster);
    const long d = a->_start_time_delta;
    dprintfx(D_QUEUES, 0, "SA: projecting MetaResourceAllocation at %5d for cluster %s\n", a->_start_time_delta,
             cluster->name.c_str());
    if (deltas.empty()) return;
    if (e.allocationsByDelta.size() < deltas.size()) {
        // Slots are made by the scheduling aid; an entry that missed it gets them here.
        e.allocationsByDelta.resize(deltas.size(), nullptr);
    }
    // The last delta is used as the largest. Without an aid, the upper bounds sit just past it, so
    // they exclude no delta.
    const long last = deltas.back();
    long rel_low = 0, rel_high = last + 1;
    long con_low = 0, con_high = duration + last + 1;
    if (MetaResponseSchedulingAid* aid = e.schedulingAid) {
        const Vector<int>& rel = aid->_resource_release_time_deltas;
        const Vector<int>& con = aid->_resource_consume_time_deltas;
        // The flags keep the first later change as the upper bound, while the lower bound is
        // overwritten up to the last match, so both lists must ascend.
        bool high_found = false, con_high_found = false;
        for (int i = 0; i < rel.size(); ++i) {
            const long r = rel[i];
            if (r > d && !high_found) {
                rel_high = r;
                high_found = true;
            }
            if (r <= d) rel_low = r;
        }
        for (int i = 0; i < con.size(); ++i) {
            const long c = con[i];
            if (c > duration + d && !con_high_found) {
                con_high = c;
                con_high_found = true;
            }
            if (c <= duration + d) con_low = c;
        }
    }
    for (size_t j = 0; j < deltas.size(); ++j) {
        const long t = deltas[j];
        // With d 10, duration 100, releases 0, 10, 30 and consumes 105, 125, starts must lie in
        // [10, 30) and ends in [105, 125): deltas 10 and 20 get `a`, 0 and 40 do not.
        if (rel_low <= t && t < rel_high && con_low <= duration + t && duration + t < con_high) {
            dprintfx(D_QUEUES, 0, "SA: projecting MetaResourceAllocation at %5d to %5d\n", a->_start_time_delta,
                     deltas[j]);
            e.setSlot(static_cast<int>(j), a);
        }
    }
}
