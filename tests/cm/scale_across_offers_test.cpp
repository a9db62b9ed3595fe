// The local clusters' offers of a scale-across pass: their order, and the projection of an offer onto other start times.
#include <gtest/gtest.h>

#include <vector>

#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/ScaleAcrossResources.h"
#include "job/cluster/QxMCluster.h"

namespace {

// A cluster record held by the test for its whole run.
QxMCluster* held_cluster(const char* name) {
    auto* c = new QxMCluster;
    c->name = name;
    c->get_ref("test");
    return c;
}

MetaResourceAllocation* offer(int delta) {
    auto* a = new MetaResourceAllocation;
    a->_start_time_delta = delta;
    a->get_ref("test");
    return a;
}

// The deltas of `deltas` whose slot holds `a`.
std::vector<int> served(ScaleAcrossClusterResources& r, QxMCluster* c, MetaResourceAllocation* a,
                        const std::vector<int>& deltas) {
    std::vector<int> out;
    ClusterMetaResourceAllocations& e = r.entry(c);
    for (size_t i = 0; i < e.allocationsByDelta.size(); ++i)
        if (e.allocationsByDelta[i] == a) out.push_back(deltas[i]);
    return out;
}

// An offer at d serves every start t of the aggregate list at which no
// release of its own cluster lies between the two starts and no
// consumption between the two ends.
TEST(ScaleAcrossOffers, AnOfferServesTheStartsAtWhichItsClusterCannotDiffer) {
    struct Case {
        const char* name;
        std::vector<int> releases, consumes;   // the cluster's own aid; none when both empty
        bool aid;
        int offered_at;
        long duration;
        std::vector<int> want;
    };
    const std::vector<int> deltas = {0, 10, 29, 30, 45, 60};
    const Case cases[] = {
        {"no aid: every start", {}, {}, false, 0, 80, {0, 10, 29, 30, 45, 60}},
        {"a release at 30 ends the window", {30}, {}, true, 0, 80, {0, 10, 29}},
        {"after the release: from it on", {30}, {}, true, 45, 80, {30, 45, 60}},
        {"a consumption at 100 with 80 s of run", {}, {100}, true, 0, 80, {0, 10}},
        {"both narrow it", {45}, {120}, true, 10, 80, {0, 10, 29, 30}},
    };
    QxMCluster& cluster = *held_cluster("east");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScaleAcrossClusterResources r;
        ClusterMetaResourceAllocations& e = r.entry(&cluster);
        e.resetSlots(static_cast<int>(deltas.size()));
        if (c.aid) {
            auto* aid = new MetaResponseSchedulingAid;
            for (int v : c.releases) aid->_resource_release_time_deltas.insert(v);
            for (int v : c.consumes) aid->_resource_consume_time_deltas.insert(v);
            e.setAid(aid);
        }
        MetaResourceAllocation* a = offer(c.offered_at);
        r.projectMetaResourceAllocation(&cluster, a, deltas, c.duration);
        EXPECT_EQ(served(r, &cluster, a, deltas), c.want);
        r.releaseEntries();
        a->rel_ref("test");
    }
    cluster.rel_ref("test");
}

// Offers for now are kept in the order of their start, one per start: a
// second offer for the same start replaces the first.
TEST(ScaleAcrossOffers, ReceivedOffersStayOrderedAndOnePerStart) {
    QxMCluster& cluster = *held_cluster("west");
    ScaleAcrossClusterResources r;
    ClusterMetaResourceAllocations& e = r.entry(&cluster);
    MetaResourceAllocation* late = offer(30);
    MetaResourceAllocation* now = offer(0);
    MetaResourceAllocation* again = offer(0);
    e.saveReceived(late);
    e.saveReceived(now);
    e.saveReceived(again);
    ASSERT_EQ(e.receivedAllocations.size(), 2u);
    EXPECT_EQ(e.receivedAllocations[0], again);
    EXPECT_EQ(e.receivedAllocations[1], late);
    EXPECT_EQ(&r.entry(&cluster), &e) << "one entry per cluster";
    r.releaseEntries();
    for (MetaResourceAllocation* a : {late, now, again}) a->rel_ref("test");
    cluster.rel_ref("test");
}

}  // namespace
