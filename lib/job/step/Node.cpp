// Nodes: field table and walks.
#include "job/step/Node.h"

#include "util/CString.h"

#include <cstdint>

// Walks and copies the lists of tasks, machines and requirements that a node record holds, and
// gives the node's field table. Each walk starts from a null cursor, which the list's next() moves
// along until it returns null. Sums are made in wider integers and capped at the largest value
// instead of wrapping. No walk takes a lock itself, so the lists must not change under it.
int Node::totalTasks() const {
    int64_t n = 0;
    UiLink<Task>* c = nullptr;
    for (Task* t = tasks.next(c); t; t = tasks.next(c)) n += t->num_tasks;
    // Two tasks of 2,000,000,000 each sum to 4,000,000,000 in 64 bits and are returned as
    // 2,147,483,647.
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

int Node::traverseResourceReqs(int (*fn)(QxResourceReq*, void*), void* arg) const {
    int visited = 0;
    UiLink<Task>* c = nullptr;
    for (Task* t = tasks.next(c); t; t = tasks.next(c)) {
        UiLink<QxResourceReq>* r = nullptr;
        for (QxResourceReq* q = t->resource_reqs.next(r); q; q = t->resource_reqs.next(r)) {
            ++visited;
            // The requirement that stops the walk is already counted: a stop at the third returns
            // 3, just as a full walk over three does.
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

std::vector<std::pair<string, int64_t>> Node::resourcesOnMachine(int instances) const {
    std::vector<std::pair<string, int64_t>> out;
    auto add = [&out](const QxResourceReq* r, int64_t times) {
        if (r == nullptr || r->amount <= 0 || times <= 0) return;
        // The product of two 64-bit values fits in 128 bits, so the cap can be tested before
        // narrowing.
        const __int128 v = static_cast<__int128>(r->amount) * times;
        const int64_t amount = v > INT64_MAX ? INT64_MAX : static_cast<int64_t>(v);
        for (auto& e : out)
            if (strcasecmpx(e.first.c_str(), r->name.c_str()) == 0) {
                // Compares with the room left before adding, because signed overflow is undefined.
                e.second = e.second > INT64_MAX - amount ? INT64_MAX : e.second + amount;
                return;
            }
        out.emplace_back(r->name, amount);
    };
    UiLink<QxResourceReq>* rc = nullptr;
    for (QxResourceReq* r = resource_reqs.next(rc); r; r = resource_reqs.next(rc)) add(r, 1);
    UiLink<Task>* tc = nullptr;
    for (Task* t = tasks.next(tc); t; t = tasks.next(tc)) {
        // An amount of 3 in a task with num_tasks 4 adds 3 * 4 * 2 = 24 for two instances. With
        // zero instances the tasks add nothing, while the node's own requirements above still
        // count once.
        UiLink<QxResourceReq>* c = nullptr;
        for (QxResourceReq* r = t->resource_reqs.next(c); r; r = t->resource_reqs.next(c))
            add(r, int64_t{t->num_tasks} * instances);
    }
    return out;
}

Node* Node::copy(bool with_machines) const {
    auto* n = new Node;
    n->name = name;
    n->min_instances = min_instances;
    n->max_instances = max_instances;
    n->requirements = requirements;
    n->preferences = preferences;
    n->host_list_index = host_list_index;
    UiLink<Task>* tc = nullptr;
    for (Task* t = tasks.next(tc); t; t = tasks.next(tc)) {
        auto* c = new Task;
        c->parallel_type = t->parallel_type;
        c->num_tasks = t->num_tasks;
        c->dstg_node = t->dstg_node;
        // The task variables are copied member by member, so a member added to Task or TaskVars
        // keeps its default in the copy until it is added here too.
        const TaskVars& v = t->task_vars;
        TaskVars& w = c->task_vars;
        w.executable = v.executable;
        w.exec_args = v.exec_args;
        w.exec_base = v.exec_base;
        w.exec_path = v.exec_path;
        w.task_exec = v.task_exec;
        w.task_exec_args = v.task_exec_args;
        w.task_exec_base = v.task_exec_base;
        w.task_exec_path = v.task_exec_path;
        w.exec_size = v.exec_size;
        UiLink<QxResourceReq>* rc = nullptr;
        for (QxResourceReq* r = t->resource_reqs.next(rc); r; r = t->resource_reqs.next(rc))
            c->resource_reqs.append(new QxResourceReq(r->name, r->amount));
        n->tasks.append(c);
    }
    if (with_machines) {
        UiLink<NodeMachineUsage>* mc = nullptr;
        for (NodeMachineUsage* u = machines.next(mc); u; u = machines.next(mc))
            n->machines.append(new NodeMachineUsage(u->machine_name, u->count()));
    }
    UiLink<QxResourceReq>* rc = nullptr;
    for (QxResourceReq* r = resource_reqs.next(rc); r; r = resource_reqs.next(rc))
        n->resource_reqs.append(new QxResourceReq(r->name, r->amount));
    return n;
}
