// Consumable resources under the backfill scheduler: planned in the virtual spaces, booked by a start, given back by its end.
#include <gtest/gtest.h>

#include <string>

#include "cm/BackfillCycleHelpers.h"
#include "cm/limits/AuxClassRec.h"
#include "cm/limits/UserRec.h"
#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/Resource.h"
#include "job/step/Node.h"
#include "job/step/Task.h"
#include "thread/LockGuard.h"

using backfill_fixture::BackfillCluster;
using backfill_fixture::cycle;
using backfill_fixture::messagesOf;

namespace {
void offer(BackfillCluster& c, const char* machine, const char* resource, int64_t total) {
    cmMachine* m = c.machine(machine);
    MachineWriteGuard g(m, "offer");
    m->resources.append(new QxResource(resource, total));
}

void ask(cmStep* s, const char* resource, int64_t amount) {
    s->nodes.at(0)->tasks.at(0)->resource_reqs.append(new QxResourceReq(resource, amount));
}

QxResource* floating(const char* name) { return QxCluster::thisCluster()->floating_resources.find(name); }
}  // namespace

// r1 holds 80 of 100 for 1,000 s; w needs 90 and can only start at r1's
// end; l needs 20 for 5,000 s, which fits beside r1 now but not beside w
// at r1's end: w is the top dog and l waits.
TEST(BackfillConsumables, AStepWaitingOnlyForAResourceIsATopDog) {
    struct Case {
        const char* name;
        const char* scheduler;
        const char* resource;
        bool on_machine;
    };
    const Case kCases[] = {
        {"machine resource", "BACKFILL", "ConsumableMemory", true},
        {"floating resource", "BACKFILL\nFLOATING_RESOURCES = Licence(100)", "Licence", false},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        BackfillCluster c(k.scheduler);
        if (k.on_machine) offer(c, "m1", k.resource, 100);
        cmStep* r1 = c.running("r1", {"m1"}, 1000);
        ask(r1, k.resource, 80);
        QxResource* held = k.on_machine ? c.machine("m1")->resources.find(k.resource) : floating(k.resource);
        ASSERT_NE(held, nullptr);
        held->consume(80, r1->id);
        cmStep* w = c.idle("a", 1, 10)[0];
        ask(w, k.resource, 90);
        cmStep* l = c.idle("b", 1, 5000)[0];
        ask(l, k.resource, 20);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            cycle(c);
            const std::string top = messagesOf(w);
            EXPECT_EQ(w->state, Step::IDLE);
            EXPECT_NE(top.find("This step is a top-dog.\n"), std::string::npos) << top;
            EXPECT_EQ(l->state, Step::IDLE) << "l took what the top dog needs";
            EXPECT_EQ(held->used, 80);
        }
    }
}

// A started step holds its task's memory on each machine and a licence
// per task, and counts for its class and user; its end gives all of it
// back.
TEST(BackfillConsumables, AStartHoldsItsResourcesAndItsEndGivesThemBack) {
    BackfillCluster c("BACKFILL\nFLOATING_RESOURCES = Licence(3)");
    for (const char* m : {"m1", "m2", "m3", "m4"}) offer(c, m, "ConsumableMemory", 1000);
    cmStep* s = c.idle("s", 2, 600)[0];
    ask(s, "ConsumableMemory", 100);
    ask(s, "Licence", 1);
    cycle(c);
    ASSERT_EQ(s->state, Step::PENDING) << messagesOf(s);
    auto memory = [&] {
        int64_t sum = 0;
        for (const char* m : {"m1", "m2", "m3", "m4"}) sum += c.machine(m)->resources.find("ConsumableMemory")->used;
        return sum;
    };
    EXPECT_EQ(memory(), 200);
    EXPECT_EQ(floating("Licence")->used, 2);
    AuxClassRec* cu = s->class_user_rec;
    ASSERT_NE(cu, nullptr);
    EXPECT_EQ(cu->steps_running.getReal(), 1);
    EXPECT_EQ(cu->cur_total_tasks.getReal(), 2);
    EXPECT_EQ(s->user_rec->steps_running.getReal(), 1) << "the running step counts for its user";
    {
        UpdateQueuesGuard q("test");
        s->decrement_count();
    }
    EXPECT_EQ(memory(), 0);
    EXPECT_EQ(floating("Licence")->used, 0);
    EXPECT_EQ(cu->steps_running.getReal(), 0);
    EXPECT_EQ(cu->cur_total_tasks.getReal(), 0);
    for (const char* m : {"m1", "m2", "m3", "m4"}) EXPECT_EQ(c.machine(m)->steps_running.getReal(), 0) << m;
}
