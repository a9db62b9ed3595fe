// Who may tell a negotiator about clusters: notices and batches from the wrong machine or role change nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "cm/ProtoExchange.h"
#include "cm/multicluster/ClusterChanges.h"
#include "cm/multicluster/ContactTransactions.h"
#include "cm/multicluster/MetaTransactions.h"
#include "job/cluster/QxCluster.h"
#include "job/cluster/QxMCluster.h"
#include "stream/PeerVersion.h"

namespace {

// Three clusters on the four-machine fixture: "hub" (the main one) has its
// negotiator and inbound schedd on m1, "c1" on m2, "c2" on m3; m4 speaks
// for no cluster. `own` names the stanza that is this negotiator's.
std::string clusters(const std::string& own) {
    std::string out;
    for (auto [name, cm] : {std::pair{"hub", "m1"}, {"c1", "m2"}, {"c2", "m3"}}) {
        out += std::string(name) + ": type = cluster\n    central_manager = " + cm + "\n    inbound_hosts = " + cm +
               "\n";
        if (std::string(name) == "hub") out += "    main_scale_across_cluster = true\n";
        if (own == name) out += "    local = true\n";
    }
    return out;
}

Ref<QxMCluster> record(const char* name) {
    return multicluster::clusterNamed(string(name), "test");
}

// Waits for the change threads the transaction started.
void settle() {
    for (int i = 0; i < 500 && multicluster::changesRunning() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(multicluster::changesRunning(), 0);
}

std::vector<uint8_t> name_record(const char* name) {
    return proto::record([&](QxStream& w) {
        string n(name);
        EXPECT_TRUE(w.route(n));
    });
}

// The 172 request: one message of `type` with `id`; cut to `keep` bytes
// when keep is not negative.
std::vector<uint8_t> batch(MetaData* m, long keep = -1) {
    ScopedPeerVersion peer(kCurrentProtocolVersion);
    ContextList<MetaData> out;
    make_counting(out);
    out.insert_last(m);
    std::vector<uint8_t> r = proto::record([&](QxStream& w) { EXPECT_TRUE(out.routeFastPath(w)); });
    if (keep >= 0) {
        // Rewrite the record mark for the shorter record.
        r.resize(size_t(4 + keep));
        uint32_t mark = 0x80000000u | uint32_t(keep);
        for (int i = 0; i < 4; ++i) r[i] = uint8_t(mark >> (24 - 8 * i));
    }
    return r;
}

TEST(MulticlusterRefusals, NoticesAreBelievedOnlyFromTheNamedClustersNegotiator) {
    struct Case {
        const char* name;
        int number;        // 185 or 186
        const char* from;  // the peer machine
        const char* named;
        bool c1_up_after;
        bool c1_touched;   // its up flag was set or cleared
    };
    // c1 starts up and in contact; a reset leaves it up, a shutdown takes it down.
    const Case kCases[] = {
        {"shutdown from c1's own negotiator", 186, "m2", "c1", false, true},
        {"shutdown of c1 sent by c2's negotiator", 186, "m3", "c1", true, false},
        {"shutdown of c1 from a machine of no cluster", 186, "m4", "c1", true, false},
        {"shutdown naming an unknown cluster", 186, "m2", "nowhere", true, false},
        {"reset of c1 sent by c2's negotiator", 185, "m3", "c1", true, false},
        {"reset of c1 from a machine of no cluster", 185, "m4", "c1", true, false},
        {"reset from c1's own negotiator", 185, "m2", "c1", true, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        proto::ProtoCluster cl("", clusters("hub"));
        Ref<QxMCluster> c1 = record("c1"), c2 = record("c2");
        ASSERT_TRUE(c1 && c2);
        for (QxMCluster* r : {c1.get(), c2.get()}) {
            r->setFlags(r->flags() | QxMCluster::CONTACTED);
            ASSERT_TRUE(r->set_cluster_up(true));
            r->changes().clear_all();
        }
        if (c.number == 186)
            proto::run<LocalCMShutdownInboundTransaction>(186, cl.machine(c.from), name_record(c.named));
        else
            proto::run<LocalCMResetInboundTransaction>(185, cl.machine(c.from), name_record(c.named));
        settle();
        EXPECT_EQ(c1->flagIsSet(QxMCluster::UP), c.c1_up_after);
        EXPECT_EQ(c1->changes().is_marked(QxMCluster::kClusterUpChange), c.c1_touched);
        // The other local cluster is never the one acted on.
        EXPECT_TRUE(c2->flagIsSet(QxMCluster::UP));
        EXPECT_FALSE(c2->changes().is_marked(QxMCluster::kClusterUpChange));
    }
}

TEST(MulticlusterRefusals, BatchesComeOnlyFromAClusterOfTheOtherRole) {
    struct Case {
        const char* name;
        const char* own;    // this negotiator's cluster
        const char* from;   // the peer machine
        bool truncated;
        int answer;          // -1 refused, 0 taken; 1: no answer at all
        bool synchronized;   // a synchronise order took effect
    };
    const Case kCases[] = {
        {"order from the main cluster", "c1", "m1", false, 0, true},
        {"order from another local cluster", "c1", "m3", false, -1, false},
        {"order from a machine of no cluster", "c1", "m4", false, -1, false},
        {"truncated order from the main cluster", "c1", "m1", true, 1, false},
        {"order to the main cluster from a local one", "hub", "m2", false, 0, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        proto::ProtoCluster cl("", clusters(c.own));
        std::vector<uint8_t> request = batch(new MetaOrderSynchronize);
        if (c.truncated) request = batch(new MetaOrderSynchronize, long(request.size()) - 8);
        proto::Answer a = proto::run<MetaInboundTransaction>(172, cl.machine(c.from), request);
        settle();
        if (c.answer == 1)
            EXPECT_FALSE(a.first().has_value());
        else
            EXPECT_EQ(a.first(), std::optional<int>(c.answer));
        {
            ReadGuard g(cl.process().scaleAcrossLock, "test");
            EXPECT_EQ(cl.process().synchronized, c.synchronized);
        }
        // A taken batch shows its sender up: contact with it is asked for,
        // through its inbound schedd.
        int contacts = 0;
        for (const SentTransaction& t : RecordingQueue::log())
            contacts += t.number == 104 && t.machine == c.from && t.daemon == DaemonKind::Schedd;
        EXPECT_EQ(contacts, c.answer == 0 ? 1 : 0);
    }
}

// Contact comes straight from the other cluster's negotiator, or through an
// inbound schedd of ours that names the host it heard it from.
TEST(MulticlusterRefusals, ContactIsMadeOnlyForTheClusterTheSenderSpeaksFor) {
    struct Case {
        const char* name;
        const char* from;     // the peer machine
        const char* named;
        const char* origin;   // relayed: the sender the schedd names
        std::optional<int> answer;
        bool c1_contacted;
    };
    const Case kCases[] = {
        {"c1's negotiator itself", "m2", "c1", nullptr, 1, true},
        {"c1's negotiator through our inbound schedd", "m1", "c1", "m2", 1, true},
        {"our schedd relaying c1 from c2's negotiator", "m1", "c1", "m3", 0, false},
        {"our schedd relaying our own cluster", "m1", "hub", "m1", 0, false},
        {"c2's negotiator naming c1", "m3", "c1", nullptr, 0, false},
        {"a machine of no cluster", "m4", "c1", nullptr, 0, false},
        {"a relay without the sender's host", "m1", "c1", nullptr, std::nullopt, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        proto::ProtoCluster cl("", clusters("hub"));
        Ref<QxMCluster> c1 = record("c1");
        ASSERT_TRUE(c1);
        proto::Answer a = proto::run<RemoteCMContactInboundTransaction>(
            104, cl.machine(c.from), proto::record([&](QxStream& w) {
                string n(c.named), o(c.origin ? c.origin : "");
                EXPECT_TRUE(w.route(n));
                if (c.origin) {
                    EXPECT_TRUE(w.route(o));
                }
            }));
        settle();
        EXPECT_EQ(a.first(), c.answer);
        EXPECT_EQ(c1->flagIsSet(QxMCluster::CONTACTED), c.c1_contacted);
        EXPECT_EQ(c1->flagIsSet(QxMCluster::UP), c.c1_contacted);
        EXPECT_FALSE(record("c2")->flagIsSet(QxMCluster::CONTACTED | QxMCluster::UP));
    }
}

TEST(MulticlusterRefusals, OnlyTheMainClusterPollsALocalOne) {
    struct Case {
        const char* name;
        const char* from;
        int answer;
    };
    const Case kCases[] = {
        {"poll from the main cluster", "m1", 1},
        {"poll from another local cluster", "m3", 0},
        {"poll from a machine of no cluster", "m4", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        proto::ProtoCluster cl("", clusters("c1"));
        proto::Answer a =
            proto::run<PollingLocalCMInboundTransaction>(184, cl.machine(c.from), proto::record([](QxStream&) {}));
        settle();
        EXPECT_EQ(a.first(), std::optional<int>(c.answer));
        // The poll of the main cluster is the contact that marks it up.
        EXPECT_EQ(record("hub")->flagIsSet(QxMCluster::UP), c.answer == 1);
    }
}

}  // namespace
