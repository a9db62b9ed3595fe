// Nodes: field table and walks.
#include "job/step/Node.h"

#include <cstdint>

int Node::totalTasks() const {
    int64_t n = 0;
    UiLink<Task>* c = nullptr;
    for (Task* t = tasks.next(c); t; t = tasks.next(c)) n += t->num_tasks;
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

int Node::traverseResourceReqs(int (*fn)(QxResourceReq*, void*), void* arg) const {
    int visited = 0;
    UiLink<Task>* c = nullptr;
    for (Task* t = tasks.next(c); t; t = tasks.next(c)) {
        UiLink<QxResourceReq>* r = nullptr;
        for (QxResourceReq* q = t->resource_reqs.next(r); q; q = t->resource_reqs.next(r)) {
            ++visited;
            if (!fn(q, arg)) return visited;
        }
    }
    return visited;
}

model::Fields<Node> Node::fields() {
    static const model::Field<Node> k[] = {
        model::value<&Node::name>(kName, "Name"),
        model::value<&Node::min_instances>(kMinInstances, "MinInstances"),
        model::value<&Node::max_instances>(kMaxInstances, "MaxInstances"),
        model::value<&Node::requirements>(kRequirements, "Requirements"),
        model::value<&Node::preferences>(kPreferences, "Preferences"),
        model::value<&Node::host_list_index, -1>(kHostListIndex, "HostListIndex"),
        model::list<&Node::tasks>(kTasks, "Tasks"),
        model::list<&Node::machines>(kMachines, "Machines"),
        model::list<&Node::resource_reqs>(kResourceReqs, "ResourceReqs"),
    };
    return k;
}
