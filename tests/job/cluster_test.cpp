// Clusters and multiclusters: scale-across tests, the up flag, network ids, forwarding and lookups.
#include <gtest/gtest.h>

#include <string>

#include "ModelTest.h"
#include "config/ConfigStore.h"
#include "job/cluster/QxCluster.h"
#include "log/Printer.h"

namespace {

QxMCluster* new_record(const char* name, int flags) {
    auto* m = new QxMCluster;
    m->get_ref("test");
    m->name = name;
    m->setFlags(flags);
    return m;
}

TEST(Cluster, ScaleAcrossMainAndLocalReadTheOwnRecord) {
    struct Case {
        const char* name;
        int multicluster;
        bool record;
        int flags;
        bool main, local;
    };
    const Case kCases[] = {
        {"not a multicluster", 0, true, QxMCluster::MAIN, false, false},
        {"no record", 1, false, 0, false, false},
        {"main", 1, true, QxMCluster::MAIN | QxMCluster::LOCAL, true, false},
        {"local", 1, true, QxMCluster::LOCAL, false, true},
        {"neither", 1, true, QxMCluster::UP, false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        QxCluster cl;
        cl.multicluster = c.multicluster;
        QxMCluster* m = new_record("east", c.flags);
        if (c.record) cl.setMCluster(m);
        int refs = m->display_ref();
        EXPECT_EQ(cl.isScaleAcrossMain(), c.main);
        EXPECT_EQ(cl.isScaleAcrossLocal(), c.local);
        EXPECT_EQ(m->display_ref(), refs);   // the record's reference is given back
        m->rel_ref("test");
    }
}

TEST(MCluster, SetClusterUpAnswersWhetherTheBitChangedAndAlwaysMarks) {
    struct Case {
        const char* name;
        bool was_up, set_up;
        bool changed;
    };
    const Case kCases[] = {
        {"up when down", false, true, true},
        {"up when up", true, true, false},
        {"down when up", true, false, true},
        {"down when down", false, false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        QxMCluster* m = new_record("east", QxMCluster::LOCAL | (c.was_up ? QxMCluster::UP : 0));
        EXPECT_EQ(m->set_cluster_up(c.set_up), c.changed);
        EXPECT_EQ(m->flagIsSet(QxMCluster::UP), c.set_up);
        EXPECT_TRUE(m->flagIsSet(QxMCluster::LOCAL));
        EXPECT_TRUE(m->changes().is_marked(QxMCluster::kClusterUpChange));
        EXPECT_EQ(m->changes().count(), 1);
        m->rel_ref("test");
    }
}

TEST(Cluster, NetworkIdCopyLeavesTheCallersListWhenThereAreNone) {
    QxCluster cl;
    Vector<unsigned long long> out(0, 5);
    out.insert(42);
    cl.get_networkid_list_copy(out);
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0], 42u);
    Vector<unsigned long long> ids(0, 5);
    ids.insert(1ULL << 63);
    cl.set_networkid_list(ids);
    cl.get_networkid_list_copy(out);
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0], 1ULL << 63);
}

struct ContactingCluster : QxMCluster {
    int contacts = 0;
    int requestRemoteCMContact(QxMCluster*) override { return ++contacts; }
};

TEST(Cluster, ContactRequestsGoToTheRecordUnderTheTracedMulticlusterLock) {
    QxCluster cl;
    EXPECT_EQ(cl.requestRemoteCMContact(nullptr), 0);
    auto* m = new ContactingCluster;
    m->get_ref("test");
    cl.setMCluster(m);
    ScopedLogCapture cap(D_LOCKING, 0);
    EXPECT_EQ(cl.requestRemoteCMContact(nullptr), 1);
    EXPECT_EQ(m->contacts, 1);
    std::string fn = "int QxCluster::requestRemoteCMContact(QxMCluster*)";
    EXPECT_EQ(cap.text(), "LOCK: (" + fn + ") Attempting to lock " + fn + " for read.  Current state is free, 0 shared locks\n" +
                              fn + " : Got " + fn + " read lock.  state = held shared, 1 shared locks\n" +
                              "LOCK: (" + fn + ") Releasing lock on " + fn + ".  state = held shared, 1 shared locks\n");
    m->rel_ref("test");
}

TEST(Cluster, ActiveScaleAcrossClustersAreTheUsableMembersThatAreUp) {
    QxCluster cl;
    QxMCluster* own = new_record("east", QxMCluster::LOCAL | QxMCluster::UP);
    QxMCluster* west = new_record("west", QxMCluster::MAIN | QxMCluster::UP);
    QxMCluster* north = new_record("north", 0);
    QxMCluster* south = new_record("south", QxMCluster::UP);
    own->addMember(own, true);
    own->addMember(west, true);
    own->addMember(north, true);
    own->addMember(south, false);
    cl.setMCluster(own);
    ContextList<QxMCluster> active;
    active.refCounting = true;
    std::vector<string> names;
    EXPECT_EQ(cl.getActiveScaleAcrossClusters(active, &names), 2);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "east");
    EXPECT_EQ(names[1], "west");
    QxMCluster* main = cl.getMainCluster();
    EXPECT_EQ(main, west);
    main->rel_ref("test");
    for (QxMCluster* m : {own, west, north, south}) m->rel_ref("test");
}

TEST(MCluster, AReferenceListResolvesNamesAmongTheProcessClusters) {
    auto* cl = new QxCluster;
    QxMCluster* own = new_record("east", QxMCluster::LOCAL);
    QxMCluster* west = new_record("west", QxMCluster::MAIN);
    own->addMember(own, true);
    own->addMember(west, true);
    cl->setMCluster(own);
    QxCluster::setThisCluster(cl);

    ContextList<QxMCluster> sent;
    sent.referenceFlag = 1;
    sent.refCounting = true;
    QxMCluster* copy = new_record("west", QxMCluster::MAIN | QxMCluster::UP);
    sent.insert_last(copy);
    ContextList<QxMCluster> got;
    got.refCounting = true;
    MemReader r(wire_of(sent));
    r.s.listUpdateMode = 1;
    Element* e = &got;
    ASSERT_TRUE(Element::route_decode(r.s, e));
    ASSERT_EQ(got.count(), 1);
    EXPECT_EQ(got.list.first_link()->elem, west);   // the known record, updated
    EXPECT_TRUE(west->flagIsSet(QxMCluster::UP));

    got.clearList();
    sent.clearList();
    copy->rel_ref("test");
    QxCluster::setThisCluster(nullptr);
    own->rel_ref("test");
    west->rel_ref("test");
}

TEST(Cluster, ConfigureBuildsTheMulticlusterFromTheClusterStanzas) {
    ConfigStore store;
    ASSERT_TRUE(store
                    .load({ConfigSource::memory("clusters",
                                                "MACHPRIO = 0 - LoadAvg\n"
                                                "LOCAL_CM_POLLING_INTERVAL = 45\n"
                                                "east: type = cluster\n"
                                                "    local = true\n"
                                                "    inbound_hosts = in1 in2\n"
                                                "west: type = cluster\n"
                                                "    main_scale_across_cluster = true\n")})
                    .ok());
    QxCluster cl;
    cl.configure(*store.current());
    EXPECT_EQ(cl.multicluster, 1);
    EXPECT_EQ(cl.name, "east");
    EXPECT_EQ(cl.local_cm_polling, 45);
    EXPECT_STREQ(cl.machprio.c_str(), "0 - LoadAvg");
    EXPECT_TRUE(cl.isScaleAcrossLocal());
    QxMCluster* own = cl.getMCluster();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->inbound_schedds.size(), 2);
    QxMCluster* main = cl.getMainCluster();
    ASSERT_TRUE(main);
    EXPECT_EQ(main->name, "west");
    main->rel_ref("test");
    own->rel_ref("test");
}

}  // namespace
