// PlacementCluster: the test negotiator with the backfill scheduler and six machines ready for placement.
#pragma once

#include <climits>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "cm/limits/ClassRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/SchedCluster.h"
#include "cm/base/ReasonList.h"
#include "cm/scheduler/Placement.h"
#include "cm/protocol/ProtocolHandlers.h"
#include "job/machine/RunPolicy.h"
#include "job/step/Node.h"
#include "job/step/StepVars.h"
#include "job/step/Task.h"

// One node record of a test step.
struct NodeShape {
    int min = 1;
    int max = 1;
    int tasks = 1;   // initiators per machine
    int host = -1;   // host-list index
};

class PlacementCluster : public SchedCluster {
public:
    PlacementCluster()
        : SchedCluster(backfill(), "m5: type = machine\n\nm6: type = machine\n") {
        for (const char* n : {"m5", "m6"}) markUp(n);
        ready(names());
        for (const char* n : names()) {
            cmMachine* m = machine(n);
            m->provision_node = 0;
            m->runpolicy->start_expr = "T";
            m->runpolicy->max_starters = 8;
            m->max_starters = 8;
            slots(n, 8);
        }
        // What the cycle's inventory would find: every machine free for the class.
        cm& p = process();
        WriteGuard g(p.classpath.lock, "PlacementCluster");
        for (ClassRec* c = p.classpath.path.locate_first(); c; c = p.classpath.path.locate_next()) {
            c->num_node_avail.setReal(6);
            c->num_init_avail.setReal(48);
        }
        SchedulingReasons::reasons.clear();
    }
    ~PlacementCluster() { extra_machines().clear(); }

    // The keywords of the cluster; m5 and m6 join the fixture's machines.
    static std::string backfill() {
        extra_machines() = {"m5", "m6"};
        return "SCHEDULER_TYPE = BACKFILL\n";
    }
    static std::vector<const char*> names() { return {"m1", "m2", "m3", "m4", "m5", "m6"}; }
    Hard& hard() { return *static_cast<Hard*>(process().scheduler); }

    // The machine takes `n` tasks of class "small" at most (0: none).
    void slots(const char* name, int n) {
        cmMachine* m = machine(name);
        for (RunClassRec* r = m->run_classes.path.locate_first(); r; r = m->run_classes.path.locate_next())
            r->max_initiators = n;
    }

    // A one-step job with these node records; `more` adjusts the step before it is sent.
    cmStep* shaped(const std::string& id, const std::vector<NodeShape>& nodes,
                   const std::function<void(Step*)>& more = nullptr) {
        submitShaped(id, SchedShape(nodes[0].min, nodes[0].max), "bob", [&](Step* s) {
            s->nodes.at(0)->tasks.at(0)->num_tasks = nodes[0].tasks;
            s->nodes.at(0)->host_list_index = nodes[0].host;
            for (size_t k = 1; k < nodes.size(); ++k) {
                auto* n = new Node();
                n->min_instances = nodes[k].min;
                n->max_instances = nodes[k].max;
                n->host_list_index = nodes[k].host;
                auto* t = new Task();
                t->num_tasks = nodes[k].tasks;
                n->tasks.append(t);
                s->nodes.append(n);
            }
            if (more) more(s);
        });
        return step(id + ".0");
    }

    // The map, then the placement, as the dispatching decision asks for
    // them; each holds "Update Queues" as the dispatch cycle does.
    Accumulator* place(cmStep* s, int whatfor = 0) {
        SchedulingReasons::reasons.clear();
        UpdateQueuesGuard q("PlacementCluster::place");
        hard().create_vector_map(s);
        return hard().schedule_step(s, whatfor);
    }
    void map(cmStep* s) {
        UpdateQueuesGuard q("PlacementCluster::map");
        hard().create_vector_map(s);
    }
    // The map built again over every machine.
    void mapAll(cmStep* s) {
        UpdateQueuesGuard q("PlacementCluster::mapAll");
        hard().do_create_vector_map(s);
    }
    Accumulator* placeMapped(cmStep* s, int whatfor = 0) {
        UpdateQueuesGuard q("PlacementCluster::placeMapped");
        return hard().schedule_step(s, whatfor);
    }
    // One machine's checks as the placement walks make them: "Update Queues",
    // then the machine's lock for read.
    int checkMachine(cmStep* s, cmMachine* m, bool adapters_only) {
        UpdateQueuesGuard q("PlacementCluster::checkMachine");
        ReadGuard ml(m->lock(), "PlacementCluster::checkMachine");
        return hard().check_machine(s, m, adapters_only);
    }
    int checkResources(cmStep* s, Node* n, Machine_Allocation* a, bool reuse) {
        UpdateQueuesGuard q("PlacementCluster::checkResources");
        ReadGuard ml(a->machine->lock(), "PlacementCluster::checkResources");
        return hard().check_resources(s, n, a, reuse);
    }
    int freeSlots(cmStep* s, Node* n, Machine_Allocation* a, int& slots, bool reuse) {
        UpdateQueuesGuard q("PlacementCluster::freeSlots");
        ReadGuard ml(a->machine->lock(), "PlacementCluster::freeSlots");
        return hard().get_free_machine_slots(s, n, a, slots, reuse);
    }

    // The machines of runlist[k] with their task counts, "m1:4 m2:2".
    static std::string runlist(Accumulator* acc, int k) {
        std::string out;
        UiLink<Machine_Allocation>* c = nullptr;
        for (Machine_Allocation* a = acc->run_list[k].next(c); a; a = acc->run_list[k].next(c)) {
            if (!out.empty()) out += " ";
            out += std::string(a->machine->name().c_str()) + ":" + std::to_string(a->tasks_assigned_on_machine);
        }
        return out;
    }

    static std::vector<std::string> reasons() {
        std::vector<std::string> out;
        for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) out.push_back(SchedulingReasons::reasons[i].c_str());
        return out;
    }
    static int reason_count(const std::string& text) {
        int n = 0;
        for (const std::string& r : reasons()) n += r == text;
        return n;
    }
};
