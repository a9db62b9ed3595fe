// Startd reports and regrouping over 100 and 10,000 machines: the cost of one report must not grow with the cluster.
#include <benchmark/benchmark.h>

#include <vector>

#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMachineGroup.h"
#include "cm/machines/cmMcm.h"
#include "cm/machines/cmPCore.h"
#include "log/Printer.h"

namespace {

cmMachine* makeMachine(int i) {
    CpuManager::registerAlloc(cmCpuManager::allocCpuMgr);
    McmManager::registerAlloc(cmMcmManager::allocMcmMgr);
    PCoreManager::registerAlloc(cmPCoreManager::allocPCoreMgr);
    QxMcm::registerAlloc(cmMcm::allocMcm);
    QxPCore::registerAlloc(cmPCore::allocPCore);
    cmMachine* m = new cmMachine;
    m->set_name(string::format("node%05d", i).c_str());
    m->get_ref("bench");
    m->cpus = 16;
    m->cpuManager()->cpu_count = 16;
    m->resources.append(new QxResource("ConsumableCpus", 16));
    for (int k = 0; k < 2; ++k) {
        cmMcm* mcm = static_cast<cmMcm*>(QxMcm::allocate());
        mcm->id = k;
        for (int c = 0; c < 8; ++c) mcm->cpus[mcm->cpus.size()] = k * 8 + c;
        m->mcmManager()->mcms.append(mcm);
    }
    m->runpolicy = new QxRunpolicy;
    m->runpolicy->start_expr = "(LoadAvg < 4)";
    m->runpolicy->max_starters = 16;
    QxRunclass* rc = new QxRunclass;
    rc->name = "batch";
    rc->max = 16;
    m->runpolicy->runclasses.append(rc);
    m->set_startd_state("Idle");
    return m;
}

// Files a machine as the scheduler's grouping does: stays when it still
// fits, else joins the first group it fits or founds one.
void regroup(cmMachine* m, std::vector<cmMachineGroup*>& groups) {
    if (cmMachineGroup* g = m->getMachineGroup()) {
        if (!g->isPending(m)) return;
        m->cleanAllSummary();
        if (g->isIn(m)) {
            g->unsetPending(m);
            return;
        }
        cmMachineGroup::Guard gl(*g, "bench", true);
        g->delMachine(m);
    }
    for (cmMachineGroup* g : groups) {
        cmMachineGroup::Guard gl(*g, "bench", true);
        if (g->canGroup(m)) {
            g->addMachine(m);
            return;
        }
    }
    cmMachineGroup* g = new cmMachineGroup;
    g->get_ref("bench");
    g->init(*m);
    cmMachineGroup::Guard gl(*g, "bench", true);
    g->addMachine(m);
    groups.push_back(g);
}

void BM_StartdReportAndRegroup(benchmark::State& state) {
    Printer::disablePrint();
    const int n = static_cast<int>(state.range(0));
    std::vector<cmMachine*> machines;
    std::vector<cmMachineGroup*> groups;
    for (int i = 0; i < n; ++i) {
        machines.push_back(makeMachine(i));
        regroup(machines.back(), groups);
    }
    int i = 0;
    for (auto _ : state) {
        cmMachine* m = machines[i++ % n];
        // What a report changes: the load average and context values, then
        // the machine is marked pending in its group and regrouped.
        m->set_load_average((i % 7) * 0.5);
        m->update_from_context(0);
        m->getMachineGroup()->setPending(m);
        regroup(m, groups);
    }
    state.counters["groups"] = static_cast<double>(groups.size());
    state.counters["machines"] = n;
    for (cmMachine* m : machines) {
        if (cmMachineGroup* g = m->getMachineGroup()) {
            cmMachineGroup::Guard gl(*g, "bench", true);
            g->delMachine(m);
        }
        m->rel_ref("bench");
    }
    for (cmMachineGroup* g : groups) g->rel_ref("bench");
}
BENCHMARK(BM_StartdReportAndRegroup)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
