// Negotiator machine: a new machine, schedd resets by protocol version, bookings by requirements, availability.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "MachineFixture.h"
#include "cm/ServicesScope.h"
#include "cm/scheduler/SchedulingServices.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/RunClassRec.h"
#include "stream/TransAction.h"

using namespace machine_fixture;

namespace {

// ---- a new machine ------------------------------------------------------------------

TEST(MachineState, NewMachineIsDownAndNumbered) {
    cmMachine* a = makeMachine("first");
    cmMachine* b = makeMachine("second");
    // Indexes are handed out one after another as machines are made. Steps use them as positions
    // in their bit vectors, so two machines must not share one.
    EXPECT_EQ(b->machine_index, a->machine_index + 1);
    // A machine counts as down until its startd reports.
    EXPECT_EQ(a->startd_state(), string("Down"));
    EXPECT_EQ(a->schedd_state, 7);
    EXPECT_EQ(static_cast<unsigned>(a->flags), 0x100u);
    EXPECT_EQ(a->down_count, 0);
    EXPECT_EQ(a->pcore_sibling_count, -1);
    EXPECT_EQ(a->running_steps.count() + a->pending_steps.count() + a->machine_steps.count(), 0);
    // The caller owns the returned vector, and gets one to delete even when there are no
    // reservations.
    Vector<string>* ids = a->build_reservation_list();
    EXPECT_EQ(ids->size(), 0);
    delete ids;
    a->rel_ref("machine_fixture");
    b->rel_ref("machine_fixture");
}

// ---- schedd resets: what is queued, in which order ---------------------------------

std::mutex g_queued_mu;
// Transaction numbers in the order they were queued. It is global because the machine makes its
// queues through a plain function, which cannot carry a pointer to a test's own vector.
std::vector<int> g_queued;

// Stands in for a sending queue: it notes the transaction's number and sends nothing, so
// schedd_reset can run without a schedd.
class RecordingQueue : public MachineQueue {
public:
    using MachineQueue::MachineQueue;
    int enQueue(OutboundTransAction* t) override {
        std::lock_guard<std::mutex> g(g_queued_mu);
        g_queued.push_back(t->transactionNumber());
        return 0;   // taken nowhere: the caller keeps its reference
    }
    int pending() override { return 0; }
    void shutdown() override {}
};

MachineQueue* recordingQueue(Machine* m, DaemonKind d) { return new RecordingQueue(m, d); }

// Checks both sides of the two version limits, 132 against 133 and 89 against 90, and then the
// effect of a send-all that is already running.
TEST(MachineState, ScheddResetQueuesByProtocolVersion) {
    struct Case {
        const char* name;
        int version;
        int number;
        bool send_all_active;
        std::vector<int> queued;
    };
    // Number 25 is the send-all and 131 carries the reservations. From 133 up 131 leads, from 90
    // to 132 it comes last, and below 90 it is left out. With a send-all active 25 is dropped, and
    // the older schedd loses 118 as well. A reset with number 180 queues its own pair and no 131.
    const Case kCases[] = {
        {"version 133 and up: reservations first", 133, 22, false, {131, 25, 118}},
        {"versions 90 to 132: reservations last", 132, 22, false, {25, 118, 131}},
        {"version 90", 90, 22, false, {25, 118, 131}},
        {"back level: no reservations", 89, 22, false, {25, 118}},
        {"remote reset", 133, 180, false, {181, 182}},
        {"send-all already active, new schedd", 140, 22, true, {131, 118}},
        {"send-all already active, old schedd", 100, 22, true, {131}},
    };
    // Set before the machines are made, so their queues are recording ones.
    Machine::set_queue_factory(recordingQueue);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cmMachine* m = makeMachine("schedd");
        m->setVersion(c.version);
        if (c.send_all_active) m->setFlag(cmMachine::SEND_ALL_ACTIVE);
        g_queued.clear();
        m->schedd_reset(c.number);
        EXPECT_EQ(g_queued, c.queued);
        EXPECT_TRUE(m->flagSet(cmMachine::SCHEDD_UP));
        EXPECT_TRUE(m->flagSet(cmMachine::SEND_ALL_ACTIVE));
        // A new machine starts with schedd_state 7; the reset brings it to 0.
        EXPECT_EQ(m->schedd_state, 0);
        // A second reset while the send-all runs queues no second send-all.
        g_queued.clear();
        // The first reset left SEND_ALL_ACTIVE on, so this one runs with a send-all under way in
        // every case, including those that began without it.
        m->schedd_reset(c.number);
        for (int n : g_queued) EXPECT_TRUE(n != 25 && n != 181) << n;
        m->shutdownQueues();
        m->rel_ref("machine_fixture");
    }
    // The factory belongs to the class, not to a machine, so it would otherwise stay in force for
    // later tests.
    Machine::set_queue_factory(nullptr);
}

TEST(MachineState, CheckScheddClearsTheExchangeOfADownSchedd) {
    cmMachine* m = makeMachine("s");
    m->setFlag(cmMachine::SEND_ALL_ACTIVE);
    EXPECT_EQ(m->check_schedd(), 0);
    // A schedd that is down cannot finish the exchange. If the flag stayed on, the next
    // schedd_reset would take the send-all as still running and skip it.
    EXPECT_FALSE(m->flagSet(cmMachine::SEND_ALL_ACTIVE));
    m->setFlag(cmMachine::SCHEDD_UP | cmMachine::SEND_ALL_ACTIVE);
    EXPECT_EQ(m->check_schedd(), 1);
    EXPECT_TRUE(m->flagSet(cmMachine::SEND_ALL_ACTIVE));
    m->rel_ref("machine_fixture");
}

// ---- booking by requirements ------------------------------------------------------

// The scheduler's calls with the test's idle-machine count.
struct CountedIdle : SchedulerServices {
    // Does not own the count; it points to the idle member of the Booking that installs it.
    explicit CountedIdle(ResourceAmount<int>* idle) : idle_(idle) {}
    ResourceAmount<int>* idle_machines() override { return idle_; }
    ResourceAmount<int>* idle_;
};

// A machine with four starters and two data-staging starters, one ordinary class with three
// initiators on it, and an idle count of one. Tests set requirements with require(), book them,
// and read the amounts.
struct Booking {
    Booking() : vs({0, 1, 2}, 0, 2), idle(ResourceAmount<int>::AMOUNT_AVAILABLE), ordinary("small"),
                dstg("data_stage") {
        m = makeMachine("exec");
        m->max_starters = 4;
        m->dstg_max_starters = 2;
        idle.setReal(1, 2);
        counted.emplace([this](Services& s) { s.scheduling = std::make_unique<CountedIdle>(&idle); });
        // Taken last in the constructor and kept for the life of the object, so tests call the
        // booking methods without locking.
        held.emplace(m->lock(), "Booking");   // the booking runs under the machine's lock
        rc = m->get_runclass(&ordinary);
        rc->max_initiators = 3;
        ordinary.num_node_avail.setReal(1, 2);
        ordinary.num_init_avail.setReal(3, 2);
    }
    ~Booking() {
        // The lock must be released before the machine's reference: members are destroyed only
        // after this body, and by then the guard could refer to a machine that is gone. The
        // services scope ends here too, while idle still exists.
        held.reset();
        counted.reset();
        m->rel_ref("machine_fixture");
    }
    void require(int steps, int tasks, int dstg_tasks, int run_class_tasks) {
        // Old requirements are cleared first, so a second require() replaces the first instead of
        // adding to it. steps_scheduled and reservation_use are not touched here.
        for (ResourceAmount<int>* a : {&m->steps_running, &m->tasks_running, &m->dstg_tasks_running, &m->exclusive_use,
                                       &rc->count})
            a->resetRequirement();
        m->steps_running.increaseRequirement(steps);
        m->tasks_running.increaseRequirement(tasks);
        m->dstg_tasks_running.increaseRequirement(dstg_tasks);
        rc->count.increaseRequirement(run_class_tasks);
    }
    // A negative space means the real amount; otherwise the amount in that virtual space.
    int idleAt(int space) { return space < 0 ? idle.getReal() : idle.getVirtual(space); }

    // Members are built in the order they are declared. The virtual spaces come first so that they
    // exist before the amounts below and outlast them.
    ScopedVirtualSpaces vs;
    ResourceAmount<int> idle;
    ClassRec ordinary;
    ClassRec dstg;
    cmMachine* m;
    RunClassRec* rc;
    // Optional, because it can be filled only once the machine and idle are set up, and must be
    // ended before the machine is released.
    std::optional<ServicesScope> counted;
    std::optional<WriteGuard> held;
};

TEST(MachineBooking, IdleMachinesFollowTheFirstAndLastTask) {
    struct Case {
        const char* name;
        int tasks, dstg_tasks;
        int idle_real, idle_v0;   // after one real booking
        int idle_after_second;    // real, after a second step of one task
    };
    // The idle count drops when tasks_running leaves zero, not with each task. In the third case
    // the second step takes the tasks from 1 to 2 and idle stays 0 instead of falling to -1.
    // Data-staging tasks have their own counter, so they leave the machine idle.
    const Case kCases[] = {
        {"nothing required changes nothing", 0, 0, 1, 1, 0},
        {"a negative requirement books nothing", -2, 0, 1, 1, 0},
        {"the first task makes the machine busy", 1, 0, 0, 0, 0},
        {"data-staging tasks leave it idle", 0, 2, 1, 1, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Booking b;
        b.require(1, c.tasks, c.dstg_tasks, 0);
        b.m->decreaseRealResourcesByRequirements(cmMachine::CM_EXEC_MACHINE);
        EXPECT_EQ(b.idleAt(-1), c.idle_real);
        // A real booking shows in the virtual spaces as well, here checked at the first and last.
        EXPECT_EQ(b.idleAt(0), c.idle_v0);
        EXPECT_EQ(b.idleAt(2), c.idle_v0);
        EXPECT_EQ(b.m->tasks_running.getReal(), c.tasks > 0 ? c.tasks : 0);
        b.require(1, 1, 0, 0);
        b.m->decreaseRealResourcesByRequirements(cmMachine::CM_EXEC_MACHINE);
        EXPECT_EQ(b.idleAt(-1), c.idle_after_second);
    }
}

TEST(MachineBooking, GivingBackTheLastTaskOfASpace) {
    Booking b;
    b.require(1, 2, 0, 0);
    // Limits the virtual booking to spaces 1 and 2, so space 0 must keep its idle machine.
    b.vs.setRange(1, 2);
    b.m->decreaseVirtualResourcesByRequirements(cmMachine::CM_EXEC_MACHINE);
    EXPECT_EQ(b.idleAt(0), 1);
    EXPECT_EQ(b.idleAt(1), 0);
    // Two tasks are booked but the requirement is now one, so each of the two calls below gives
    // back one task: 2 to 1, then 1 to 0. Only the second makes the machine idle again.
    b.require(1, 1, 0, 0);
    b.m->increaseVirtualResourcesByRequirements(cmMachine::CM_EXEC_MACHINE);
    EXPECT_EQ(b.idleAt(1), 0) << "one task remains";
    b.m->increaseVirtualResourcesByRequirements(cmMachine::CM_EXEC_MACHINE);
    EXPECT_EQ(b.idleAt(1), 1);
    EXPECT_EQ(b.idleAt(2), 1);
}

TEST(MachineBooking, RunClassAvailability) {
    struct Case {
        const char* name;
        int tasks;
        int node_avail, init_avail;   // real, after the booking
    };
    // Three tasks leave 3 - 3 = 0 initiators, so the class also loses the machine from its node
    // count. Two tasks leave 3 - 2 = 1 initiator and the machine still counts. The four starters
    // do not limit either case.
    const Case kCases[] = {
        {"3 free initiators to none", 3, 0, 0},
        {"3 free initiators to one", 2, 1, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Booking b;
        b.require(1, c.tasks, 0, c.tasks);
        b.m->decreaseRealResourcesByRequirements(cmMachine::CM_EXEC_MACHINE);
        EXPECT_EQ(b.ordinary.num_node_avail.getReal(), c.node_avail);
        EXPECT_EQ(b.ordinary.num_init_avail.getReal(), c.init_avail);
        EXPECT_EQ(b.ordinary.num_init_avail.getVirtual(2), c.init_avail);
        EXPECT_EQ(b.rc->count.getReal(), c.tasks);
    }
}

TEST(MachineBooking, MachineStartersBoundEveryOrdinaryRunClass) {
    Booking b;
    // With three starters, two taken leave one, fewer than the three free initiators of "other".
    // The fixture's four would leave two.
    b.m->max_starters = 3;
    ClassRec other("other");
    RunClassRec* orc = b.m->get_runclass(&other);
    orc->max_initiators = 3;
    other.num_init_avail.setReal(3, 2);
    // A step of "small" takes two starters: "other" now has one usable initiator.
    b.require(1, 2, 0, 2);
    b.m->decreaseRealResourcesByRequirements(cmMachine::CM_EXEC_MACHINE);
    EXPECT_EQ(other.num_init_avail.getReal(), 1);
}

TEST(MachineBooking, KindsAndLoweringRequirements) {
    Booking b;
    b.m->exclusive_use.resetRequirement();
    b.m->reservation_use.resetRequirement();
    // Lowering a requirement that is already zero must leave it at zero rather than make it
    // negative, for the exclusive use here and the reservation use below.
    b.m->decreaseRequirementsOnResources(cmMachine::CM_EXEC_MACHINE, nullptr, 0, 1, nullptr, 0);
    EXPECT_EQ(b.m->exclusive_use.getAmountRequirement(), 0);
    b.m->decreaseRequirementsOnResources(cmMachine::CM_RESERVED_MACHINE, nullptr, 0, 0, nullptr, 0);
    EXPECT_EQ(b.m->reservation_use.getAmountRequirement(), 0);

    // These two requirements are set by hand because require() leaves them out.
    b.m->steps_scheduled.resetRequirement();
    b.m->steps_scheduled.increaseRequirement(1);
    b.m->reservation_use.increaseRequirement(1);
    b.require(1, 1, 0, 0);
    b.m->decreaseRealResourcesByRequirements(cmMachine::CM_SCHEDD_MACHINE);
    EXPECT_EQ(b.m->steps_scheduled.getReal(), 1);
    EXPECT_EQ(b.m->tasks_running.getReal(), 0) << "a schedd booking books its one counter";
    b.m->decreaseRealResourcesByRequirements(cmMachine::CM_RESERVED_MACHINE);
    EXPECT_EQ(b.m->reservation_use.getReal(), 1);
    b.m->decreaseRealResourcesByRequirements(static_cast<cmMachine::_cm_machine_type>(7));
    // No booking above was made as CM_EXEC_MACHINE, so the step that require() asked for has not
    // been booked.
    EXPECT_EQ(b.m->steps_running.getReal(), 0);
}

// ---- availability for the server list ---------------------------------------------

TEST(MachineState, ServerListAvailability) {
    struct Case {
        const char* name;
        int max_starters;
        bool verified;
        const char* start;
        int expect;
    };
    // All conditions must hold together. A START that cannot be evaluated counts as false, so a
    // mistake in the expression keeps work away from the machine.
    const Case kCases[] = {
        {"START true", 2, true, "T", 1},
        {"START false", 2, true, "F", 0},
        {"no starters whatever START says", 0, true, "T", 0},
        {"not verified", 2, false, "T", 0},
        {"START cannot be evaluated", 2, true, "(NoSuchVariable > 1)", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cmMachine* m = makeMachine("avail");
        m->runpolicy = new QxRunpolicy;
        m->runpolicy->start_expr = c.start;
        m->max_starters = c.max_starters;
        // A made machine starts with NOT_VERIFIED on, so the "not verified" case simply leaves it
        // there.
        if (c.verified) m->clearFlag(cmMachine::NOT_VERIFIED);
        EXPECT_EQ(m->check_server_avail(), c.expect);
        m->rel_ref("machine_fixture");
    }
}

TEST(MachineState, StateTextsAndStartText) {
    cmMachine* m = makeMachine("st");
    for (const char* s : {"Idle", "Running", "Busy"}) {
        m->set_startd_state(s);
        EXPECT_EQ(m->check_state_avail(), 1) << s;
    }
    for (const char* s : {"Down", "Drain", "Suspend"}) {
        m->set_startd_state(s);
        EXPECT_EQ(m->check_state_avail(), 0) << s;
    }
    m->runpolicy = new QxRunpolicy;
    m->runpolicy->start_expr = "(LoadAvg < 2)";
    // The first call builds the text and keeps it. A changed expression does not refresh it; an
    // empty one is noticed and gives an empty text.
    const string first = m->getSTARTExpr();
    EXPECT_FALSE(first.empty());
    m->runpolicy->start_expr = "(LoadAvg < 5)";
    EXPECT_EQ(m->getSTARTExpr(), first) << "kept while the expression exists";
    m->runpolicy->start_expr = "";
    EXPECT_TRUE(m->getSTARTExpr().empty());
    m->rel_ref("machine_fixture");
}

TEST(MachineState, ContextChangesAndHeartbeat) {
    cmMachine* m = makeMachine("ctx");
    struct Case {
        const char* name;
        int64_t swap;
        int expect;
    };
    // The growth must exceed 5120 to count. From 10000, a swap space of 15120 gives 0 and 15121
    // gives 1. Shrinking to 1000 is a larger step but still gives 0.
    const Case kCases[] = {{"swap grows by 5120", 5120, 0}, {"swap grows by 5121", 5121, 1}, {"swap shrinks", -9000, 0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Starting values are set anew in each round, so no case depends on the one before.
        m->last_swap_space = 10000;
        m->swap_space = 10000 + c.swap;
        m->loadavg_adjustments = 0;
        MachineWriteGuard g(m, "test");
        EXPECT_EQ(m->update_from_context(0), c.expect);
    }
    m->setMachineHeartbeatStatusValue(HB_ALIVE);
    EXPECT_EQ(m->evalMachineStatus(), cmMachine::AVAIL_CHANGE);
    EXPECT_TRUE(m->flagSet(cmMachine::STARTD_AVAIL));
    // The status reports a change, not a state: the same heartbeat a second time gives NO_CHANGE.
    EXPECT_EQ(m->evalMachineStatus(), cmMachine::NO_CHANGE);
    m->setMachineHeartbeatStatusValue(HB_DEAD);
    m->adapter_state_changed = 1;
    // Two things changed at once, the heartbeat and the adapters. The adapter change is the one
    // returned, yet the availability flag is still cleared, so a caller cannot conclude from
    // ADAPTER_CHANGE that availability stayed the same.
    EXPECT_EQ(m->evalMachineStatus(), cmMachine::ADAPTER_CHANGE);
    EXPECT_FALSE(m->flagSet(cmMachine::STARTD_AVAIL));
    m->rel_ref("machine_fixture");
}

}  // namespace
