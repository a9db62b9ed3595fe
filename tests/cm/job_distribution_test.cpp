// Scale-across jobs that travel, on the negotiator: the distribution of a new step, the schedd's answers and failure reports, the duplicate-job order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/ProtoExchange.h"
#include "cm/base/QueueGuards.h"
#include "cm/base/cmTransactions.h"
#include "cm/multicluster/ClusterChanges.h"
#include "cm/multicluster/DistributeTransactions.h"
#include "cm/multicluster/JobDistribution.h"
#include "cm/steps/cmStep.h"
#include "job/cluster/QxMCluster.h"
#include "job/step/ClusterInfo.h"
#include "stream/MemoryFileDesc.h"
#include "thread/LockGuard.h"

using namespace ScaleAcross;

namespace {

// The main cluster "hub" (negotiator and schedd on m1), and the locals
// "c1" on m2 and "c2" on m3 that take scale-across jobs; "c3" on m4 does not.
std::string clusters() {
    std::string out;
    for (auto [name, cm] : {std::pair{"hub", "m1"}, {"c1", "m2"}, {"c2", "m3"}, {"c3", "m4"}}) {
        out += std::string(name) + ": type = cluster\n    central_manager = " + cm + "\n";
        if (std::string(name) == "hub") out += "    main_scale_across_cluster = true\n    local = true\n";
        if (std::string(name) == "c1" || std::string(name) == "c2") out += "    allow_scale_across_jobs = true\n";
    }
    return out;
}

constexpr int kReachable = QxMCluster::UP | QxMCluster::CONTACTED;

struct Hub {
    proto::ProtoCluster tc{"", clusters()};
    Ref<QxMCluster> c1 = multicluster::clusterNamed("c1", "test");
    Ref<QxMCluster> c2 = multicluster::clusterNamed("c2", "test");

    // A scale-across job of m1 asking for `requested`, entered as a schedd's JobNew is.
    cmStep* submit(const std::string& id, const std::vector<std::string>& requested, bool user_hold = false) {
        StepSpec spec;
        if (user_hold) spec.flags = Step::USER_HOLD;
        cmJob* job = TestCluster::makeJob(id, {spec});
        UiLink<Step>* c = nullptr;
        job->getFirstStep(c)->stepVars()->flags |= cmStep::VARS_SCALE_ACROSS;
        job->cluster_info = new ClusterInfo;
        for (const std::string& r : requested) job->cluster_info->requested_clusters.insert(string(r.c_str()));
        std::vector<uint8_t> bytes = TestCluster::encodeJobs({job});
        job->rel_ref("TestCluster::makeJob");
        JobRefList got;
        EXPECT_NE(tc.receive(bytes, got), 0);
        tc.deliver(got);
        return tc.step(id + ".0");
    }
    ArrivalState state(cmStep* s, QxMCluster* c) {
        WriteGuard g(s->_scale_across_lock, "test");
        return s->getScaleAcross()->arrival.stateOf(c);
    }
    std::string message(cmStep* s) {
        WriteGuard g(s->_scale_across_lock, "test");
        return s->getScaleAcross()->distribution_message.c_str();
    }
};

// The clusters a recorded 173 names.
std::string named(OutboundTransAction* t) {
    auto* d = dynamic_cast<DistributeJobOutboundTransaction*>(t);
    std::string out;
    for (int i = 0; d && i < d->clusters.size(); ++i) out += std::string(d->clusters[i].c_str()) + " ";
    return out;
}

// Runs an outbound transaction against a peer whose answer is the int `answer`; its status.
int exchange(OutboundTransAction* t, int answer) {
    MemoryFileDesc io(proto::record([&](QxStream& w) { EXPECT_TRUE(w.route(answer)); }));
    QxStream s(&io);
    t->stream = &s;
    t->status = 1;
    t->do_command();
    t->stream = nullptr;
    return t->status;
}

TEST(JobDistribution, ANewStepGoesToTheClustersItMayReach) {
    struct Case {
        const char* name;
        std::vector<std::string> requested;
        int c2_flags;
        const char* sent;          // the clusters of the 173, "" for none
        ArrivalState c1, c2;
        const char* message;
    };
    const Case kCases[] = {
        {"no list: every local that takes scale-across jobs", {}, kReachable, "c1 c2 ", SENT, SENT, ""},
        {"only \"any\" is no list", {"any"}, kReachable, "c1 c2 ", SENT, SENT, ""},
        {"a list names its clusters", {"c2"}, kReachable, "c2 ", NOT_FOUND, SENT, ""},
        {"\"any\" with a name is a name", {"any", "c1"}, kReachable, "c1 ", SENT, NOT_FOUND,
         "Cluster any: unknown cluster\n"},
        {"the main, a cluster without scale-across, an unknown one", {"hub", "c3", "nowhere"}, kReachable, "",
         NOT_FOUND, NOT_FOUND,
         "Cluster hub: the main cluster\nCluster c3: does not allow scale-across jobs\nCluster nowhere: unknown "
         "cluster\n"},
        {"a down cluster is entered NOT_SENT", {}, 0, "c1 ", SENT, NOT_SENT, "Cluster c2: cluster is down\n"},
        {"an up cluster without contact", {}, QxMCluster::UP, "c1 ", SENT, NOT_SENT,
         "Cluster c2: CM contact is unknown.\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Hub h;
        h.c1->setFlags(h.c1->flags() | kReachable);
        h.c2->setFlags(h.c2->flags() | c.c2_flags);
        cmStep* s = h.submit("m1.1", c.requested);
        ASSERT_NE(s, nullptr);
        std::vector<OutboundTransAction*> orders = proto::ProtoCluster::sent_of(kDistributeJob);
        ASSERT_EQ(orders.size(), std::string(c.sent).empty() ? 0u : 1u);
        if (!orders.empty()) {
            EXPECT_EQ(named(orders[0]), c.sent);
        }
        EXPECT_EQ(h.state(s, h.c1.get()), c.c1);
        EXPECT_EQ(h.state(s, h.c2.get()), c.c2);
        EXPECT_EQ(h.message(s), c.message);
    }
}

TEST(JobDistribution, AStepOnHoldWaitsAndADownClusterIsSentOnceReachable) {
    {
        Hub h;
        h.c1->setFlags(h.c1->flags() | kReachable);
        cmStep* s = h.submit("m1.1", {}, true);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(proto::ProtoCluster::sent_of(kDistributeJob).size(), 0u);
        EXPECT_EQ(h.state(s, h.c1.get()), NOT_FOUND) << "a held step is not distributed at all";
    }
    // A cluster down at the first distribution waits NOT_SENT; the cycle's
    // pass sends it once it is reachable, not while the step is held.
    Hub d;
    cmStep* t = d.submit("m1.2", {});
    EXPECT_EQ(d.state(t, d.c1.get()), NOT_SENT);
    multicluster::distribute_pending();
    EXPECT_EQ(proto::ProtoCluster::sent_of(kDistributeJob).size(), 0u);
    d.c1->setFlags(d.c1->flags() | kReachable);
    t->flags |= Step::USER_HOLD;
    multicluster::distribute_pending();
    EXPECT_EQ(proto::ProtoCluster::sent_of(kDistributeJob).size(), 0u);
    t->flags &= ~Step::USER_HOLD;
    multicluster::distribute_pending();
    EXPECT_EQ(proto::ProtoCluster::sent_of(kDistributeJob).size(), 1u);
    EXPECT_EQ(d.state(t, d.c1.get()), SENT);
}

// The schedd's answer to 173: 0 leaves the clusters SENT; any other sends
// them back to NOT_SENT, so the next cycle distributes again, and does.
TEST(JobDistribution, ARefusedOrderIsSentAgain) {
    for (int ack : {0, 5}) {
        SCOPED_TRACE(ack);
        Hub h;
        h.c1->setFlags(h.c1->flags() | kReachable);
        h.c2->setFlags(h.c2->flags() | kReachable);
        cmStep* s = h.submit("m1.1", {});
        std::vector<OutboundTransAction*> orders = proto::ProtoCluster::sent_of(kDistributeJob);
        ASSERT_EQ(orders.size(), 1u);
        EXPECT_EQ(exchange(orders[0], ack), 1) << "an answer, either way: no transport retry";
        const ArrivalState after = ack == 0 ? SENT : NOT_SENT;
        EXPECT_EQ(h.state(s, h.c1.get()), after);
        EXPECT_EQ(h.state(s, h.c2.get()), after);
        // The next cycle's pass.
        multicluster::distribute_pending();
        EXPECT_EQ(proto::ProtoCluster::sent_of(kDistributeJob).size(), ack == 0 ? 1u : 2u);
        EXPECT_EQ(h.state(s, h.c1.get()), SENT);
    }
}

// A 173 the job's own schedd never took is given up after 3 retries: the
// clusters go back to NOT_SENT, not left to time out and be marked down.
TEST(JobDistribution, AnOrderGivenUpLeavesTheClustersToBeSentAgain) {
    Hub h;
    h.c1->setFlags(h.c1->flags() | kReachable);
    cmStep* s = h.submit("m1.1", {"c1"});
    std::vector<OutboundTransAction*> orders = proto::ProtoCluster::sent_of(kDistributeJob);
    ASSERT_EQ(orders.size(), 1u);
    int tries = 0;
    while (orders[0]->reInit(tries + 1)) ++tries;
    EXPECT_EQ(tries, 3);
    EXPECT_EQ(h.state(s, h.c1.get()), NOT_SENT);
    EXPECT_TRUE(h.c1->flagIsSet(QxMCluster::UP));
}

// 183: reason 1 asks for another try, others are failures; only a SENT
// cluster moves, and only the step's own schedd (m1) is believed.
TEST(JobDistribution, AFailedDistributionIsBelievedFromTheStepsScheddOnly) {
    struct Case {
        const char* name;
        const char* from;
        int reason;
        const char* cluster;
        ArrivalState c1;
    };
    const Case kCases[] = {
        {"reason 1: try again", "m1", 1, "c1", NOT_SENT},
        {"reason 2: failed", "m1", 2, "c1", TIMEOUT},
        {"from another machine", "m2", 2, "c1", SENT},
        {"an unknown cluster", "m1", 2, "nowhere", SENT},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Hub h;
        h.c1->setFlags(h.c1->flags() | kReachable);
        cmStep* s = h.submit("m1.1", {"c1"});
        ASSERT_EQ(h.state(s, h.c1.get()), SENT);
        proto::Answer a = proto::run<DistributeFailInboundTransaction>(
            kDistributeFailCmd, h.tc.machine(c.from), proto::report("m1.1.0", {c.reason}, {c.cluster}));
        EXPECT_EQ(a.first(), std::optional<int>(1)) << "the schedd always hears 1";
        EXPECT_EQ(h.state(s, h.c1.get()), c.c1);
    }
}

// A copy of a known step that came again: its cluster list rebuilds the
// arrival table; a copy naming none sends the job again unless it is held,
// or leaves the table of a step that runs as it is.
TEST(JobDistribution, AnArrivingCopyReconcilesTheArrivalTable) {
    struct Case {
        const char* name;
        std::vector<const char*> copy_names;
        bool held;
        int state;   // the known step's
        ArrivalState c1, c2, c3;
        size_t orders_after;   // 173s, the first distribution's included
    };
    const Case kCases[] = {
        {"none named: all NOT_SENT, sent again", {}, false, Step::IDLE, SENT, SENT, NOT_FOUND, 2},
        {"none named on hold: NOT_SENT, not sent", {}, true, Step::IDLE, NOT_SENT, NOT_SENT, NOT_FOUND, 1},
        {"none named for a running step: kept, not sent", {}, false, Step::RUNNING, SENT, SENT, NOT_FOUND, 1},
        {"a reachable and a down cluster", {"c1", "c3"}, false, Step::IDLE, SENT, NOT_FOUND, TIMEOUT, 1},
        {"only a down cluster", {"c3"}, false, Step::IDLE, NOT_FOUND, NOT_FOUND, TIMEOUT, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Hub h;
        h.c1->setFlags(h.c1->flags() | kReachable);
        h.c2->setFlags(h.c2->flags() | kReachable);
        cmStep* s = h.submit("m1.1", {});
        ASSERT_EQ(proto::ProtoCluster::sent_of(kDistributeJob).size(), 1u);
        if (c.held) s->flags |= Step::USER_HOLD;
        s->state = c.state;
        cmJob* copy_job = TestCluster::makeJob("m1.1", {StepSpec{}});
        UiLink<Step>* cur = nullptr;
        Step* copy = copy_job->getFirstStep(cur);
        for (const char* n : c.copy_names) copy->clusters.insert_last(multicluster::clusterNamed(n, "test").get());
        {
            StepWriteGuard g(s, "test", __LINE__);
            s->reconcileStepClusters(static_cast<cmStep*>(copy));
        }
        Ref<QxMCluster> c3 = multicluster::clusterNamed("c3", "test");
        if (c.held) {
            EXPECT_EQ(h.state(s, h.c1.get()), NOT_SENT);
            EXPECT_EQ(h.state(s, h.c2.get()), NOT_SENT);
        } else {
            EXPECT_EQ(h.state(s, h.c1.get()), c.c1);
            EXPECT_EQ(h.state(s, h.c2.get()), c.c2);
        }
        EXPECT_EQ(h.state(s, c3.get()), c.c3);
        EXPECT_EQ(proto::ProtoCluster::sent_of(kDistributeJob).size(), c.orders_after);
        copy_job->rel_ref("TestCluster::makeJob");
    }
}

// The maps that follow each job of a send-all answer (181): a job map
// gives a copy that came without them its cluster information, numbers 0
// bring no buffer, and a scale-across step is marked a distributed copy
// all the same; the schedd's own jobs in the same answer are not.
TEST(JobDistribution, ASendAllAnswerReadsTheMapsOfEachJob) {
    Hub h;
    cmJob* travelled = TestCluster::makeJob("m1.7", {StepSpec{}});
    cmJob* own = TestCluster::makeJob("m1.8", {StepSpec{}});
    UiLink<Step>* cur = nullptr;
    travelled->getFirstStep(cur)->stepVars()->flags |= cmStep::VARS_SCALE_ACROSS;
    cmJob* mapped = TestCluster::makeJob("m1.7", {StepSpec{}});
    mapped->cluster_info = new ClusterInfo;
    mapped->cluster_info->main_cluster = "hub";
    datum* job_map = mapped->prepareMap(kJobMapRoute);
    mapped->rel_ref("TestCluster::makeJob");
    ASSERT_NE(job_map, nullptr);
    MemoryFileDesc out;
    {
        QxStream w(&out);
        w.encode();
        for (cmJob* job : {travelled, own}) {
            EXPECT_TRUE(Element::route_encode(w, job));
            int spec = job == travelled ? 0x69 : 0, none = 0;
            std::string bytes(job_map->data, static_cast<size_t>(job_map->length));
            EXPECT_TRUE(w.route(spec));
            if (spec != 0) {
                EXPECT_TRUE(w.route_bytes(bytes));
            }
            EXPECT_TRUE(w.route(none));
        }
        job_map->release();
        delete job_map;
        Element* end = Element::allocate_int(0);
        EXPECT_TRUE(Element::route_encode(w, end));
        Element::dispose(end);
        EXPECT_TRUE(w.endofrecord(1));
    }
    travelled->rel_ref("TestCluster::makeJob");
    own->rel_ref("TestCluster::makeJob");
    JobRefList got;
    EXPECT_EQ(h.tc.receive(out.output(), got, kRemoteSendAllJobs), 1);
    ASSERT_EQ(got.size(), 2);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(got[i]->id.c_str());
        cur = nullptr;
        Step* first = got[i]->getFirstStep(cur);
        EXPECT_EQ((first->stepVars()->flags & cmStep::VARS_DISTRIBUTED) != 0, got[i]->id == "m1.7");
        EXPECT_EQ(got[i]->cluster_info != nullptr, got[i]->id == "m1.7");
    }
    if (got[0]->cluster_info) {
        EXPECT_EQ(got[0]->cluster_info->main_cluster, "hub");
    }
    got.give_back_all("test");
}

// 148 counts as done only when the schedd answers 1.
TEST(JobDistribution, ARemoveDuplicateOrderIsDoneOnlyWhenAnswered1) {
    for (auto [answer, done] : {std::pair{1, 1}, {0, 0}, {2, 0}}) {
        SCOPED_TRACE(answer);
        RemoveDuplicateRemoteJobOutboundTransaction t("m1.1", "m1");
        EXPECT_EQ(exchange(&t, answer), done);
    }
    RemoveDuplicateRemoteJobOutboundTransaction t("m1.1", "m1");
    int tries = 0;
    while (t.reInit(tries + 1)) ++tries;
    EXPECT_EQ(tries, 5);
}

// 108 without a credential map writes the flag 0 and no buffer; the job
// map goes whole, NUL bytes and all.
TEST(JobDistribution, AJobMapWithoutCredentialMap) {
    Hub h;
    auto* map = new datum;
    map->data = new char[3]{'a', '\0', 'c'};
    map->length = 3;
    SendJobMapOutboundTransaction t(nullptr, map, nullptr);
    t.job_id = "m1.1";
    MemoryFileDesc io(proto::record([&](QxStream& w) {
        int any = 7;
        EXPECT_TRUE(w.route(any));
    }));
    QxStream s(&io);
    t.stream = &s;
    t.do_command();
    t.stream = nullptr;
    EXPECT_EQ(t.status, 1) << "the answer's value is not used";
    MemoryFileDesc in(std::vector<uint8_t>(io.output().begin(), io.output().end()));
    QxStream r(&in);
    r.decode();
    string cluster, id;
    std::string bytes;
    int has_map = 0, has_cred = -1;
    ASSERT_TRUE(r.route(cluster) && r.route(id) && r.route(has_map) && r.route_bytes(bytes) && r.route(has_cred));
    EXPECT_EQ(std::string(cluster.c_str()), "hub");
    EXPECT_EQ(std::string(id.c_str()), "m1.1");
    EXPECT_EQ(has_map, 1);
    EXPECT_EQ(bytes, std::string("a\0c", 3));
    EXPECT_EQ(has_cred, 0);
    int more = 0;
    EXPECT_FALSE(r.route(more)) << "no buffer follows the 0";
}

}  // namespace
