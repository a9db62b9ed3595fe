// The machine monitor's check of machines that stopped reporting, and the release of the steps assigned to a machine.
#include <ctime>
#include <vector>

#include "cm/base/cmTransactions.h"
#include "cm/process/cm.h"
#include "cm/protocol/MachineReports.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

void cm::release_assigned(cmMachine* machine) {
    static const char* const fn = "void cm::release_assigned(cmMachine*)";
    UpdateQueuesGuard q("cm::release_assigned");
    StepRefList holding;
    assignedqueue.scan(&cm::check_machine_assigned, &holding, machine);
    for (int i = 0; i < holding.size(); ++i) {
        Ref<cmStep> s = holding.take(i);
        StepWriteGuard g(s.get(), fn, __LINE__);
        dequeue_step(s.get());
        enqueue_step(s.get());
        mark_rescan(s.get());
    }
}

namespace {
// The first pass's machine lock, traced as shared though taken for write.
const LockTraceForm kMonitorFirstPass = {
    .request_write = " LOCK: Requested shared lock for cm_machine for machine {id} in cm::monitor_machines\n",
    .grant_write = " LOCK: Acquired shared lock for cm_machine for machine {id} in cm::monitor_machines\n",
    .release = " LOCK: Released shared lock for cm_machine for machine {id} in cm::monitor_machines\n\n",
    .release_after = true,
    .inner = &lock_trace::kNamed,
};
}  // namespace

void cm::monitor_machines(int update) {
    static const char* const fn = "void cm::monitor_machines(int)";
    int now = static_cast<int>(::time(nullptr));
    dprintfx(D_QUEUES, 0, "Entering Monitor Machines interval - %d secs \n", update);
    HeldMachines machines = cmMachine::inNameOrder(fn, true);
    // 2. The first pass.
    std::vector<cmMachine*> check;
    for (cmMachine* m : machines) {
        WriteGuard g(m->lock(), fn, kMonitorFirstPass, m->name().c_str());
        if (m->flagSet(cmMachine::SCHEDD_CONNECTED) || m->flagSet(cmMachine::STARTD_AVAIL)) {
            dprintfx(D_QUEUES, 0, "DEBUG cm_machine %s current time - time_stamp %d, update %d \n", m->name().c_str(),
                     now - m->last_update, update);
            if (now - m->last_update > update) check.push_back(m);
        }
        if (m->flagSet(cmMachine::INITIATORS_UNACCOUNTED_SEEN)) {
            dprintfx(D_QUEUES, 0, "Queueing VerifyJobsOutboundTransaction to Startd %s\n", m->name().c_str());
            m->queueTransaction(DaemonKind::Startd, new VerifyJobsOutboundTransaction());
            m->clearFlag(cmMachine::INITIATORS_UNACCOUNTED_SEEN);
        } else if (m->flagSet(cmMachine::INITIATORS_UNACCOUNTED)) {
            m->setFlag(cmMachine::INITIATORS_UNACCOUNTED_SEEN);
        }
        if (m->last_update == 0 && m->running_steps.count() > 0) {
            dprintfx(D_ALWAYS, 0, "cm_machine %s is never up, but jobs are running in that machine\n", m->name().c_str());
            check.push_back(m);
        }
        g.unlock();
    }
    if (!check.empty() || machine_down_list.count > 0) {
        UpdateQueuesGuard q("monitor_machines");
        // 4. Stale machines are marked down. A step is filed under its first
        // machine only: whether a machine runs one is asked of the steps.
        std::vector<cmMachine*> candidates;
        for (cmMachine* m : check) {
            const bool runs_steps = !protocol::running_steps(m).empty();
            WriteGuard ml(m->lock(), "cm::monitor_machines", lock_forms::kCmMachine, m->name().c_str());
            bool reporting = m->flagSet(cmMachine::SCHEDD_CONNECTED) || m->flagSet(cmMachine::STARTD_AVAIL);
            if (reporting && now - m->last_update > update) {
                if (m->flagSet(cmMachine::STARTD_AVAIL) && runs_steps) {
                    candidates.push_back(m);
                    dprintfx(D_ALWAYS, 0, "cm_machine %s added to machine-down-candidate list\n", m->name().c_str());
                }
                dprintfx(D_ALWAYS, 0, "cm_machine %s down\n", m->name().c_str());
                m->machine_down();
            } else if (m->last_update == 0) {
                candidates.push_back(m);
                dprintfx(D_ALWAYS, 0,
                         "cm_machine %s added tomachine-down-candidate list because there is nostartd update\n",
                         m->name().c_str());
            }
        }
        // 5. Machines already found down: their running steps' schedds are told.
        std::vector<cmMachine*> due;
        UiLink<cmMachine>* cur = nullptr;
        for (cmMachine* m = machine_down_list.next(cur); m; m = machine_down_list.next(cur)) {
            WriteGuard ml(m->lock(), "cm::monitor_machines", lock_forms::kCmMachine, m->name().c_str());
            if (m->flagSet(cmMachine::STARTD_AVAIL)) {
                machine_down_list.delete_next(cur);
            } else {
                m->down_count++;
                dprintfx(D_ALWAYS, 0, "cm_machine %s down count is now %d\n", m->name().c_str(), m->down_count);
                bool stays = m->down_count < 0 || (m->down_count == 0 && m->last_update == 0);
                if (!stays) {
                    machine_down_list.delete_next(cur);
                    due.push_back(m);
                }
            }
        }
        std::vector<Ref<cmStep>> to_be_added_steps;
        for (cmMachine* m : due) protocol::collect_down_steps(m, to_be_added_steps, true);
        // 6. New down machines.
        for (cmMachine* m : candidates) {
            bool found = false;
            UiLink<cmMachine>* c = nullptr;
            for (cmMachine* x = machine_down_list.next(c); x; x = machine_down_list.next(c))
                if (x == m) found = true;
            dprintfx(D_ALWAYS, 0, "cm_machine %s is to be added to machine_down_list, found %d\n", m->name().c_str(),
                     found ? 1 : 0);
            if (!found) machine_down_list.insert_last(m);
        }
        // 7. The schedds of the collected steps: one notice per step, naming
        // every machine of it that is down.
        protocol::notify_down_steps(to_be_added_steps, D_QUEUES, "Queued command MachineMayBeDown for step %s to %s\n");
    }
}

