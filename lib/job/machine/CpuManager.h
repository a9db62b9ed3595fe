// CpuManager and CpuUsage: the processors of a machine and what one use of them holds.
#pragma once

#include <vector>

#include "job/model/BitVector.h"
#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"
#include "thread/Semaphore.h"

// The CPUs of a machine and which of them are in use. The negotiator
// registers its own class with registerAlloc; machines build their managers
// through allocate().
class CpuManager : public model::Routed<CpuManager, Context> {
public:
    enum Spec : int { kCpuCount = 28001, kUsedCpus = 28002 };
    using Alloc = CpuManager* (*)();

    CpuManager() = default;

    int sub_type() const override { return QX_CPU_MANAGER; }
    const char* type_name() const override { return "CpuManager"; }
    // Names are not served: the base context answers.
    Element* fetch(const char* name) override { return Context::fetch(name); }
    using Routed::fetch;
    int verify_content() override;
    static model::Fields<CpuManager> fields();

    // "(available,total)", the text that follows a CPU resource's name.
    explicit operator string() const;
    int available() const;

    static Alloc registerAlloc(Alloc a);
    static CpuManager* allocate();

    int cpu_count = 0;
    Vector<int> used_cpus{0, 5};
};

// The CPUs one task or step holds on a machine; reference counted without
// traces (count under its own lock; the last release frees it).
class CpuUsage {
public:
    CpuUsage() = default;
    CpuUsage(const CpuUsage&) = delete;
    CpuUsage& operator=(const CpuUsage&) = delete;

    int get_ref(const char* label);
    int rel_ref(const char* label);
    int display_ref();

    // The CPU set, then the number list (a count and the numbers).
    [[nodiscard]] int route(QxStream& s);

    BitArray cpus;
    std::vector<int> numbers;

private:
    ~CpuUsage() = default;

    int count_ = 0;
    Semaphore count_lock_{1, 0, 0};
};
