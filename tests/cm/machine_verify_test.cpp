// Negotiator machine: the running, pending and machine step trees, and the verification of a schedd's steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestCluster.h"
#include "cm/steps/cmStep.h"
#include "log/Printer.h"

namespace {

// ---- step trees ---------------------------------------------------------------------

// A step running on `machines` (the first starts it), not filed anywhere.
cmStep* runningStep(TestCluster& tc, const char* id, const std::vector<const char*>& machines) {
    // The step lives on the heap under a reference named "test", which keeps it alive while trees
    // and lists come and go around it. Each caller drops that reference with rel_ref once it has
    // finished.
    auto* s = new cmStep;
    s->get_ref("test");
    s->id = id;
    // The order of the names is kept, so run_mach[0] is the first one given; an empty list leaves
    // run_mach_count as it was.
    for (const char* n : machines) s->run_mach[s->run_mach_count++] = tc.machine(n);
    return s;
}

// Each case files one step on m2 twice, then compares m2's two trees with the per-machine views of
// m2, m3 and m4. In the pending case the run machines start with m3, yet the step lands in m2's
// pending tree: the machine the call is made on owns the tree entry, while run_mach decides whose
// machine_steps list the step.
TEST(MachineStepTrees, FilingIsIdempotentAndReachesEveryMachine) {
    struct Case {
        const char* name;
        bool pending;
        std::vector<const char*> machines;
    };
    const Case kCases[] = {
        {"running on three", false, {"m2", "m3", "m4"}},
        {"pending on two", true, {"m3", "m2"}},
        {"no run machines: the first machine's tree only", false, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TestCluster tc;
        cmMachine* first = tc.machine("m2");
        cmStep* s = runningStep(tc, "m1.9.0", c.machines);
        // The return value tells whether the tree changed: 1 for a new entry, 0 when the step was
        // already there.
        auto file = [&] { return c.pending ? first->enqueue_pending(s) : first->enqueue_running(s); };
        EXPECT_EQ(file(), 1);
        EXPECT_EQ(file(), 0) << "the second time";
        BTreeManager<cmStep, cmStep>& own = c.pending ? first->pending_steps : first->running_steps;
        BTreeManager<cmStep, cmStep>& other = c.pending ? first->running_steps : first->pending_steps;
        EXPECT_EQ(own.count(), 1);
        EXPECT_EQ(other.count(), 0);
        for (const char* n : {"m2", "m3", "m4"}) {
            bool listed = false;
            // The std::string makes this compare the names' text; two const char pointers would
            // compare addresses.
            for (const char* r : c.machines) listed = listed || std::string(r) == n;
            cmMachine* m = tc.machine(n);
            EXPECT_EQ(m->machine_steps.count(), listed ? 1 : 0) << n;
            int ids = 0;
            // Each match adds 1, so an id recorded twice would give 2 and fail, which a plain
            // found-or-not test would miss. For the pending case the sums are 1 for m2, 1 for m3
            // and 0 for m4.
            for (int i = 0; i < m->step_list().size(); ++i) ids += m->step_list()[i] == s->id;
            EXPECT_EQ(ids, listed ? 1 : 0) << n << ": recorded once";
        }
        // Taking it out of the tree leaves the machine views alone.
        EXPECT_EQ(c.pending ? first->dequeue_running(s) : first->dequeue_pending(s), 0) << "not there";
        EXPECT_EQ(own.count(), 1);
        EXPECT_EQ(c.pending ? first->dequeue_pending(s) : first->dequeue_running(s), 1);
        EXPECT_EQ(own.count(), 0);
        EXPECT_EQ(c.pending ? first->dequeue_pending(s) : first->dequeue_running(s), 0);
        if (!c.machines.empty()) {
            EXPECT_EQ(tc.machine(c.machines[0])->machine_steps.count(), 1);
        }
        // Dequeueing from the running or pending tree left the step in machine_steps, so it is
        // taken out here by hand, under each tree's write lock, before the test gives up its
        // reference.
        for (const char* n : c.machines) {
            cmMachine* m = tc.machine(n);
            WriteGuard g(m->machine_steps.lock, "test");
            m->machine_steps.do_dequeue(s);
        }
        s->rel_ref("test");
    }
}

// ---- verification after a schedd reset -----------------------------------------------

void setVerify(cmMachine* schedd, bool on) {
    // Both extra arguments must be null: the callbacks abort on anything else, as the death test
    // below shows.
    schedd->schedd_steppath.scan(on ? cmMachine::set_verify_on : cmMachine::set_verify_off, nullptr, nullptr);
}

// All steps are marked, the confirmed ones unmarked, and verify_steps must then remove exactly
// those still marked.
TEST(MachineVerify, UnconfirmedStepsAreTerminated) {
    struct Case {
        const char* name;
        const char* keywords;
        std::vector<bool> confirmed;   // per step of m1.1
    };
    const Case kCases[] = {
        {"backfill, one confirmed", "", {true, false, false}},
        {"hold and defer, one confirmed", "SCHEDULER_TYPE = HOLD_AND_DEFER\n", {false, true, false}},
        {"every step confirmed", "", {true, true, true}},
        {"none confirmed", "SCHEDULER_TYPE = HOLD_AND_DEFER\n", {false, false, false}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TestCluster tc(c.keywords);
        cm& p = tc.process();
        // One StepSpec per entry of confirmed, so entry i belongs to the step with id m1.1.i.
        tc.submit("m1.1", std::vector<StepSpec>(c.confirmed.size()));
        cmMachine* schedd = tc.machine("m1");
        ASSERT_EQ(schedd->schedd_steppath.count(), static_cast<int>(c.confirmed.size()));
        // Set beforehand so that the last check shows verify_steps clearing it.
        schedd->setFlag(cmMachine::SEND_ALL_ACTIVE);
        setVerify(schedd, true);
        // The schedd sends the confirmed steps again.
        for (size_t i = 0; i < c.confirmed.size(); ++i)
            if (c.confirmed[i]) {
                cmStep* s = tc.step("m1.1." + std::to_string(i));
                cmMachine::set_verify_off(s, nullptr, nullptr);
            }
        // Taken after the submit, so the expected drop is the number of unconfirmed steps: with
        // {true, false, false} the count ends at before - 2.
        int before = p.global_steppath.count();
        {
            UpdateQueuesGuard q("test");
            schedd->verify_steps();
        }
        int gone = 0;
        for (size_t i = 0; i < c.confirmed.size(); ++i) {
            // Looked up again by id, since a pointer kept from before could dangle once the step
            // is terminated.
            cmStep* s = tc.step("m1.1." + std::to_string(i));
            if (c.confirmed[i]) {
                ASSERT_NE(s, nullptr) << i;
                EXPECT_EQ(s->state, Step::IDLE) << i;
            } else {
                EXPECT_EQ(s, nullptr) << i << ": terminated and out of the step index";
                ++gone;
            }
        }
        EXPECT_EQ(p.global_steppath.count(), before - gone);
        EXPECT_FALSE(schedd->flagSet(cmMachine::SEND_ALL_ACTIVE));
    }
}

// A step that has ended (or a stale mark on one Terminated already) keeps
// its state and history: its schedd has dropped the ended job, and a
// Terminated step has left the queues, where dequeueing it is fatal.
TEST(MachineVerify, EndedStepKeepsItsStateAndHistory) {
    for (int ended : {Step::TERMINATED, Step::COMPLETED, Step::REMOVED, Step::CANCELED, Step::NOTRUN}) {
        SCOPED_TRACE(ended);
        TestCluster tc;
        tc.submit("m1.1", {StepSpec{}});
        cmMachine* schedd = tc.machine("m1");
        cmStep* s = tc.step("m1.1.0");
        ASSERT_NE(s, nullptr);
        // Keeps s readable after verify_steps, whatever that call does with the step.
        s->get_ref("test");
        // Planted values: a state change during verification would show up as a different
        // prev_state or time.
        s->prev_state = Step::RUNNING;
        s->state = ended;
        s->state_change_time = 17;
        setVerify(schedd, true);
        // Opened after the setup, so the captured text covers only the verification.
        ScopedLogCapture cap(D_ALWAYS, 0);
        {
            UpdateQueuesGuard q("test");
            schedd->verify_steps();
        }
        EXPECT_EQ(s->prev_state, Step::RUNNING);
        EXPECT_EQ(s->state_change_time, 17);
        EXPECT_EQ(cap.text().find("state change"), std::string::npos);
        EXPECT_EQ(s->state, ended);
        EXPECT_EQ(tc.step("m1.1.0"), s) << "still listed";
        EXPECT_EQ(s->step_flags & cmStep::STEP_VERIFY, 0) << "the mark is gone";
        EXPECT_FALSE(schedd->flagSet(cmMachine::SEND_ALL_ACTIVE));
        s->state = Step::IDLE;   // as it was filed, for the teardown
        s->rel_ref("test");
    }
}

TEST(MachineVerifyDeathTest, ScanCallbacksRefuseBadEntries) {
    // In this style the child process runs the test afresh from the start instead of continuing
    // from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A valid step and vector let each row break just one precondition.
    cmStep s;
    std::vector<Ref<cmStep>> v;
    int x = 0;
    struct Case {
        const char* name;
        void (*fn)(cmStep*, void*, void*);
        cmStep* step;
        void* a;
        void* b;
        const char* message;
    };
    const Case kCases[] = {
        {"on without a step", cmMachine::set_verify_on, nullptr, nullptr, nullptr, "Invalid entry to set_verify_on"},
        {"on with an argument", cmMachine::set_verify_on, &s, &x, nullptr, "Invalid entry to set_verify_on"},
        {"off with a second argument", cmMachine::set_verify_off, &s, nullptr, &x, "Invalid entry to set_verify_off"},
        {"collect without a vector", cmMachine::add_verify_steps, &s, nullptr, nullptr,
         "Invalid entry to add_verify_steps"},
        {"collect with a second argument", cmMachine::add_verify_steps, &s, &v, &x,
         "Invalid entry to add_verify_steps"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The message is matched as a pattern against what the dying child writes to stderr.
        EXPECT_DEATH(c.fn(c.step, c.a, c.b), c.message);
    }
}

TEST(MachineVerify, CollectTakesOnlyMarkedStepsWithAReference) {
    auto* a = new cmStep;
    auto* b = new cmStep;
    a->id = "m1.1.0";
    b->id = "m1.1.1";
    a->get_ref("test");
    b->get_ref("test");
    // Only a is marked; b goes through the same collect call and must be passed over.
    cmMachine::set_verify_on(a, nullptr, nullptr);
    std::vector<Ref<cmStep>> v;
    cmMachine::add_verify_steps(a, &v, nullptr);
    cmMachine::add_verify_steps(b, &v, nullptr);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].get(), a);
    // The count after one more reference: the collected step holds two.
    EXPECT_EQ(a->get_ref("probe"), 3);
    // For b that is "test" and "probe" alone; a has the vector's reference as well.
    EXPECT_EQ(b->get_ref("probe"), 2);
    a->rel_ref("probe");
    b->rel_ref("probe");
    cmMachine::set_verify_off(a, nullptr, nullptr);
    EXPECT_EQ(a->step_flags & cmStep::STEP_VERIFY, 0u);
    // Drops the vector's reference to a first, leaving "test" as the last one on each step.
    v.clear();
    a->rel_ref("test");
    b->rel_ref("test");
}

}  // namespace
