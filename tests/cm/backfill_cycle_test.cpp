// The edges of a backfill cycle: its preparation, the picture of what is free now, immediate steps, reserved machines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/BackfillFixture.h"
#include "cm/base/QueueGuards.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/steps/cmStep.h"
#include "cm/MachineHeld.h"
#include "thread/LockGuard.h"

using backfill_fixture::BackfillCluster;

namespace {
void rules(ClassRec* c, const std::vector<std::pair<const char*, ClassRec*>>& entries) {
    delete c->preempt_class;
    c->preempt_class = new PreemptClassRec;
    for (const auto& [name, target] : entries) {
        c->preempt_class->names.insert(string(name));
        c->preempt_class->classes.insert(target);
    }
}
}  // namespace

// The steps in the cycle's order are s1, s2, ...: a later step whose class
// may preempt an earlier one's makes the earlier one depend on it, in the
// cycle it is queued in only.
TEST(BackfillPreparation, PreemptDependenciesFollowTheCycleOrder) {
    struct Case {
        const char* name;
        int ruled;                   // the step whose class gets the rule (1-based)
        int named;                   // the step whose class it names; 0: "allclasses"
        std::vector<bool> flagged;   // preempt_dependency of s1 .. s5
    };
    const Case kCases[] = {
        {"a later class names an earlier one", 2, 1, {true, false, false, false, false}},
        {"an earlier class names a later one", 1, 2, {false, false, false, false, false}},
        {"allclasses at position 5 flags 1 to 4", 5, 0, {true, true, true, true, false}},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        BackfillCluster c;
        for (int i = 0; i < 5; ++i) c.idle("j" + std::to_string(i), 1);
        std::vector<Ref<cmStep>> order = stepsOf(c.process().globalwaitpath);
        ASSERT_EQ(order.size(), 5u);
        // Each step its own class, so a rule names one step.
        std::vector<ClassRec*> own;
        for (const Ref<cmStep>& s : order) own.push_back(s->class_rec);
        for (int i = 0; i < 5; ++i) {
            std::string name = "c" + std::to_string(i);
            WriteGuard cp(c.process().classpath.lock, "test");
            order[i]->class_rec = c.process().classpath.do_get(const_cast<char*>(name.c_str()));
            ASSERT_NE(order[i]->class_rec, nullptr);
        }
        ClassRec* target = k.named ? order[k.named - 1]->class_rec : nullptr;
        rules(order[k.ruled - 1]->class_rec, {{k.named ? target->className() : "allclasses", target}});
        c.plan.initializeStepPreemptDependencies();
        std::vector<bool> got;
        for (const Ref<cmStep>& s : order) got.push_back(s->preempt_dependency);
        EXPECT_EQ(got, k.flagged);
        // Once the preemptor has left, the next cycle flags nothing.
        ClassRec* ruled = order[k.ruled - 1]->class_rec;
        delete ruled->preempt_class;
        ruled->preempt_class = nullptr;
        c.plan.initializeStepPreemptDependencies();
        for (const Ref<cmStep>& s : order) EXPECT_FALSE(s->preempt_dependency) << s->id.c_str();
        for (size_t i = 0; i < order.size(); ++i) {
            delete order[i]->class_rec->preempt_class;
            order[i]->class_rec->preempt_class = nullptr;
            order[i]->class_rec = own[i];
        }
    }
}

TEST(BackfillPreparation, LongestWallClockAndDeadline) {
    BackfillCluster c;
    c.plan.computeLongestWallClockLimit();
    EXPECT_EQ(c.plan.longestWallClockLimit(), 0) << "empty queues";
    c.idle("a", 1, 100);
    c.idle("b", 1, 500);
    c.plan.computeLongestWallClockLimit();
    EXPECT_EQ(c.plan.longestWallClockLimit(), 505);
    EXPECT_EQ(c.plan.do_dispatching_time_is_up(0, "global wait"), 0) << "no deadline";
    EXPECT_EQ(c.plan.do_dispatching_time_is_up(c.now + 3600, "global wait"), 0);
    EXPECT_EQ(c.plan.do_dispatching_time_is_up(c.now - 10, "global wait"), 1);
}

// A coscheduled job is represented by its first step, and only when all
// its steps wait in the queue being dispatched.
TEST(BackfillPreparation, CoscheduleRepresentative) {
    BackfillCluster c;
    std::vector<cmStep*> job = c.idle("co", 1, 3600, 2, SV_COSCHEDULE);
    EXPECT_FALSE(c.plan.isStepPrimaryCoSchedule(job[0], c.process().systempreemptedpath));
    string m;
    job[0]->getMessages(m);
    EXPECT_NE(std::string(m.c_str()).find("is not in the same queue"), std::string::npos) << m.c_str();
    job[1]->coschedule_mark = false;
    EXPECT_TRUE(c.plan.isStepPrimaryCoSchedule(job[0], c.process().globalwaitpath));
    EXPECT_TRUE(job[1]->coschedule_mark) << "the partner is passed over in this cycle";
    EXPECT_FALSE(c.plan.isStepPrimaryCoSchedule(job[1], c.process().globalwaitpath));
}

// What initializeResources finds free: the class "small" has 4 initiators
// on each of m1..m4, r1 runs one task on m1.
TEST(BackfillPreparation, CycleResourcesPerClass) {
    struct Case {
        const char* name;
        int m1_class_slots;     // run class "small" initiators on m1
        bool r1_gone_in_v0;     // r1 already given back in V0
        int init_real, init_v0;
        int nodes_real, nodes_v0;
        int idle_real, idle_v0;
    };
    const Case kCases[] = {
        {"one task running on m1", 4, false, 15, 15, 4, 4, 3, 3},
        {"class slots below the machine's free initiators", 2, false, 13, 13, 4, 4, 3, 3},
        {"a class with no headroom on m1", 1, false, 12, 12, 3, 3, 3, 3},
        {"idle in V0 only", 4, true, 15, 16, 4, 4, 3, 4},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        BackfillCluster c;
        cmStep* r1 = c.running("r1", {"m1"}, 600);
        cmMachine* m1 = c.machine("m1");
        RunClassRec* rc = machine_held::runclass(m1, r1->class_rec);
        rc->max_initiators = k.m1_class_slots;
        if (k.r1_gone_in_v0) {
            m1->steps_running.decreaseVirtual(1, 0, 0);
            m1->tasks_running.decreaseVirtual(1, 0, 0);
            rc->count.decreaseVirtual(1, 0, 0);
        }
        int free_init = -1, free_dstg = -1;
        c.plan.initializeResources(c.now, free_init, free_dstg, 1, true);
        ClassRec* small = r1->class_rec;
        EXPECT_EQ(small->num_init_avail.getReal(), k.init_real);
        EXPECT_EQ(small->num_init_avail.getVirtual(0), k.init_v0);
        EXPECT_EQ(small->num_node_avail.getReal(), k.nodes_real);
        EXPECT_EQ(small->num_node_avail.getVirtual(0), k.nodes_v0);
        ResourceAmount<int>& idle = c.process().scheduler->idle_machines;
        EXPECT_EQ(idle.getReal(), k.idle_real);
        EXPECT_EQ(idle.getVirtual(0), k.idle_v0);
        EXPECT_EQ(free_init, 4);
        EXPECT_EQ(free_dstg, 0);
        EXPECT_EQ(virtual_spaces().count, 1);
    }
}

// An immediate step that the cycle did not start is not kept waiting: its
// schedd hears transaction 65 and the step ends in state 13.
TEST(BackfillCycleEdges, ImmediateStepsThatDidNotStart) {
    struct Case {
        const char* name;
        bool examined;       // the cycle began after the step arrived
        bool has_machines;   // its start is under way
        const char* earlier_message;
        bool reported;
        bool kept;
        const char* message_part;
    };
    const Case kCases[] = {
        {"arrived during the cycle", false, false, "", false, true, ""},
        {"examined and not started", true, false, "", true, false, "was not considered to be run"},
        {"examined, with its own message", true, false, "Earlier text.\n", true, false, "Earlier text."},
        {"its start is under way", true, true, "", false, false, ""},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        BackfillCluster c("BACKFILL");
        StepSpec spec;
        spec.flags = Step::IMMEDIATE;
        c.submit("imm", {spec});
        cmStep* s = c.step("imm.0");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(c.process().immediate_steps_list.size(), 1u);
        if (k.examined) c.plan.initializeStepJustArrived();
        if (k.has_machines) {
            s->run_mach[0] = c.machine("m2");
            s->run_mach_count = 1;
        }
        if (*k.earlier_message) s->messages(string(k.earlier_message));
        const int before = TestCluster::sent_count(65);
        {
            UpdateQueuesGuard q("test");
            c.plan.interactive_steps_post_process();
        }
        EXPECT_EQ(TestCluster::sent_count(65) - before, k.reported ? 1 : 0);
        EXPECT_EQ(s->state, k.reported ? Step::NOTRUN : Step::IDLE);
        EXPECT_EQ(c.process().immediate_steps_list.size(), k.kept ? 1u : 0u);
        string m;
        s->getMessages(m);
        if (*k.message_part) {
            EXPECT_NE(std::string(m.c_str()).find(k.message_part), std::string::npos) << m.c_str();
        }
        if (k.has_machines) s->run_mach_count = 0;
    }
}

// m1 is reserved by R1, then R2 becomes active on it too: R2 takes it over
// and gives it back to nobody until R1 lets go.
TEST(BackfillCycleEdges, ReservedMachineHandover) {
    struct Case {
        const char* name;
        const char* reservation;
        int status;
        int use;
        const char* reserved_by;
        int handover;
    };
    const Case kCases[] = {
        {"R1 becomes active", "R1", 1, 1, "R1", 0},
        {"R2 becomes active on R1's machine", "R2", 1, 1, "R2", 1},
        {"status 2 changes nothing", "R2", 2, 1, "R2", 1},
        {"R2 ends: only the hand-over mark goes", "R2", 0, 1, "R2", 0},
        {"R1 ends: the machine is free", "R1", 0, 0, "", 0},
    };
    BackfillCluster c;
    cmMachine* m1 = c.machine("m1");
    UpdateQueuesGuard q("test");
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        ReservationView r;
        r.id = k.reservation;
        r.start = c.now;
        r.duration = 600;
        r.machines = {m1};
        c.plan.change_reserved_machine_status(&r, k.status);
        EXPECT_EQ(m1->reservation_use.getReal(), k.use);
        EXPECT_STREQ(m1->reserved_by.c_str(), k.reserved_by);
        EXPECT_EQ(m1->reservation_handover, k.handover);
        EXPECT_EQ(c.machine("m2")->reservation_use.getReal(), 0);
    }
    ReservationView unbound;
    unbound.id = "R3";
    unbound.recurring = true;
    unbound.machines = {m1};
    c.plan.change_reserved_machine_status(&unbound, 1);
    EXPECT_EQ(m1->reservation_use.getReal(), 0) << "a recurring reservation without its occurrence flag";
}

// A step that asks for occurrence 5 of a recurring reservation.
TEST(BackfillCycleEdges, ReservationOccurrence) {
    struct Case {
        const char* name;
        bool later_ok;
        int binding;
        int current;
        bool may_run;
    };
    const Case kCases[] = {
        {"later ones accepted, occurrence 3", true, 8, 3, false},
        {"later ones accepted, occurrence 5", true, 8, 5, true},
        {"later ones accepted, occurrence 7", true, 8, 7, true},
        {"firm binding, occurrence 3", false, 4, 3, false},
        {"neither, occurrence 3", false, 8, 3, true},
        {"no current occurrence", true, 4, -1, true},
    };
    BackfillCluster c;
    cmStep* s = c.idle("occ", 1)[0];
    s->requested_reservation_id = "c1.17.r.5";
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        ReservationView r;
        r.id = "c1.17.r";
        r.recurring = true;
        r.occurrence = true;
        r.current_occurrence = k.current;
        s->binding_method = k.binding;
        EXPECT_EQ(c.plan.arrivedOccurrenceDispatchingTime(s, &r, k.later_ok), k.may_run);
    }
    EXPECT_TRUE(c.plan.arrivedOccurrenceDispatchingTime(s, nullptr, true));
}
