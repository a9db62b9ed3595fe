// Node: one node request of a step, with its tasks and the machines it was given.
#pragma once

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"
#include "job/NodeMachineUsage.h"
#include "job/step/Task.h"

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
