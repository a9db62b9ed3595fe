// Node: one node request of a step, with its tasks and the machines it was given.
#pragma once

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"
#include "job/NodeMachineUsage.h"
#include "job/step/Task.h"

#include <cstdint>
#include <utility>
#include <vector>

// Owns its tasks, machine usages and resource requirements. A decode
// refuses a negative minimum and a maximum below the minimum.
class Node : public model::Routed<Node, Context> {
public:
    enum Spec : int {
        kName = 17001, kMinInstances, kMaxInstances, kRequirements, kPreferences, kHostListIndex, kTasks,
        kMachines, kResourceReqs
    };

    int sub_type() const override { return QX_NODE; }
    const char* type_name() const override { return "Node"; }
    int verify_content() override { return min_instances >= 0 && max_instances >= min_instances; }
    static model::Fields<Node> fields();

    int taskCount() const { return tasks.size(); }
    // Tasks of all task records of the node.
    int totalTasks() const;
    // Calls fn(req, arg) for every resource requirement of every task until
    // it answers 0; the number of requirements visited. The node's own
    // requirements (resource_reqs) are not among them.
    int traverseResourceReqs(int (*fn)(QxResourceReq*, void*), void* arg) const;
    // The consumable amounts the node holds on a machine where `instances`
    // of it run: its per-machine requirements once, each task's per-task
    // requirements times the task's count and the instances. One entry per
    // name (case ignored), in the order first named; amounts that are not
    // positive are left out. The negotiator books and the startd reports
    // with this one rule, so the two agree.
    std::vector<std::pair<string, int64_t>> resourcesOnMachine(int instances) const;
    // A new node record of the same request: its tasks and requirements
    // copied, its machines only when `with_machines`.
    Node* copy(bool with_machines) const;

    string name;
    int min_instances = 1;
    int max_instances = 1;
    string requirements;
    string preferences;
    int host_list_index = -1;
    ModelList<Task> tasks;
    ModelList<NodeMachineUsage> machines;
    // What the node asks for once per machine, whatever its tasks ask for
    // (the node_resources statement).
    ModelList<QxResourceReq> resource_reqs;
};
