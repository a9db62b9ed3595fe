#include "cm/torrix/ZbPartitionServices.h"

#include <string>

#include "api/TextServices.h"
#include "cm/base/ProcessView.h"
#include "cm/reservation/cmReservation.h"
#include "cm/torrix/cmZbMachine.h"
#include "cm/torrix/cmZbModel.h"
#include "cm/torrix/cmZbPartition.h"
#include "cm/torrix/cmZbPartitionManager.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "job/torrix/ZbPartition.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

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
    // Busy while the registry has it in any state but free: booted, booting
    // or being torn down. Unknown (-1) counts as free. Caller holds no
    // Torrix lock.
    int partition_busy(const string& name) override {
        ProcessView* pv = ProcessView::current();
        cmZbPartitionManager* pm = pv ? pv->zbPartitionManager() : nullptr;
        if (!pm) return -1;
        ReadGuard g(pm->lock(), "int cmStep::interferingPartitionsAreFree()");
        const cmZbPartition* p = pm->findPartition(name.c_str());
        if (!p) return -1;
        return p->state != RM_PARTITION_FREE ? 1 : 0;
    }
    string check_zb_resources(cmReservation* r) override;
    int64_t bp_real_memory(cmZbBP* bp) override { return bp ? bp->cnodeMemory : 0; }
    const char* bp_id(cmZbBP* bp) override { return bp ? bp->id.c_str() : ""; }
};

// The setup mail's Torrix part: why the reserved partition cannot be used.
// The machine is read under its lock, as the dispatch thread reloads it.
string ZbPartitionServices::check_zb_resources(cmReservation* r) {
    string result;
    ZbPartition* p = r ? r->_reservation_zb_partition : nullptr;
    if (!p) return result;
    QxClusterConfig* c = QxConfig::this_cluster;
    if (!c || !c->torrix_enabled()) {
        dprintfToBuf(result, 0x82, 15, 155, "%1$s: 2512-305 Support for Torrix is not enabled.\n", "Quorix");
        return result;
    }
    if (!c->torrix_active()) {
        dprintfToBuf(result, 0x82, 15, 156, "%1$s: 2512-306 The Torrix system is not active.\n", "Quorix");
        return result;
    }
    ProcessView* pv = ProcessView::current();
    cmZbMachine* m = pv ? pv->zbMachine() : nullptr;
    if (!m) {
        dprintfx(D_ALWAYS, 0, "ZB: %s: zb_mach or _reservation_zb_partition == NULL\n",
                 "String cmReservation::checkZbResources()");
        return result;
    }
    string bps, switches;
    {
        ReadGuard g(m->lock(), "String cmReservation::checkZbResources()");
        for (int i = 0; i < p->bps.size(); ++i) {
            cmZbBP* b = m->findBP(std::string(p->bps[i].c_str()));
            if (!b || b->state != 0) bps = bps + p->bps[i] + " ";
        }
        ContextList<ZbSwitch>::cursor_t at = nullptr;
        for (ZbSwitch* s = p->switches.list.next(at); s; s = p->switches.list.next(at)) {
            cmZbSwitch* mine = m->findSwitch(std::string(s->id.c_str()));
            if (!mine || mine->state != 0) switches = switches + s->id + " ";
        }
    }
    if (!bps.empty()) result = result + "BP       : " + bps + "\n";
    if (!switches.empty()) result = result + "Switch   : " + switches + "\n";
    if (!result.empty()) {
        string head;
        dprintfToBuf(head, 0x82, 53, 13, "2544-812 The following Torrix components are not in the UP state:\n\n");
        result = head + result;
    }
    return result;
}

}  // namespace

std::unique_ptr<services::Partitions> torrix_partition_services() { return std::make_unique<ZbPartitionServices>(); }
