// Machine status and daemon lifecycle transactions, step limits: who may send them and what they change.
#include <gtest/gtest.h>

#include <thread>

#include "cm/ProtoExchange.h"
#include "cm/StartdReport.h"
#include "cm/process/cm.h"
#include "job/machine/MachineGroup.h"
#include "job/machine/QxMachine.h"
#include "log/Printer.h"
#include "stream/Element.h"
#include "stream/QxTypes.h"

using proto::ProtoCluster;
using proto::record;
using proto::report;
using proto::run;

namespace {

// A startd's machine record for `name`.
std::vector<uint8_t> machine_record(const char* name, int cpus) {
    // The group instance is written first and the machine after it; the receiver depends on that
    // order.
    return record([&](QxStream& w) {
        QxMachine m;
        m.set_name(name);
        m.cpus = cpus;
        write_machine_group_instance(w, m);
        EXPECT_TRUE(Element::route_encode(w, &m));
    });
}

// A body without any fields, for commands that are told apart by their number and sender alone.
std::vector<uint8_t> empty_record() {
    return record([](QxStream&) {});
}

// Starts a one-step job on `machines` and has it reported running.
cmStep* running(ProtoCluster& tc, std::vector<std::string> machines = {"m2"}) {
    // The step is only dispatched at this point. The schedd on m1 then reports it started, with
    // the matching dispatch time, and the pending work is processed before the state is read.
    cmStep* s = tc.started("m1.1", std::move(machines));
    run<JobStartedCommand>(9, tc.machine("m1"), report("m1.1.0", {s->dispatch_time}));
    tc.process().processPendingWork();
    EXPECT_EQ(s->state, Step::RUNNING);
    return s;
}

}  // namespace

// A report is judged by two names, the machine it comes from and the machine it describes. It is
// taken when both are m2 and leaves m2 alone in the other rows.
TEST(ProtoMachines, StartdReportIsTakenOnlyFromTheStartdThatSpeaksForTheMachine) {
    struct Case {
        const char* name;
        const char* peer;
        const char* about;
        bool taken;
    };
    const Case kCases[] = {
        {"its own startd", "m2", "m2", true},
        {"another machine's startd", "m3", "m2", false},
        {"a machine that is not configured", "m2", "elsewhere", false},
        {"no known peer", nullptr, "m2", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new cluster for each case keeps a report taken in one from changing the machine in the
        // next.
        ProtoCluster tc;
        cmMachine* m2 = tc.machine("m2");
        // Starts at 1 while the report says 7, so the value afterwards tells whether the report
        // was taken.
        m2->cpus = 1;
        ScopedLogCapture cap(D_ALWAYS, 0);
        proto::Answer a = run<StartdInfoInboundTransaction>(20, c.peer ? tc.machine(c.peer) : nullptr,
                                                            machine_record(c.about, 7));
        EXPECT_TRUE(a.bytes.empty()) << "20 is not answered";
        EXPECT_EQ(m2->cpus, c.taken ? 7 : 1);
    }
}

namespace {

// A startd's report of `name` with that memory and swap; `instance` false
// sends a record whose opening instance cannot be read.
std::vector<uint8_t> described(const char* name, int64_t memory, int64_t swap, bool instance = true) {
    // The cpus are fixed at 4, so two reports differ in memory and swap alone, apart from the
    // name.
    return record([&](QxStream& w) {
        QxMachine m;
        m.set_name(name);
        m.cpus = 4;
        m.real_memory = memory;
        m.swap_space = swap;
        if (instance) {
            write_machine_group_instance(w, m);
        } else {
            // A plain string stands where the instance belongs. The machine still follows it, so
            // the opening part is the one thing wrong with the record.
            string junk("no instance");
            EXPECT_TRUE(w.route(junk));
        }
        EXPECT_TRUE(Element::route_encode(w, &m));
    });
}

}  // namespace

// Memory decides which instance a machine belongs to, swap does not: with 1000 of memory each, m2
// and m3 share one in spite of 4096 and 8192 of swap.
TEST(ProtoMachines, StartdReportsFileAlikeMachinesIntoOneInstanceOfTheirGroup) {
    ProtoCluster tc;
    cmMachine* m2 = tc.machine("m2");
    cmMachine* m3 = tc.machine("m3");
    // Each machine sends its own report, as one from another machine's startd would not be taken.
    auto send = [&](cmMachine* m, int64_t memory, int64_t swap) {
        run<StartdInfoInboundTransaction>(20, m, described(m->name().c_str(), memory, swap));
    };
    send(m2, 1000, 4096);
    send(m3, 1000, 8192);
    ASSERT_NE(m2->machine_group_instance, nullptr);
    QxMachineGroup* group = m2->qx_machine_group;
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->name(), "default") << "a machine whose stanza names no group";
    EXPECT_EQ(m3->qx_machine_group, group);
    QxMachineGroupInstance* shared = m2->machine_group_instance;
    EXPECT_EQ(m3->machine_group_instance, shared) << "alike machines share an instance";
    EXPECT_EQ(shared->size(), 2);
    EXPECT_EQ(m3->swap_space, 8192) << "the instance carries the swap";
    // Later checks compare with this number, so they count changes and do not depend on how many
    // instances there are to begin with.
    const int instances = group->instance_count();

    send(m3, 2000, 8192);   // m3's memory changed: a new instance of its own
    ASSERT_NE(m3->machine_group_instance, nullptr);
    EXPECT_NE(m3->machine_group_instance, shared);
    EXPECT_EQ(m2->machine_group_instance, shared);
    EXPECT_EQ(shared->size(), 1);
    EXPECT_EQ(group->instance_count(), instances + 1);
    // The name is copied while the instance still exists. After the next report the pointer
    // `shared` must not be used, since its last machine has left.
    const string left = shared->name;

    send(m2, 2000, 4096);   // m2 joins m3; the instance it leaves is empty and goes
    EXPECT_EQ(m2->machine_group_instance, m3->machine_group_instance);
    EXPECT_EQ(m2->machine_group_instance->size(), 2);
    EXPECT_EQ(group->instance_count(), instances);
    QxMachineGroupInstance* gone = group->find_machine_group_instance(left);
    EXPECT_EQ(gone, nullptr) << left.c_str();
    // A successful find gives the caller a reference of its own, which has to be released.
    if (gone) gone->rel_ref("test");

    send(m2, 2000, 1024);   // only the swap changed: the machine stays
    EXPECT_EQ(m2->machine_group_instance, m3->machine_group_instance);
    EXPECT_EQ(m2->swap_space, 1024);
}

// Alike machines whose reports arrive at the same moment still share one instance.
TEST(ProtoMachines, AlikeMachinesReportingAtOnceShareOneInstance) {
    // Forty rounds give the four threads many chances to meet. Finding an instance and creating
    // one must act as a single step, or two threads could each create their own.
    ProtoCluster tc;
    const std::vector<cmMachine*> ms = {tc.machine("m1"), tc.machine("m2"), tc.machine("m3"), tc.machine("m4")};
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const int64_t memory = 1000 + round;   // a change every round: each machine leaves and joins
        // The records are built before any thread starts, so the threads do nothing but deliver
        // them.
        std::vector<std::vector<uint8_t>> records;
        for (cmMachine* m : ms) records.push_back(described(m->name().c_str(), memory, 4096));
        std::vector<std::thread> reporters;
        for (size_t k = 0; k < ms.size(); ++k)
            reporters.emplace_back([&, k] { run<StartdInfoInboundTransaction>(20, ms[k], records[k]); });
        // All reporters must have finished before the machines are read below without a lock.
        for (std::thread& t : reporters) t.join();
        ASSERT_NE(ms[0]->machine_group_instance, nullptr);
        for (cmMachine* m : ms) EXPECT_EQ(m->machine_group_instance, ms[0]->machine_group_instance) << m->name().c_str();
        // A count of 1 also shows that the instance of the round before is gone, since all four
        // machines left it.
        EXPECT_EQ(ms[0]->qx_machine_group->instance_count(), 1);
    }
}

// Both machines report the same values, so the group is the only thing that can keep them apart.
// The added stanza puts m3 into "compute", while m2 stays in "default".
TEST(ProtoMachines, MachinesOfDifferentGroupsNeverShareAnInstance) {
    ProtoCluster tc("", "\ncompute: type = machine_group\n    machine_list = m3\n");
    cmMachine* m2 = tc.machine("m2");
    cmMachine* m3 = tc.machine("m3");
    for (cmMachine* m : {m2, m3}) run<StartdInfoInboundTransaction>(20, m, described(m->name().c_str(), 1000, 0));
    ASSERT_NE(m3->qx_machine_group, nullptr);
    EXPECT_EQ(m3->qx_machine_group->name(), "compute") << "the group its stanza's machine group names";
    ASSERT_NE(m2->qx_machine_group, nullptr);
    EXPECT_EQ(m2->qx_machine_group->name(), "default");
    ASSERT_NE(m3->machine_group_instance, nullptr);
    EXPECT_NE(m2->machine_group_instance, m3->machine_group_instance);
    EXPECT_EQ(m3->machine_group_instance->size(), 1);
}

TEST(ProtoMachines, ReportWhoseInstanceCannotBeReadIsDropped) {
    ProtoCluster tc;
    cmMachine* m2 = tc.machine("m2");
    // Both values are set so that a report that was taken would show: memory would go from 10 to
    // 1000, and the cleared flag could come back.
    m2->real_memory = 10;
    m2->clearFlag(cmMachine::STARTD_AVAIL);
    ScopedLogCapture cap(D_ALWAYS, 0);
    run<StartdInfoInboundTransaction>(20, m2, described("m2", 1000, 4096, false));
    EXPECT_EQ(m2->real_memory, 10) << "nothing of the report is taken";
    EXPECT_EQ(m2->machine_group_instance, nullptr);
    EXPECT_FALSE(m2->flagSet(cmMachine::STARTD_AVAIL));
    EXPECT_NE(cap.text().find("Cannot receive QxMachineGroupInstance update info from startd at m2"),
              std::string::npos)
        << cap.text();
}

// The steps build on each other: m1 is reset, shut down and then fenced, and the flag left by one
// command is the starting point of the next.
TEST(ProtoMachines, ScheddLifecycleAndStartdShutdown) {
    ProtoCluster tc;
    cmMachine* m1 = tc.machine("m1");
    cmMachine* m2 = tc.machine("m2");
    // The flags are cleared first, so that SCHEDD_UP can only be set again by the reset.
    m1->clearFlag(cmMachine::SCHEDD_UP | cmMachine::SEND_ALL_ACTIVE);

    run<ScheddResetCommand>(22, m2, empty_record());
    EXPECT_EQ(TestCluster::sent_count(25), 0) << "a machine that runs no schedd is not reset";

    run<ScheddResetCommand>(22, m1, empty_record());
    EXPECT_TRUE(m1->flagSet(cmMachine::SCHEDD_UP));
    EXPECT_EQ(TestCluster::sent_count(25), 1);
    EXPECT_EQ(TestCluster::sent_count(118), 1);

    run<ScheddShutdownCommand>(24, m1, empty_record());
    EXPECT_FALSE(m1->flagSet(cmMachine::SCHEDD_UP));

    // SCHEDD_UP is still off after the shutdown, so finding it off again shows that the fenced
    // reset had no effect.
    m1->fenced = 1;
    run<ScheddResetCommand>(22, m1, empty_record());
    EXPECT_FALSE(m1->flagSet(cmMachine::SCHEDD_UP)) << "a fenced schedd's reset is discarded";

    // Without the flag set beforehand, the check after the shutdown would prove nothing.
    ASSERT_TRUE(m2->flagSet(cmMachine::STARTD_AVAIL));
    run<StartdShutdownCommand>(27, m2, empty_record());
    EXPECT_FALSE(m2->flagSet(cmMachine::STARTD_AVAIL));
    EXPECT_STREQ(m2->startd_state().c_str(), "Down");
}

TEST(ProtoMachines, HeartbeatSkipsMachinesItDoesNotKnow) {
    ProtoCluster tc;
    std::vector<uint8_t> body = record([](QxStream& w) {
        // The body is a count followed by that many pairs of a name and a machine.
        int count = 2;
        EXPECT_TRUE(w.route(count));
        // The unknown name comes first on purpose: its machine must still be read from the stream,
        // or the entry for m2 would be read from the wrong place.
        for (const char* name : {"nowhere", "m2"}) {
            string n(name);
            EXPECT_TRUE(w.route(n));
            QxMachine m;
            m.set_name(name);
            EXPECT_TRUE(Element::route_encode(w, &m));
        }
    });
    ScopedLogCapture cap(D_ALWAYS, 0);
    // The answer is 1 although one of the two machines is unknown.
    EXPECT_EQ(run<HeartbeatStatusInboundTransaction>(206, tc.machine("m1"), body).first(), 1);
    EXPECT_NE(cap.text().find("Machine nowhere is not known"), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find("Routed machine context for m2"), std::string::npos) << cap.text();
}

TEST(ProtoMachines, CleanMachSendsOneMachineDownPerStepWithItsDownMachines) {
    ProtoCluster tc;
    // The step runs on both machines that are about to go down, which makes it possible to tell
    // one message per step from one per machine.
    cmStep* s = running(tc, {"m2", "m3"});
    std::vector<uint8_t> body = record([](QxStream& w) {
        Vector<string> names(0, 5);
        names.insert(string("m2"));
        names.insert(string("nowhere"));
        names.insert(string("m3"));
        Element* e = Element::allocate_array(QX_STRING, names);
        EXPECT_TRUE(Element::route_encode(w, e));
        e->deallocate();
    });
    run<CleanMachCommand>(21, tc.machine("m1"), body);
    // Three names go in and one message comes out. It lists m2 and m3 in the order given and
    // leaves out the unknown name.
    std::vector<OutboundTransAction*> downs = ProtoCluster::sent_of(2);
    ASSERT_EQ(downs.size(), 1u);
    auto* d = static_cast<MachineDownCommand*>(downs[0]);
    ASSERT_EQ(d->names.size(), 2);
    EXPECT_STREQ(d->names[0].c_str(), "m2");
    EXPECT_STREQ(d->names[1].c_str(), "m3");
    EXPECT_EQ(s->down_machines.size(), 0) << "emptied once the schedd is told";
    EXPECT_FALSE(tc.machine("m2")->flagSet(cmMachine::STARTD_AVAIL));
}

// The limit reaches the startd of the step's first machine, and only from a
// startd that speaks for that machine about a step that runs.
TEST(ProtoMachines, StepLimitIsPassedOnOnlyForARunningStepFromItsStartd) {
    struct Case {
        const char* name;
        const char* peer;
        const char* step;
        bool run_it;
        int limit_type;
        int answer;
    };
    // An order is expected where the answer is 1. The rows with 0 each break one condition: the
    // sender, the step's state or the step's id.
    const Case kCases[] = {
        {"soft limit from its startd", "m2", "m1.1.0", true, 1, 1},
        {"hard limit from its startd", "m2", "m1.1.0", true, 2, 1},
        {"another startd", "m3", "m1.1.0", true, 1, 0},
        {"a step that never ran", "m2", "m1.1.0", false, 1, 0},
        {"an unknown step", "m2", "m1.7.0", true, 1, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ProtoCluster tc;
        cmStep* s = nullptr;
        if (c.run_it) {
            s = running(tc);
        } else {
            // The step is submitted for m2 but never started, so the sender is right and the state
            // is not.
            StepSpec spec;
            spec.machines = {"m2"};
            tc.submit("m1.1", {spec});
            s = tc.step("m1.1.0");
        }
        ScopedLogCapture cap(D_ALWAYS, 0);
        proto::Answer a = run<StepLimitInboundTransaction>(90, tc.machine(c.peer), report(c.step, {c.limit_type}));
        EXPECT_EQ(a.first(), c.answer);
        // The order to the startd has the same number, 90, as the report that came in.
        std::vector<OutboundTransAction*> orders = ProtoCluster::sent_of(90);
        // The answer doubles as the number of orders, 0 or 1. It is an ASSERT because orders[0] is
        // read next.
        ASSERT_EQ(orders.size(), static_cast<size_t>(c.answer));
        if (c.answer) {
            auto* o = static_cast<StepLimitOutboundTransaction*>(orders[0]);
            // The numbers differ on the two sides: limit type 2, hard, goes out as kind 2, and
            // type 1, soft, as kind 3. Only the soft one sets soft_limit_sent.
            EXPECT_EQ(o->kind, c.limit_type == 2 ? 2 : 3);
            EXPECT_EQ(s->soft_limit_sent, c.limit_type == 2 ? 0 : 1);
        }
    }
}
