// The adapter information a Calvex parallel step carries in its start order: its partition manager's host, adapter and network, its machines' adapters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/ProtoExchange.h"
#include "cm/steps/cmStep.h"
#include "job/machine/Adapter.h"
#include "job/step/Job.h"
#include "log/Printer.h"
#include "stream/Element.h"

namespace {

using proto::ProtoCluster;
using proto::record;

// m2's adapter has a stanza naming its network; m3's has none; m4's has no address.
const char* const kAdapterStanzas =
    "en0m2: type = adapter\n    adapter_name = en0\n    interface_address = 127.0.2.2\n    network_type = netA\n";

void give_adapter(cmMachine* m, const char* name, const char* address) {
    WriteGuard g(m->lock(), "give_adapter");
    auto* a = new QxAdapter;
    a->name = name;
    a->interface_address = address;
    m->adapters.append(a);
}

// The step the start order carried, with a reference for the caller.
Step* sent_step(JobStartCommand* order) {
    MemoryFileDesc io(record([](QxStream& w) {
        int one = 1;
        EXPECT_TRUE(w.route(one));
    }));
    QxStream st(&io);
    order->stream = &st;
    order->do_command();
    order->stream = nullptr;
    EXPECT_EQ(order->status, 1) << "the start goes whatever was found";
    MemoryFileDesc sent(io.output());
    QxStream r(&sent);
    r.decode();
    string id;
    Element* e = nullptr;
    if (!r.route(id) || !Element::route_decode(r, e)) return nullptr;
    auto* s = dynamic_cast<Step*>(e);
    if (s == nullptr) Element::dispose(e);
    return s;
}

std::vector<std::string> usage_adapters(Step* s) {
    std::vector<std::string> out;
    UiLink<Node>* nc = nullptr;
    for (Node* n = s->nodes.next(nc); n; n = s->nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc))
            out.push_back(std::string(u->machine_name.c_str()) + "=" + u->adapter_name.c_str() + "/" +
                          u->adapter_address.c_str());
    }
    return out;
}

// A parallel step of a Calvex checkpoint job on m2 and m3 is started: its
// order names the partition manager's host (the first node machine, or an
// interactive job's submitting host), that host's adapter and network (its
// adapter stanza's, else the cluster's default), and each machine's
// adapter. Other steps carry nothing; an unknown submitting host is logged
// and nothing is filled.
TEST(CalvexAdapterInfo, AStartOrderCarriesTheAdaptersOfACalvexParallelStep) {
    struct Case {
        const char* name;
        int mode;
        int checkpoint;
        bool calvex;
        const char* interactive_host;   // null: a batch job
        int rc;
        const char* host, *adapter, *network;
        std::vector<std::string> usages;
    };
    const std::vector<std::string> none = {"m2=/", "m3=/"};
    const std::vector<std::string> both = {"m2=en0/127.0.2.2", "m3=en1/127.0.2.3"};
    const Case kCases[] = {
        {"a serial step", Step::SERIAL, StepVars::CHECKPOINT_YES, true, nullptr, 0, "", "", "", none},
        {"not checkpointable", Step::PARALLEL, StepVars::CHECKPOINT_NO, true, nullptr, 0, "", "", "", none},
        {"not a Calvex job", Step::PARALLEL, StepVars::CHECKPOINT_YES, false, nullptr, 0, "", "", "", none},
        {"batch: the first node machine", Step::PARALLEL, StepVars::CHECKPOINT_YES, true, nullptr, 0, "m2",
         "en0/127.0.2.2", "netA", both},
        {"interactive: an adapter without address takes the default network", Step::PARALLEL,
         StepVars::CHECKPOINT_YES, true, "m4", 0, "m4", "ib0/", "fallnet", both},
        {"interactive: an unknown submitting host", Step::PARALLEL, StepVars::CHECKPOINT_YES, true, "nowhere", -1,
         "", "", "", none},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ProtoCluster tc("DEFAULT_NETWORK = fallnet\n", kAdapterStanzas);
        give_adapter(tc.machine("m2"), "en0", "127.0.2.2");
        give_adapter(tc.machine("m3"), "en1", "127.0.2.3");
        give_adapter(tc.machine("m4"), "ib0", "");
        cmStep* s = tc.started("m1.1", {"m2", "m3"});
        ASSERT_NE(s, nullptr);
        {
            StepWriteGuard g(s, "test", __LINE__);
            s->mode = c.mode;
            s->stepVars()->checkpoint = c.checkpoint;
            if (c.calvex) s->stepVars()->flags |= SV_CALVEX_JOB;
            if (c.interactive_host) {
                s->job()->job_type = Job::INTERACTIVE;
                s->job()->submit_host = c.interactive_host;
            }
        }
        std::vector<OutboundTransAction*> starts = ProtoCluster::sent_of(3);
        ASSERT_EQ(starts.size(), 1u);
        ScopedLogCapture log(D_ALWAYS, 0);
        Step* sent = sent_step(static_cast<JobStartCommand*>(starts[0]));
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(sent->wzd_host, c.host);
        EXPECT_EQ(std::string(sent->wzd_adapter_name.c_str()) + (sent->wzd_host.empty() ? "" : "/") +
                      sent->wzd_adapter_address.c_str(),
                  c.adapter);
        EXPECT_EQ(sent->wzd_network, c.network);
        EXPECT_EQ(usage_adapters(sent), c.usages);
        EXPECT_EQ(log.text().find("Cannot find machine nowhere.") != std::string::npos, c.rc != 0) << log.text();
        Element::dispose(sent);
        StepWriteGuard g(s, "test", __LINE__);
        EXPECT_EQ(s->calvexAddWyxWzdAdapterInfo(), c.rc);
    }
}

}  // namespace
