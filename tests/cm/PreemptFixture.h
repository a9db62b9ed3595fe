// The four-machine backfill negotiator with every machine busy, a class allowed to preempt another, and the schedd reports over memory.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "cm/BackfillFixture.h"
#include "cm/ProtoExchange.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/protocol/ProtocolHandlers.h"
#include "cm/scheduler/preempt/PreemptCollection.h"
#include "cm/steps/cmStep.h"

namespace preempt_fixture {

// Class "big" may preempt class "small" by the given rule type (0 all,
// 1 enough) and method (0 suspend, 1 vacate ..).
inline void allowPreemption(ClassRec* by, ClassRec* target, int type, int method) {
    delete by->preempt_class;
    by->preempt_class = new PreemptClassRec;
    by->preempt_class->names.insert(string(target->className()));
    by->preempt_class->classes.insert(target);
    by->preempt_class->types.insert(type);
    by->preempt_class->methods.insert(method);
}

// r1..r4 of class "small" run on m1..m4, each machine one task at a time.
class PreemptCluster : public backfill_fixture::BackfillCluster {
public:
    // `singles` runners on the first machines; the rest is left free.
    // `extra` adds configuration keywords.
    explicit PreemptCluster(int rule_type = 1, int method = 0, int singles = 4, const std::string& extra = "")
        : BackfillCluster(("BACKFILL\n" + extra).c_str(), "big: type = class\ntop: type = class\n") {
        const char* names[] = {"m1", "m2", "m3", "m4"};
        for (int i = 0; i < singles; ++i) runners.push_back(running("r" + std::to_string(i + 1), {names[i]}, 1000 * (i + 1)));
        small = runners[0]->class_rec;
        {
            WriteGuard cp(process().classpath.lock, "test");
            big = process().classpath.do_get(const_cast<char*>("big"));
            top = process().classpath.do_get(const_cast<char*>("top"));
        }
        for (const char* n : names) {
            cmMachine* m = machine(n);
            MachineWriteGuard g(m, "PreemptCluster");
            m->max_starters = 1;
            for (ClassRec* c : {small, big, top})
                if (RunClassRec* r = c ? m->get_runclass(c) : nullptr) r->max_initiators = 1;
        }
        allowPreemption(big, small, rule_type, method);
    }
    ~PreemptCluster() {
        PreemptCollection::instance().clear();
        PreemptCollection::instance().hooks().now = nullptr;
    }

    // An idle step of class `cls` wanting `nodes` machines for `limit` seconds.
    cmStep* preemptor(const std::string& id, int nodes = 1, const char* cls = "big", int64_t limit = 600) {
        StepSpec spec;
        spec.job_class = cls;
        spec.hard_limit = limit;
        cmJob* job = makeJob(id, {spec});
        UiLink<Step>* c = nullptr;
        Step* s = job->getFirstStep(c);
        s->nodes.at(0)->min_instances = s->nodes.at(0)->max_instances = nodes;
        s->nodes.at(0)->tasks.append(new Task());
        enter(job);
        cmStep* got = step(id + ".0");
        auto* map = new BitVector(4);
        map->set_all(true);
        delete got->node_machines[0];
        got->node_machines[0] = map;
        return got;
    }

    // A running coscheduled job of class "small", one step on each machine.
    std::vector<cmStep*> runningCoscheduled(const std::string& id, const std::vector<std::string>& machines) {
        std::vector<StepSpec> specs;
        for (const std::string& m : machines) {
            StepSpec spec;
            spec.state = Step::RUNNING;
            spec.machines = {m};
            spec.dispatch_time = static_cast<int>(now);
            spec.hard_limit = 1000;
            specs.push_back(spec);
        }
        cmJob* job = makeJob(id, specs);
        UiLink<Step>* c = nullptr;
        for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c)) {
            s->nodes.at(0)->tasks.append(new Task());
            s->stepVars()->flags |= 0x20;
        }
        enter(job);
        std::vector<cmStep*> out;
        for (size_t i = 0; i < machines.size(); ++i) out.push_back(step(id + "." + std::to_string(i)));
        return out;
    }

    void cycle() { process().scheduler->do_dispatching(); }

    // A schedd report about the step through the listener and the dispatch side.
    template <class CMD>
    void reportOf(int number, cmStep* s, std::vector<int> ints = {}) {
        (void)proto::run<CMD>(number, s->schedd_machine.get(), proto::report(s->id.c_str(), std::move(ints)));
        process().processPendingWork();
    }

    // The steps the suspend order went to, by id.
    std::vector<std::string> suspended() {
        std::vector<std::string> out;
        for (const Ref<cmStep>& s : stepsOf(process().global_steppath))
            if (s->state == Step::PREEMPT_PENDING || s->state == Step::PREEMPTED) out.push_back(s->id.c_str());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<cmStep*> runners;
    ClassRec* small = nullptr;
    ClassRec* big = nullptr;
    ClassRec* top = nullptr;
};

}  // namespace preempt_fixture
