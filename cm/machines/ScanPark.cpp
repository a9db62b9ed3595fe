// Which machines the default cycle may pass over: a machine found with nothing to scan stays so until written.
#include "cm/machines/ScanPark.h"

#include "cm/limits/ClassRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/machines/cmMachine.h"
#include "log/Log.h"
#include "util/ResourceAmount.h"
#include "thread/HotChecks.h"

namespace hold_and_defer {
namespace {
// A record that no pass scans while the machine is unchanged: no class, no
// free initiator, or scanned and not flagged for a rescan.
bool inert(const RunClassRec* r) {
    if (r->class_rec == nullptr) return true;
    // Virtual use counts here: with max_initiators 4 and a virtual count of 4, a pass has no
    // initiator to give.
    if (r->count.getVirtual() >= r->max_initiators) return true;
    return r->run_stamp != 0 && (r->flags & RunClassRec::DEFERRED) == 0;
}

// Both kinds of starters are pooled: 3 running and 2 staging tasks fill a machine with limits 4
// and 1.
bool busy(cmMachine* m) {
    const int virt = m->tasks_running.getVirtual() + m->dstg_tasks_running.getVirtual();
    return virt >= m->max_starters + m->dstg_max_starters;
}
}  // namespace

bool may_pass_over() {
    return !dprintf_flag_is_set(D_NEGOTIATE | D_LOCKING, 0) && !dprintf_flag_is_set(D_QUEUES, D2_CONSUMABLE);
}

// The mark is taken down first, so that an early return below leaves the machine unparked.
void park(cmMachine* m) {
    QX_REQUIRE_HOT(QX_REQUIRE_WRITE(m->lock(), "void hold_and_defer::park(cmMachine*)"));
    ScanPark& p = m->scan_park;
    p.parked = false;
    p.rescannable.clear();
    p.earliest_defer = 0;
    bool quiet = m->flagSet(cmMachine::SERVERPATH_CHANGE);
    if (!quiet && m->flagSet(cmMachine::ASSIGNED)) return;   // the next first pass clears it
    if (!quiet) quiet = busy(m);
    // Even for a quiet machine the walk goes to the end, since it also collects what
    // prewalk_passes_over() tests later.
    for (RunClassRec* r = m->run_classes.path.locate_first(); r; r = m->run_classes.path.locate_next()) {
        if (!quiet && !inert(r)) return;
        if (r->run_stamp == 0) continue;
        // Zero means no defer time, so stamps 0, 500 and 300 give 300.
        if (r->defer_stamp != 0 && (p.earliest_defer == 0 || r->defer_stamp < p.earliest_defer))
            p.earliest_defer = r->defer_stamp;
        if ((r->flags & RunClassRec::DEFERRED) == 0 && r->class_rec) p.rescannable.push_back(r->class_rec);
    }
    const VirtualSpaces& vs = virtual_spaces();
    p.space_current = vs.currentSpace;
    p.space_last = vs.lastSpace;
    p.space_count = vs.count;
    // Taken under the caller's write lock, so a later write moves the lock's count away from it
    // and parked() turns false.
    p.writes = m->lock().write_count();
    p.parked = true;
}

bool parked(cmMachine* m) {
    const ScanPark& p = m->scan_park;
    // The mark rests on virtual counts as well, so a change of the virtual-space context ends it
    // just as a write does.
    if (!p.parked || p.writes != m->lock().write_count()) return false;
    const VirtualSpaces& vs = virtual_spaces();
    return p.space_current == vs.currentSpace && p.space_last == vs.lastSpace && p.space_count == vs.count;
}

void prefetch(cmMachine* m) {
    __builtin_prefetch(&m->scan_park);
    __builtin_prefetch(&m->lock());
}

void prefetch_ahead(const std::vector<cmMachine*>& order, size_t i) {
    // With kFetchAhead 8 these are 4 and 2: a visit of order[10] touches machines 18, 14, 12 and
    // 11, each at a later stage.
    constexpr size_t kSecond = kFetchAhead / 2, kThird = kFetchAhead / 4;   // machines ahead of the visit
    if (i + 1 < order.size() && !order[i + 1]->scan_park.parked) order[i + 1]->prefetch_for_start();
    if (i + kFetchAhead < order.size()) prefetch(order[i + kFetchAhead]);
    if (i + kSecond < order.size() && !order[i + kSecond]->scan_park.parked) {
        cmMachine* m = order[i + kSecond];
        __builtin_prefetch(&m->runpolicy);
        __builtin_prefetch(&m->run_classes);
    }
    if (i + kThird < order.size() && !order[i + kThird]->scan_park.parked) {
        cmMachine* m = order[i + kThird];
        if (m->runpolicy) __builtin_prefetch(&m->runpolicy->start_expr);
        // Kept per thread and reused, so the walk position is not built again on every call.
        static thread_local SimpleVector<BT_Path::PList> pv(0, 5);
        if (auto* r = static_cast<RunClassRec*>(m->run_classes.path.locate_first(pv))) {
            __builtin_prefetch(r);
            __builtin_prefetch(&r->run_stamp);
        }
    }
}

bool prewalk_passes_over(cmMachine* m, int now, int rescan_interval) {
    if (!parked(m)) return false;
    const ScanPark& p = m->scan_park;
    // The limit itself still passes: with earliest_defer 1000 and an interval of 60, the machine
    // is passed over at 1060 and visited at 1061.
    if (p.earliest_defer != 0 && now - p.earliest_defer > rescan_interval) return false;
    // The rescan mark sits on the class, not on the machine, so the machine's write count does not
    // tell of it.
    for (ClassRec* c : p.rescannable)
        if (c->flags & ClassRec::RESCAN) return false;
    return true;
}
}  // namespace hold_and_defer
