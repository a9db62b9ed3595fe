// Window recovery after a restart: what a preempted step gives to its preemptor and to the free count, and the steps parked on machines that have not reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/ProtoExchange.h"
#include "cm/SchedCluster.h"
#include "cm/StartdReport.h"
#include "cm/steps/PreemptedWindows.h"
#include "job/machine/Adapter.h"
#include "job/machine/QxMachine.h"
#include "job/step/AdapterReq.h"
#include "stream/Element.h"

using proto::record;
using proto::run;

namespace {

QxSwitchAdapter* switch_adapter() {
    auto* a = new QxSwitchAdapter();
    a->name = "sw0";
    a->network_type = "netA";
    a->total_windows = a->free_windows = 64;
    return a;
}

// What the startd of `name` reports first after the restart: its CPUs and
// its switch adapter, no steps.
std::vector<uint8_t> startd_report(const char* name) {
    return record([&](QxStream& w) {
        QxMachine m;
        m.set_name(name);
        m.init(m.name());
        m.set_startd_state("Idle");
        m.cpus = 4;
        m.adapters.append(switch_adapter());
        write_machine_group_instance(w, m);
        EXPECT_TRUE(Element::route_encode(w, &m));
    });
}

// m2's startd has reported since the restart, m3's not yet; each has one
// switch adapter "sw0" of network "netA" with 64 windows.
class Recovery : public SchedCluster {
public:
    explicit Recovery(const std::string& extra) : SchedCluster(extra) {
        PreemptedWindows::instance().clear();
        ready({"m2", "m3"});
        run<StartdInfoInboundTransaction>(20, machine("m2"), startd_report("m2"));
        // m3's adapter as its stanza knows it before its startd reports.
        cmMachine* m = machine("m3");
        MachineWriteGuard g(m, "test");
        m->adapters.append(switch_adapter());
    }
    ~Recovery() { PreemptedWindows::instance().clear(); }

    // A step the schedd reports again: in `state`, `tasks` tasks on each of
    // m2 and m3, a user-space requirement of `instances` windows per task
    // (none when 0), preempted by `preemptor`.
    void again(const std::string& job, int state, int tasks, int instances, const std::string& preemptor) {
        submitShaped(job, {}, "bob", [&](Step* s) {
            s->state = state;
            s->dispatch_time = 1000;
            s->preemption_initiator = preemptor.c_str();
            Node* n = s->nodes.at(0);
            n->tasks.at(0)->num_tasks = tasks;
            for (const char* m : {"m2", "m3"}) {
                n->machines.append(new NodeMachineUsage(m, 1));
                s->machine_names.insert(m);
            }
            if (instances > 0) {
                auto* r = new AdapterReq();
                r->name = "sn_all";
                r->subsystem = AdapterReq::US;
                r->instances = instances;
                s->adapter_reqs.append(r);
            }
        });
    }
    static int free_on(const char* m) { return PreemptedWindows::instance().freeCount(m, "sw0"); }
    static int used_on(const char* m, const char* preemptor, const char* step) {
        return PreemptedWindows::instance().getPreemptingUsingPreemptedWindowCount(m, "sw0", preemptor, step);
    }
    bool parked(const char* m, cmStep* s) {
        UiLink<Step>* c = nullptr;
        cmMachine* mm = machine(m);
        for (Step* x = mm->preemption_recovery_steps_list.next(c); x; x = mm->preemption_recovery_steps_list.next(c))
            if (x == s) return true;
        return false;
    }
};

// A preempted step comes back with its preemptor; m2 is rebuilt at once,
// the step waits on m3's list until m3's startd reports, then m3 is rebuilt
// the same way.
TEST(PreemptRecovery, PreemptedStepGivesItsWindowsAndWaitsForMachinesNotReported) {
    struct Case {
        const char* name;
        const char* config;
        int preemptor_instances;   // -1: no preemptor step; 0: one that takes no windows
        int want_free;             // on each machine, once it is rebuilt
        int want_used;
        bool parked;
    };
    // The preempted step: 3 tasks x 2 windows = 6 on each machine; the
    // preemptor's 2 tasks x 2 = 4 there.
    const Case kCases[] = {
        {"the preemptor needs 4 of 6", "", 2, 2, 4, true},
        {"a preemptor that takes no windows", "", 0, 6, 0, true},
        {"a preemptor that is not known", "", -1, 6, 0, true},
        {"windows are never given back", "PREEMPTION_SUPPORT = NO_ADAPTER\n", 2, 0, 0, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Recovery tc(c.config);
        if (c.preemptor_instances >= 0) tc.again("m1.2", Step::RUNNING, 2, c.preemptor_instances, "");
        tc.again("m1.1", Step::PREEMPTED, 3, 2, "m1.2.0");
        cmStep* victim = tc.step("m1.1.0");
        ASSERT_NE(victim, nullptr);
        EXPECT_EQ(Recovery::free_on("m2"), c.want_free);
        EXPECT_EQ(Recovery::used_on("m2", "m1.2.0", "m1.1.0"), c.want_used);
        EXPECT_EQ(Recovery::free_on("m3"), 0);
        EXPECT_EQ(tc.parked("m3", victim), c.parked);
        EXPECT_FALSE(tc.parked("m2", victim));

        run<StartdInfoInboundTransaction>(20, tc.machine("m3"), startd_report("m3"));
        EXPECT_EQ(Recovery::free_on("m3"), c.want_free);
        EXPECT_EQ(Recovery::used_on("m3", "m1.2.0", "m1.1.0"), c.want_used);
        EXPECT_FALSE(tc.parked("m3", victim));
        EXPECT_EQ(Recovery::free_on("m2"), c.want_free) << "m2 is not rebuilt twice";
    }
}

// A preempting step whose preempted step provides more windows than it has
// gives nothing to the free count; one that provides fewer frees the rest.
TEST(PreemptRecovery, PreemptingStepCountsWhatItsPreemptedStepsProvide) {
    struct Case {
        const char* name;
        int preempting_tasks;   // x 1 window
        int want_free;          // on m2, after the preempted step's own share
    };
    // The preempted step: 5 tasks x 1 window and no known preemptor: it frees 5.
    const Case kCases[] = {
        {"R 3, U 5: nothing more", 3, 5},
        {"R 7, U 5: 2 more", 7, 7},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Recovery tc("");
        tc.again("m1.1", Step::PREEMPTED, 5, 1, "gone.1.0");
        ASSERT_EQ(Recovery::free_on("m2"), 5);
        tc.submitShaped("m1.2", {}, "bob", [&](Step* s) {
            s->state = Step::RUNNING;
            s->dispatch_time = 1000;
            s->waiting_steps.insert("m1.1.0");
            Node* n = s->nodes.at(0);
            n->tasks.at(0)->num_tasks = c.preempting_tasks;
            n->machines.append(new NodeMachineUsage("m2", 1));
            s->machine_names.insert("m2");
            auto* r = new AdapterReq();
            r->name = "sn_all";
            r->subsystem = AdapterReq::US;
            s->adapter_reqs.append(r);
        });
        EXPECT_EQ(Recovery::free_on("m2"), c.want_free);
    }
}

}  // namespace
