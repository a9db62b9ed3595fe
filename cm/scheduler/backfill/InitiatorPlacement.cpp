// InitiatorPlacement: nodes placed on machines with free initiators in every space of the current range.
#include "cm/scheduler/backfill/InitiatorPlacement.h"

#include <algorithm>
#include <memory>
#include <string>

#include "cm/limits/RunClassRec.h"
#include "cm/cycle/Scheduler.h"
#include "cm/process/cm.h"
#include "cm/steps/cmJob.h"
#include "cm/process/cmServices.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "config/Expression.h"
#include "job/model/BitVector.h"
#include "job/machine/RunPolicy.h"
#include "job/model/ModelVariables.h"
#include "job/step/Node.h"
#include "job/step/StepVars.h"
#include "log/Log.h"

namespace {
// Places a step, together with the steps coscheduled with it, by first fit: machines are tried in
// the order given to beginCycle, and one that is taken is held back from the later nodes.
// beginCycle has to come first, as it fills machines_ and open_, its shrinking copy used for
// starts at V0. schedule_step sets the range of virtual spaces for each step, and fits reads its
// counts over that range. The result is a chain of accumulators, one per step, or null as soon as
// one node falls short.
const char* const kLabel = "InitiatorPlacement";

// -1 when the statement cannot be evaluated, else 0 or 1.
int evaluate(const std::string& text, const ExprContext* a, const ExprContext* b, const ExprContext* c) {
    Expr* e = scan(text.c_str());
    if (e == nullptr) return -1;
    int value = 0;
    const int rc = evaluate_bool(e, &value, a, b, c);
    free_expr(e);
    return rc != 0 ? -1 : (value ? 1 : 0);
}

// List order is kept, so position n here is also the index into run_list and node_machines.
std::vector<Node*> nodesOf(cmStep* s) {
    std::vector<Node*> out;
    UiLink<Node>* c = nullptr;
    for (Node* n = s->nodes.next(c); n; n = s->nodes.next(c)) out.push_back(n);
    return out;
}
}  // namespace

void InitiatorPlacement::beginCycle(std::vector<cmMachine*> machines) {
    machines_ = std::move(machines);
    open_ = machines_;
    examined_ = 0;
}

bool InitiatorPlacement::fits(cmStep* step, Node* node, cmMachine* m, int tasks) {
    ++examined_;
    const VirtualSpaces& vs = virtual_spaces();
    const int from = vs.currentSpace, to = vs.lastSpace;
    MachineWriteGuard g(m, kLabel);
    if (!m->flagSet(cmMachine::ON_SERVERPATH) || m->flagSet(cmMachine::SERVERPATH_CHANGE)) return false;
    RunClassRec* r = step->class_rec ? m->get_runclass(step->class_rec) : nullptr;
    // The new tasks are added to what the range already holds: with max_initiators 4 and 3 in use,
    // one task gives 4 and passes, two give 5 and refuse the machine. A step without a class
    // record fits nowhere, as r stays null.
    if (r == nullptr || r->count.getVirtual(from, to) + tasks > r->max_initiators) return false;
    if (m->tasks_running.getVirtual(from, to) + tasks > m->max_starters) return false;
    if (m->exclusive_use.getVirtual(from, to) > 0) return false;
    const bool exclusive = step->node_usage == 3 || step->node_usage == 4;
    if (exclusive && m->steps_running.getVirtual(from, to) > 0) return false;
    ModelVariables machine_vars(*m);
    ModelVariables step_vars(*step);
    if (m->runpolicy && !m->runpolicy->start_expr.empty()) {
        const std::string start = std::string("START = (") + m->runpolicy->start_expr.c_str() + ")";
        // Both 0 and -1 refuse the machine, so a START that cannot be evaluated counts as false.
        // The step's variables go first here; for REQUIREMENTS below the machine's do.
        if (evaluate(start, &step_vars, &machine_vars, nullptr) != 1) return false;
    }
    if (!node->requirements.empty()) {
        std::unique_ptr<ModelVariables> job_vars;
        if (step->cm_job) job_vars = std::make_unique<ModelVariables>(*step->cm_job);
        const std::string req = std::string("REQUIREMENTS = (") + node->requirements.c_str() + ")";
        if (evaluate(req, &machine_vars, &step_vars, job_vars.get()) != 1) return false;
    }
    return true;
}

void InitiatorPlacement::buildMachineMap(cmStep* step) {
    int width = 0;
    // Sized by the highest index, not by the number of machines: indexes 0, 3 and 5 need 6 bits.
    for (cmMachine* m : machines_) width = std::max(width, m->machine_index + 1);
    const std::vector<Node*> nodes = nodesOf(step);
    for (size_t n = 0; n < nodes.size(); ++n) {
        auto* map = new BitVector(width);
        for (cmMachine* m : machines_) {
            MachineWriteGuard g(m, kLabel);
            RunClassRec* r = step->class_rec ? m->get_runclass(step->class_rec) : nullptr;
            // Only the limit is tested, not the initiators in use, so a machine that is busy now
            // still gets its bit.
            if (r && r->max_initiators > 0 && m->machine_index >= 0) map->set(m->machine_index);
        }
        const int i = static_cast<int>(n);
        if (i < step->node_machines.size()) delete step->node_machines[i];
        step->node_machines[i] = map;
    }
}

Accumulator* InitiatorPlacement::schedule_step(cmStep* step, int) {
    Accumulator* first = nullptr;
    Accumulator* last = nullptr;
    const std::vector<cmStep*> steps = BackfillPlan::coscheduleSteps(step);
    std::vector<cmMachine*> taken;
    // A start now uses the range from V0 on: a machine full in V0 cannot serve it.
    const bool from_now = virtual_spaces().currentSpace == 0;
    // Full machines are erased from open_ itself, so later calls in the cycle skip them too, until
    // beginCycle refills the list.
    if (from_now)
        std::erase_if(open_, [](cmMachine* m) {
            MachineWriteGuard g(m, kLabel);
            return m->tasks_running.getVirtual(0) >= m->max_starters;
        });
    const std::vector<cmMachine*>& pool = from_now ? open_ : machines_;
    for (cmStep* s : steps) {
        ScopedSpaceRange keep;
        // The step is checked from the current space up to the last one it interferes with;
        // without a plan, in the current space alone.
        keep.set(keep.savedCurrent(), plan_ ? plan_->computeLastInterferingVirtualSpace(s) : keep.savedCurrent());
        const std::vector<Node*> nodes = nodesOf(s);
        auto* acc = new Accumulator(static_cast<int>(nodes.size()));
        acc->get_ref(kLabel);
        if (!first)
            first = acc;
        else
            last->next = acc;
        last = acc;
        for (size_t n = 0; n < nodes.size(); ++n) {
            Node* node = nodes[n];
            // A node that reports no tasks still asks for one; with 0 the limits in fits would let
            // a full machine pass.
            const int tasks = std::max(1, node->totalTasks());
            int need = node->min_instances;
            // Fewer candidates than machines wanted: no need to look at them.
            const bool enough = static_cast<int>(pool.size() - taken.size()) >= need;
            for (cmMachine* m : pool) {
                if (!enough) break;
                if (need <= 0) break;
                if (std::find(taken.begin(), taken.end(), m) != taken.end()) continue;
                if (!fits(s, node, m, tasks)) continue;
                auto* a = new Machine_Allocation;
                a->machine = m;
                a->get_ref(kLabel);
                acc->run_list[n].insert_last(a);
                acc->incrementTaskCount(tasks);
                taken.push_back(m);
                --need;
            }
            if (need > 0) {
                string text = string::format("Not enough %s to start step %s, needed = %d more\n", "machines",
                                             s->id.c_str(), need);
                if (!SchedulingReasons::reasons.find(text)) SchedulingReasons::reasons.insert(text);
                first->rel_ref(kLabel);
                return nullptr;
            }
        }
    }
    return first;
}

int InitiatorPlacement::check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* a, int when) {
    if (step->adapter_reqs.size() == 0) return 1;
    Scheduler* s = Scheduler::current();
    return s ? s->check_adapter_usage(step, node, a, when, 2) : 0;
}
