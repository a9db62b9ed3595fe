// Placement by host list: every node record is bound to the machine its host-list entry names.
#include <climits>

#include "cm/machines/cmCpuManager.h"
#include "cm/cycle/Scheduler.h"
#include "cm/steps/cmJob.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/AdapterUsage.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/placement/PlacementSupport.h"
#include "cm/scheduler/preempt/ConsumableGiveBack.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/Resource.h"
#include "job/machine/RunPolicy.h"
#include "job/model/BitVector.h"
#include "job/step/Node.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
using namespace placement;

// Places a step by giving each node record the one machine that its host-list index names. A
// record first has to find its machine, pass the reservation and index tests, and then, under the
// machine's read lock, the mode, affinity, adapter and resource checks. Accepted machines go to
// the record's run_list, while reusable and unusable keep marks about machines for later attempts.
// A failed record does not stop the loop, so one pass gathers the reasons of several records
// before the result is worked out from the two failure counts.
const char* const kFn = "schedule_by_hostlist";

// A step without a job counts as batch.
bool interactive(cmStep* s) {
    Job* j = s->job();
    return j && j->job_type != 0;
}

// Whether the floating resources of the cluster hold every node's needs.
bool floating_enough(cmStep* step) {
    QxCluster* cluster = QxCluster::thisCluster();
    // Without a cluster object there is nothing to compare with, so the check passes; a resource
    // name the cluster does not know is passed over in the same way.
    if (cluster == nullptr) return true;
    for (int k = 0; k < node_count(step); ++k)
        for (const auto& [name, amount] : node_at(step, k)->resourcesOnMachine(1)) {
            QxResource* r = cluster->floating_resources.find(name.c_str());
            if (r && ConsumableGiveBack::available(r) < amount) return false;
        }
    return true;
}

bool in_index(cmMachine* m, int whatfor) {
    for (cmMachine* o : machine_order(whatfor))
        if (o == m) return true;
    return false;
}
}  // namespace

// Returns 0 when each record has its machine, 1 when adapters alone were in the way, and -1
// otherwise. Records placed before a failure stay in run_list.
int Hard::schedule_by_hostlist(cmStep* step, Accumulator* acc, unsigned long long fabric, int whatfor) {
    dprintfx(0, D2_MAP, "schedule_by_hostlist: Entered\n");
    const char* id = step->id.c_str();
    const bool listed = step->host_list.size() > 0;
    if (!floating_enough(step)) {
        add_scheduling_reason("Floating consumable resources are not sufficient.\n");
        dprintfx(0, D2_MAP, "schedule_by_hostlist: Exiting(%d)\n", -1);
        return -1;
    }
    // run_list and reusable are indexed by record, so the loop must stay within max_nodes.
    const int records = std::min(node_count(step), acc->max_nodes);
    dprintfx(D_NEGOTIATE, 0, "schedule_by_hostlist: cm_step node count is %d max_nodes is %d\n", records, acc->max_nodes);
    int unplaced = records, adapter_only = 0;
    // Cleared once a record fails on its host, reservation, availability or mode. Later records
    // still get those cheap tests and their reasons, but the affinity and adapter probes are left
    // out unless reuse_check has already answered 1.
    bool running = true;
    for (int k = 0; k < records; ++k) {
        Node* node = node_at(step, k);
        const int h = node->host_list_index;
        // An index outside host_list yields an empty name instead of reading past the list.
        const string host = h >= 0 && h < step->host_list.size() ? step->host_list[h] : string();
        dprintfx(D_NEGOTIATE, 0, "schedule_by_hostlist:host list index is %i, machine is %s\n", h, host.c_str());
        Ref<cmMachine> held = cmMachine::hold(host, kFn);
        cmMachine* m = held.get();
        if (m == nullptr) {
            if (listed) add_scheduling_reason(string::format("Machine %s in hostlist is not in the cluster.\n", host.c_str()));
            running = false;
            continue;
        }
        const char* mname = m->name().c_str();
        if (outside_reservation(step, m, kFn)) {
            if (listed)
                add_scheduling_reason(string::format("Machine %s in hostlist is not in reservation %s.\n", mname,
                                                     step->reservation_id.c_str()));
            running = false;
            continue;
        }
        if (!in_index(m, whatfor)) {
            if (listed) add_scheduling_reason(string::format("Machine %s in hostlist is unavailable.\n", mname));
            running = false;
            continue;
        }
        // -3 means not checked to the end: the record stays unplaced, gets no mark and does not
        // count as an adapter failure.
        int result = -3;
        Ref<Machine_Allocation> alloc;
        {
            ReadGuard ml(m->lock(), kFn);
            StepScheduleResult::setupMachineScheduleResult(m->name());
            dprintfx(D_NEGOTIATE, 0, "schedule_by_hostlist:Step %s is looking at Machine %s\n", id, mname);
            const int reuse = reuse_check(step, acc, k, m);
            // A reuse of 1 goes straight to the resource check, 0 has to pass the mode and probe
            // tests first, and other values leave the record unplaced.
            bool full_check = reuse == 1;
            if (reuse == 0) {
                // A machine without a run policy is treated as batch, so it refuses interactive
                // steps.
                const string mode = m->runpolicy ? m->runpolicy->machine_mode : string("batch");
                dprintfx(D_NEGOTIATE, 0, "schedule_by_hostlist: machine %s mode is %s\n", mname, mode.c_str());
                if (overlaps_reservation(step, m, whatfor, kFn)) {
                    // The record fails; the others are still examined.
                } else if (interactive(step) && mode == "batch") {
                    dprintfx(D_NEGOTIATE, 0, "Interactive step %s cannot run on machine %s, machine mode is %s\n", id,
                             mname, mode.c_str());
                    add_scheduling_reason(string::format("Interactive step cannot run on machine %s, machine mode is %s.\n",
                                                         mname, mode.c_str()));
                    running = false;
                } else if (!interactive(step) && mode == "interactive") {
                    const string text =
                        string::format("Batch step %s cannot run on machine %s, machine mode is %s\n", id, mname, mode.c_str());
                    dprintfx(D_NEGOTIATE, 0, "%s", text.c_str());
                    add_scheduling_reason(text);
                    running = false;
                } else if (running) {
                    // The probe runs with no fabric selected and on its own allocation, which is
                    // dropped afterwards. use_fabric is set to the caller's fabric again before
                    // the real check.
                    use_fabric = 0;
                    Ref<Machine_Allocation> probe(new Machine_Allocation(), "byHostlist rset check",
                                                  "Hostlist rset check");
                    probe->machine = m;
                    // Starts at the maximum so that the affinity test fails only if
                    // check_rset_usage brings it down to 0 or less.
                    int slots = INT_MAX;
                    bool ok = true;
                    if (!(m->get_rset_support_type() == 3 && step->rset_support_type == 3)) {
                        check_rset_usage(step, node, probe.get(), 1, slots);
                        if (slots <= 0) {
                            dprintfx(D_NEGOTIATE, 0, "MCM check fails in machine %s for step %s\n", mname, id);
                            if (listed)
                                add_scheduling_reason(
                                    string::format("Machine %s cannot be used: cannot meet the affinity requirement.\n", mname));
                            ok = false;
                        }
                    }
                    if (ok && step->adapter_reqs.size() > 0 && check_adapter_usage(step, node, probe.get(), SERVICE_EVER, 2) == 0) {
                        dprintfx(D_NEGOTIATE, 0, "Adapter check fails in machine %s for step %s\n", mname, id);
                        if (listed)
                            add_scheduling_reason(
                                string::format("Machine %s cannot be used: cannot meet the adapter requirement.\n", mname));
                        ok = false;
                    }
                    probe.reset();
                    full_check = ok;
                }
            }
            if (full_check) {
                use_fabric = fabric;
                alloc = Ref<Machine_Allocation>(new Machine_Allocation(), kFn);
                alloc->machine = m;
                // For whatfor 1 the resources are not examined: the machine is accepted unless its
                // requirements, checked here if not evaluated before, fail.
                if (whatfor == 1) {
                    result = 0;
                    if (!requirements_evaluated(step, m) && requirements_check(step, m) != 0) {
                        acc->unusable->set(m->machine_index);
                        result = -2;
                    }
                } else {
                    result = check_resources(step, node, alloc.get(), reuse == 1);
                }
                // A result of 1 marks the machine reusable like a 0, but the record stays
                // unplaced.
                if (result == 1) ++adapter_only;
                if (result == 0 || result == 1) {
                    dprintfx(D_NEGOTIATE, 0, "Machine %s is marked reusable for step %s.\n", mname, id);
                    acc->reusable[k]->set(m->machine_index);
                } else if (result == -2) {
                    acc->unusable->set(m->machine_index);
                }
            }
        }
        // The guard's block has ended, so the reference is dropped only after the machine's lock
        // has been released.
        held.reset();
        if (result == 0) {
            acc->run_list[k].insert_last(std::move(alloc));
            acc->task_count += initiators(node);
            --unplaced;
        }
    }
    if (unplaced == 0) {
        dprintfx(0, D2_MAP, "schedule_by_hostlist: Exiting(%d)\n", 0);
        return 0;
    }
    dprintfx(D_NEGOTIATE, 0,
             "by_hostlist: There are %d Node types failed(%d due to adapter resource), if these two number are not equal, "
             "no need to try next fabric.\n",
             unplaced, adapter_only);
    // Another fabric can help only if each unplaced record failed on adapters. With 3 unplaced and
    // 2 of them due to adapters the result is -1, and no_next_fabric is called.
    const int rc = unplaced == adapter_only ? 1 : -1;
    if (rc == -1) no_next_fabric();
    dprintfx(0, D2_MAP, "schedule_by_hostlist: Exiting(%d)\n", rc);
    return rc;
}
