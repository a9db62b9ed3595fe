// Synthetic negotiator machines for the machine, processor and group tests: CPUs, cores, MCMs and run policies.
#pragma once

#include <ostream>
#include <vector>

#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMcm.h"
#include "cm/machines/cmPCore.h"
#include "util/ResourceAmount.h"

namespace machine_fixture {

// The negotiator's processor classes, as the process object registers them.
inline void registerProcessorClasses() {
    CpuManager::registerAlloc(cmCpuManager::allocCpuMgr);
    McmManager::registerAlloc(cmMcmManager::allocMcmMgr);
    PCoreManager::registerAlloc(cmPCoreManager::allocPCoreMgr);
    QxMcm::registerAlloc(cmMcm::allocMcm);
    QxPCore::registerAlloc(cmPCore::allocPCore);
}

struct Shape {
    int mcms = 2;
    int cores_per_mcm = 4;
    int smt = 2;   // CPUs per core
    bool consumable = true;
    int smt_state = 1;
};

// A machine of `shape`: CPUs numbered core by core, MCM by MCM. The caller
// owns one reference (release with rel_ref).
inline cmMachine* makeMachine(const char* name, const Shape& shape = Shape()) {
    registerProcessorClasses();
    cmMachine* m = new cmMachine;
    m->set_name(name);
    m->get_ref("machine_fixture");
    const int cpus = shape.mcms * shape.cores_per_mcm * shape.smt;
    m->cpus = cpus;
    m->smt_state = shape.smt_state;
    m->cpuManager()->cpu_count = cpus;
    if (shape.consumable) m->resources.append(new QxResource("ConsumableCpus", cpus));
    int cpu = 0, core_id = 0;
    for (int k = 0; k < shape.mcms; ++k) {
        cmMcm* mcm = static_cast<cmMcm*>(QxMcm::allocate());
        mcm->id = k;
        for (int c = 0; c < shape.cores_per_mcm; ++c) {
            cmPCore* core = static_cast<cmPCore*>(QxPCore::allocate());
            core->id = core_id++;
            for (int t = 0; t < shape.smt; ++t) {
                core->cpus[core->cpus.size()] = cpu;
                mcm->cpus[mcm->cpus.size()] = cpu;
                ++cpu;
            }
            m->pcoreManager()->cores.append(core);
        }
        m->mcmManager()->mcms.append(mcm);
    }
    return m;
}

inline BitArray cpuSet(std::initializer_list<int> cpus, int size = 16) {
    BitArray b(size);
    for (int c : cpus) b.set(c);
    return b;
}

// The text of each usage's CPUs, "0-1", "2,7" ...
inline std::vector<string> texts(const CpuUsageList& v) {
    std::vector<string> out;
    for (const Ref<CpuUsage>& u : v) out.push_back(u->cpus.to_string());
    return out;
}

inline void release(CpuUsageList& v) {
    for (Ref<CpuUsage>& u : v) u.reset("test");
    v.clear();
}

// The scheduling-result records made while it lives.
class ResultCapture {
public:
    ResultCapture() { previous_ = StepScheduleResult::setSink(&ResultCapture::sink, this); }
    ~ResultCapture() { StepScheduleResult::setSink(previous_, nullptr); }
    std::vector<int> numbers;
    std::vector<string> texts;

private:
    static void sink(int n, const string& t, void* self) {
        static_cast<ResultCapture*>(self)->numbers.push_back(n);
        static_cast<ResultCapture*>(self)->texts.push_back(t);
    }
    StepScheduleResult::Sink previous_;
};

}  // namespace machine_fixture

// Readable runtime strings in test failures.
inline void PrintTo(const string& s, std::ostream* os) { *os << '"' << s.c_str() << '"'; }
