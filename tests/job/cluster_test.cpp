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

const char kClusters[] =
    "MACHPRIO = 0 - LoadAvg\n"
    "LOCAL_CM_POLLING_INTERVAL = 45\n"
    "east: type = cluster\n"
    "    local = true\n"
    "    inbound_hosts = in1 in2\n"
    "west: type = cluster\n"
    "    main_scale_across_cluster = true\n";

TEST(Cluster, ConfigureBuildsTheMulticlusterFromTheClusterStanzas) {
    ConfigStore store;
    ASSERT_TRUE(store.load({ConfigSource::memory("clusters", kClusters)}).ok());
    QxCluster cl;
    cl.configure(*store.current());
    EXPECT_EQ(cl.multicluster, 1);
    EXPECT_EQ(cl.name(), "east");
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

// The configuration's cluster object, the model's process cluster and what
// the framework holds are one object, refreshed in place by a re-read; its
// configured values are its configuration's, on the wire too.
TEST(Cluster, IsTheProcessClusterObjectAndFollowsReReads) {
    ASSERT_EQ(QxConfig::this_cluster, nullptr);
    Ref<QxClusterConfig> framework;
    QxCluster* cl = nullptr;
    {
        QxConfig process;
        ASSERT_EQ(process.read_sources({ConfigSource::memory("clusters", kClusters)}), 1);
        cl = QxCluster::thisCluster();
        ASSERT_NE(cl, nullptr);
        EXPECT_EQ(static_cast<QxClusterConfig*>(cl), QxConfig::this_cluster);
        EXPECT_EQ(static_cast<QxClusterConfig*>(cl), process.cluster());
        framework = QxClusterConfig::hold_this_cluster("framework");
        EXPECT_EQ(cl->display_ref(), 2);
        EXPECT_EQ(cl->name(), "east");
        EXPECT_TRUE(cl->isScaleAcrossLocal());
        EXPECT_EQ(cl->local_cm_polling_interval(), 45);
        Element* e = cl->fetch(static_cast<QX_Specification>(QxCluster::kMachprio));
        string text;
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->to_string(text), "0 - LoadAvg");
        e->deallocate();

        ASSERT_EQ(process.read_sources({ConfigSource::memory("plain", "LOCAL_CM_POLLING_INTERVAL = 60\n")}), 1);
        EXPECT_EQ(QxCluster::thisCluster(), cl);
        EXPECT_EQ(cl->multicluster, 0);
        EXPECT_EQ(cl->getMCluster(), nullptr);
        EXPECT_FALSE(cl->isScaleAcrossLocal());
        EXPECT_EQ(cl->local_cm_polling_interval(), 60);
        EXPECT_TRUE(cl->isCurrent());
    }
    // The framework's reference keeps the one object; the process's is gone.
    EXPECT_EQ(QxCluster::thisCluster(), cl);
    EXPECT_EQ(cl->display_ref(), 1);
    framework.reset();
    EXPECT_EQ(QxConfig::this_cluster, nullptr);
}

// A program's cluster installed before the first read is the one the read
// refreshes; a decode never changes configured values, the machine lists or
// the name.
TEST(Cluster, AnInstalledClusterIsAdoptedAndPeersCannotReconfigureIt) {
    auto* cl = new QxCluster;
    cl->init("east");
    QxCluster::setThisCluster(cl);
    {
        QxConfig process;
        ASSERT_EQ(process.read_sources({ConfigSource::memory(
                      "plain", "LOCAL_CM_POLLING_INTERVAL = 60\ngate: type = machine\n    schedd_runs_here = false\n"
                               "    startd_runs_here = false\nnode1: type = machine\n")}),
                  1);
        EXPECT_EQ(process.cluster(), static_cast<QxClusterConfig*>(cl));
        EXPECT_EQ(cl->display_ref(), 2);
        EXPECT_EQ(cl->local_cm_polling_interval(), 60);
        const auto lists = [&] {
            std::string out;
            for (const Vector<string>& l : {cl->machine_list(), cl->submit_only_machines()}) {
                for (int i = 0; i < l.size(); ++i) out += std::string(l[i].c_str()) + " ";
                out += "| ";
            }
            return out;
        };
        EXPECT_EQ(lists(), "gate node1 | gate | ");
        QxCluster peer;
        peer.init("east");
        Vector<string> other(0, 5);
        other.insert("node9");
        peer.set_machine_lists(other, other);

        struct Case {
            const char* name;
            Bytes wire;
            bool ok;
        };
        auto ctx = [] { return Xdr().i(QX_CONTEXT).i(QX_CLUSTER_OBJECT); };
        const Case kCases[] = {
            {"configured values are read and left",
             ctx().i(QxCluster::kLocalCmPolling).int_elem(5).i(QxCluster::kMachprio).str_elem("1").i(0), true},
            {"the same name", ctx().i(QxCluster::kName).str_elem("east").i(0), true},
            {"another name", ctx().i(QxCluster::kName).str_elem("west").i(0), false},
            {"machine lists are read and left", wire_of(peer), true},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            MemReader r(c.wire);
            Element* e = cl;
            ScopedLogCapture quiet(0, 0);
            EXPECT_EQ(Element::route_decode(r.s, e) != 0, c.ok);
            EXPECT_EQ(cl->local_cm_polling_interval(), 60);
            EXPECT_EQ(cl->name(), "east");
            EXPECT_EQ(cl->machprio_expr(), nullptr);
            EXPECT_EQ(lists(), "gate node1 | gate | ");
        }
    }
    EXPECT_EQ(cl->display_ref(), 1);
    QxCluster::setThisCluster(nullptr);
    EXPECT_EQ(QxConfig::this_cluster, nullptr);
}

}  // namespace
