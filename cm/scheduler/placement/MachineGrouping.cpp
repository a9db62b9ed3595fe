// Machine grouping of the backfill scheduler: keep, move or regroup a machine whose state changed.
#include <algorithm>
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMachineGroup.h"
#include "cm/scheduler/placement/PlacementSupport.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
// Puts a machine whose state changed into a machine group that fits it. The machine stays in its
// current group while that still matches. Otherwise it is taken out, the global table is scanned
// for another group, the old group leaves the table if it is now empty, and as a last resort that
// emptied group is reused or a new one made. The machine's write lock is held during the whole
// search, and where the table's and a group's lock are both held, the table's comes first. The
// table lock is given up between steps, so later steps check again what earlier ones saw.
#define GROUPING_ASSERT(cond, text)                \
    do {                                           \
        if (!(cond)) QX_SCHEDULER_FATAL("%s", text); \
    } while (0)
}  // namespace

// Call with no lock held, since the machine, table and group locks are taken here. A null machine
// or no current process view makes it a no-op. The machine can come out without a group: this
// happens when no group accepts it and its runpolicy is not set.
void Hard::groupMachine(cmMachine* m) {
    QX_REQUIRE_NO_LOCK("static void Hard::groupMachine(cmMachine*)");
    ProcessView* p = ProcessView::current();
    if (p == nullptr || m == nullptr) return;
    const char* name = m->name().c_str();
    dprintfx(0, placement::D2_MAP, "grouping machine %s entered \n", name);
    {
        MachineWriteGuard ml(m, "static void Hard::groupMachine(cmMachine*)");
        cmMachineGroup* former = m->getMachineGroup();
        int former_number = -1;
        std::vector<int> tried;
        Ref<cmMachineGroup> protect;   // keeps the former group while the machine is regrouped
        if (former) {
            cmMachineGroup::Guard gl(*former, "static void Hard::groupMachine(cmMachine*)", true);
            const bool fits = former->isIn(m);   // the members change under the group's lock only
            if (fits) {
                former->unsetPending(m);
                // The group's lock goes first, so on both ways out the summaries are cleaned under
                // the machine's lock alone.
                gl.unlock();
                m->cleanAllSummary();
                ml.unlock();
                dprintfx(0, placement::D2_MAP, "grouping machine %s exiting.\n", name);
                return;
            }
            // Taken before delMachine: once the machine is out, another thread may drop the group
            // from the table, and the steps below still read it.
            protect = Ref<cmMachineGroup>(former, "Hard::groupMachine, 1_isIn, begin of mg reuse protection..",
                                          "Hard::groupMachine, 2_group, end of mg reuse protection.");
            former_number = former->number();
            former->delMachine(m);
            // Counts as tried, so the second pass below does not offer the machine back to the
            // group it just left.
            tried.push_back(former_number);
        }
        cmMachineGroup* found = nullptr;
        {
            // A read lock is enough, as the table itself stays unchanged here; members change
            // under their own group's lock.
            ReadGuard tl(p->machineGroupLock(), "globalMachineGroup_lock, canGroup others?");
            for (auto it = p->machineGroups().begin(); it != p->machineGroups().end() && found == nullptr; ++it) {
                if (it.key() == former_number) continue;
                tried.push_back(it.key());
                cmMachineGroup* g = it.value().get();
                cmMachineGroup::Guard gl(*g, "static void Hard::groupMachine(cmMachine*)", true);
                if (g->canGroup(m)) {
                    g->addMachine(m);
                    found = g;
                }
            }
        }
        Ref<cmMachineGroup> held;   // the table's reference on an emptied former group, kept for a reuse
        if (former) {
            WriteGuard tl(p->machineGroupLock(), "globalMachineGroup_lock, current group reusable?");
            int number, members;
            {
                // Other threads could reach the group since delMachine, so its number and size are
                // read again. A machine added meanwhile makes members nonzero, and the group stays
                // in the table.
                cmMachineGroup::Guard gl(*former, "static void Hard::groupMachine(cmMachine*)", false);
                number = former->number();
                members = former->countAll();
            }
            if (number == former_number && members == 0) {
                Ref<cmMachineGroup>* entry = p->machineGroups().find(number);
                if (entry && entry->get() == former) {
                    // An emptied group leaves the table even when the machine found
                    // another group: nothing else would ever take it out.
                    held = Ref<cmMachineGroup>::adopt(
                        entry->release(), "Hard::groupMachine, 2.2_regroup, remove from global machine group path.");
                    // release() has emptied the entry, so erasing it drops no reference; held now
                    // carries it.
                    p->machineGroups().erase(number);
                }
            }
        }
        if (found == nullptr) {
            WriteGuard tl(p->machineGroupLock(), "globalMachineGroup_lock, try reuse/new.");
            std::vector<int> present;
            for (auto it = p->machineGroups().begin(); it != p->machineGroups().end(); ++it) present.push_back(it.key());
            std::sort(present.begin(), present.end());
            std::sort(tried.begin(), tried.end());
            std::vector<int> fresh;
            // Leaves the groups that entered the table while its lock was free. With tried 1, 2, 3
            // and present 1, 2, 4, only 4 is tested. Both lists must be sorted for this.
            std::set_difference(present.begin(), present.end(), tried.begin(), tried.end(), std::back_inserter(fresh));
            for (int number : fresh) {
                Ref<cmMachineGroup>* entry = p->machineGroups().find(number);
                GROUPING_ASSERT(entry && *entry, "mgOther != __null");
                cmMachineGroup* g = entry->get();
                cmMachineGroup::Guard gl(*g, "static void Hard::groupMachine(cmMachine*)", true);
                if (g->canGroup(m)) {
                    g->addMachine(m);
                    found = g;
                    break;
                }
            }
            if (found == nullptr && m->runpolicy) {
                Ref<cmMachineGroup> g = std::move(held);
                // held is empty when there was no former group or when that group stayed in the
                // table; a new group is made then.
                if (!g || g->number() != former_number) {
                    g.reset();
                    g = Ref<cmMachineGroup>(
                        new cmMachineGroup,
                        "Hard::groupMachine, 2.2_regroup, new/reuse a mg, add it to/back global machine group path.");
                    GROUPING_ASSERT(g, "mgNew != __null");
                    cmMachineGroup::Guard gl(*g, "static void Hard::groupMachine(cmMachine*)", true);
                    g->init(*m);
                    g->addMachine(m);
                } else {
                    // The emptied group comes back under its own number, with
                    // this machine as its pattern.
                    cmMachineGroup::Guard gl(*g, "static void Hard::groupMachine(cmMachine*)", true);
                    g->reuseFor(*m);
                    g->addMachine(m);
                }
                // The machine is already a member and the table is still write-locked, so no other
                // thread finds the group in the table before it has its member.
                const int number = g->number();
                // The table keeps this reference.
                p->machineGroups().insert(number, Ref<cmMachineGroup>::adopt(g.release(), "machine group table"));
            }
        }
        // Both references go after the table lock is released, so a group that dies here does not
        // die under it.
        held.reset();
        protect.reset();
        m->cleanAllSummary();
    }
    dprintfx(0, placement::D2_MAP, "grouping machine %s exiting.\n", name);
}
