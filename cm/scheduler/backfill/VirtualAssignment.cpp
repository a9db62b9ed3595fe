// Virtual assignment: a placement booked on its step (run machines, node usages, schedule result) and undone again; the hand-over of a decision's schedule result.
#include <algorithm>
#include <climits>
#include <string_view>
#include <unordered_map>

#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/StepUsages.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/TorrixSupport.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/steps/PreemptedWindows.h"
#include "job/NodeMachineUsage.h"
#include "job/machine/PCoreManager.h"
#include "job/step/AdapterReq.h"
#include "job/step/Node.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
// A node's usages as a loop over its run list attaches its machines: past a
// few, each machine is found by hash rather than by a look at every usage
// (a step on n machines cost n^2). The loop only adds usages.
class NodeUsages {
public:
    explicit NodeUsages(Node* node) : node_(node) {}

    // The node's usage of the machine, made when the node has none yet.
    NodeMachineUsage* attach(cmMachine* m) {
        if (!indexed_ && node_->machines.size() >= StepUsages::kWide) {
            UiLink<NodeMachineUsage>* c = nullptr;
            for (NodeMachineUsage* u = node_->machines.next(c); u; u = node_->machines.next(c))
                by_name_.emplace(u->machine_name.view(), u);
            indexed_ = true;
        }
        if (indexed_) {
            if (auto at = by_name_.find(m->name().view()); at != by_name_.end()) return at->second;
        } else {
            UiLink<NodeMachineUsage>* c = nullptr;
            for (NodeMachineUsage* u = node_->machines.next(c); u; u = node_->machines.next(c))
                if (u->machine_name == m->name()) return u;
        }
        auto* u = new NodeMachineUsage(m->name(), 0);
        node_->machines.append(u);
        if (indexed_) by_name_.emplace(u->machine_name.view(), u);
        return u;
    }

private:

    Node* node_;
    bool indexed_ = false;
    std::unordered_map<std::string_view, NodeMachineUsage*> by_name_;
};

std::vector<Node*> nodesOf(cmStep* s) {
    std::vector<Node*> out;
    UiLink<Node>* c = nullptr;
    for (Node* n = s->nodes.next(c); n; n = s->nodes.next(c)) out.push_back(n);
    return out;
}

// The fabric the step's windows are counted on: that of its first machine's
// first switch adapter, as the window bookings read it; else the placement's.
unsigned long long windowFabric(cmStep* step, Accumulator* acc) {
    if (cmMachine* m = step->first_run_machine) {
        ReadGuard g(m->lock(), "virtual_assign_single_step");
        const std::vector<QxSwitchAdapter*> adapters = preempt_windows::switch_adapters(m);
        if (!adapters.empty()) return adapters.front()->network_id;
    }
    return acc ? acc->fabric : 0;
}

// Usages a step's windows are booked or recorded under stay as they are: a
// running or suspended step's, one's whose windows are booked already, and
// those a step was given rather than built from its adapter requirements.
bool ownsItsUsages(const cmStep* step) {
    return step->state != Step::IDLE || step->adapter_windows_booked || step->adapter_reqs.size() == 0;
}

std::vector<Machine_Allocation*> runList(Accumulator* acc, int n) {
    std::vector<Machine_Allocation*> out;
    if (!acc || n >= acc->max_nodes) return out;
    UiLink<Machine_Allocation>* c = nullptr;
    for (Machine_Allocation* a = acc->run_list[n].next(c); a; a = acc->run_list[n].next(c)) out.push_back(a);
    return out;
}
}  // namespace

void BackfillPlan::virtual_assign_step(cmStep* step, Accumulator* acc) {
    if (!isCoscheduled(step)) {
        virtual_assign_single_step(step, acc);
        return;
    }
    Accumulator* a = acc;
    for (cmStep* s : coscheduleSteps(step)) {
        if (!a) break;
        virtual_assign_single_step(s, a);
        a = a->next.get();
    }
}

void BackfillPlan::virtual_assign_single_step(cmStep* step, Accumulator* acc) {
    dprintfx(0, D2_NEWJOBS, "virtual_assign_single_step: Entered\n");
    dprintfx(D_QUEUES, 0, "BF PR: virtual_assign_single_step(%s)\n", step->id.c_str());
    ScopedSpaceRange keep;
    keep.set(keep.savedCurrent(), computeLastInterferingVirtualSpace(step));
    step->run_mach_count = 0;
    step->first_run_machine = nullptr;
    std::vector<Node*> nodes = nodesOf(step);
    for (size_t n = 0; n < nodes.size(); ++n) {
        NodeUsages usages(nodes[n]);
        for (Machine_Allocation* a : runList(acc, static_cast<int>(n))) {
            if (!a->machine) continue;
            // The table grows where it is written: no count bounds it.
            step->run_mach[step->run_mach_count] = a->machine;
            if (step->run_mach_count == 0) step->first_run_machine = a->machine;
            step->run_mach_count++;
            NodeMachineUsage* u = usages.attach(a->machine);
            u->count(a->tasks_assigned_on_machine);
            u->clearCpuUsages();
            for (const Ref<CpuUsage>& c : a->cpu_usages) u->addCpuUsage(c.get());
        }
    }
    virtual_assign_adapters(step, windowFabric(step, acc));
    if (step->mode == Step::TORRIX && acc && !acc->zb_partition)
        dprintfx(D_ALWAYS, 0,
                 "ZB: ERROR in %s: Accumulator object for Torrix step %s does not contain a pointer to partition. Data "
                 "integrity error.\n",
                 "virtual_assign_single_step", step->id.c_str());
    torrix::assignPartition(step, acc);
    if (acc && step->start_accumulator.get() != acc)
        step->start_accumulator = Ref<Accumulator, AccumulatorCounts>(acc, "adjust accForJobStart");
    step->virtually_assigned = true;
    dprintfx(0, D2_NEWJOBS, "virtual_assign_single_step: Exiting(%d)\n", 1);
}

void BackfillPlan::virtual_assign_adapters(cmStep* step, unsigned long long fabric) {
    dprintfx(0, D2_NEWJOBS, "virtual_assign_adapters: Entered\n");
    dprintfx(D_QUEUES, 0, "BF PR: virtual_assign_adapters(): step %s\n", step->id.c_str());
    if (!ownsItsUsages(step)) {
        step->network_usages.clearList();
        Vector<QxNetworkUsage*> built(0, 5);
        cmStep::buildNetworkUsage(step, built, fabric);
        // The list owns what it is given.
        for (int i = 0; i < built.size(); ++i) step->network_usages.insert_last(built[i]);
    }
    dprintfx(D_QUEUES, 0, "virtual_assign_adapters: network usage size:%d\n", step->network_usages.count());
    dprintfx(0, D2_NEWJOBS, "virtual_assign_adapters: Exiting(%d)\n", 1);
}

void BackfillPlan::virtual_unassign_step(cmStep* step) {
    for (cmStep* s : coscheduleSteps(step)) virtual_unassign_single_step(s);
}

void BackfillPlan::virtual_unassign_single_step(cmStep* step) {
    dprintfx(0, D2_NEWJOBS, "virtual_unassign_single_step: Entered\n");
    dprintfx(D_QUEUES, 0, "BF PR: virtual_unassign_step(%s)\n", step->id.c_str());
    const bool waiting = step->state == Step::IDLE || step->state == Step::PREEMPTED;
    // An idle step holds nothing real: the consumables booked under its id go with its plan. What a
    // running or suspended step holds stays its own.
    const bool idle = step->state == Step::IDLE;
    if (idle) step->release_floating();
    for (Node* n : nodesOf(step)) {
        UiLink<NodeMachineUsage>* c = nullptr;
        for (NodeMachineUsage* u = n->machines.next(c); u; u = n->machines.next(c)) {
            u->clearCpuUsages();
            if (!idle) continue;
            if (Ref<cmMachine> m = usage_machine(*u, "virtual_unassign_single_step")) {
                ReadGuard g(m->lock(), "virtual_unassign_single_step");
                step->release_resources_on(m.get());
            }
        }
        // A waiting step holds no machine once its plan is dropped.
        if (waiting) n->machines.clear();
    }
    // What the plan built and named for the start goes with the plan.
    if (!ownsItsUsages(step)) step->network_usages.clearList();
    if (idle) step->machine_names.clear();
    // A plan's partition, and what its start would wait for, go with the plan;
    // a started step's partition is its own.
    if (idle && step->mode == Step::TORRIX) {
        step->zbPartition(nullptr);
        step->interfering_partitions.clear();
    }
    for (int i = 0; i < step->run_mach_count; ++i) step->run_mach[i] = nullptr;
    step->run_mach_count = 0;
    step->first_run_machine = nullptr;
    step->virtually_assigned = false;
    dprintfx(0, D2_NEWJOBS, "virtual_unassign_single_step: Exiting(%d)\n", 1);
}

int BackfillPlan::verify_assigned_resources(cmStep* step) {
    dprintfx(0, D2_NEWJOBS, "verify_assigned_resources: Entered\n");
    for (int i = 0; i < step->run_mach_count; ++i) {
        cmMachine* m = step->run_mach[i];
        if (m && !m->flagSet(cmMachine::ON_SERVERPATH)) {
            dprintfx(D_NEGOTIATE, 0, "BF PR: verify_assigned_resources: machine %s is not on server path\n",
                     m->name().c_str());
            dprintfx(0, D2_NEWJOBS, "verify_assigned_resources: Exiting(%d)\n", 0);
            return 0;
        }
    }
    dprintfx(0, D2_NEWJOBS, "verify_assigned_resources: Exiting(%d)\n", 1);
    return 1;
}

void BackfillPlan::do_dispatching_post_schedule_step(cmStep* step) {
    dprintfx(0, D2_TRANSACTION, "do_dispatching_post_schedule_step: Entered\n");
    QX_REQUIRE_WRITE(step->stepLock(), "void Hard::do_dispatching_post_schedule_step(cmStep*)");
    StepScheduleResult::transferScheduleResult(step);
    dprintfx(0, D2_TRANSACTION, "do_dispatching_post_schedule_step: Exiting(%d)\n", 1);
}

int BackfillPlan::completeUsageDataForJobStart(cmStep* step) {
    dprintfx(0, D2_NEWJOBS, "completeUsageDataForJobStart: Entered.\n");
    dprintfx(D_QUEUES, 0, "complete usage data for step %s\n", step->id.c_str());
    Accumulator* acc = step->start_accumulator.get();
    if (!acc) {
        dprintfx(0, D2_NEWJOBS, "completeUsageDataForJobStart: Exiting(%d).\n", -1);
        return -1;
    }
    ScopedSpaceRange keep;
    keep.set(0, 0);
    keep.set(0, computeLastInterferingVirtualSpace(step));
    int result = 0;
    std::vector<Node*> nodes = nodesOf(step);
    for (size_t n = 0; n < nodes.size(); ++n) {
        NodeUsages usages(nodes[n]);
        for (Machine_Allocation* a : runList(acc, static_cast<int>(n))) {
            if (!a->machine) continue;
            dprintfx(D_NEGOTIATE, 0, "completeUsageDataForJobStart is looking at mach %s\n", a->machine->name().c_str());
            const bool skip_rset =
                a->machine->rset_support_type == 3 && step->rset_support_type == 3 && step->pcore_req.count == 0;
            if (!skip_rset && a->cpu_usages.empty() && probe_) {
                const int rc = probe_->check_rset_usage(step, nodes[n], a, 0);
                if (rc == 0) {
                    dprintfx(D_NEGOTIATE, 0, "AFNT : RSET check fails on machine %s for step %s, rc = %d",
                             a->machine->name().c_str(), step->id.c_str(), rc);
                    const bool preference = (step->mcm_affinity1 == 1 || step->mcm_affinity2 == 4) &&
                                            step->mcm_affinity1 != 0 && step->mcm_affinity2 != 3;
                    if (preference && step->pcore_req.count == 0) {
                        dprintfx(D_NOHEADER | D_NEGOTIATE, 0, ", still returning success since affinity is requested as preference.\n");
                    } else {
                        dprintfx(D_NOHEADER | D_NEGOTIATE, 0, ".\n");
                        result = -2;
                        break;
                    }
                }
            }
            // The start books, and the step keeps while it runs, the CPUs
            // the completion found.
            if (NodeMachineUsage* u = usages.attach(a->machine); u->cpuUsages().empty())
                for (const Ref<CpuUsage>& c : a->cpu_usages) u->addCpuUsage(c.get());
            if (step->adapter_reqs.size() > 0 && step->mcm_affinity2 != 3 && probe_ &&
                probe_->check_adapter_usage(step, nodes[n], a, 0) == 0) {
                dprintfx(D_NEGOTIATE, 0, "Machine %s does not have free adapter to run the job step %s.\n",
                         a->machine->name().c_str(), step->id.c_str());
                result = -3;
                break;
            }
        }
    }
    dprintfx(0, D2_NEWJOBS, "completeUsageDataForJobStart: Exiting(%d).\n", result);
    return result;
}
