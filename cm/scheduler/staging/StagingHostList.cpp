// Staging host lists: the node records of a staging job's steps bound to the machines of the application's window.
#include <algorithm>
#include <vector>

#include "cm/machines/cmMachine.h"
#include "cm/base/QueueGuards.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/staging/DstgSchedHelper.h"
#include "cm/scheduler/staging/SchedWindow.h"
#include "cm/steps/cmStep.h"
#include "job/step/Node.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
const char* const kFn = "void DstgSchedHelper::setHostListForStagingSteps(cmStep*, SchedWindow*)";

// A host-list entry to be, and the node record its own record is made from.
struct HostEntry {
    string host;
    int node;
};

bool boundTo(cmStep* s, const std::vector<HostEntry>& hosts) {
    if (s->host_list.size() != static_cast<int>(hosts.size()) || s->nodes.size() != static_cast<int>(hosts.size()))
        return false;
    UiLink<Node>* c = nullptr;
    int i = 0;
    for (Node* n = s->nodes.next(c); n; n = s->nodes.next(c), ++i)
        if (n->host_list_index != i || s->host_list[i] != hosts[static_cast<size_t>(i)].host) return false;
    return true;
}

// One node record per entry, each a copy of its source record with one
// instance, bound to its entry: the host-list placement puts a record on
// exactly the machine its entry names. The machine map is built again.
// Caller holds the step for write; the step has not started.
// `form` is the log line's: the application's, a staging step's on all
// machines, or on the master machine.
enum class Form { Application, All, Master };
void bindNodes(cmStep* s, const std::vector<HostEntry>& hosts, Form form) {
    QX_REQUIRE_WRITE(s->stepLock(), __PRETTY_FUNCTION__);
    if (boundTo(s, hosts)) return;
    std::vector<Node*> from;
    UiLink<Node>* c = nullptr;
    for (Node* n = s->nodes.next(c); n; n = s->nodes.next(c)) from.push_back(n);
    if (from.empty()) return;
    std::vector<Node*> made;
    s->host_list.clear();
    for (size_t i = 0; i < hosts.size(); ++i) {
        const HostEntry& h = hosts[i];
        if (form == Form::Master)
            dprintfx(D_QUEUES, 0, "DSTG: Adding host %s to hostlist to run master task of %s\n", h.host.c_str(),
                     s->id.c_str());
        else if (form == Form::Application)
            dprintfx(D_QUEUES, 0, "DSTG: Adding host %s to hostlist of %s at index %d\n", h.host.c_str(),
                     s->id.c_str(), static_cast<int>(i));
        else
            dprintfx(D_QUEUES, 0, "DSTG: Adding host %s to hostlist of %s\n", h.host.c_str(), s->id.c_str());
        s->host_list.insert(h.host);
        const size_t source = std::min(static_cast<size_t>(h.node), from.size() - 1);
        Node* n = from[source]->copy(false);
        n->min_instances = n->max_instances = 1;
        n->host_list_index = static_cast<int>(i);
        made.push_back(n);
    }
    s->nodes.clear();
    for (Node* n : made) s->nodes.append(n);
    int tasks = 0;
    for (Node* n : made) tasks += n->totalTasks();
    dprintfx(D_QUEUES, 0, "DSTG: %s has %d node records and %d tasks\n", s->id.c_str(), static_cast<int>(made.size()),
             tasks);
    s->remap_wanted = 1;
    s->vector_map_time = 0;
    s->max_nodes = 0;
}

// A task geometry keeps its node records, one per task group: group k is
// bound to the machine the window gave it, at host-list index k. The
// geometry text stays on the step for the start.
void bindGroups(cmStep* s, const std::vector<HostEntry>& hosts) {
    if (boundTo(s, hosts)) return;
    s->host_list.clear();
    for (size_t i = 0; i < hosts.size(); ++i) {
        dprintfx(D_QUEUES, 0, "DSTG: Adding host %s to hostlist of %s at index %d\n", hosts[i].host.c_str(),
                 s->id.c_str(), static_cast<int>(i));
        s->host_list.insert(hosts[i].host);
    }
    UiLink<Node>* c = nullptr;
    int k = 0;
    for (Node* n = s->nodes.next(c); n; n = s->nodes.next(c), ++k) {
        dprintfx(D_QUEUES, 0, "DSTG: %s Setting node[%d] to hostListIndex[%d]\n", s->id.c_str(), k, k);
        n->host_list_index = k;
    }
    s->remap_wanted = 1;
    s->vector_map_time = 0;
    s->max_nodes = 0;
}

bool notStarted(cmStep* s) { return s->state == Step::IDLE || s->state == Step::NOTQUEUED; }
}  // namespace

int DstgSchedHelper::dstgNode(Step* step) {
    Task* first = nullptr;
    UiLink<Node>* nc = nullptr;
    for (Node* n = step ? step->nodes.next(nc) : nullptr; n; n = step->nodes.next(nc)) {
        UiLink<Task>* tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
            if (t->isMaster()) return t->dstg_node;
            if (!first) first = t;
        }
    }
    return first ? first->dstg_node : 0;
}

bool DstgSchedHelper::pinApplicationStep(cmStep* app, Accumulator* acc) {
    if (app != nullptr) QX_REQUIRE_WRITE(app->stepLock(), __PRETTY_FUNCTION__);
    if (!app || !acc || app->state != Step::IDLE) return false;
    // Hosts or blocking asked for by the job keep their own placement.
    if (app->host_list.size() > 0 || (app->stepVars() && app->stepVars()->blocking_kind != StepVars::BLOCKING_NONE))
        return false;
    std::vector<HostEntry> hosts;
    if (app->task_geometry_indicator > 0) {
        // Every group must have its machine, or none is bound.
        for (int k = 0; k < app->nodes.size(); ++k) {
            Machine_Allocation* a = nullptr;
            UiLink<Machine_Allocation>* c = nullptr;
            if (k < acc->max_nodes)
                for (a = acc->run_list[k].next(c); a && !a->machine; a = acc->run_list[k].next(c)) {
                }
            if (!a) return false;
            hosts.push_back({a->machine->name(), k});
        }
        bindGroups(app, hosts);
        return true;
    }
    for (int k = 0; k < acc->max_nodes && k < app->nodes.size(); ++k) {
        UiLink<Machine_Allocation>* c = nullptr;
        for (Machine_Allocation* a = acc->run_list[k].next(c); a; a = acc->run_list[k].next(c))
            // One record per instance the placement puts on the machine.
            for (int i = 0; a->machine && i < std::max(1, a->tasks_assigned_on_machine); ++i)
                hosts.push_back({a->machine->name(), k});
    }
    if (hosts.empty()) return false;
    bindNodes(app, hosts, Form::Application);
    return true;
}

void DstgSchedHelper::setHostListForStagingSteps(cmStep* step, SchedWindow* window) {
    cmStep* app = getDstgAppStep(step);
    if (!app) {
        dprintfx(D_ALWAYS, 0, "DSTG: No application step is dependent on data staging. Check for JCF errors.\n");
        return;
    }
    cmStep* in = getDstgInStep(step);
    cmStep* out = getDstgOutStep(step);
    if (!in && !out) {
        dprintfx(D_NEGOTIATE, 0, "DSTG: ERROR Inbound and outbound staging steps for %s not found", app->id.c_str());
        return;
    }
    Accumulator* acc = window ? window->accumulator() : nullptr;
    std::vector<HostEntry> table;
    if (acc)
        for (int k = 0; k < acc->max_nodes; ++k) {
            UiLink<Machine_Allocation>* c = nullptr;
            for (Machine_Allocation* a = acc->run_list[k].next(c); a; a = acc->run_list[k].next(c)) {
                if (!a->machine) continue;
                bool listed = false;
                for (const HostEntry& e : table) listed = listed || e.host == a->machine->name();
                if (!listed) table.push_back({a->machine->name(), 0});
            }
        }
    if (table.empty()) {
        dprintfx(D_NEGOTIATE, 0, "DSTG: ERROR Accumulator for %s not found", window ? window->name.c_str() : "");
        return;
    }
    dprintfx(D_QUEUES, 0, "DSTG: Master machine name is %s\n", table[0].host.c_str());
    {
        // The application runs where its data is staged.
        StepWriteGuard g(app, kFn, __LINE__);
        (void)pinApplicationStep(app, acc);
    }
    for (cmStep* s : {in, out}) {
        if (!s || !notStarted(s)) continue;
        auto bind = [&] {
            const bool all = dstgNode(s) == 2;
            bindNodes(s, all ? table : std::vector<HostEntry>{table[0]}, all ? Form::All : Form::Master);
        };
        if (s == step) {
            bind();
            continue;
        }
        StepWriteGuard g(s, kFn, __LINE__);
        bind();
    }
}
