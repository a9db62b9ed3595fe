// SchedCluster: the four-machine test negotiator with the default scheduler and machines ready on the server list.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cm/limits/RunClassRec.h"
#include "cm/cycle/Scheduler.h"
#include "cm/TestCluster.h"
#include "cm/process/cm.h"
#include "job/step/Node.h"
#include "job/step/Task.h"

// What a step of these tests asks of its first node besides StepSpec.
struct SchedShape {
    SchedShape(int min_ = 1, int max_ = 1, std::string req = "", std::string pref = "", int large_page_ = 0,
               int flags_ = 0)
        : min(min_), max(max_), requirements(std::move(req)), preferences(std::move(pref)), large_page(large_page_),
          flags(flags_) {}
    int min;
    int max;
    std::string requirements;
    std::string preferences;
    int large_page;
    int flags;
};

class SchedCluster : public TestCluster {
public:
    explicit SchedCluster(const std::string& extra = "", const std::string& stanzas = "")
        : TestCluster("SCHEDULER_TYPE = HOLD_AND_DEFER\n" + extra, stanzas) {}

    // Puts the machines on the server list with their run classes (class
    // "small", 4 initiators each), as their first startd reports would.
    void ready(const std::vector<const char*>& names) {
        cm& p = process();
        for (const char* n : names) {
            cmMachine* m = machine(n);
            WriteGuard sp(p.serverpath.lock, "SchedCluster::ready");
            MachineWriteGuard g(m, "SchedCluster::ready");
            m->set_initiators();
            m->clearFlag(cmMachine::NOT_VERIFIED);
            if (m->flagSet(cmMachine::ON_SERVERPATH)) continue;
            p.serverpath.do_enqueue(m, m);
            m->setFlag(cmMachine::ON_SERVERPATH);
        }
    }

    // Submits a job of one step of that shape; its step is "<id>.0".
    void submitShaped(const std::string& id, const SchedShape& shape, const char* user = "bob",
                      const std::function<void(Step*)>& more = nullptr) {
        StepSpec spec;
        spec.flags = shape.flags;
        cmJob* job = makeJob(id, {spec}, user);
        UiLink<Step>* c = nullptr;
        for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c)) {
            Node* n = s->nodes.at(0);
            n->min_instances = shape.min;
            n->max_instances = shape.max;
            n->requirements = shape.requirements.c_str();
            n->preferences = shape.preferences.c_str();
            n->tasks.append(new Task());
            s->stepVars()->large_page = shape.large_page;
            if (more) more(s);
        }
        std::vector<uint8_t> bytes = encodeJobs({job});
        job->rel_ref("TestCluster::makeJob");
        JobRefList got;
        EXPECT_NE(receive(bytes, got), 0);
        deliver(got);
    }

    // One dispatch cycle of the scheduler in use.
    void cycle() {
        cm& p = process();
        p.scheduler->steps_started = 0;
        p.scheduler->steps_considered = 0;
        p.scheduler->do_dispatching();
    }

    RunClassRec* runclass(const char* machine_name) {
        cmMachine* m = machine(machine_name);
        return m ? m->run_classes.path.locate_first() : nullptr;
    }

    int starts() const { return sent_count(3); }
};
