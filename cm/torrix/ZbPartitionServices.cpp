#include "cm/torrix/ZbPartitionServices.h"

#include "cm/torrix/cmZbModel.h"
#include "cm/torrix/cmZbPartition.h"
#include "log/Log.h"

namespace {

class ZbPartitionServices : public services::Partitions {
public:
    void partition_ref(cmZbPartition* p, bool take) override {
        if (!p) return;
        if (take)
            p->get_ref(nullptr);
        else
            p->rel_ref(nullptr);
    }
    // The step is done with it: a booted partition without step is
    // reusable, or freed by the next cycle when reuse is off.
    void partition_clear_use(cmZbPartition* p) override {
        if (!p) return;
        dprintfx(D_NEGOTIATE, 0, "ZB: partition %s is no longer used by step %s\n", p->id.c_str(),
                 p->step ? "(held)" : "(none)");
        p->step = nullptr;
    }
    int64_t bp_real_memory(cmZbBP* bp) override { return bp ? bp->cnodeMemory : 0; }
    const char* bp_id(cmZbBP* bp) override { return bp ? bp->id.c_str() : ""; }
};

}  // namespace

std::unique_ptr<services::Partitions> torrix_partition_services() { return std::make_unique<ZbPartitionServices>(); }
