// cmMcm: one MCM of a negotiator machine with its attached adapters and its per-space task count.
#pragma once

#include <list>

#include "job/machine/Adapter.h"
#include "job/machine/McmManager.h"
#include "util/ResourceAmount.h"

class cmMcmManager;

// The runtime's MCM knows its id and CPUs; the negotiator adds the adapters
// attached to it (borrowed from the machine's adapter list) and the number
// of tasks using its CPUs, real and per virtual space. Guarded like its
// manager.
class cmMcm : public QxMcm {
public:
    cmMcm();
    ~cmMcm() override;

    static QxMcm* allocMcm();

    int mcmId() const { return id; }
    // The MCM's CPUs as a set over the machine's CPU numbers.
    BitArray cpuBArray() const;
    bool sharesCpuWith(const BitArray& cpus) const;
    // The order in which MCMs are tried now: by id.
    bool operator<(const cmMcm& o) const;

    // "Tasks Running = <n>" when the cluster counts ConsumableCpus, else the
    // CPUs of the MCM in use now.
    virtual explicit operator string() const;

    void setManager(cmMcmManager* m) { manager_ = m; }
    cmMcmManager* manager() const { return manager_; }

    std::list<QxAggregateAdapter*> adapters;   // borrowed
    ResourceAmount<int> tasks;                  // connotation used

private:
    cmMcmManager* manager_ = nullptr;
};
