// PreemptResourcesTracker: the print of the scheduling Torrix model, its partitions, base partitions, node cards, I/O nodes, switches and wires.
#include "cm/scheduler/TorrixSupport.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "cm/torrix/cmZbMachine.h"
#include "cm/torrix/cmZbModel.h"
#include "cm/torrix/cmZbPartition.h"
#include "cm/torrix/cmZbPartitionManager.h"
#include "job/torrix/ZbTexts.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {

// The switches' port connections and the wires, second debug word.
constexpr unsigned D2_ZB_DETAIL = 0x100;
// Both read guards carry this one label, so the partition print locks under the inventory's name
// even when it is called by itself.
const char* const kFn = "void PreemptResourcesTracker::printTorrixInventory()";

// Padding 0 picks the compact form, so a real amount of 1 followed by virtual spaces 0 and 2
// prints as "1,0,2".
string amount(const ZbAmount& a) { return PreemptResourcesTracker::resourceAmountToString(a, 0); }
const char* yesNo(int flag) { return flag ? "Y" : "N"; }
// Looks at the real amount and V0 only. An amount that is taken only in a later virtual space
// counts as unused here, so a record the callers skip may still have later bookings.
bool anyUse(const ZbAmount& a) { return a.getReal() != 0 || a.getVirtual(0) != 0; }

}  // namespace

// Takes just the partition manager's read lock and prints nothing when there is no manager. It
// runs both by itself and from printTorrixInventory, which already holds the machine's lock, so it
// must not take the machine's lock itself: that would turn the lock order round.
void PreemptResourcesTracker::printTorrixPartitionInventory() {
    const torrix::Objects zb = torrix::objects();
    if (!zb.partitions) return;
    ReadGuard pg(zb.partitions->lock(), kFn);
    for (cmZbPartition* p : zb.partitions->partitions()) {
        const bool reusable = p->isReusable();
        dprintfx(D_ALWAYS, 0, "QX: ZB: PT=%s(%s) ex=%s QX's=%s reusable=%s shape=%dx%dx%d sz=%d conn=%s\n",
                 p->id.c_str(), zbPartitionStateText(p->state), amount(p->exclusive).c_str(), p->qxCreated ? "T" : "F",
                 reusable ? "T" : "F", p->shape.x, p->shape.y, p->shape.z, p->cnodeCount, zbtext::connection(p->connection));
    }
}

namespace {

void printBasePartition(const cmZbBP& bp) {
    dprintfx(D_ALWAYS, 0, "QX: ZB: BP=%s(%s%s) SDB=%s ex=%s ru=%s PT=%s(%s)\n", bp.id.c_str(), zbBPStateText(bp.state),
             bp.drained ? "; drained" : "", yesNo(bp.sdb), amount(bp.exclusive).c_str(), amount(bp.stepsRunning).c_str(),
             bp.currentPartitionId.c_str(), zbPartitionStateText(bp.currentPartitionState));
    // A drained base partition, or one whose SDB flag is off, gets its summary line and no more;
    // quarters, node cards and I/O nodes follow only for the rest.
    if (bp.drained || !bp.sdb) return;
    string quarters("ru = ");
    for (int q = 0; q < 4; ++q)
        quarters += amount(bp.quarters[q].stepsRunning) + "(" + zbtext::quarter(q) + ") ";
    dprintfx(D_ALWAYS, 0, "QX: ZB: BP=%s %s\n", bp.id.c_str(), quarters.c_str());
    for (const auto& c : bp.nodeCards) {
        // A node card is left out only when all four tests agree: both states are 0 and neither
        // amount is used in real or V0. One running step is enough to have it printed, even with
        // both states at 0.
        if (c->state == 0 && c->currentPartitionState == 0 && !anyUse(c->exclusive) && !anyUse(c->stepsRunning))
            continue;
        dprintfx(D_ALWAYS, 0, "QX: ZB: NC=%s(%s) SDB=%s ex=%s ru=%s PT=%s(%s) io=%d\n", c->id.c_str(),
                 zbBPStateText(c->state), yesNo(c->sdb), amount(c->exclusive).c_str(), amount(c->stepsRunning).c_str(),
                 c->currentPartitionId.c_str(), zbPartitionStateText(c->currentPartitionState), c->ioNodeCount);
        // The card's own line is already out at this point; only its I/O nodes depend on the
        // card's SDB flag.
        if (!c->sdb) continue;
        for (const auto& io : c->ioNodes)
            dprintfx(D_ALWAYS, 0, "QX: ZB: ION=%s ex=%s PT=%s(%s)\n", io->id.c_str(), amount(io->exclusive).c_str(),
                     io->currentPartitionId.c_str(), zbPartitionStateText(io->currentPartitionState));
    }
}

}  // namespace

void PreemptResourcesTracker::printTorrixInventory() {
    const torrix::Objects zb = torrix::objects();
    if (!zb.machine) {
        dprintfx(D_ALWAYS, 0, "ZB: inventory ERROR: cm::thecm->zbMachine() is NULL!\n");
        return;
    }
    // The machine's lock comes before the partition manager's.
    ReadGuard mg(zb.machine->lock(), kFn);
    // The partition lock is taken and released inside this call, nested in the machine's lock. The
    // base partitions, switches and wires below are read under the machine's lock alone.
    printTorrixPartitionInventory();
    for (const cmZbBP* bp : zb.machine->bpList()) printBasePartition(*bp);
    // Read once, so the switch connections and the wires of one print follow the same setting even
    // if the debug flags change while it runs.
    const bool detail = dprintf_flag_is_set(0, D2_ZB_DETAIL) != 0;
    for (const auto& s : zb.machine->switchList()) {
        // A switch in state 0 is skipped whole, its port connections included, whatever the detail
        // flag says.
        if (s->state == 0) continue;
        dprintfx(D_ALWAYS, 0, "QX: ZB: Switch id=%s bp_id=%s state=%s dim=%s\n", s->id.c_str(), s->bpId.c_str(),
                 zbBPStateText(s->state), zbtext::dimension(s->dimension));
        if (!detail) continue;
        for (const cmZbPortConnection& c : s->connections)
            dprintfx(D_ALWAYS, 0, "ZB: inventory,    conn fromPort=%s toPort=%s partId=%s partState=%s\n",
                     zbtext::port(c.fromPort), zbtext::port(c.toPort), c.partitionId.c_str(),
                     zbPartitionStateText(c.partitionState));
    }
    if (!detail) return;
    for (const auto& w : zb.machine->wireList()) {
        // The same idle test as for node cards, less the running count: a wire is tested by its
        // two states and its exclusive amount.
        if (w->state == 0 && w->currentPartitionState == 0 && !anyUse(w->exclusive)) continue;
        dprintfx(D_ALWAYS, 0, "ZB: WIRE=%s(%s) ex=%s PT=%s(%s)\n", w->id.c_str(), zbBPStateText(w->state),
                 amount(w->exclusive).c_str(), w->currentPartitionId.c_str(),
                 zbPartitionStateText(w->currentPartitionState));
    }
}
