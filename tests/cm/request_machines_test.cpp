// The machine and cluster queries in process: which machines go out, the refusals and the ending integer.
#include <gtest/gtest.h>

#include <string>

#include "cm/RequestFixture.h"
#include "cm/StartdReport.h"
#include "cm/TestCluster.h"
#include "api/QxQuery.h"
#include "cm/requests/MachineQueries.h"
#include "daemon/DaemonSettings.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/QxMachine.h"
#include "log/Printer.h"
#include "stream/MemoryFileDesc.h"

namespace {

using request_test::Answer;
using request_test::encode_parms;
using request_test::identity_of;
using request_test::run;

class MachineQueryTest : public ::testing::Test {
protected:
    // Runs one machine query for bob from encoded parameters to decoded answer, so the tests see
    // what a client would receive and not the negotiator's own objects.
    void machines(int flags, std::vector<const char*> hosts, Answer& a) {
        QueryParms p;
        p.query_flags = flags;
        for (const char* h : hosts) p.hosts.insert(string(h));
        PeerIdentity id = identity_of("bob");
        run<QueryMachines>(encode_parms(p), 32, &id, a);
    }
    TestCluster tc;
};

// Puts a space before every name but the first; an empty list gives "", which the tables use for
// "no machines".
std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
    return out;
}

// The machine's startd report, decoded by the negotiator's machine as the
// startd transaction does.
int report(cmMachine* m, QxMachine& record) { return startd_report(m, record); }

// "name:max/used[:steps][!drained] ..." of a run policy, "-" without one.
std::string classes_of(const QxMachine* m) {
    // A missing policy gives "-", while a policy without classes still gives its starters, so the
    // two cannot be confused.
    if (m->runpolicy == nullptr) return "-";
    std::string out = "starters " + std::to_string(m->runpolicy->max_starters);
    // The cursor starts null and next() moves it on; the loop ends at the first null class.
    UiLink<QxRunclass>* c = nullptr;
    for (QxRunclass* r = m->runpolicy->runclasses.next(c); r; r = m->runpolicy->runclasses.next(c)) {
        out += " " + std::string(r->name.c_str()) + ":" + std::to_string(r->max) + "/" + std::to_string(r->used);
        // The first step follows a colon and the later ones a comma, as in
        // "small:4/2:m1.1.0,m1.2.0".
        for (int i = 0; i < r->steps.size(); ++i) out += (i ? "," : ":") + std::string(r->steps[i].c_str());
        if (r->drained()) out += "!drained";
    }
    return out;
}

// "name(used/total) ..." of the consumable resources.
std::string resources_of(const QxMachine* m) {
    // The amount in use comes first here, the reverse of classes_of: "licA(2/3)" is 2 used of 3,
    // while "small:4/2" is 2 used of at most 4.
    std::string out;
    UiLink<QxResource>* c = nullptr;
    for (QxResource* r = m->resources.getFirstResource(c); r; r = m->resources.getNextResource(c))
        out += (out.empty() ? "" : " ") + std::string(r->name.c_str()) + "(" + std::to_string(r->used) + "/" +
               std::to_string(r->total) + ")";
    return out;
}

// Returns a new object that is not freed here; the callers append it to a policy's class list at
// once.
QxRunclass* run_class(const char* name, int max, int used, std::vector<const char*> steps = {}, int flags = 0) {
    auto* r = new QxRunclass;
    r->name = name;
    r->max = max;
    r->used = used;
    r->flags = flags;
    for (const char* s : steps) r->steps.insert(string(s));
    return r;
}

// Sets the use directly after construction, without comparing it with the total. With flags 0 the
// resource is marked neither FROM_STARTD nor GENERATED.
QxResource* resource(const char* name, int64_t total, int64_t used, int flags = 0) {
    auto* r = new QxResource(name, total);
    r->used = used;
    r->flags = flags;
    return r;
}

TEST_F(MachineQueryTest, FlagsChooseTheMachines) {
    struct Case {
        const char* name;
        int flags;
        std::vector<const char*> hosts;
        const char* machines;
        bool unknown_line;
    };
    // Bit 0x1 asks for the whole cluster and wins over 0x40, which asks for the named hosts. With
    // neither, the hosts are ignored and the refusal is logged.
    const Case kCases[] = {
        {"whole cluster", 0x1, {}, "m1 m2 m3 m4", false},
        {"whole cluster with hosts too", 0x41, {"m2"}, "m1 m2 m3 m4", false},
        {"named hosts in request order", 0x40, {"m3", "m1"}, "m3 m1", false},
        {"a host named twice goes once", 0x40, {"m2", "m2"}, "m2", false},
        {"unknown hosts only", 0x40, {"nosuch", "other"}, "", false},
        {"neither flag", 0, {"m1"}, "", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Answer a;
        ScopedLogCapture cap(D_ALWAYS, 0);
        machines(c.flags, c.hosts, a);
        std::vector<std::string> got = a.machines();
        // Only whole-cluster answers are sorted, as no order is expected of them. For named hosts
        // the order is under test: m3, m1 must come back as m3, m1.
        if (c.flags & 0x1) std::sort(got.begin(), got.end());
        EXPECT_EQ(joined(got), c.machines);
        // The refused query ends with 0 too, so a client sees just an empty answer; the log line
        // alone tells the difference.
        EXPECT_EQ(a.ending, 0);
        EXPECT_EQ(cap.text().find("Unknown query machines command type\n") != std::string::npos, c.unknown_line);
    }
}

TEST_F(MachineQueryTest, ADroppedMachineIsNotListedButAProvisionedNodeIs) {
    tc.machine("m2")->set_configured(false);
    tc.machine("m4")->set_configured(false);   // m4 is a provisioned node in the fixture
    for (int flags : {0x1, 0x40}) {
        SCOPED_TRACE(flags);
        Answer a;
        // The same hosts are passed in both modes. m3 is not among them, so it appears only for
        // 0x1, while m2 is missing from both answers.
        machines(flags, {"m2", "m4", "m1"}, a);
        std::vector<std::string> got = a.machines();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(joined(got), flags == 0x1 ? "m1 m3 m4" : "m1 m4");
    }
}

// What the machine answer says of a configured machine's run policy and
// resources after its startd reported: the configuration's shape with the
// report's use.
TEST_F(MachineQueryTest, AnsweredMachineKeepsItsConfigurationAndShowsTheReportedUse) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything; each
        // works on the report it is given.
        void (*fill)(QxMachine& report);
        const char* classes;
        const char* resources;
    };
    const Case kCases[] = {
        {"a report without policy or resources", [](QxMachine&) {}, "starters 4 small:4/0",
         "ConsumableMemory(0/2048) licA(0/3)"},
        {"a report of what is in use",
         [](QxMachine& r) {
             r.runpolicy = new QxRunpolicy;
             r.runpolicy->max_starters = 1;   // the configured starters stay
             // The class is matched by name and keeps its configured maximum: a report of 1 with 2
             // in use is shown as 4/2, with the reported steps.
             r.runpolicy->runclasses.append(run_class("small", 1, 2, {"m1.1.0", "m1.2.0"}));
             r.runpolicy->runclasses.append(run_class("other", 5, 1));   // not configured here
             // Only the use is taken from this entry: 2 of a reported 99 is shown as 2 of the
             // configured 3.
             r.resources.append(resource("licA", 99, 2));
             r.resources.append(resource("ConsumableMemory", 4096, 512));
         },
         "starters 4 small:4/2:m1.1.0,m1.2.0", "ConsumableMemory(512/2048) licA(2/3)"},
        {"use beyond the configured total is cut to it",
         [](QxMachine& r) { r.resources.append(resource("licA", 9, 7)); }, "starters 4 small:4/0",
         "ConsumableMemory(0/2048) licA(3/3)"},
        {"a drained class",
         [](QxMachine& r) {
             r.runpolicy = new QxRunpolicy;
             r.runpolicy->runclasses.append(run_class("small", 4, 1, {"m1.1.0"}, QxRunclass::DRAINED));
         },
         "starters 4 small:4/1:m1.1.0!drained", "ConsumableMemory(0/2048) licA(0/3)"},
        {"the startd's own amounts and resources",
         [](QxMachine& r) {
             // With FROM_STARTD the reported total replaces the configured one, so 2048 becomes
             // 1024.
             r.resources.append(resource("ConsumableMemory", 1024, 100, QxResource::FROM_STARTD));
             r.resources.append(resource("licB", 5, 1));   // neither configured nor the startd's
             // GENERATED lets a resource in that the configuration does not name; licB, without
             // the flag, is left out.
             r.resources.append(resource("scratch", 8, 2, QxResource::GENERATED));
         },
         "starters 4 small:4/0", "ConsumableMemory(100/1024) licA(0/3) scratch(2/8)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A report changes the machine lastingly, so each row starts from a new cluster; otherwise
        // the use of one row would show in the next.
        TestCluster fresh;
        cmMachine* m = fresh.machine("m2");
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(m->configured());
        // The stanza's resources, as the configuration gives them.
        m->resources.clear();
        // This order is the one expected in the answers, even where the report lists licA before
        // ConsumableMemory.
        m->resources.append(resource("ConsumableMemory", 2048, 0));
        m->resources.append(resource("licA", 3, 0));
        // Confirms the starting point the table relies on: the policy comes from the fixture, not
        // from this test.
        ASSERT_EQ(classes_of(m), "starters 4 small:4/0");

        QxMachine record;
        c.fill(record);
        ScopedLogCapture cap(D_ALWAYS, 0);
        ASSERT_NE(report(m, record), 0);
        Answer a;
        QueryParms p;
        p.query_flags = 0x40;
        p.hosts.insert(string("m2"));
        PeerIdentity id = identity_of("bob");
        run<QueryMachines>(encode_parms(p), 32, &id, a);
        ASSERT_EQ(a.objects.size(), 1u);
        auto* got = dynamic_cast<QxMachine*>(a.objects[0]);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(classes_of(got), c.classes);
        EXPECT_EQ(resources_of(got), c.resources);
    }
}

TEST_F(MachineQueryTest, AReportThatDoesNotDecodeLeavesTheConfigurationWhole) {
    cmMachine* m = tc.machine("m2");
    // One licence is already in use, so the test can tell an untouched resource from one that was
    // reset to 0.
    m->resources.append(resource("licA", 3, 1));
    QxMachine record;
    // This entry is valid and comes before the bad one. If the report were applied piece by piece,
    // licA would end with 2 in use instead of 1.
    record.resources.append(resource("licA", 2, 2));
    record.resources.append(resource("licB", 1, 0));
    record.resources.at(1)->used = 5;   // more in use than there is: refused
    ScopedLogCapture cap(D_ALWAYS, 0);
    EXPECT_EQ(report(m, record), 0);
    EXPECT_EQ(resources_of(m), "licA(1/3)");
    EXPECT_EQ(classes_of(m), "starters 4 small:4/0");
}

TEST_F(MachineQueryTest, AMachineWithoutItsStanzaTakesThePolicyAndResourcesAsReported) {
    cmMachine* m = tc.machine("m3");
    ASSERT_NE(m, nullptr);
    // Without the configured mark there is nothing to hold the report against, so its starters,
    // its class "other" and licB are all taken, though a configured machine drops such a class and
    // resource.
    m->set_configured(false);
    QxMachine record;
    record.runpolicy = new QxRunpolicy;
    record.runpolicy->max_starters = 2;
    record.runpolicy->runclasses.append(run_class("other", 2, 1));
    record.resources.append(resource("licB", 5, 1));
    ScopedLogCapture cap(D_ALWAYS, 0);
    ASSERT_NE(report(m, record), 0);
    EXPECT_EQ(classes_of(m), "starters 2 other:2/1");
    EXPECT_EQ(resources_of(m), "licB(1/5)");
}

TEST_F(MachineQueryTest, UndecodableParametersGetNoReplyAtAll) {
    std::vector<uint8_t> junk = {0, 0, 0, 4, 0, 0, 0, 99};
    Answer a;
    ScopedLogCapture cap(D_ALWAYS, 0);
    run<QueryMachines>(junk, 32, nullptr, a);
    // Nothing at all is sent, not even the ending integer that a refused but readable query still
    // gets.
    EXPECT_TRUE(a.empty);
    EXPECT_EQ(a.status, 0);
    EXPECT_NE(cap.text().find("QueryMachines cannot receive QueryParms.\n"), std::string::npos);
}

TEST_F(MachineQueryTest, ClusterQuerySendsTheClusterObjectOnlyForFlagOne) {
    for (int flags : {0x1, 0}) {
        SCOPED_TRACE(flags);
        QueryParms p;
        p.query_flags = flags;
        PeerIdentity id = identity_of("bob");
        Answer a;
        ScopedLogCapture cap(D_ALWAYS, 0);
        run<QueryClusters>(encode_parms(p), 18, &id, a);
        EXPECT_EQ(a.ending, 0);
        // Asserted, not just expected, because the block below reads objects[0].
        ASSERT_EQ(a.objects.size(), flags ? 1u : 0u);
        if (flags) {
            auto* c = dynamic_cast<QxCluster*>(a.objects[0]);
            ASSERT_NE(c, nullptr);
            // The serving negotiator's scheduler (the fixture's BACKFILL) and itself.
            char* text = nullptr;
            // qx_get_data returns 0 on success and leaves a text that the caller must free, here
            // before `text` is used for the next value.
            ASSERT_EQ(qx_get_data(c, QX_CLUSTER_SCHEDULER_TYPE, &text), 0);
            EXPECT_STREQ(text, "BACKFILL");
            free(text);
            ASSERT_EQ(qx_get_data(c, QxCluster::kActiveCentralManager, &text), 0);
            EXPECT_STREQ(text, DaemonSettings::current()->local_machine.c_str());
            // The comparison above would also pass if both names were empty, so the name is
            // checked to be there.
            EXPECT_NE(std::string(text), "");
            free(text);
        }
        // The cluster query logs the same line as the machine query for a missing flag, wording
        // included.
        EXPECT_EQ(cap.text().find("Unknown query machines command type\n") != std::string::npos, flags == 0);
    }
}

// The two serving values travel with the cluster object, whatever the
// reader's own configuration says.
TEST_F(MachineQueryTest, SchedulerInUseAndActiveManagerTravelWithTheCluster) {
    struct Case {
        const char* name;
        int type;
        const char* cm;
        bool decodes;
        const char* shown;
    };
    // Type 2 reads back as "API" and type 0 as "HOLD_AND_DEFER". Type 7 can be set and sent, and
    // it is the reader that refuses it. An empty manager name is valid and arrives empty.
    const Case kCases[] = {
        {"API", 2, "cmX", true, "API"},
        {"hold and defer", 0, "", true, "HOLD_AND_DEFER"},
        {"no such scheduler", 7, "cmX", false, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto* sent = new QxCluster;
        // Holds the object for the whole iteration; the rel_ref under the same name at the end
        // gives it back.
        sent->get_ref("test");
        sent->set_scheduler_type(c.type);
        sent->set_active_central_manager(c.cm);
        MemoryFileDesc out;
        QxStream w(&out);
        w.encode();
        ASSERT_TRUE(Element::route_encode(w, sent));
        // The record is closed before the output is copied into the reading descriptor, so the
        // reader gets a complete one.
        ASSERT_TRUE(w.endofrecord(1));
        MemoryFileDesc in(out.output());
        QxStream r(&in);
        r.decode();
        Element* e = nullptr;
        const int rc = Element::route_decode(r, e);
        EXPECT_EQ(rc != 0 && e != nullptr, c.decodes);
        if (c.decodes && e != nullptr) {
            char* text = nullptr;
            ASSERT_EQ(qx_get_data(e, QX_CLUSTER_SCHEDULER_TYPE, &text), 0);
            EXPECT_STREQ(text, c.shown);
            free(text);
            ASSERT_EQ(qx_get_data(e, QxCluster::kActiveCentralManager, &text), 0);
            EXPECT_STREQ(text, c.cm);
            free(text);
        }
        // Tests the pointer and not the return code, so an object left behind by a refused decode
        // is disposed of as well.
        if (e != nullptr) Element::dispose(e);
        sent->rel_ref("test");
    }
}

}  // namespace
