// A negotiator for the step, record and fair-share tests: a configuration, the process object and decoded jobs.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cm/limits/AuxClassRec.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/UserRec.h"
#include "cm/process/cm.h"
#include "cm/limits/cmFairShare.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"
#include "config/ConfigBuilder.h"
#include "config/QxConfig.h"
#include "job/Machine.h"
#include "thread/LockGuard.h"

namespace step_fixture {

// The cluster of these tests: two classes with limits, users and groups
// with and without stanzas, a class-user substanza.
inline const char* kClusterText =
    "SCHEDULER_TYPE = HOLD_AND_DEFER\n"
    "small: type = class\n"
    "    maxjobs = 3\n"
    "    max_total_tasks = 10\n"
    "big: type = class\n"
    "    master_node_requirement = true\n"
    "default: type = class\n"
    "    maxjobs = 7\n"
    "alice: type = user\n"
    "    max_steps_queued = 2\n"
    "    fair_shares = 30\n"
    "default: type = user\n"
    "    max_steps_queued = -1\n"
    "    fair_shares = 5\n"
    "chem: type = group\n"
    "    max_steps_idle = 4\n"
    "    fair_shares = 40\n"
    "carol: type = user, class = small\n"
    "    max_steps_queued = 1\n"
    "    max_steps_idle = 1\n"
    "dave: type = user, class = small\n"
    "    max_steps_idle = 1\n";

// One node request: `min`..`max` instances of `tasks` tasks each.
struct NodeShape {
    int min = 1;
    int max = 1;
    int tasks = 1;
    const char* requirements = "";
};

struct StepShape {
    const char* name = "0";
    const char* job_class = "small";
    const char* group = "chem";
    int state = Step::IDLE;
    std::vector<NodeShape> nodes = std::vector<NodeShape>(1);
    int dependency_count = 0;
    const char* dependency = "";
    int task_geometry = 0;
};

// A step of that name with the other defaults.
inline StepShape shape(const char* name) {
    StepShape s;
    s.name = name;
    return s;
}

// The process object over an installed configuration. Each test gets a
// fresh one; the user, group and machine registries are emptied after it.
class Negotiator : public ::testing::Test {
protected:
    void SetUp() override { install(kClusterText); }

    void TearDown() override {
        // The process object goes first: its teardown gives back what its
        // trees hold and parts the steps from their jobs; ours go after.
        delete cm_;
        cm_ = nullptr;
        for (cmStep* s : steps_) s->rel_ref("test");
        steps_.clear();
        for (cmJob* j : jobs_) j->rel_ref("test");
        jobs_.clear();
        cm::clearStaticTrees();
        Machine::clear_registry();
        cmStep::GlobalStepCnt = 0;
        cmFairShare::reset();
        delete config_;
        config_ = nullptr;
    }

    // Installs `text` as the process's configuration and makes a fresh
    // process object over it.
    void install(const char* text) {
        delete cm_;
        cm_ = nullptr;
        cm::clearStaticTrees();
        if (!config_) config_ = new QxConfig;
        ASSERT_EQ(config_->read_sources({ConfigSource::memory("cluster.cfg", string(text))}), 1);
        cm_ = new cm();
        // Jobs stay in the inactive queue for the whole test.
        {
            WriteGuard g(cm_->inactivequeue.timer_lock(), "test");
            cm_->inactivequeue.set_delay(86400);
        }
    }

    // A job of the given steps from schedd `schedd`, owned by `owner`, as a
    // schedd sends it: filed in "jobpath", not yet bound.
    cmJob* makeJob(const char* id, const char* owner, const std::vector<StepShape>& shapes,
                   const char* schedd = "schedd1", int queue_date = 1000) {
        cmJob* j = static_cast<cmJob*>(cm::allocJob());
        j->get_ref("test");
        j->id = id;
        j->name = id;
        j->schedd_host = schedd;
        j->queue_date = queue_date;
        j->credential = new Credential;
        j->credential->uname = owner;
        for (const StepShape& sh : shapes) {
            cmStep* s = static_cast<cmStep*>(cm::allocStep());
            s->get_ref("test");
            s->id = string(id) + "." + sh.name;
            s->name = sh.name;
            s->state = sh.state;
            s->stepVars()->job_class = sh.job_class;
            s->stepVars()->group = sh.group;
            s->dependency_count = sh.dependency_count;
            s->dependency = sh.dependency;
            s->task_geometry_indicator = sh.task_geometry;
            for (const NodeShape& ns : sh.nodes) {
                Node* n = new Node;
                n->min_instances = ns.min;
                n->max_instances = ns.max;
                n->requirements = ns.requirements;
                Task* t = new Task;
                t->num_tasks = ns.tasks;
                n->tasks.append(t);
                s->nodes.append(n);
            }
            j->addStep(s);
            steps_.push_back(s);
        }
        string key = j->id;
        cm_->jobpath.enqueue(j, &key);
        jobs_.push_back(j);
        return j;
    }

    // Binds every step of the job as the step intake does.
    void bind(cmJob* j) {
        UiLink<Step>* c = nullptr;
        for (Step* s = j->getFirstStep(c); s; s = j->getNextStep(c)) {
            cmStep* cs = static_cast<cmStep*>(s);
            // As the intake does: "Update Queues", then the tree for write.
            UpdateQueuesGuard q("test");
            WriteGuard g(cm_->global_steppath.lock, "test");
            cs->initialize();
            string key = cs->id;
            cm_->global_steppath.do_enqueue(cs, &key);
        }
    }

    cmStep* step(cmJob* j, int i) {
        UiLink<Step>* c = nullptr;
        int k = 0;
        for (Step* s = j->getFirstStep(c); s; s = j->getNextStep(c), k++)
            if (k == i) return static_cast<cmStep*>(s);
        return nullptr;
    }

    // Files a bound job's steps in the queues as the intake does.
    void admit(cmJob* j) {
        UiLink<Step>* c = nullptr;
        for (Step* s = j->getFirstStep(c); s; s = j->getNextStep(c)) {
            UpdateQueuesGuard q("test");
            cm_->add_step_queue(static_cast<cmStep*>(s));
        }
    }

    // A bare step that belongs to no job (the caller releases it).
    cmStep* looseStep(const char* id) {
        cmStep* s = static_cast<cmStep*>(cm::allocStep());
        s->get_ref("test");
        s->id = id;
        return s;
    }

    cm* cm_ = nullptr;
    QxConfig* config_ = nullptr;
    std::vector<cmStep*> steps_;
    std::vector<cmJob*> jobs_;
};

}  // namespace step_fixture

inline void PrintTo(const string& s, std::ostream* os) { *os << '"' << s.c_str() << '"'; }
