// cmPCore: one processor core of a negotiator machine with its per-space task counts.
#pragma once

#include "job/machine/PCoreManager.h"
#include "job/model/BitVector.h"
#include "util/ResourceAmount.h"

class cmPCoreManager;

// The runtime's core knows its id and CPUs; the negotiator adds the tasks
// using its CPUs and those of them that bind cores strictly, real and per
// virtual space. Guarded like its manager.
class cmPCore : public QxPCore {
public:
    cmPCore();
    ~cmPCore() override;

    static QxPCore* allocPCore();

    BitArray cpuBArray() const;
    bool sharesCpuWith(const BitArray& cpus) const;

    // "Tasks Running = <n>" when the cluster counts ConsumableCpus, else the
    // core's CPUs in use now.
    virtual explicit operator string() const;

    void setManager(cmPCoreManager* m) { manager_ = m; }
    cmPCoreManager* manager() const { return manager_; }

    ResourceAmount<int> tasks;         // connotation used
    ResourceAmount<int> bound_tasks;   // connotation used

private:
    cmPCoreManager* manager_ = nullptr;
};
