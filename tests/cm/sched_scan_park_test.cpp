// The default cycle passes over machines with nothing to scan, and finds them again once a report, an end or an arrival changes them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cm/ProtoExchange.h"
#include "cm/SchedCluster.h"
#include "cm/StartdReport.h"
#include "cm/machines/ScanPark.h"
#include "job/machine/QxMachine.h"
#include "stream/Element.h"

using proto::record;
using proto::report;
using proto::run;

namespace {

// A startd's report of `name` with its disk (KB); nothing runs there.
std::vector<uint8_t> startd_report(const char* name, long long disk) {
    return record([&](QxStream& w) {
        QxMachine m;
        m.set_name(name);
        m.init(m.name());
        m.set_startd_state("Idle");
        m.set_disk(disk);
        write_machine_group_instance(w, m);
        EXPECT_TRUE(Element::route_encode(w, &m));
    });
}

// A one-machine step wanting `disk` KB.
void submit(SchedCluster& tc, const std::string& job, long long disk = 0) {
    tc.submitShaped(job, {}, "bob", [disk](Step* s) { s->disk_req = disk; });
}

void end_step(SchedCluster& tc, const std::string& id) {
    cmStep* s = tc.step(id);
    ASSERT_NE(s, nullptr);
    run<JobCompletedCommand>(10, tc.machine("m1"), report(id, {s->dispatch_time, 0}));
    tc.process().processPendingWork();
}

// Cycles until one starts and considers nothing: the machine has settled.
void settle(SchedCluster& tc) {
    for (int i = 0; i < 10; ++i) {
        tc.cycle();
        if (tc.process().scheduler->steps_started == 0 && tc.process().scheduler->steps_considered == 0) return;
    }
    ADD_FAILURE() << "the cycles did not settle";
}

}  // namespace

// Each case leaves m2 with nothing a pass could scan (so the cycle passes
// over it), then changes it the way the running negotiator would; the next
// cycle must look at m2 again, exactly as a walk of every machine would.
TEST(HoldAndDeferScanPark, PassedOverMachineIsFoundAgainWhenItOrItsClassChanges) {
    struct Case {
        const char* name;
        std::function<void(SchedCluster&)> before;   // fills or stamps m2
        std::function<void(SchedCluster&)> change;
        const char* starts;                          // the step the next cycle starts on m2, or null
        bool considers;                              // the next cycle looks at a step
    };
    const Case kCases[] = {
        {"a step ends on the full machine",
         [](SchedCluster& tc) {
             for (const char* j : {"m1.1", "m1.2", "m1.3", "m1.4", "m1.5"}) submit(tc, j);
         },
         [](SchedCluster& tc) { end_step(tc, "m1.1.0"); }, "m1.5.0", true},
        {"a report with more disk clears the classes' scan marks",
         [](SchedCluster& tc) { submit(tc, "m1.1", 1LL << 40); },
         [](SchedCluster& tc) {
             run<StartdInfoInboundTransaction>(20, tc.machine("m2"), startd_report("m2", 1LL << 41));
             tc.process().processPendingWork();
         },
         "m1.1.0", true},
        {"a step arrives in a class scanned without success",
         [](SchedCluster& tc) { submit(tc, "m1.1", 1LL << 40); },
         [](SchedCluster& tc) { submit(tc, "m1.2"); }, "m1.2.0", true},
        {"the defer time of a failed scan passes",
         [](SchedCluster& tc) {
             // "small" asks m2 for a START that cannot be evaluated: a failure that may go away.
             submit(tc, "m1.1");
             cmMachine* m = tc.machine("m2");
             MachineWriteGuard g(m, "test");
             m->runpolicy->start_expr = "(Undefined_Name > 1)";
         },
         [](SchedCluster& tc) { tc.process().rescan_queue_interval = -1; }, nullptr, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SchedCluster tc;
        ASSERT_TRUE(hold_and_defer::may_pass_over());
        tc.ready({"m2"});
        c.before(tc);
        settle(tc);
        cmMachine* m2 = tc.machine("m2");
        ASSERT_TRUE(hold_and_defer::parked(m2));
        c.change(tc);
        tc.cycle();
        EXPECT_EQ(tc.process().scheduler->steps_considered > 0, c.considers);
        if (c.starts) {
            cmStep* s = tc.step(c.starts);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->state, Step::PENDING);
            ASSERT_EQ(s->machine_names.size(), 1);
            EXPECT_STREQ(s->machine_names[0].c_str(), "m2");
        }
    }
}
