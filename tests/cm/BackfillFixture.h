// The four-machine negotiator with the backfill plan over it and a placement stand-in that takes free machines.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "cm/cycle/Scheduler.h"
#include "cm/TestCluster.h"
#include "cm/process/cm.h"
#include "cm/machines/cmMachine.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "job/model/BitVector.h"
#include "job/step/Node.h"
#include "job/step/Task.h"
#include "util/ResourceAmount.h"

namespace backfill_fixture {

// The test's own virtual-space table, in place before any amount is made
// (amounts keep the table they were made with).
struct OwnSpaces {
    ScopedVirtualSpaces spaces{{0, 1}, 0, 0};
};

// Stands in for the placement strategies: a step (each step of a
// coscheduled job, in order) gets the first machines of m1..m4 that run
// nothing in any space from the current one to its end, its node records
// served in order.
class FreeMachineProbe : public PlacementProbe {
public:
    Accumulator* schedule_step(cmStep* step, int) override {
        ++calls;
        std::vector<cmMachine*> taken;
        Accumulator* first = nullptr;
        Accumulator* last = nullptr;
        for (cmStep* s : BackfillPlan::coscheduleSteps(step)) {
            ScopedSpaceRange keep;
            keep.set(keep.savedCurrent(), plan->computeLastInterferingVirtualSpace(s));
            // Machines each node record still wants; record k's go on run list k.
            std::vector<int> wants;
            UiLink<Node>* nc = nullptr;
            for (Node* n = s->nodes.next(nc); n; n = s->nodes.next(nc)) wants.push_back(n->min_instances);
            int need = 0;
            for (int w : wants) need += w;
            auto* acc = new Accumulator(s->nodeCount());
            acc->get_ref("FreeMachineProbe");
            size_t k = 0;
            for (cmMachine* m : machines) {
                if (need == 0) break;
                if (std::find(taken.begin(), taken.end(), m) != taken.end()) continue;
                const VirtualSpaces& vs = virtual_spaces();
                if (m->steps_running.getVirtual(vs.currentSpace, vs.lastSpace) != 0) continue;
                while (wants[k] == 0) ++k;
                Ref<Machine_Allocation> a(new Machine_Allocation, "FreeMachineProbe");
                a->machine = m;
                acc->run_list[k].insert_last(std::move(a));
                taken.push_back(m);
                --wants[k];
                --need;
            }
            if (!first) {
                first = acc;
            } else {
                last->next = Ref<Accumulator>::adopt(acc, "FreeMachineProbe");
            }
            last = acc;
            if (need > 0) {
                first->rel_ref("FreeMachineProbe");
                return nullptr;
            }
        }
        return first;
    }
    int check_rset_usage(cmStep*, Node*, Machine_Allocation*, int) override { return 1; }
    int check_adapter_usage(cmStep*, Node*, Machine_Allocation*, int) override { return 1; }

    BackfillPlan* plan = nullptr;
    std::vector<cmMachine*> machines;
    int calls = 0;
};

// `scheduler` is the configured SCHEDULER_TYPE, `stanzas` follow the
// fixture's administration file. Under HOLD_AND_DEFER the
// running steps book their machines' counters as they enter.
class BackfillCluster : public OwnSpaces, public TestCluster {
public:
    explicit BackfillCluster(const char* scheduler = "HOLD_AND_DEFER", const std::string& stanzas = "")
        : TestCluster(std::string("SCHEDULER_TYPE = ") + scheduler + "\n", stanzas),
          plan(process().view(), &probe, &booking, dynamic_cast<Hard*>(process().scheduler)) {
        for (const char* n : {"m1", "m2", "m3", "m4"}) {
            cmMachine* m = machine(n);
            WriteGuard sp(process().serverpath.lock, "BackfillCluster");
            MachineWriteGuard g(m, "BackfillCluster");
            m->set_initiators();
            m->clearFlag(cmMachine::NOT_VERIFIED);
            if (!m->flagSet(cmMachine::ON_SERVERPATH)) {
                process().serverpath.do_enqueue(m, m);
                m->setFlag(cmMachine::ON_SERVERPATH);
            }
            probe.machines.push_back(m);
        }
        probe.plan = &plan;
        now = static_cast<long>(::time(nullptr));
        plan.resetVirtualSpaces(now);
    }

    // A running step "<id>.0" of `job_class` on the machines, started now
    // with a hard limit of `limit` seconds (the plan sees it end 5 s later).
    cmStep* running(const std::string& id, const std::vector<std::string>& machines, int64_t limit,
                    const std::string& job_class = "small") {
        StepSpec spec;
        spec.state = Step::RUNNING;
        spec.job_class = job_class;
        spec.machines = machines;
        spec.dispatch_time = static_cast<int>(now);
        spec.hard_limit = limit;
        cmJob* job = makeJob(id, {spec});
        UiLink<Step>* c = nullptr;
        job->getFirstStep(c)->nodes.at(0)->tasks.append(new Task());
        enter(job);
        return step(id + ".0");
    }

    // An idle job of `count` steps, each wanting `nodes` machines for
    // `limit` seconds; any of the four machines may run them.
    std::vector<cmStep*> idle(const std::string& id, int nodes, int64_t limit = 3600, int count = 1, int vars_flags = 0) {
        std::vector<StepSpec> specs(static_cast<size_t>(count));
        for (StepSpec& s : specs) s.hard_limit = limit;
        cmJob* job = makeJob(id, specs);
        UiLink<Step>* c = nullptr;
        for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c)) {
            Node* n = s->nodes.at(0);
            n->min_instances = n->max_instances = nodes;
            n->tasks.append(new Task());
            s->stepVars()->flags |= vars_flags;
        }
        enter(job);
        std::vector<cmStep*> out;
        for (int i = 0; i < count; ++i) {
            cmStep* s = step(id + "." + std::to_string(i));
            auto* map = new BitVector(4);
            map->set_all(true);
            delete s->node_machines[0];
            s->node_machines[0] = map;
            out.push_back(s);
        }
        return out;
    }

    // Sends the job as its schedd would and lets the negotiator take it in.
    void enter(cmJob* job) {
        std::vector<uint8_t> bytes = encodeJobs({job});
        job->rel_ref("TestCluster::makeJob");
        JobRefList got;
        EXPECT_NE(receive(bytes, got), 0);
        deliver(got);
    }

    // Steps running on the machine in virtual space i.
    int busy(const char* name, int i) { return machine(name)->steps_running.getVirtual(i); }
    long timeOf(int i) { return spaceTime(virtual_spaces(), i); }

    FreeMachineProbe probe;
    StepCounterBooking booking;
    BackfillPlan plan;
    long now = 0;
};

}  // namespace backfill_fixture
