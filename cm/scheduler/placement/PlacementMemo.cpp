// PlacementMemo: machine maps kept per step shape for one cycle, START expressions parsed once.
#include "cm/scheduler/placement/PlacementMemo.h"

#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMcmManager.h"
#include "cm/process/cm.h"
#include "cm/scheduler/placement/PlacementSupport.h"
#include "cm/steps/cmStep.h"
#include "config/Expression.h"
#include "job/step/Node.h"
#include "log/Log.h"

namespace placement {

struct PlacementMemo::Parsed {
    Expr* expr = nullptr;
    ~Parsed() { free_expr(expr); }
};

PlacementMemo::PlacementMemo() = default;
PlacementMemo::~PlacementMemo() = default;

bool PlacementMemo::tracing() {
    return dprintf_flag_is_set(D_NEGOTIATE | D_QUEUES, D2_RESERVATION | D2_MAP | D2_CHECKS) != 0;
}

bool PlacementMemo::shapeOf(cmStep* step, MapShape& out) {
    for (int i = 0; i < step->node_machines.size(); ++i)
        if (step->node_machines[i]) return false;
    if (step->max_machine_tasks.size() > 0 || step->usable_machines ||
        step->vector_map_time != 0 || step->remap_wanted > 0)
        return false;
    if (step->host_list.size() > 0 || step->adapter_reqs.size() > 0 || step->task_geometry_indicator > 0 ||
        step->rset_support_type == RSetReq::RSET_USER_DEFINED || scale_across(step))
        return false;
    const int n = node_count(step);
    if (n == 0) return false;
    Node* first = node_at(step, 0);
    if (!first->resourcesOnMachine(1).empty()) return false;
    Job* j = step->job();
    out.cls = step->class_rec;
    out.interactive = j && j->job_type != 0;
    out.nodes.clear();
    for (int k = 0; k < n; ++k) {
        out.nodes.push_back(initiators(node_at(step, k)));
        out.nodes.push_back(node_at(step, k)->min_instances);
    }
    return true;
}

void PlacementMemo::refresh(const Scheduler&, int machines, int bits) {
    const int cycle = cm::thecm ? cm::thecm->dispatch_cycle_number : -1;
    if (cycle == cycle_ && machines == machines_ && bits == bits_) return;
    maps_.clear();
    cycle_ = cycle;
    machines_ = machines;
    bits_ = bits;
}

const MapCopy* PlacementMemo::map(const Scheduler& s, const MapShape& shape, int machines, int bits) {
    refresh(s, machines, bits);
    for (const auto& m : maps_)
        if (m->shape == shape) return s.changeCount() == m->made ? m.get() : nullptr;
    return nullptr;
}

void PlacementMemo::keepMap(const Scheduler& s, const MapShape& shape, cmStep* step, int machines, int bits,
                            unsigned made) {
    refresh(s, machines, bits);
    if (s.changeCount() != made) return;
    // A code the map does not make was warned about per machine: not kept.
    for (int i = 0; i < step->max_machine_tasks.size(); ++i)
        if (step->max_machine_tasks[i] < -9) return;
    auto copy = std::make_unique<MapCopy>();
    copy->shape = shape;
    for (int i = 0; i < step->node_machines.size(); ++i) copy->node_machines.push_back(*step->node_machines[i]);
    copy->usable = *step->usable_machines;
    copy->max_machine_tasks = step->max_machine_tasks;
    copy->static_reason_text = step->static_reason_text;
    copy->machines_with_tasks = step->machines_with_tasks;
    copy->made = made;
    for (auto& m : maps_)
        if (m->shape == shape) {
            m = std::move(copy);
            return;
        }
    maps_.push_back(std::move(copy));
}

const Expr* PlacementMemo::startExpression(const string& text) {
    auto found = starts_.find(text.c_str());
    if (found != starts_.end()) return found->second->expr;
    const string statement = "START = (" + text + ")";
    // A text that does not parse is not kept: each try logs its error again.
    Expr* e = scan(statement.c_str());
    if (e == nullptr) return nullptr;
    auto p = std::make_unique<Parsed>();
    p->expr = e;
    return starts_.emplace(text.c_str(), std::move(p)).first->second->expr;
}

}  // namespace placement
